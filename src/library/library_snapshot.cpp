/*
 * Builds the library list with its watchlist and leftover marks from the database. The public
 * reads open a connection if needed and choose the mode; the row reader then walks the source
 * addresses, joins each with its marks and viewing states, and sorts the finished items. In
 * batched mode the whole walk runs inside one deferred transaction with a picture of the rows in
 * force. The first error ends the read, so a partial list is not returned.
 */
#include "library/library_snapshot.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.hpp"
#include "library/series_detail.hpp"
#include "library/viewing.hpp"
#include "storage/library_database.hpp"
#include "storage/read_picture.hpp"
#include "storage/sources.hpp"
#include "storage/watchlist.hpp"

namespace keldo::library {

namespace {

using base::pass;

}  // namespace

std::string library_sort_key(const LibraryItem& item) {
  return base::to_lower(item.title ? std::string_view(*item.title) : std::string_view(item.url));
}

// Works out each key once instead of in every comparison. Titles "Beta" and "alpha" get the keys
// "beta" and "alpha", so "alpha" comes first; in plain byte order the capital would have won.
void sort_library_items(std::vector<LibraryItem>& items) {
  std::vector<std::pair<std::string, LibraryItem>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    // The key has to be taken before the item is moved, since the move may empty its title.
    auto key = library_sort_key(item);
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    // Equal keys, such as two sources with the same title, fall back on the address, so the order
    // does not depend on how the store listed them.
    if (a.first != b.first) return a.first < b.first;
    return a.second.url < b.second.url;
  });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

Result<LibrarySnapshot> read_library_snapshot(const std::filesystem::path& data_root, SnapshotReads reads) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  return read_library_snapshot(data_root, database->connection(), reads);
}

namespace {

Result<LibrarySnapshot> read_snapshot_rows(const std::filesystem::path& data_root, storage::Connection& connection,
                                           SnapshotReads reads) {
  const bool batched = reads == SnapshotReads::batched;
  auto urls = storage::list_library_urls(connection);
  if (!urls) return pass(urls);

  // Both modes give the same type, so the loop below need not know which one supplied the states.
  auto states = batched ? ViewingStates::load(connection) : Result<ViewingStates>(ViewingStates::one_at_a_time());
  if (!states) return pass(states);
  auto all_marks = storage::read_manual_watch_marks(connection, std::nullopt, false);
  if (!all_marks) return pass(all_marks);
  // Groups the marks by source in one pass, so the loop looks them up without a query per source.
  std::map<std::string, std::vector<ManualWatchMarkRecord>, std::less<>> marks_of;
  for (const auto& mark : *all_marks) marks_of[mark.source_url].push_back(manual_watch_mark_view(mark));
  // Stands in for a source without marks, so the lookup need not add an empty entry to the map.
  const std::vector<ManualWatchMarkRecord> no_marks;

  LibrarySnapshot snapshot;
  snapshot.items.reserve(urls->size());
  for (const auto& url : *urls) {
    // Inside the batched read's own transaction, or in one of its own.
    auto pieces = batched ? read_series_pieces_within(data_root, connection, url)
                          : read_series_pieces(data_root, connection, url);
    if (!pieces) return pass(pieces);
    LibraryItem item;
    item.url = url;
    item.title = pieces->editorial.effective_title;
    item.language_evidence = pieces->language_evidence;
    item.poster_data_url = pieces->editorial.poster_data_url;
    item.title_variants_pending = pieces->editorial.title_variants_pending;
    // Without a series row there are no episodes to summarise, and the members set here stay
    // empty.
    if (pieces->series) {
      const auto& series = *pieces->series;
      const auto found = marks_of.find(url);
      auto entries = episode_entries_with_watch(connection, *states, url, series,
                                                found == marks_of.end() ? no_marks : found->second);
      if (!entries) return pass(entries);
      item.status = series.status;
      item.language = series.language;
      item.episode_count = series.total_episodes;
      item.viewing_summary = summarize_viewing(*entries);
      item.last_updated = series.last_updated;
    }
    item.acquisition = std::move(pieces->acquisition);
    snapshot.items.push_back(std::move(item));
  }
  sort_library_items(snapshot.items);

  // Uses the same viewing states as the items, so list and watchlist rest on one reading of
  // progress.
  auto watchlist = storage::read_watchlist_entries(connection, states->reader());
  if (!watchlist) return pass(watchlist);
  snapshot.watchlist = watchlist_overview(*watchlist);
  auto missing = storage::read_manual_watch_marks(connection, std::nullopt, true);
  if (!missing) return pass(missing);
  for (const auto& mark : *missing) snapshot.manual_watch_missing_sources.push_back(manual_watch_mark_view(mark));
  return snapshot;
}

}  // namespace

Result<LibrarySnapshot> read_library_snapshot(const std::filesystem::path& data_root, storage::Connection& connection,
                                              SnapshotReads reads) {
  if (reads == SnapshotReads::one_at_a_time) return read_snapshot_rows(data_root, connection, reads);
  // In SQLite a deferred transaction fixes its view at the first read; later reads, the picture
  // included, then see the same state of the database even if another connection writes.
  auto tx = storage::Transaction::deferred(connection);
  if (!tx) return pass(tx);
  auto picture = storage::take_read_picture(connection);
  if (!picture) return pass(picture);
  // Declared outside the block so that the result outlives the PictureScope, which has to end
  // before the commit.
  std::optional<Result<LibrarySnapshot>> snapshot;
  {
    const storage::PictureScope scope(connection, *picture);
    snapshot.emplace(read_snapshot_rows(data_root, connection, reads));
  }
  // A failed read returns its own error and does not reach the commit.
  if (!*snapshot) return std::move(*snapshot);
  if (auto committed = tx->commit(); !committed) return pass(committed);
  return std::move(*snapshot);
}

}  // namespace keldo::library
