// A library as it grows and changes: many series added, refreshed, removed and added again; pages that change
// between refreshes and the observations that follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "program_runner.hpp"
#include "storage/database.hpp"
#include "storage/sources.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using keldo::test::ScriptedResponse;

namespace {

constexpr const char* kHost = keldo::test::e2e::kCatalogueHost;
using keldo::test::e2e::series_page;

std::string page(const std::string& title, const std::string& status, const std::vector<std::string>& numbers,
                 const std::string& slug) {
  return series_page(title, status, numbers, slug);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty directory and
// a server without routes. Within a test, a command sees what the earlier ones did only through
// the files under dir_, because each run starts the program afresh.
class Library : public ::testing::Test {
 protected:
  keldo::test::RunResult run(const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, keldo::test::e2e::site_options(dir_.path(), server_));
  }
  fs::path root() const { return dir_.path() / "root"; }
  // The exit status is not looked at here: output that is no JSON array gives an empty vector,
  // which the callers notice because they compare it with a size or a list that is not empty.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    auto v = json::parse(run({"list"}).standard_output);
    if (v && v->as_array()) {
      for (const auto& u : *v->as_array()) out.push_back(*u.as_string());
    }
    return out;
  }
  // Reads the library's file directly, past kel-do, with a database handle that lives only for
  // this call. The first value_or turns a failed query into nullopt, the second turns nullopt into
  // -1. As no test expects -1, a broken query cannot pass for a count of 0.
  std::int64_t count(const char* sql) const {
    auto db = keldo::storage::open_database(root() / "data" / "kel-do.sqlite3", root());
    EXPECT_TRUE(db.has_value());
    return db->connection().query_int64(sql).value_or(std::nullopt).value_or(-1);
  }

  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer server_;
};

TEST_F(Library, TwoHundredSeriesAddedRefreshedRemovedAndAddedAgain) {
  constexpr int kSeries = 200;
  std::string text;
  for (int s = 0; s < kSeries; ++s) {
    const std::string slug = "serie-" + std::to_string(s) + ".Ab";
    server_.route(kHost, "/play/" + slug,
                  ScriptedResponse::ok(page("Serie " + std::to_string(s), "In corso", {"1", "2"}, slug)));
    // Mixes two separators in one text: serie-0 ends with a newline, serie-1 with a comma, and so
    // on. The count of 200 below therefore holds only if add-bulk splits at both.
    text += std::string("https://") + kHost + "/play/" + slug + (s % 2 ? "," : "\n");
  }
  auto added = run({"add-bulk", text});
  ASSERT_EQ(added.exit_status, 0);
  auto report = json::parse(added.standard_output);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report->find("added")->as_u64(), static_cast<std::uint64_t>(kSeries));

  auto all = run({"refresh-all"});
  ASSERT_EQ(all.exit_status, 0);
  auto entries = json::parse(all.standard_output);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->find("entries")->as_array()->size(), static_cast<size_t>(kSeries));
  for (const auto& e : *entries->find("entries")->as_array()) {
    // The whole entry is printed on a mismatch, since among 200 series the phase alone would not
    // tell which one failed.
    EXPECT_EQ(*e.find("acquisition")->find("status")->find("phase")->as_string(), "ready") << json::write_compact(e);
  }

  const std::vector<std::string> before = listed();
  ASSERT_EQ(before.size(), static_cast<size_t>(kSeries));
  // The range counts list positions from 1 and includes both ends, so it takes away before[0] to
  // before[49], the same fifty that are put back below.
  ASSERT_EQ(run({"remove", "1-50"}).exit_status, 0);
  EXPECT_EQ(listed().size(), static_cast<size_t>(kSeries - 50));

  std::string again;
  // The semicolon is a third separator, besides the newline and comma used for the first add.
  for (int i = 0; i < 50; ++i) again += before[static_cast<size_t>(i)] + ";";
  auto readded = json::parse(run({"add-bulk", again}).standard_output);
  ASSERT_TRUE(readded.has_value());
  EXPECT_EQ(*readded->find("added")->as_u64(), 50u);
  // Compares order as well as content: the fifty addresses that come back must take the first
  // fifty places again, not the end of the list.
  EXPECT_EQ(listed(), before);
  // Every life of an address has its own presence token: 250 lives, 200 rows, no token twice.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT presence_token) FROM anime_urls"), kSeries);
  // 200 first adds and 50 later ones make 250 the highest token, although only 200 rows are left.
  EXPECT_EQ(count("SELECT MAX(presence_token) FROM anime_urls"), kSeries + 50);
}

