/*
 * Builds the merged view of one series in a single pass: it loads the linked catalogue entries and
 * the user's own texts, settles which catalogue counts, then fills title, description, mismatch
 * notes, cover and synopsis state in turn. The catalogue decision comes first because the later
 * steps test it before dereferencing a selection. The title is set twice, first a base title by
 * origin, then a possible replacement from the title preference. A failed store read returns its
 * error at once, except in the cover lookup, where it only means no cover.
 */
#include "library/editorial_view.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "catalogue/page_fetch.hpp"
#include "metadata/synopsis_refresh.hpp"
#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_records.hpp"

namespace keldo::library {

namespace {

using base::pass;

// The two limits are one limit in two forms: base64 turns 3 bytes into 4 characters, so 786,432 /
// 3 * 4 = 1,048,576. Change them together, or covers near the limit pass one check and fail the
// other.
constexpr std::size_t kMaxCoverBytes = 786'432;
constexpr std::size_t kMaxCoverBase64 = 1'048'576;

// Absent, empty and whitespace-only text all count as blank, so such a variant never replaces a
// title.
bool not_blank(const std::optional<std::string>& text) { return text && !base::trim(*text).empty(); }

// Reads a cover kept as a file in the metadata folder, named from the origin word and the digest
// of the series address. The file carries no type of its own, so the caller's kind is checked
// against its bytes and then written into the data URL.
std::optional<std::string> legacy_cover(const std::filesystem::path& data_root, std::string_view url,
                                        storage::PosterOrigin origin, catalogue::ImageKind kind) {
  const auto path = storage::metadata_dir(data_root) /
                    (std::string(storage::poster_origin_word(origin)) + "-poster-" +
                     storage::source_key_digest(url) + ".bin");
  std::error_code ec;
  // symlink_status: a link is not followed, as a reparse point is not.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  // The size is checked before reading so that an oversized file is not loaded into memory, and
  // again on the bytes read, since the file can change in between.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < 1 || size > kMaxCoverBytes) return std::nullopt;
  auto bytes = platform::read_file(path);
  if (!bytes || bytes->empty() || bytes->size() > kMaxCoverBytes || !catalogue::image_bytes_match_mime(kind, *bytes)) return std::nullopt;
  return cover_data_url(catalogue::image_kind_text(kind), base::base64_encode(*bytes));
}

// The outside catalogues linked to a source and the user's choice between them.
struct LinkedCatalogues {
  std::optional<MyAnimeListSelection> myanimelist;
  std::optional<AniListSelection> anilist;
  // Empty when the user has stored no choice, which is different from a choice whose entry is no
  // longer linked.
  std::optional<MetadataCatalog> choice;
};

// Reads all three values or returns the first error; a missing selection or choice is an empty
// optional, not a failure.
Result<LinkedCatalogues> read_linked_catalogues(storage::Connection& connection, std::string_view url) {
  auto myanimelist = storage::read_myanimelist_selection(connection, url);
  if (!myanimelist) return pass(myanimelist);
  auto anilist = storage::read_anilist_selection(connection, url);
  if (!anilist) return pass(anilist);
  auto choice = storage::read_editorial_catalog(connection, url);
  if (!choice) return pass(choice);
  return LinkedCatalogues{std::move(*myanimelist), std::move(*anilist), *choice};
}

}  // namespace

std::string cover_data_url(std::string_view type, std::string_view base64) {
  std::string url = "data:";
  url += type;
  url += ";base64,";
  url += base64;
  return url;
}

std::optional<std::string> readable_cover(const std::filesystem::path& data_root, storage::Connection& connection,
                                          std::string_view url, storage::PosterOrigin origin,
                                          const std::optional<std::string>& declared_type) {
  // Without a declared type there is nothing to check the bytes against, so neither the row nor
  // the file is read.
  if (!declared_type) return std::nullopt;
  const auto kind = catalogue::image_mime_from_content_type(*declared_type);
  if (!kind) return std::nullopt;
  // The comparison with the stored type uses this canonical spelling, not the declared text, so
  // the row must hold the canonical form.
  const auto canonical = catalogue::image_kind_text(*kind);
  auto stored = storage::get_setting(connection, storage::poster_data_key(url, origin));
  if (!stored) return std::nullopt;
  // Only a missing row leads to the older file. A row that exists but is malformed, of another
  // type or too large ends the lookup with no cover, even if a file is there.
  if (!*stored) return legacy_cover(data_root, url, origin, *kind);
  auto payload = records::read<std::pair<std::string, std::string>>(**stored);
  // The length of the encoded text is limited before decoding, which bounds the memory the decoder
  // needs.
  if (!payload || payload->first != canonical || payload->second.size() > kMaxCoverBase64) return std::nullopt;
  auto bytes = base::base64_decode(payload->second);
  if (!bytes || bytes->empty() || bytes->size() > kMaxCoverBytes) return std::nullopt;
  if (!catalogue::image_bytes_match_mime(*kind, *bytes)) return std::nullopt;
  // The stored base64 is reused as it stands; the decoded bytes served only for the checks.
  return cover_data_url(canonical, payload->second);
}

Result<ItalianSynopsisView> synopsis_status_for_view(storage::Connection& connection, std::string_view url) {
  auto status = metadata::italian_synopsis_status(connection, url);
  if (!status) return pass(status);
  return ItalianSynopsisView{std::move(status->word), std::move(status->excerpt)};
}

Result<EditorialView> resolve_editorial_view(const std::filesystem::path& data_root,
                                             storage::Connection& connection, std::string_view url,
                                             const storage::AnimeMetadata* series,
                                             const AcquisitionStatus& acquisition) {
  auto linked = read_linked_catalogues(connection, url);
  if (!linked) return pass(linked);
  // These point at optionals inside linked, which must outlive them: one dereference asks whether
  // a selection exists, a second reaches its fields.
  const auto* myanimelist = &linked->myanimelist;
  const auto* anilist = &linked->anilist;
  const auto* stored_choice = &linked->choice;
  auto custom = storage::read_custom_metadata(connection, url);
  if (!custom) return pass(custom);

  EditorialView view;
  view.myanimelist = *myanimelist;
  view.anilist = *anilist;
  view.custom_title = custom->title;
  view.custom_description = custom->description;
  // A custom cover alone is enough to set the flag, although its type is not copied into the view
  // here.
  view.has_custom = custom->title || custom->description || custom->poster_mime;
  if (series) view.source_title = series->title;

  std::optional<MetadataCatalog> catalog;
  // A stored choice counts only while its catalogue is still linked. If the user chose AniList and
  // only MyAnimeList is linked, no catalogue is selected; there is no fallback to the other one.
  // Without a stored choice, MyAnimeList comes before AniList.
  if (*stored_choice) {
    if (**stored_choice == MetadataCatalog::my_anime_list && *myanimelist) catalog = MetadataCatalog::my_anime_list;
    if (**stored_choice == MetadataCatalog::ani_list && *anilist) catalog = MetadataCatalog::ani_list;
  } else if (*myanimelist) {
    catalog = MetadataCatalog::my_anime_list;
  } else if (*anilist) {
    catalog = MetadataCatalog::ani_list;
  }
  view.selected_catalog = catalog;
  // Either flag being true implies that the matching selection is present, and the dereferences
  // below depend on it. At most one of them is true.
  const bool shows_anilist = catalog == MetadataCatalog::ani_list;
  const bool shows_myanimelist = catalog == MetadataCatalog::my_anime_list;

  // Base title.
  if (custom->title) {
    view.effective_title = custom->title;
    view.title_origin = EditorialOrigin::custom;
  } else if (shows_myanimelist) {
    view.effective_title = (*myanimelist)->title;
    view.title_origin = EditorialOrigin::my_anime_list;
  } else if (shows_anilist) {
    view.effective_title = (*anilist)->title;
    view.title_origin = EditorialOrigin::ani_list;
  } else if (series) {
    view.effective_title = series->title;
    view.title_origin = EditorialOrigin::source;
  } else {
    // With no custom title, catalogue or series row, the effective title stays unset while the
    // origin still reads source.
    view.title_origin = EditorialOrigin::source;
  }

  auto preference = storage::read_title_preference(connection);
  if (!preference) return pass(preference);
  std::optional<records::TitleVariantCache> variants;
  const bool wants_variant =
      *preference == records::TitlePreference::romaji || *preference == records::TitlePreference::native;
  if (wants_variant) {
    // The cache is read only for the two preferences that use it. From here on, empty variants
    // under such a preference mean that nothing is cached for this series.
    auto read = storage::read_title_variants(connection, url);
    if (!read) return pass(read);
    variants = std::move(*read);
  }

  if (custom->title) {
    // A custom title was already placed as the base title, so only the note is added, whatever the
    // preference.
    view.title_display_note = kNoteCustomTitle;
  } else if (*preference == records::TitlePreference::source) {
    // A blank source title must not replace a usable base title; in that case only the note
    // changes.
    if (series && !base::trim(series->title).empty()) {
      view.effective_title = series->title;
      view.title_origin = EditorialOrigin::source;
      view.title_display_note = kNoteSourceTitle;
    } else {
      view.title_display_note = kNoteSourceTitleMissing;
    }
  } else if (wants_variant) {
    const bool romaji = *preference == records::TitlePreference::romaji;
    std::optional<std::string> chosen;
    // The linked AniList entry is tried first, even when MyAnimeList is the selected catalogue.
    // Its variant must also pass title_variant_applies, given its own ids, the source's references
    // and both selections.
    if (*anilist) {
      const auto& text = romaji ? (*anilist)->romaji : (*anilist)->native;
      if (not_blank(text) && storage::title_variant_applies((*anilist)->id, (*anilist)->id_mal, acquisition, catalog,
                                                            *myanimelist, *anilist)) {
        chosen = text;
      }
    }
    // The cache is consulted only when the linked entry gave no usable text, and passes the same
    // test with the ids it was stored under.
    if (!chosen && variants) {
      const auto& text = romaji ? variants->romaji : variants->native;
      if (not_blank(text) && storage::title_variant_applies(variants->anilist_id, variants->mal_id, acquisition,
                                                            catalog, *myanimelist, *anilist)) {
        chosen = text;
      }
    }
    if (chosen) {
      view.effective_title = std::move(chosen);
      // The origin becomes AniList even if the base title came from the source or from
      // MyAnimeList.
      view.title_origin = EditorialOrigin::ani_list;
      view.title_display_note = romaji ? kNoteRomaji : kNoteNative;
    } else {
      view.title_display_note = kNoteVariantMissing;
      const auto& refs = acquisition.references;
      // Pending means a lookup could still bring the variant: the source names an AniList id and
      // nothing is cached yet. An id conflict rules it out: if the source names AniList 20 but the
      // selected entry is 21, pending turns false.
      bool pending = refs.anilist.has_value() && !variants;
      if (pending && shows_anilist && (*anilist)->id != refs.anilist->id) pending = false;
      if (pending && refs.myanimelist) {
        const auto mal = refs.myanimelist->id;
        if (shows_myanimelist && (*myanimelist)->id != mal) pending = false;
        if (shows_anilist && (*anilist)->id_mal && *(*anilist)->id_mal != mal) pending = false;
      }
      if (pending) {
        // The preferences are read only if pending still holds; with external lookups turned off,
        // no variant is awaited.
        auto preferences = storage::read_player_preferences(connection);
        if (!preferences) return pass(preferences);
        pending = preferences->external_metadata_lookup;
      }
      view.title_variants_pending = pending;
    }
  }

  // Description.
  if (custom->description) {
    view.description = custom->description;
    view.description_origin = EditorialOrigin::custom;
  } else if (shows_myanimelist && (*myanimelist)->description) {
    // A selected catalogue without a description does not hand over to the other one; the
    // description stays unset.
    view.description = (*myanimelist)->description;
    view.description_origin = EditorialOrigin::my_anime_list;
  } else if (shows_anilist && (*anilist)->description) {
    view.description = (*anilist)->description;
    view.description_origin = EditorialOrigin::ani_list;
  }

  if (shows_anilist) {
    const auto& selection = **anilist;
    // Compared only when both counts are known: 12 in AniList against 13 in the series row gives
    // the note, while an absent AniList count gives none.
    if (selection.episodes && series && series->total_episodes != *selection.episodes) {
      view.episode_mismatch =
          fmt::format("AniList indica {}; la fonte ne espone {}.",
                      base::counted(*selection.episodes, "episodio", "episodi"), series->total_episodes);
    }
    std::string mismatch;
    const auto& refs = acquisition.references;
    if (refs.anilist && refs.anilist->id != selection.id) {
      mismatch = fmt::format("La fonte indica AniList #{}, mentre la scheda scelta è #{}.", refs.anilist->id,
                             selection.id);
    }
    // Independent of the check above, so both sentences can appear, joined by one space. A missing
    // id on either side is not a mismatch.
    if (selection.id_mal && refs.myanimelist && refs.myanimelist->id != *selection.id_mal) {
      if (!mismatch.empty()) mismatch += ' ';
      mismatch += fmt::format("La fonte indica MyAnimeList #{}, AniList riporta #{}.", refs.myanimelist->id,
                              *selection.id_mal);
    }
    if (!mismatch.empty()) view.reference_mismatch = std::move(mismatch);
  }

  // Cover: the user's own, then the chosen catalogue's, then the catalogue page's.
  struct Candidate {
    storage::PosterOrigin origin;
    EditorialOrigin shown_as;
    std::optional<std::string> type;
  };
  // Order is priority, and the first readable cover wins. The user's own candidate is listed even
  // without a type, since readable_cover rejects an absent type at once.
  std::vector<Candidate> candidates{{storage::PosterOrigin::custom, EditorialOrigin::custom, custom->poster_mime}};
  if (shows_anilist) {
    candidates.push_back({storage::PosterOrigin::anilist, EditorialOrigin::ani_list, (*anilist)->poster_mime});
  } else if (shows_myanimelist) {
    candidates.push_back(
        {storage::PosterOrigin::myanimelist, EditorialOrigin::my_anime_list, (*myanimelist)->poster_mime});
  }
  candidates.push_back({storage::PosterOrigin::animeworld, EditorialOrigin::source, acquisition.poster_mime});
  for (const auto& candidate : candidates) {
    // When no candidate is readable, the cover and its origin keep their defaults and the view is
    // still returned.
    if (auto cover = readable_cover(data_root, connection, url, candidate.origin, candidate.type)) {
      view.poster_data_url = std::move(cover);
      view.poster_origin = candidate.shown_as;
      break;
    }
  }

  auto synopsis = synopsis_status_for_view(connection, url);
  if (!synopsis) return pass(synopsis);
  view.italian_synopsis = std::move(*synopsis);
  return view;
}

}  // namespace keldo::library
