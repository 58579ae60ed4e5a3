/*
 * Looks up the Italian synopsis of the scoped series and stores the answer as a settings value.
 * `refresh_italian_synopsis` drives it: it turns stored facts into a `SynopsisRequest`, gives the
 * fetch a callback that rebuilds and compares that request, and passes the answer to
 * `store_italian_synopsis`. `italian_synopsis_status` reads the same facts without fetching. A
 * caller first needs a generation from `update_synopsis_scope`, since a refresh with an older one
 * is cancelled. Where locks nest, the order is refresh lock, database write, scope state.
 */
#include "metadata/synopsis_refresh.hpp"

#include <algorithm>
#include <limits>

#include "records/codec.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::metadata {

namespace {

using base::pass;

}  // namespace

std::uint64_t update_synopsis_scope(SynopsisScope& scope, std::optional<std::string> address) {
  // Setting the scope rewrites the whole of what it guards, so a lock broken by an earlier holder is repaired.
  auto state = scope.state().lock_even_if_broken();
  // The count rises even when the same address is set again, so leaving a series and coming back
  // voids a refresh begun before. The pause fields are left alone: switching series does not
  // shorten a pause.
  state->generation += 1;
  state->address = std::move(address);
  state.repair();
  return state->generation;
}

bool synopsis_scope_current(SynopsisScope& scope, std::string_view address, std::uint64_t generation) {
  auto state = scope.state().lock();
  if (!state) return false;
  return (*state)->generation == generation && (*state)->address && *(*state)->address == address;
}

void extend_synopsis_deadline(SynopsisScope& scope, std::optional<std::uint64_t> delay_seconds) {
  auto state = scope.state().lock();
  if (!state) return;
  // A delay of 5 becomes 30, 120 stays 120, and no delay gives 60.
  const std::uint64_t seconds = delay_seconds ? std::max<std::uint64_t>(*delay_seconds, 30) : 60;
  const auto now = scope.clock().steady_now();
  using Ticks = base::SteadyTime::duration;
  // The delay may be huge, so it is measured against the time left before the clock type's
  // maximum; adding first could overflow.
  const auto room = base::SteadyTime::max() - now;
  if (seconds > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count())) {
    (*state)->blocked = true;
    return;
  }
  (*state)->pause_until = now + std::chrono::duration_cast<Ticks>(std::chrono::seconds(seconds));
}

Result<std::optional<SynopsisIds>> synopsis_reference_evidence(storage::Connection& connection,
                                                               std::string_view address) {
  const std::optional<SynopsisIds> none;
  auto evidence_text = storage::get_setting(connection, storage::synopsis_reference_evidence_key(address));
  if (!evidence_text) return pass(evidence_text);
  if (!*evidence_text) return none;
  auto evidence = records::read<records::SynopsisReferenceEvidence>(**evidence_text);
  if (!evidence) return none;
  auto generation = storage::get_setting(connection, storage::aniskip_source_generation_key(address));
  if (!generation) return pass(generation);
  auto status = storage::read_acquisition_status(connection, address);
  if (!status) return pass(status);
  const auto& refs = status->references;
  // The evidence is a snapshot: it is refused once the source has another generation, or once its
  // references differ from those now recorded.
  if (!*generation || evidence->generation != **generation || !(evidence->references == refs)) return none;
  if (evidence->myanimelist_conflict || evidence->anilist_conflict) return none;
  if ((refs.anilist && refs.anilist->id < 1) || (refs.myanimelist && refs.myanimelist->id < 1)) return none;

  auto myanimelist = storage::read_myanimelist_selection(connection, address);
  if (!myanimelist) return pass(myanimelist);
  auto anilist = storage::read_anilist_selection(connection, address);
  if (!anilist) return pass(anilist);
  auto choice = storage::read_editorial_catalog(connection, address);
  if (!choice) return pass(choice);
  // The user's catalogue choice leads; failing that a MyAnimeList selection, then an AniList one.
  // With none of these the lead stays empty and the source's own references decide at the end.
  std::optional<records::MetadataCatalog> lead = *choice;
  if (!lead) {
    if (*myanimelist) {
      lead = records::MetadataCatalog::my_anime_list;
    } else if (*anilist) {
      lead = records::MetadataCatalog::ani_list;
    }
  }
  auto reference_id = [](const std::optional<records::SourceReference>& r) {
    return r ? std::optional<std::int64_t>(r->id) : std::nullopt;
  };
  if (lead == records::MetadataCatalog::my_anime_list) {
    const auto& selection = *myanimelist;
    // A leading catalogue without a selection ends in none, with no fallback to the other. The
    // references may be silent about this id but not contradict it: selection 21 passes with
    // reference 21 or no reference, and fails with reference 22.
    if (!selection || selection->id <= 0 || (refs.myanimelist && refs.myanimelist->id != selection->id)) return none;
    return SynopsisIds{selection->id, reference_id(refs.anilist)};
  }
  if (lead == records::MetadataCatalog::ani_list) {
    const auto& selection = *anilist;
    if (!selection || selection->id <= 0 || (refs.anilist && refs.anilist->id != selection->id)) return none;
    if (selection->id_mal &&
        (*selection->id_mal <= 0 || (refs.myanimelist && refs.myanimelist->id != *selection->id_mal))) {
      return none;
    }
    // If both MyAnimeList ids exist they were just found equal, so the selection's own id matters
    // only when the reference is missing.
    return SynopsisIds{refs.myanimelist ? reference_id(refs.myanimelist) : selection->id_mal, selection->id};
  }
  if (!refs.anilist && !refs.myanimelist) return none;
  return SynopsisIds{reference_id(refs.myanimelist), reference_id(refs.anilist)};
}

