// What survives: databases of every older release opened by kel-do, and several kel-do processes changing one
// database at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "program_runner.hpp"
#include "storage/database.hpp"
#include "storage/legacy_fixtures.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;

namespace {

keldo::test::RunOptions options_for(const fs::path& root) {
  keldo::test::RunOptions o;
  o.environment["KEL_DO_DATA_ROOT"] = root.string();
  o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (root / "logs").string();
  return o;
}

std::vector<std::string> listed(const keldo::test::RunResult& r) {
  std::vector<std::string> out;
  auto v = json::parse(r.standard_output);
  if (!v || !v->as_array()) return out;
  for (const auto& item : *v->as_array()) out.push_back(*item.as_string());
  return out;
}

std::string logged_failures(const fs::path& root) { return keldo::test::e2e::logged_failures(root / "logs"); }

TEST(OlderDatabases, EveryEarlierVersionOpensThroughList) {
  keldo::test::TempDir dir;
  for (int version = 0; version <= 7; ++version) {
    const fs::path db = dir.path() / ("v" + std::to_string(version) + ".sqlite3");
    keldo::storage::test::build_legacy_database(db, version);
    auto r = keldo::test::run_program(KELDO_KEL_DO, {"--db", db.string(), "list"}, options_for(dir.path()));
    ASSERT_EQ(r.exit_status, 0) << "version " << version << ": " << r.standard_error;
    const std::vector<std::string> urls = listed(r);
    EXPECT_TRUE(std::is_sorted(urls.begin(), urls.end())) << version;
    EXPECT_EQ(urls.size(), version == 0 ? 0u : 3u) << version;
    // A second run finds the database current and changes nothing.
    auto again = keldo::test::run_program(KELDO_KEL_DO, {"--db", db.string(), "list"}, options_for(dir.path()));
    EXPECT_EQ(again.standard_output, r.standard_output) << version;
  }
}

TEST(SharedDatabase, ConcurrentProcessesLoseNoSourceAndReuseNoToken) {
  keldo::test::TempDir dir;
  const fs::path db = dir.path() / "shared.sqlite3";
  // The first open creates and migrates the file under the migration lock, which a second opener meets as
  // "Database migration is already in progress"; the race that matters here is between ordinary writers.
  ASSERT_EQ(keldo::test::run_program(KELDO_KEL_DO, {"--db", db.string(), "list"}, options_for(dir.path())).exit_status,
            0);
  constexpr int kWriters = 4;
  constexpr int kRounds = 6;
  std::vector<std::thread> writers;
  std::vector<std::vector<keldo::test::RunResult>> results(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        std::string text;
        for (int i = 0; i < 5; ++i) {
          text += "https://site" + std::to_string(w) + ".example/series/" + std::to_string(round * 5 + i) + ",";
        }
        results[w].push_back(
            keldo::test::run_program(KELDO_KEL_DO, {"--db", db.string(), "add-bulk", text}, options_for(dir.path())));
        // Every writer also removes whatever stands first in the list, racing the others for it.
        results[w].push_back(
            keldo::test::run_program(KELDO_KEL_DO, {"--db", db.string(), "remove", "1"}, options_for(dir.path())));
      }
    });
  }
  for (auto& t : writers) t.join();

  // Two writers that list at the same moment can both pick the same first source; it is gone either way.
  std::set<std::string> removed;
  for (const auto& per_writer : results) {
    for (const auto& r : per_writer) {
      // Busy waits are absorbed by the busy timeout: every run succeeds, and none crashes.
      EXPECT_EQ(r.exit_status, 0) << logged_failures(dir.path());
      if (auto v = json::parse(r.standard_output); v && v->find("removed")) {
        for (const auto& url : *v->find("removed")->as_array()) removed.insert(*url.as_string());
      }
    }
  }
  auto final_list = keldo::test::run_program(KELDO_KEL_DO, {"--db", db.string(), "list"}, options_for(dir.path()));
  ASSERT_EQ(final_list.exit_status, 0);
  std::set<std::string> seen(removed);
  for (const auto& url : listed(final_list)) EXPECT_TRUE(seen.insert(url).second) << url << " listed after removal";
  EXPECT_EQ(static_cast<int>(seen.size()), kWriters * kRounds * 5);

  auto database = keldo::storage::open_database_at(db);
  ASSERT_TRUE(database.has_value());
  auto distinct = database->connection().query_int64(
      "SELECT COUNT(*) - COUNT(DISTINCT presence_token) FROM anime_urls");
  ASSERT_TRUE(distinct.has_value());
  EXPECT_EQ(distinct->value_or(-1), 0);
  auto integrity = database->connection().query_int64("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check<>'ok'");
  ASSERT_TRUE(integrity.has_value());
  EXPECT_EQ(integrity->value_or(-1), 0);
}

}  // namespace
