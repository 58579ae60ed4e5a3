// A data root in a private temporary folder with a library database, and the few writes the library tests seed
// it with: sources, series rows, settings rows, marks and resume points. Written through the real stores, so a
// seeded database is what the program itself would have written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "catalogue/episode_keys.hpp"
#include "catalogue/providers.hpp"
#include "records/codec.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"
#include "storage/watchlist.hpp"
#include "temp_dir.hpp"

namespace keldo::library::test {

struct Episode {
  std::string number;
  std::string title;
};

class ServiceFixture {
 public:
  ServiceFixture() {
    auto opened = storage::open_library_database(root());
    EXPECT_TRUE(opened) << opened.error().internal;
    if (opened) db_.emplace(std::move(*opened));
  }

  std::filesystem::path root() const { return dir_.path() / "data-root"; }
  std::filesystem::path scratch() const { return dir_.path(); }
  storage::Connection& c() { return db_->connection(); }
  base::ManualClock& clock() { return clock_; }

  void add(const std::vector<std::string>& urls) {
    auto added = storage::insert_library_sources(c(), urls);
    ASSERT_TRUE(added) << added.error().internal;
  }
  void remove(const std::string& url) {
    const std::vector<std::string> urls{url};
    auto removed = storage::delete_library_source(c(), urls, 0);
    ASSERT_TRUE(removed) << removed.error().internal;
  }

  void series(const std::string& url, const std::string& title, const std::string& status,
              const std::string& language, const std::vector<Episode>& episodes,
              std::optional<std::string> last_updated = "2026-01-01T10:00:00.000000") {
    std::vector<records::EpisodeRecord> records;
    double sort = 0;
    for (const auto& e : episodes) records.push_back({e.number, ++sort, e.title, url + "/" + e.number});
    auto metadata = storage::new_anime_metadata(title, status, language, url, std::move(records));
    auto tx = storage::Transaction::immediate(c());
    ASSERT_TRUE(tx);
    auto saved = storage::save_scraped_series(c(), metadata, url, last_updated, {});
    ASSERT_TRUE(saved) << saved.error().internal;
    ASSERT_TRUE(tx->commit());
  }

  void put(std::string_view key, std::string_view value) {
    auto put = storage::put_setting(c(), key, value);
    ASSERT_TRUE(put) << put.error().internal;
  }
  void exec(const char* sql) {
    auto ran = c().exec(sql);
    ASSERT_TRUE(ran) << ran.error().internal;
  }

  void mark(const std::string& url, const std::string& key, storage::ManualWatchState state) {
    auto marked = storage::write_manual_watch_state(c(), url, key, state, &catalogue::is_http_url, clock_);
    ASSERT_TRUE(marked) << marked.error().internal;
  }
  void progress(const std::string& url, const std::string& key, double position, bool watched) {
    auto saved = storage::save_player_progress(c(), records::EpisodeIdentity{url, key, "edition"}, position,
                                               1400.0, watched, clock_);
    ASSERT_TRUE(saved) << saved.error().internal;
  }

  // Every watchlist row stamped with one fixed time, for texts compared whole.
  void fix_watchlist_times() { exec("UPDATE local_series_watchlist SET updated_at='2026-01-01T00:00:00.000Z'"); }

 private:
  keldo::test::TempDir dir_;
  std::optional<storage::CacheDatabase> db_;
  base::ManualClock clock_;
};

// The record's JSON text laid out one member a line, for fixtures a reader can diff.
template <class T>
std::string pretty_json(const T& value) {
  auto tree = base::json::parse(records::write(value));
  EXPECT_TRUE(tree);
  return tree ? base::json::write_pretty(*tree) + "\n" : std::string();
}

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(KELDO_SOURCE_DIR) / "tests" / "fixtures" / "library" / name;
}

// Compares with the fixture file; KELDO_UPDATE_GOLDEN=1 rewrites it instead.
inline void expect_golden(std::string_view name, const std::string& text) {
  const auto path = fixture_path(name);
  if (const char* update = std::getenv("KELDO_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing fixture " << path;
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, expected) << "fixture " << path;
}

}  // namespace keldo::library::test
