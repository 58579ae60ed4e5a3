/*
 * Loads the settings and series tables into memory with whole-table queries, so that later lookups
 * can be answered by key. Settings go straight into the picture, while series rows wait in a map
 * until a second query has hung their episodes on them. A query that fails ends the take with its
 * error, and no picture is handed out.
 */
#include "storage/read_picture.hpp"

#include <utility>
#include <vector>

namespace keldo::storage {

namespace {

// The resume points: every key from the first to the last that starts with "player.state." ('/' follows '.').
constexpr std::string_view kLeftOutFirst = "player.state.";
constexpr std::string_view kLeftOutEnd = "player.state/";

using base::pass;

Result<void> read_settings(Connection& connection, ReadPicture& picture) {
  // The value first, so that a value that is not text fails with the very words of the one-row read.
  auto stmt = connection.prepare("SELECT value, key FROM settings WHERE key < ?1 OR key >= ?2");
  if (!stmt) return pass(stmt);
  if (auto bound = stmt->bind_all(kLeftOutFirst, kLeftOutEnd); !bound) return pass(bound);
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    // A value that is not text leaves its error in the map under its key and the loop goes on, so
    // one such row affects only its own lookup.
    picture.settings.emplace(stmt->column_text(1), stmt->column_text_strict(0));
  }
  return {};
}

struct SeriesRow {
  std::string title, status, language;
  std::optional<std::string> last_updated;
  std::vector<EpisodeRecord> episodes;
};

Result<void> read_series_rows(Connection& connection, ReadPicture& picture) {
  std::map<std::string, SeriesRow, std::less<>> rows;
  {
    auto stmt = connection.prepare("SELECT anime_url,title,status,language,last_updated FROM anime");
    if (!stmt) return pass(stmt);
    while (true) {
      auto row = stmt->step();
      if (!row) return pass(row);
      if (!*row) break;
      rows.insert_or_assign(stmt->column_text(0), SeriesRow{stmt->column_text(1), stmt->column_text(2),
                                                            stmt->column_text(3), stmt->column_optional_text(4), {}});
    }
  }
  {
    // The order `read_episodes` gives each series.
    auto stmt = connection.prepare(
        "SELECT anime_url,episode_number,episode_sort_value,title,direct_url FROM episodes "
        "ORDER BY anime_url,episode_sort_value,episode_number");
    if (!stmt) return pass(stmt);
    while (true) {
      auto row = stmt->step();
      if (!row) return pass(row);
      if (!*row) break;
      auto found = rows.find(stmt->column_text(0));
      // An episode whose address has no series row is dropped, since there is no series to give it
      // to.
      if (found == rows.end()) continue;
      found->second.episodes.push_back(
          EpisodeRecord{stmt->column_text(1), stmt->column_double(2), stmt->column_text(3), stmt->column_text(4)});
    }
  }
  for (auto& [address, row] : rows) {
    // The address is kept with no value, which tells a series without episodes from an address
    // that has no row.
    if (row.episodes.empty()) {
      picture.series.emplace(address, std::nullopt);
      continue;
    }
    AnimeMetadata series = new_anime_metadata(std::move(row.title), std::move(row.status), std::move(row.language),
                                              address, std::move(row.episodes));
    series.last_updated = std::move(row.last_updated);
    picture.series.emplace(address, std::move(series));
  }
  return {};
}

}  // namespace

// Must keep the same bounds as the query in `read_settings`: `player.state` and `player.volume`
// are covered, `player.state.x` is not. A left-out key called covered would read as absent.
bool ReadPicture::covers_setting(std::string_view key) { return key < kLeftOutFirst || key >= kLeftOutEnd; }

Result<ReadPicture> take_read_picture(Connection& connection) {
  ReadPicture picture;
  if (auto read = read_settings(connection, picture); !read) return pass(read);
  if (auto read = read_series_rows(connection, picture); !read) return pass(read);
  return picture;
}

}  // namespace keldo::storage
