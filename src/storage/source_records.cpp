/*
 * Reads and writes the settings rows kept about each source, together with a few library-wide
 * ones. Small row readers at the top decide whether an unreadable row is an error, a missing value
 * or a default, and the public readers pick one of them. Cached title variants and episode
 * catalogues carry a fingerprint of the rows they were derived from and are returned only while it
 * still matches. Cover and metadata writes go through guarded_cover_write, which checks the
 * caller's ticket and writes in one transaction.
 */
#include "storage/source_records.hpp"

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"

namespace keldo::storage {

namespace {

namespace json = base::json;

using base::pass;

// A row read as T: none when missing, the reader's error when it does not read.
template <class T>
Result<std::optional<T>> read_row(Connection& connection, const std::string& key,
                                  Result<T> (*deserialize)(std::string_view)) {
  // The strict reader: a failed query and text that does not deserialize both reach the caller as
  // errors. Use it where treating a damaged row as "not set" would hide a choice that had been
  // stored.
  auto stored = get_setting(connection, key);
  if (!stored) return pass(stored);
  if (!*stored) return std::optional<T>{};
  auto value = deserialize(**stored);
  if (!value) return pass(value);
  return std::optional<T>{std::move(*value)};
}

// A row read as T, none when it is missing or does not read.
template <class T>
Result<std::optional<T>> read_row_or_none(Connection& connection, const std::string& key,
                                          Result<T> (*deserialize)(std::string_view)) {
  auto stored = get_setting(connection, key);
  if (!stored) return pass(stored);
  if (!*stored) return std::optional<T>{};
  auto value = deserialize(**stored);
  // Only the deserializer's error is dropped here. A failure of get_setting itself has already
  // been passed on, so a database error is never mistaken for an absent row.
  if (!value) return std::optional<T>{};
  return std::optional<T>{std::move(*value)};
}

// A row read as T, with `fallback` for a missing or unreadable one.
template <class T>
Result<T> read_row_or(Connection& connection, const std::string& key, Result<T> (*deserialize)(std::string_view),
                      T fallback) {
  auto row = read_row_or_none<T>(connection, key, deserialize);
  if (!row) return pass(row);
  if (!*row) return fallback;
  return std::move(**row);
}

// A missing row becomes JSON null and a stored one becomes a JSON string, so "no row" and "a row
// with empty text" give different fingerprints.
json::Value raw_or_null(const std::optional<std::string>& stored) {
  return stored ? json::Value(*stored) : json::Value();
}

// The members both fingerprints share: source, generation, metadata and references.
Result<json::Object> fingerprint_base(Connection& connection, std::string_view address) {
  // Each member comes from a separate read, so they describe one state of the database only when
  // the caller holds a transaction around the call.
  json::Object object;
  object.set("source", json::Value(address));
  auto generation = get_setting(connection, aniskip_source_generation_key(address));
  if (!generation) return pass(generation);
  object.set("generation", raw_or_null(*generation));
  auto series = read_series(connection, address);
  if (!series) return pass(series);
  object.set("metadata", *series ? records::serialize_anime_metadata_value(**series) : json::Value());
  // Only the references of the status enter the object. A new phase or message therefore leaves
  // the fingerprint as it was and does not invalidate caches.
  auto status = read_acquisition_status(connection, address);
  if (!status) return pass(status);
  object.set("references", records::serialize_source_references_value(status->references));
  return object;
}

Result<void> add_raw(Connection& connection, json::Object& object, const char* name, const std::string& key) {
  auto stored = get_setting(connection, key);
  if (!stored) return pass(stored);
  object.set(name, raw_or_null(*stored));
  return {};
}

// Sorted keys make the text independent of the order in which members were set. The digests of
// this text are stored inside caches, so changing a member name or a serializer makes existing
// cache rows stop matching.
std::string sorted_compact(const json::Object& object) {
  return json::write_compact(json::Value(object), json::WriteOptions{.sort_keys = true});
}

// A usable library folder: the trimmed text, when it is an absolute path.
std::optional<std::filesystem::path> absolute_folder(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  // Surrounding blanks do not count: " /srv/media " gives "/srv/media", while blank text and a
  // relative path such as "media" both give none.
  const std::string_view trimmed = base::trim(*stored);
  if (trimmed.empty()) return std::nullopt;
  std::filesystem::path path{std::string(trimmed)};
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Runs `write` inside one immediate transaction only while the ticket is current.
template <class Write>
Result<CoverStoreOutcome> guarded_cover_write(Connection& connection, const CoverTicket& ticket, Write write) {
  // The immediate transaction takes SQLite's write lock before the ticket is checked, so no other
  // connection can change the row between the check and the write. With a check made outside it, a
  // cover fetched for an older state could overwrite a newer one.
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto current = cover_ticket_current(connection, ticket);
  if (!current) return pass(current);
  // A stale ticket is a normal outcome, not an error. Callers must look at the returned value to
  // learn whether anything was stored.
  if (!*current) return CoverStoreOutcome::not_current;
  if (auto written = write(); !written) return pass(written);
  if (auto done = tx->commit(); !done) return pass(done);
  return CoverStoreOutcome::stored;
}

Result<void> put_poster(Connection& connection, std::string_view address, PosterOrigin origin,
                        const std::optional<std::string>& encoded_poster) {
  // No poster means "leave the cover alone": a row already stored for this origin stays, and the
  // call still succeeds.
  if (!encoded_poster) return {};
  return put_setting(connection, poster_data_key(address, origin), *encoded_poster);
}

}  // namespace

AcquisitionStatus default_acquisition_status() {
  AcquisitionStatus status;
  status.phase = records::AcquisitionPhase::not_requested;
  status.message = kDefaultAcquisitionMessage;
  return status;
}

// A missing or unreadable row reads as the default status, so a caller cannot tell these from a
// source for which nothing was requested.
Result<AcquisitionStatus> read_acquisition_status(Connection& connection, std::string_view address) {
  return read_row_or<AcquisitionStatus>(connection, acquisition_status_key(address),
                                        &records::deserialize_acquisition_status, default_acquisition_status());
}

Result<AcquisitionStatus> read_acquisition_status_in(Connection& connection, std::string_view address) {
  return read_acquisition_status(connection, address);
}

Result<CustomMetadata> read_custom_metadata(Connection& connection, std::string_view address) {
  return read_row_or<CustomMetadata>(connection, custom_metadata_key(address), &records::deserialize_custom_metadata,
                                     CustomMetadata{});
}

// Unlike the custom metadata, a selection that does not deserialize is reported as an error
// instead of being taken for "nothing selected".
Result<std::optional<AniListSelection>> read_anilist_selection(Connection& connection, std::string_view address) {
  return read_row<AniListSelection>(connection, anilist_selection_key(address),
                                    &records::deserialize_anilist_selection);
}

Result<std::optional<MyAnimeListSelection>> read_myanimelist_selection(Connection& connection,
                                                                      std::string_view address) {
  return read_row<MyAnimeListSelection>(connection, myanimelist_selection_key(address),
                                        &records::deserialize_myanimelist_selection);
}

Result<std::optional<MetadataCatalog>> read_editorial_catalog(Connection& connection, std::string_view address) {
  return read_row<MetadataCatalog>(connection, editorial_catalog_key(address), &records::deserialize_metadata_catalog);
}

Result<TitlePreference> read_title_preference(Connection& connection) {
  return read_row_or<TitlePreference>(connection, std::string(kTitlePreferenceKey),
                                      &records::deserialize_title_preference, TitlePreference::current);
}

Result<LanguageEvidence> read_language_evidence(Connection& connection, std::string_view address,
                                                const AnimeMetadata* series) {
  // Without a series the answer is unknown and no row is read. With a series but no usable row it
  // is legacy, so the two cases stay distinct for the caller.
  if (!series) return LanguageEvidence::unknown;
  return read_row_or<LanguageEvidence>(connection, language_evidence_key(address),
                                       &records::deserialize_language_evidence, LanguageEvidence::legacy);
}

Result<std::vector<AniSkipSourceEpisodeLabel>> read_aniskip_source_episodes(Connection& connection,
                                                                            std::string_view address) {
  return read_row_or<std::vector<AniSkipSourceEpisodeLabel>>(connection, aniskip_source_episodes_key(address),
                                                             &records::deserialize_aniskip_source_episode_labels,
                                                             {});
}

// Returns the cache only while it still describes the current rows; otherwise the result is none,
// which a caller sees just like a cache never written. The stale row itself is left in place.
Result<std::optional<TitleVariantCache>> read_title_variants(Connection& connection, std::string_view address) {
  auto cache = read_row_or_none<TitleVariantCache>(connection, title_variants_key(address),
                                                   &records::deserialize_title_variant_cache);
  if (!cache) return cache;
  // The key holds only a digest of the address, so the full address kept in the value is compared
  // as well. This comes before the fingerprint, which costs several more reads.
  if (!*cache || (*cache)->source != address) return std::optional<TitleVariantCache>{};
  auto fingerprint = source_metadata_fingerprint(connection, address);
  if (!fingerprint) return pass(fingerprint);
  if (*fingerprint != (*cache)->fingerprint) return std::optional<TitleVariantCache>{};
  return cache;
}

Result<std::optional<AniSkipCatalogCache>> read_aniskip_catalog(Connection& connection, std::string_view address) {
  auto cache = read_row_or_none<AniSkipCatalogCache>(connection, aniskip_catalog_key(address),
                                                     &records::deserialize_aniskip_catalog_cache);
  if (!cache) return cache;
  // A cache with a mal_id of 0 counts as absent, whatever its fingerprint says.
  if (!*cache || (*cache)->source != address || (*cache)->mal_id == 0) return std::optional<AniSkipCatalogCache>{};
  // This cache depends on the episode labels, so it is compared with the episode fingerprint, not
  // the metadata one that guards title variants.
  auto fingerprint = source_episode_fingerprint(connection, address);
  if (!fingerprint) return pass(fingerprint);
  if (*fingerprint != (*cache)->fingerprint) return std::optional<AniSkipCatalogCache>{};
  return cache;
}

Result<std::map<std::string, std::string>> read_scan_links(Connection& connection) {
  auto stored = get_setting(connection, kScanLinksKey);
  if (!stored) return pass(stored);
  // A missing or blank row is an empty map. Other text that does not parse is an error, unlike the
  // readers that fall back to a default.
  if (!*stored || base::trim(**stored).empty()) return std::map<std::string, std::string>{};
  return records::read<std::map<std::string, std::string>>(**stored);
}

Result<std::optional<std::filesystem::path>> linked_local_folder(
    Connection& connection, std::string_view source_url, const std::optional<std::filesystem::path>& library_root) {
  using Linked = std::optional<std::filesystem::path>;
  // Without a library root no link can be accepted, so the links row is not even read.
  if (!library_root) return Linked{};
  auto links = read_scan_links(connection);
  if (!links) return pass(links);
  const auto found = links->find(std::string(source_url));
  if (found == links->end()) return Linked{};
  const std::filesystem::path stored(found->second);
  // A link counts only while its folder is absolute and lies under the current root. With root
  // /srv/media, a link to /srv/media/show is returned and one to /home/show gives none.
  if (!stored.is_absolute() || !platform::folder_lies_under(*library_root, stored)) return Linked{};
  return Linked{stored};
}

Result<std::optional<std::filesystem::path>> library_root_path(Connection& connection) {
  auto root = get_setting(connection, kLibraryRootPathKey);
  if (!root) return pass(root);
  // The older key is consulted whenever the newer one holds no usable path, which includes an
  // empty or relative value and not just a missing row.
  if (auto folder = absolute_folder(*root)) return folder;
  auto legacy = get_setting(connection, kLegacyDownloadPathKey);
  if (!legacy) return pass(legacy);
  return absolute_folder(*legacy);
}

// Empty or blank input is accepted and returned as empty text, which store_library_root_path takes
// as "no root". Anything else must be absolute after trimming; the folder need not exist, since
// the disk is not consulted.
Result<std::string> library_folder_text(std::string_view typed) {
  std::string folder(base::trim(typed));
  if (!folder.empty() && !std::filesystem::path(folder).is_absolute()) {
    return base::fail("Library path must be absolute");
  }
  return folder;
}

// Expects text in the form library_folder_text returns, as the folder is stored without a further
// check. The keys and the scan links change in one write scope, so readers never see a new root
// with links made for the old one.
Result<void> store_library_root_path(Connection& connection, std::string_view folder) {
  auto scope = WriteScope::immediate(connection);
  if (!scope) return pass(scope);
  auto before = library_root_path(connection);
  if (!before) return pass(before);
  if (auto put = put_setting(connection, kLibraryRootPathKey, folder); !put) return put;
  // Clearing must delete the older row too: library_root_path falls back to it, so a leftover
  // /srv/old would come back as the root.
  auto legacy = folder.empty() ? delete_setting(connection, kLegacyDownloadPathKey)
                               : put_setting(connection, kLegacyDownloadPathKey, folder);
  if (!legacy) return legacy;
  auto after = library_root_path(connection);
  if (!after) return pass(after);
  // The effective roots are compared, not the raw rows. If only the older key held /srv/media and
  // the same folder is stored now, both reads give /srv/media and the links survive; moving to
  // /srv/other drops them.
  if (*before != *after) {
    if (auto dropped = delete_setting(connection, kScanLinksKey); !dropped) return dropped;
  }
  return scope->commit();
}

Result<bool> myanimelist_default_enabled(Connection& connection) {
  auto stored = get_setting(connection, kMyAnimeListDefaultEnabledKey);
  if (!stored) return pass(stored);
  // On unless switched off: a missing row, "0" or empty text all give true, and only the word
  // "false" in any letter case gives false.
  return !(*stored && base::ascii_iequals(**stored, "false"));
}

// A guard to call before work on a source: a source absent from the library becomes an error, so
// callers need only pass the failure on.
Result<void> require_source_in_library(Connection& connection, std::string_view address) {
  auto present = library_source_exists(connection, address);
  if (!present) return pass(present);
  if (!*present) return std::unexpected(base::text_error(kSourceNotInLibraryText));
  return {};
}

// Reads the preference at each call, so withdrawn consent takes effect at the next check. A failed
// read is an error and never counts as consent.
Result<void> require_metadata_consent(Connection& connection) {
  auto preferences = read_player_preferences(connection);
  if (!preferences) return pass(preferences);
  if (!preferences->external_metadata_lookup) return std::unexpected(base::text_error(kMetadataConsentOffText));
  return {};
}

Result<std::string> source_metadata_fingerprint_text(Connection& connection, std::string_view address) {
  auto object = fingerprint_base(connection, address);
  if (!object) return pass(object);
  // These four rows enter as raw text, without parsing. An unreadable row therefore still yields a
  // fingerprint, and any change to its bytes changes the result.
  for (const auto& [name, key] : {std::pair{"anilist", anilist_selection_key(address)},
                                  std::pair{"catalog", editorial_catalog_key(address)},
                                  std::pair{"custom", custom_metadata_key(address)},
                                  std::pair{"myanimelist", myanimelist_selection_key(address)}}) {
    if (auto added = add_raw(connection, *object, name, key); !added) return pass(added);
  }
  return sorted_compact(*object);
}

Result<std::string> source_episode_fingerprint_text(Connection& connection, std::string_view address) {
  auto object = fingerprint_base(connection, address);
  if (!object) return pass(object);
  // Labels are parsed and serialized again, so a missing or unreadable row gives the same empty
  // array. Their order is kept, and reordering them changes the fingerprint.
  auto labels = read_aniskip_source_episodes(connection, address);
  if (!labels) return pass(labels);
  json::Array array;
  for (const auto& label : *labels) array.push_back(records::serialize_aniskip_source_episode_label_value(label));
  object->set("labels", json::Value(std::move(array)));
  return sorted_compact(*object);
}

Result<std::string> source_metadata_fingerprint(Connection& connection, std::string_view address) {
  auto text = source_metadata_fingerprint_text(connection, address);
  if (!text) return text;
  return base::sha256_hex(*text);
}

Result<std::string> source_episode_fingerprint(Connection& connection, std::string_view address) {
  auto text = source_episode_fingerprint_text(connection, address);
  if (!text) return text;
  return base::sha256_hex(*text);
}

// Decides whether a title variant for AniList id a and optional MyAnimeList id m fits what is
// known about the source. Each rule can only reject until the AniList selection is examined.
// Example: a = 21 and m = 20 with an AniList selection of id 21 and id_mal 20 passes; the same
// call without m fails.
bool title_variant_applies(std::int64_t a, std::optional<std::int64_t> m, const AcquisitionStatus& status,
                           std::optional<MetadataCatalog> catalog,
                           const std::optional<MyAnimeListSelection>& myanimelist,
                           const std::optional<AniListSelection>& anilist) {
  if (a < 1) return false;
  if (status.references.anilist && status.references.anilist->id != a) return false;
  // Once the source names a MyAnimeList id, a variant lacking one is rejected too, since nothing
  // shows that the two agree.
  if (status.references.myanimelist && (!m || *m != status.references.myanimelist->id)) return false;
  if (catalog == MetadataCatalog::my_anime_list && (!myanimelist || !m || *m != myanimelist->id)) return false;
  // When AniList is not the chosen catalogue, or none is chosen, a missing or different AniList
  // selection is no objection. When it is the chosen one, the selection must exist and carry this
  // id. An empty catalog compares unequal to ani_list and so takes the first branch.
  if (catalog != MetadataCatalog::ani_list) {
    if (!anilist || anilist->id != a) return true;
  } else if (!anilist || anilist->id != a) {
    return false;
  }
  // An AniList selection with this very id: it must agree on the MyAnimeList id when it names one.
  if (anilist->id_mal) return m && *m == *anilist->id_mal;
  return true;
}

// A ticket is current while the row for its address still has the same presence_token and
// cover_seq. A removed row, or a change to either number, makes it stale.
Result<bool> cover_ticket_current(Connection& connection, const CoverTicket& ticket) {
  auto current = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=? AND presence_token=? AND cover_seq=?)", ticket.address,
      ticket.presence_token, ticket.cover_seq);
  if (!current) return pass(current);
  // EXISTS yields one row holding 0 or 1; value_or(0) makes an absent value count as stale.
  return current->value_or(0) != 0;
}