TEST_F(Library, PagesThatChangeBetweenRefreshes) {
  const std::string slug = "cambia.Ab";
  const std::string url = std::string("https://") + kHost + "/play/" + slug;
  // Sets the same path again, so the next run of kel-do reads the new page at an unchanged
  // address. Call it before the command that should see the change.
  auto serve = [&](const std::string& title, const std::string& status, const std::vector<std::string>& numbers) {
    server_.route(kHost, "/play/" + slug, ScriptedResponse::ok(page(title, status, numbers, slug)));
  };
  // Returns the parsed entry by value. In a chain such as refresh().find(...) the temporary lasts
  // to the end of the statement, so the pointer from find must be read there; keep the entry in a
  // variable, as renamed does below, to read it later.
  auto refresh = [&] {
    auto r = run({"refresh", url});
    EXPECT_EQ(r.exit_status, 0);
    return json::parse(r.standard_output).value_or(json::Value());
  };

  serve("Cambia", "In corso", {"1", "2", "3"});
  ASSERT_EQ(run({"add", url}).exit_status, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observation_event"), 0);  // the first reading is the baseline

  // One more label, 4, makes one more event: the count of events goes from 0 to 1.
  serve("Cambia", "In corso", {"1", "2", "3", "4"});
  EXPECT_EQ(*refresh().find("episode_count")->as_u64(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observation_event"), 1);

  // The page still has four episodes, so a comparison of totals would see no change. The event
  // count must go from 1 to 2 because label 5 was not there before.
  serve("Cambia", "In corso", {"1", "2", "3", "5"});  // renumbered: 4 became 5
  EXPECT_EQ(*refresh().find("episode_count")->as_u64(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observation_event"), 2);

  serve("Cambia", "In corso", {"1", "2"});  // removed episodes are no news
  EXPECT_EQ(*refresh().find("episode_count")->as_u64(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM observation_event"), 2);

  // Only title and status differ now, with the same two labels, so this step shows that a refresh
  // replaces the stored details too.
  serve("Cambiata", "Finito", {"1", "2"});
  auto renamed = refresh();
  EXPECT_EQ(*renamed.find("title")->as_string(), "Cambiata");
  auto db = keldo::storage::open_database(root() / "data" / "kel-do.sqlite3", root());
  ASSERT_TRUE(db.has_value());
  // Two layers are checked before use: the outer one says whether the read worked, the inner one
  // whether the address has a series.
  auto series = keldo::storage::read_series(db->connection(), url);
  ASSERT_TRUE(series.has_value() && series->has_value());
  EXPECT_EQ((*series)->title, "Cambiata");
  // The page says Finito; the library keeps the status in lower case.
  EXPECT_EQ((*series)->status, "finito");
  EXPECT_EQ((*series)->episodes.size(), 2u);
}

}  // namespace

namespace {

TEST_F(Library, FourProcessesAddRefreshAndRemoveOnOneLibrary) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 8;
  // All 32 pages are routed before a thread starts, so the server's routes do not change while the
  // writers run.
  for (int w = 0; w < kWriters; ++w) {
    for (int s = 0; s < kPerWriter; ++s) {
      const std::string slug = "w" + std::to_string(w) + "-" + std::to_string(s) + ".Ab";
      server_.route(kHost, "/play/" + slug, ScriptedResponse::ok(page("Serie " + slug, "In corso", {"1", "2"}, slug)));
    }
  }
  ASSERT_EQ(run({"list"}).exit_status, 0);  // creates the library before the writers race on it

  // Sized to one inner vector for each writer before the threads start. Each thread appends only
  // to its own results[w], so no lock is needed, and the results are read after the joins.
  std::vector<std::vector<keldo::test::RunResult>> results(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined in this scope.
    writers.emplace_back([&, w] {
      std::string text;
      for (int s = 0; s < kPerWriter; ++s) {
        text += std::string("https://") + kHost + "/play/w" + std::to_string(w) + "-" + std::to_string(s) + ".Ab,";
      }
      results[w].push_back(run({"add-bulk", text}));
      // This is where the writers meet: add-bulk names only a writer's own eight addresses, but
      // refresh-all also takes the series the others have stored so far.
      results[w].push_back(run({"refresh-all"}));
      results[w].push_back(run({"refresh", std::string("https://") + kHost + "/play/w" + std::to_string(w) + "-0.Ab"}));
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& per : results) {
    for (const auto& r : per) {
      // A refresh overtaken by another process's refresh of the same source may fail (an add-bulk too, once
      // its addresses are stored); it fails as a whole, with the fixed console line, never with a crash.
      EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status;
      if (r.exit_status == 1) {
        EXPECT_NE(r.standard_error.find("Operazione fallita."), std::string::npos);
      }
    }
  }
  // Whatever exit status 1 was accepted above, no address may be lost: 4 writers with 8 each leave
  // 32 in the list.
  EXPECT_EQ(listed().size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT presence_token) FROM anime_urls"), kWriters * kPerWriter);
  // SQLite answers this check with the single row ok when it finds no damage, so the count of
  // other rows is 0. A query that fails gives -1 and fails the test as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check<>'ok'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM anime"), kWriters * kPerWriter);
}

}  // namespace
