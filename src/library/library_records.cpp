/*
 * Turns the watch marks and watchlist summary read from the store into the records the interfaces
 * receive. The conversions copy values and keep their order; the one value they reshape is a
 * mark's empty time.
 */
#include "library/library_records.hpp"

namespace keldo::library {

namespace {

// Empty text becomes no value, so the JSON shows null; other text passes unchanged.
std::optional<std::string> stamp_or_null(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

ManualWatchMarkRecord manual_watch_mark_view(const storage::ManualWatchMark& mark) {
  // Filled by position, so this order must follow the record's declaration.
  return ManualWatchMarkRecord{mark.source_url, mark.episode_key, mark.state, stamp_or_null(mark.updated_at),
                         mark.detached};
}

WatchlistOverview watchlist_overview(const storage::WatchlistSummary& summary) {
  WatchlistOverview overview;
  overview.entries.reserve(summary.entries.size());
  for (const auto& entry : summary.entries) {
    overview.entries.push_back(
        WatchlistEntryView{entry.source_url, entry.state, entry.updated_at, entry.detached});
  }
  // Copied from the store, not counted from the entries.
  overview.total = summary.total;
  overview.counts = WatchlistCountsView{summary.counts.planned, summary.counts.watching, summary.counts.completed,
                                        summary.counts.on_hold, summary.counts.dropped};
  overview.watched_episodes = summary.watched_episodes;
  overview.listed_episodes = summary.listed_episodes;
  return overview;
}

}  // namespace keldo::library
