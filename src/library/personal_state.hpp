// The user's personal state as the library service writes it: the watchlist state of a series and the manual
// marks of its episodes, with source addresses checked by the catalogue's address rule and every watchlist
// change re-synchronising the follow ledger in the same transaction.
//
// These bind the stores' seams (address check, follow synchronisation) to the real ones; the stores
// themselves (storage/watchlist.hpp) document the transactions and the failure texts. One connection per
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "storage/watchlist.hpp"

namespace keldo::library {

using storage::ManualWatchMark;
using storage::ManualWatchState;
using storage::WatchlistState;

// Without a state only the row is made sure of; the follow ledger is re-synchronised either way.
base::Result<void> write_watchlist_state(storage::Connection& connection, std::string_view address,
                                         std::optional<WatchlistState> state,
                                         std::int64_t now = base::unix_now_seconds());

base::Result<ManualWatchMark> write_manual_watch_state(storage::Connection& connection, std::string_view address,
                                                       std::string_view episode_key, ManualWatchState state,
                                                       const base::Clock& clock = base::system_clock());

// The follow synchronisation in the form the watchlist store calls it.
base::Result<void> sync_follow_for_watchlist(storage::Connection& connection, std::string_view address,
                                             std::int64_t now);

}  // namespace keldo::library