Result<CoverStoreOutcome> store_catalogue_cover(Connection& connection, const CoverTicket& ticket,
                                                const std::optional<std::string>& encoded_poster,
                                                const AcquisitionStatus& status) {
  // The poster and the status commit together, so a reader never sees the new status without the
  // cover stored with it.
  return guarded_cover_write(connection, ticket, [&]() -> Result<void> {
    if (auto p = put_poster(connection, ticket.address, PosterOrigin::animeworld, encoded_poster); !p) return p;
    return put_setting(connection, acquisition_status_key(ticket.address),
                       records::serialize_acquisition_status(status));
  });
}

Result<CoverStoreOutcome> store_anilist_selection(Connection& connection, const CoverTicket& ticket,
                                                  const std::optional<std::string>& encoded_poster,
                                                  const AniListSelection& selection) {
  return guarded_cover_write(connection, ticket, [&]() -> Result<void> {
    if (auto p = put_poster(connection, ticket.address, PosterOrigin::anilist, encoded_poster); !p) return p;
    if (auto s = put_setting(connection, anilist_selection_key(ticket.address),
                             records::serialize_anilist_selection(selection));
        !s) {
      return s;
    }
    // Storing a selection also makes AniList the editorial catalogue. Both rows feed the metadata
    // fingerprint, so title variants cached under other values are no longer returned.
    return put_setting(connection, editorial_catalog_key(ticket.address),
                       records::serialize_metadata_catalog(MetadataCatalog::ani_list));
  });
}

