// The user's personal state: one watchlist state per series and manual marks on single episodes.
//
// A library source without a watchlist row counts as planned. Rows of sources that left the library stay and
// are read back flagged detached. Manual marks override what the player's progress says; every change of them
// raises one global revision (`manual_episode_watch.revision.v1`), and a removal names the revision its page
// saw, so a page showing stale marks cannot delete marks it never saw.
//
// Watchlist writes re-synchronise the follow ledger through the `FollowSync` the caller hands in, and the
// writers check addresses with the `AddressCheck` they are given: the follow ledger and the address parser sit
// above this layer. Every write (watchlist state, mark, removal) is one immediate transaction: it takes the write
// lock before its first read, so beside another writer it waits (the busy timeout) instead of failing. One
// connection per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "storage/episode_key.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

enum class WatchlistState : std::uint8_t { planned = 0, watching = 1, completed = 2, on_hold = 3, dropped = 4 };
std::string_view watchlist_state_text(WatchlistState state);
std::optional<WatchlistState> watchlist_state_from_text(std::string_view text);

enum class ManualWatchState : std::uint8_t { not_watched = 0, watching = 1, watched = 2 };
std::string_view manual_watch_state_text(ManualWatchState state);
std::optional<ManualWatchState> manual_watch_state_from_text(std::string_view text);

struct WatchlistEntry {
  std::string source_url;
  WatchlistState state = WatchlistState::planned;
  std::string updated_at;  // empty when the source has no row
  bool detached = false;   // the row's source is no longer in the library
  friend bool operator==(const WatchlistEntry&, const WatchlistEntry&) = default;
};

struct WatchlistCounts {
  std::uint64_t planned = 0, watching = 0, completed = 0, on_hold = 0, dropped = 0;
  friend bool operator==(const WatchlistCounts&, const WatchlistCounts&) = default;
};

struct WatchlistSummary {
  std::vector<WatchlistEntry> entries;
  std::uint64_t total = 0;  // entries that are not detached
  WatchlistCounts counts;
  // Both absent when any library series has no readable series rows.
  std::optional<std::uint64_t> watched_episodes;
  std::optional<std::uint64_t> listed_episodes;
};

struct ManualWatchMark {
  std::string source_url;
  std::string episode_key;
  ManualWatchState state = ManualWatchState::not_watched;
  std::string updated_at;
  bool detached = false;
  friend bool operator==(const ManualWatchMark&, const ManualWatchMark&) = default;
};

struct SourceManualWatch {
  std::vector<ManualWatchMark> marks;
  std::string revision;  // decimal text
};

// Re-synchronises the follow ledger for one source inside the caller's transaction (`now` in Unix seconds).
using FollowSync = std::function<Result<void>(Connection&, std::string_view address, std::int64_t now)>;
// Whether a text is an absolute http or https address with a host.
using AddressCheck = std::function<bool(std::string_view)>;
// The form in which a view shows an episode number (the catalogue's display form sits above this layer).
using EpisodeKeyForm = std::function<std::string(std::string_view)>;
// The viewing state of one episode of a source, given the source's manual mark of it when there is one; none
// when nothing says the episode was started.
using ViewingStateReader = std::function<Result<std::optional<ManualWatchState>>(
    Connection&, std::string_view address, std::string_view episode_key, const ManualWatchMark* mark)>;

Result<std::vector<WatchlistEntry>> read_watchlist_states(Connection& connection);
// Inside the caller's transaction: a planned row when the source has none.
Result<void> ensure_watchlist_row(Connection& connection, std::string_view address);
// Without a state only the row is made sure of; the follow ledger is re-synchronised either way.
Result<void> write_watchlist_state(Connection& connection, std::string_view address,
                                   std::optional<WatchlistState> state, const AddressCheck& is_http_url,
                                   const FollowSync& sync_follow, std::int64_t now = base::unix_now_seconds());
Result<WatchlistSummary> read_watchlist_entries(Connection& connection, const ViewingStateReader& viewing_state);
// The same with the library's viewing state: the mark, else the player's latest progress of the episode.
Result<WatchlistSummary> read_watchlist_entries(Connection& connection);

Result<std::vector<ManualWatchMark>> read_manual_watch_marks(Connection& connection,
                                                             std::optional<std::string_view> address,
                                                             bool detached_only);
Result<SourceManualWatch> read_source_manual_watch(Connection& connection, std::string_view address);
// `episode_key` is the episode's key, or the form `shown_form` gives its number in a view (the padded "01" of
// episode "1"), which is accepted when it names one listed episode; the mark is stored under the episode's key.
Result<ManualWatchMark> write_manual_watch_state(Connection& connection, std::string_view address,
                                                 std::string_view episode_key, ManualWatchState state,
                                                 const AddressCheck& is_http_url,
                                                 const base::Clock& clock = base::system_clock(),
                                                 const EpisodeKeyForm& shown_form = {});
Result<void> delete_manual_watch_marks(Connection& connection, std::string_view address,
                                       std::span<const std::string> episode_keys,
                                       std::string_view expected_revision);

// Creates the revision as "0" when missing, then reads it.
Result<std::int64_t> read_manual_watch_revision(Connection& connection);
Result<void> bump_manual_watch_revision(Connection& connection, std::int64_t current);
Result<bool> manual_watch_table_exists(Connection& connection);
Result<bool> manual_mark_exists(Connection& connection, std::string_view address, std::string_view episode_key);


inline constexpr const char* kManualWatchRevisionKey = "manual_episode_watch.revision.v1";

inline constexpr const char* kInvalidSeriesState = "Invalid personal series state";
inline constexpr const char* kInvalidManualState = "Invalid manual watch state";
inline constexpr const char* kInvalidWatchlistUrl = "Invalid watchlist source URL";
inline constexpr const char* kWatchlistSourceMissing = "Watchlist source is not in the library";
inline constexpr const char* kInvalidMarkIdentity = "Invalid source or episode identity";
inline constexpr const char* kMarkSourceMissing = "La fonte non è presente nella libreria";
inline constexpr const char* kEpisodeNotListed = "L'episodio non è esposto da questa fonte";
inline constexpr const char* kInvalidRemoval = "Invalid manual watch removal";
inline constexpr const char* kInvalidRemovalKeys = "Invalid manual watch episode keys";
inline constexpr const char* kMarksRevisionChanged = "Le marcature sono cambiate: ricarica la scheda";
inline constexpr const char* kMarksUnavailable = "Marcature non disponibili: ricarica la scheda";
inline constexpr const char* kMarkMissing = "Marcature cambiate: ricarica la scheda";
inline constexpr const char* kInvalidRevision = "Invalid manual watch revision";
inline constexpr const char* kRevisionExhausted = "Manual watch revision exhausted";

}  // namespace keldo::storage
