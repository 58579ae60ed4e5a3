/*
 * Forwards watchlist and manual mark writes to the storage functions of the same name and supplies
 * the callbacks they take: the catalogue's http address check, the follow synchronisation and, for
 * marks, the episode number canonicaliser. The caller's connection is passed straight through, and
 * the store's result or error comes back unchanged.
 */
#include "library/personal_state.hpp"

#include "catalogue/episode_keys.hpp"
#include "catalogue/providers.hpp"
#include "storage/follow_ledger.hpp"

namespace keldo::library {

namespace {
bool http_address(std::string_view text) { return catalogue::is_http_url(text); }
}  // namespace

base::Result<void> sync_follow_for_watchlist(storage::Connection& connection, std::string_view address,
                                             std::int64_t now) {
  auto synced = storage::sync_follow_source(connection, address, now);
  if (!synced) return std::unexpected(synced.error());
  // The watchlist store's callback carries no value, so the synchronised follow result is dropped
  // here and only an error travels on.
  return {};
}

base::Result<void> write_watchlist_state(storage::Connection& connection, std::string_view address,
                                         std::optional<WatchlistState> state, std::int64_t now) {
  return storage::write_watchlist_state(connection, address, state, &http_address, &sync_follow_for_watchlist, now);
}

base::Result<ManualWatchMark> write_manual_watch_state(storage::Connection& connection, std::string_view address,
                                                       std::string_view episode_key, ManualWatchState state,
                                                       const base::Clock& clock) {
  return storage::write_manual_watch_state(connection, address, episode_key, state, &http_address, clock,
                                           &catalogue::canonical_episode_number);
}

}  // namespace keldo::library