Result<CoverStoreOutcome> store_custom_metadata(Connection& connection, const CoverTicket& ticket,
                                                const std::optional<EncodedPoster>& cover, CustomMetadata metadata) {
  return guarded_cover_write(connection, ticket, [&]() -> Result<void> {
    if (cover) {
      if (auto p = put_setting(connection, poster_data_key(ticket.address, PosterOrigin::custom), cover->payload);
          !p) {
        return p;
      }
      // The type recorded in the metadata follows the payload just written, replacing whatever the
      // caller had set. The parameter is taken by value so that this edit stays local.
      metadata.poster_mime = cover->mime;
    }
    const std::string key = custom_metadata_key(ticket.address);
    // With no title, description or poster type left, the row is deleted instead of storing an
    // empty record; read_custom_metadata gives an empty value for a missing row anyway.
    if (!metadata.title && !metadata.description && !metadata.poster_mime) return delete_setting(connection, key);
    return put_setting(connection, key, records::serialize_custom_metadata(metadata));
  });
}

Result<CoverStoreOutcome> clear_custom_metadata_rows(Connection& connection, const CoverTicket& ticket) {
  // Both rows go in one transaction, so the custom cover does not outlive the metadata that names
  // its type. Deleting a missing row succeeds, so clearing twice under a current ticket also
  // reports stored.
  return guarded_cover_write(connection, ticket, [&]() -> Result<void> {
    if (auto d = delete_setting(connection, custom_metadata_key(ticket.address)); !d) return d;
    return delete_setting(connection, poster_data_key(ticket.address, PosterOrigin::custom));
  });
}

}  // namespace keldo::storage
