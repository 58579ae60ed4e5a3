// What survives: databases of every older release opened by kel-do, and several kel-do processes changing one
// database at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "e2e_support.hpp"
#include "program_runner.hpp"
#include "storage/database.hpp"
#include "storage/legacy_fixtures.hpp"
#include "storage/sqlite.hpp"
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

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return keldo::base::sha256_hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Another program's file: one table of its own beside names a library also uses, and no schema version.
TEST(ForeignDatabase, IsRefusedAndLeftByteForByteAsItWas) {
  keldo::test::TempDir dir;
  const fs::path foreign = dir.path() / "other.sqlite3";
  {
    auto c = keldo::storage::Connection::open(foreign, keldo::storage::OpenMode::read_write_create);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                        "CREATE TABLE invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, total REAL);"
                        "INSERT INTO invoices(total) VALUES (12.5);"));
  }
  const std::string before = file_sha256(foreign);
  auto r = keldo::test::run_program(KELDO_KEL_DO, {"--db", foreign.string(), "list"}, options_for(dir.path()));
  EXPECT_EQ(r.exit_status, 1) << r.standard_output;
  EXPECT_EQ(r.standard_output, "");
  EXPECT_NE(logged_failures(dir.path()).find("Database file is not a Kel-Do library"), std::string::npos)
      << logged_failures(dir.path());
  EXPECT_EQ(file_sha256(foreign), before);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kel-do-migrate-")) << entry.path();
  }

  // A view of its own marks a foreign file as well; an empty file and a new path become libraries.
  const fs::path with_view = dir.path() / "view.sqlite3";
  {
    auto c = keldo::storage::Connection::open(with_view, keldo::storage::OpenMode::read_write_create);
    ASSERT_TRUE(c && c->exec("CREATE VIEW totals AS SELECT 1 AS one"));
  }
  EXPECT_EQ(keldo::test::run_program(KELDO_KEL_DO, {"--db", with_view.string(), "list"}, options_for(dir.path()))
                .exit_status,
            1);
  const fs::path empty = dir.path() / "empty.sqlite3";
  std::ofstream(empty).close();
  for (const fs::path& path : {empty, dir.path() / "new.sqlite3"}) {
    auto made = keldo::test::run_program(KELDO_KEL_DO, {"--db", path.string(), "list"}, options_for(dir.path()));
    EXPECT_EQ(made.exit_status, 0) << path << made.standard_error;
    EXPECT_EQ(made.standard_output, "[]\n") << path;
    auto database = keldo::storage::open_database(path, dir.path());
    EXPECT_TRUE(database.has_value()) << path;
  }
}

// Logs that cannot go to the data root go to one private folder of the user, the same in every run, so the
// reason of an earlier run can be found there again.
TEST(FallbackLogs, TwoRunsWhoseLogsFolderIsReadOnlyShareOnePrivateFolder) {
  // Root writes into read-only folders, so as root kel-do runs as the user nobody, for whom it is read-only.
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  keldo::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  const fs::path runtime = dir.path() / "runtime";
  const fs::path root = dir.path() / "root";
  for (const fs::path& made : {runtime, root, root / "logs"}) fs::create_directory(made);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(root / "logs", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  if (as_root) {
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  }
  keldo::test::RunOptions o;
  o.environment["KEL_DO_DATA_ROOT"] = root.string();
  o.environment["KEL_DO_DIAGNOSTICS_DIR"] = std::nullopt;
  o.environment["XDG_RUNTIME_DIR"] = runtime.string();
  const std::string program = as_root ? "/usr/bin/setpriv" : KELDO_KEL_DO;
  std::vector<std::string> arguments{"providers"};
  if (as_root) arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", KELDO_KEL_DO, "providers"};
  for (int run = 0; run < 2; ++run) {
    auto r = keldo::test::run_program(program, arguments, o);
    ASSERT_EQ(r.exit_status, 0) << r.standard_error;
  }
  EXPECT_TRUE(fs::is_empty(root / "logs"));
  const fs::path folder = runtime / "kel-do" / "Kel-Do-diagnostics";
  int logs = 0;
  for (const auto& entry : fs::directory_iterator(folder)) logs += entry.path().extension() == ".jsonl";
  EXPECT_EQ(logs, 2);
  EXPECT_EQ(fs::status(runtime / "kel-do").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(root / "logs", fs::perms::owner_all, fs::perm_options::replace);
}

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
  // The library is made first: openers that meet its making wait for it (shown elsewhere); the race that matters
  // here is between ordinary writers.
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

  auto database = keldo::storage::open_database(db, dir.path());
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