Result<std::optional<SynopsisRequest>> prepare_synopsis_request(storage::Connection& connection,
                                                                std::string_view address) {
  const std::optional<SynopsisRequest> none;
  auto urls = storage::list_library_urls(connection);
  if (!urls) return pass(urls);
  if (std::find(urls->begin(), urls->end(), address) == urls->end()) return none;
  auto enabled = metadata_lookup_enabled(connection);
  if (!enabled) return pass(enabled);
  if (!*enabled) return none;
  auto custom = storage::read_custom_metadata(connection, address);
  if (!custom) return pass(custom);
  if (custom->description) return none;
  auto ids = synopsis_reference_evidence(connection, address);
  if (!ids) return pass(ids);
  if (!*ids) return none;
  // Fingerprint and epoch are not judged here, only carried along, so that a request built later
  // from changed facts compares unequal.
  auto fingerprint = storage::source_metadata_fingerprint(connection, address);
  if (!fingerprint) return pass(fingerprint);
  auto epoch = storage::read_revocation_epoch(connection);
  if (!epoch) return pass(epoch);
  return SynopsisRequest{**ids, std::move(*fingerprint), std::move(*epoch)};
}

Result<std::optional<records::Cache>> read_italian_synopsis(storage::Connection& connection,
                                                           std::string_view address) {
  const std::optional<records::Cache> none;
  auto stored = storage::get_setting(connection, storage::italian_synopsis_key(address));
  if (!stored) return pass(stored);
  if (!*stored) return none;
  auto cache = records::read<records::Cache>(**stored);
  if (!cache || cache->source != address) return none;
  auto fingerprint = storage::source_metadata_fingerprint(connection, address);
  if (!fingerprint) return pass(fingerprint);
  // The outdated entry is left in place and simply stops counting; it would count again if the
  // source returned to the same fingerprint.
  if (*fingerprint != cache->fingerprint) return none;
  return std::move(*cache);
}

Result<SynopsisStatus> italian_synopsis_status(storage::Connection& connection, std::string_view address) {
  auto custom = storage::read_custom_metadata(connection, address);
  if (!custom) return pass(custom);
  if (custom->description) return SynopsisStatus{"manual", std::nullopt};
  auto cache = read_italian_synopsis(connection, address);
  if (!cache) return pass(cache);
  // The cache is read before consent, so a synopsis saved earlier still shows after lookups are
  // switched off. An entry without an excerpt is a finished search that found nothing, which
  // differs from not having searched.
  if (*cache) {
    if ((*cache)->excerpt) return SynopsisStatus{"available", (*cache)->excerpt};
    return SynopsisStatus{"absent", std::nullopt};
  }
  auto enabled = metadata_lookup_enabled(connection);
  if (!enabled) return pass(enabled);
  if (!*enabled) return SynopsisStatus{"disabled", std::nullopt};
  auto ids = synopsis_reference_evidence(connection, address);
  if (!ids) return pass(ids);
  if (!*ids) return SynopsisStatus{"identity_unavailable", std::nullopt};
  return SynopsisStatus{"not_searched", std::nullopt};
}

std::string_view synopsis_refresh_word(SynopsisRefreshOutcome outcome) {
  switch (outcome) {
    case SynopsisRefreshOutcome::cached: return "cached";
    case SynopsisRefreshOutcome::saved: return "saved";
    case SynopsisRefreshOutcome::cancelled: return "cancelled";
    case SynopsisRefreshOutcome::error: break;
  }
  return "error";
}

bool synopsis_request_current(const SynopsisRefreshContext& context) {
  if (!synopsis_scope_current(context.scope, context.address, context.generation)) return false;
  auto db = storage::open_library_database(context.data_root);
  if (!db) return false;
  auto request = prepare_synopsis_request(db->connection(), context.address);
  // The facts must be readable, a lookup still allowed, and its ids, fingerprint and epoch equal
  // to those in the context. A read failure therefore counts as no longer current.
  return request && *request && **request == context.request;
}

Result<SynopsisRefreshOutcome> store_italian_synopsis(storage::Connection& connection,
                                                     const SynopsisRefreshContext& context,
                                                     const std::optional<records::Excerpt>& excerpt) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the facts between the check below and the write.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return pass(tx);
  // Held to the commit: a scope change waits for the write, and a write never lands after one.
  auto state = context.scope.state().lock();
  if (!state) return std::unexpected(base::text_error(kCoordinatorUnavailable));
  SynopsisRefreshOutcome outcome = SynopsisRefreshOutcome::cancelled;
  if ((*state)->generation == context.generation && (*state)->address && *(*state)->address == context.address) {
    auto request = prepare_synopsis_request(connection, context.address);
    if (!request) return pass(request);
    if (*request && **request == context.request) {
      const records::Cache cache{context.address, context.request.fingerprint, excerpt};
      auto put = storage::put_setting(connection, storage::italian_synopsis_key(context.address), records::write(cache));
      if (!put) return pass(put);
      outcome = SynopsisRefreshOutcome::saved;
    }
  }
  if (auto committed = tx->commit(); !committed) return pass(committed);
  return outcome;
}

Result<SynopsisRefreshOutcome> refresh_italian_synopsis(const std::filesystem::path& data_root,
                                                       std::string_view address, SynopsisScope& scope,
                                                       std::uint64_t generation,
                                                       const SynopsisRefreshOptions& options) {
  auto client = synopsis_http_client(options.client);
  if (!client) return pass(client);
  // A second refresh waits here for the first.
  auto refresh = scope.refresh_lock().lock();
  if (!refresh) return std::unexpected(base::text_error(kCoordinatorUnavailable));
  if (!synopsis_scope_current(scope, address, generation)) return SynopsisRefreshOutcome::cancelled;
  {
    auto state = scope.state().lock();
    // Only a time strictly before `pause_until` is refused, so the pause ends at that exact
    // instant. The inner block frees the state lock, which later steps take again.
    if (!state || (*state)->blocked ||
        ((*state)->pause_until && scope.clock().steady_now() < *(*state)->pause_until)) {
      return SynopsisRefreshOutcome::error;
    }
  }

  SynopsisRefreshContext context{scope, std::string(address), generation, data_root, {}};
  {
    // This connection lives only for the block, so it is not held open while the services are
    // asked.
    auto db = storage::open_library_database(data_root);
    if (!db) return pass(db);
    auto request = prepare_synopsis_request(db->connection(), address);
    if (!request) return pass(request);
    if (!*request) return SynopsisRefreshOutcome::cancelled;
    // Permission is settled before the cache is looked at: with consent withdrawn the outcome is
    // cancelled even if a valid entry exists.
    auto cached = read_italian_synopsis(db->connection(), address);
    if (!cached) return pass(cached);
    if (*cached) return SynopsisRefreshOutcome::cached;
    context.request = std::move(**request);
  }

  const auto outcome = fetch_italian_synopsis(*client, context.request.ids.mal_id, context.request.ids.anilist_id,
                                              [&] { return synopsis_request_current(context); });
  // The request is tested before the answer is read, so work for a series no longer in scope ends
  // as cancelled even if the service also failed.
  if (!synopsis_request_current(context)) return SynopsisRefreshOutcome::cancelled;
  if (const auto* limited = std::get_if<SynopsisRateLimited>(&outcome)) {
    extend_synopsis_deadline(scope, limited->retry_after);
    return SynopsisRefreshOutcome::error;
  }
  if (std::holds_alternative<SynopsisCancelled>(outcome)) return SynopsisRefreshOutcome::cancelled;
  if (std::holds_alternative<SynopsisUnavailable>(outcome)) return SynopsisRefreshOutcome::error;
  // Rate limit, cancellation and unavailability have returned by now. If there is no excerpt, the
  // empty value is stored too, which keeps the next refresh from asking again.
  std::optional<records::Excerpt> excerpt;
  if (const auto* found = std::get_if<Excerpt>(&outcome)) excerpt = *found;
  auto db = storage::open_library_database(data_root);
  if (!db) return pass(db);
  return store_italian_synopsis(db->connection(), context, excerpt);
}

}  // namespace keldo::metadata
