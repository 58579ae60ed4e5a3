// What survives a bad day: broken answers from the catalogue and a kel-do killed in the middle of its work.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "child_process.hpp"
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

// Runs the real kel-do program against a loopback catalogue and checks the SQLite database it
// leaves behind. Each scenario first adds series from good pages, then makes a later refresh go
// wrong through a bad answer, a SIGKILL or an answer that is held back. The test then opens the
// same database file itself, so what it checks is the stored state and not just the program's
// report. The fixture ties the parts together: one temporary directory holds data and logs, and
// one server answers for the catalogue host.
constexpr const char* kHost = keldo::test::e2e::kCatalogueHost;

// The empty status leaves the status row out of the page, and episodes are numbered from 1, so a
// count of 3 gives links 1, 2 and 3.
std::string page(const std::string& title, int episodes, const std::string& slug) {
  return keldo::test::e2e::series_page(title, "", keldo::test::e2e::episode_numbers(episodes), slug);
}

// GoogleTest builds a new fixture for each test, so no database, log or route carries over from
// one scenario to the next.
class Faults : public ::testing::Test {
 protected:
  // The same settings as run() uses, as a list for the kill scenario, which starts the program
  // itself because run() returns only once the program has ended.
  std::vector<keldo::test::EnvChange> env() const {
    const auto options = keldo::test::e2e::site_options(dir_.path(), server_);
    return {options.environment.begin(), options.environment.end()};
  }
  keldo::test::RunResult run(const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, keldo::test::e2e::site_options(dir_.path(), server_));
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path database() const { return root() / "data" / "kel-do.sqlite3"; }

  // The failure texts logged since the last call.
  std::string take_failures() { return keldo::test::e2e::logged_failures(dir_.path() / "logs", true); }

  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer server_;
};

TEST_F(Faults, BrokenAnswersKeepTheStoredSeriesAndSayWhy) {
  const std::string path = "/play/serie.Ab";
  const std::string url = std::string("https://") + kHost + path;
  server_.route(kHost, path, ScriptedResponse::ok(page("Cielo di Vetro", 3, "serie.Ab")));
  ASSERT_EQ(run({"add", url}).exit_status, 0) << take_failures();
  // The message after an assertion is evaluated only when it fails, so the log is emptied here
  // explicitly; otherwise text left by the add could pass for the first case's reason.
  take_failures();

  // The bytes 0xff and 0xfe never occur in valid UTF-8. The page lists five episodes against the
  // three stored, so accepting it would show in the episode count.
  std::string invalid_utf8 = page("Cielo \xff\xfe di Vetro", 5, "serie.Ab");
  std::string garbage;
  // A fixed seed gives the same 20000 bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>(random()));
  ScriptedResponse truncated = ScriptedResponse::ok(page("Cielo di Vetro", 5, "serie.Ab"));
  truncated.mode = ScriptedResponse::Body::cut;
  // The body is a whole page with five episodes; only the announced length, 5000 bytes more than
  // is there, tells that something is missing.
  truncated.declared_length = truncated.body.size() + 5000;
  struct Case {
    std::string name;
    ScriptedResponse response;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated body", truncated});
  cases.push_back({"garbage bytes", ScriptedResponse::ok(garbage)});
  cases.push_back({"invalid UTF-8", ScriptedResponse::ok(invalid_utf8)});
  // 3 << 20 is 3145728 spaces, so the markup starts only after 3 MiB; its other title and five
  // episodes would both show if it were stored.
  cases.push_back({"3 MiB page", ScriptedResponse::ok(std::string(3 << 20, ' ') + page("Grande", 5, "serie.Ab"))});
  cases.push_back({"redirect to another host", ScriptedResponse::redirect("https://elsewhere.example/play/x")});
  cases.push_back({"not found", ScriptedResponse::status_only(404)});
  cases.push_back({"page without episodes", ScriptedResponse::ok("<html><body><h1>Manutenzione</h1></body></html>")});
  // Last: an answer with Retry-After defers the source, so every later refresh is told to wait.
  cases.push_back({"429 with Retry-After", ScriptedResponse::status_only(429).header("Retry-After", "120")});
  cases.push_back({"503 with Retry-After", ScriptedResponse::status_only(503).header("Retry-After", "120")});

  for (const auto& c : cases) {
    server_.route(kHost, path, c.response);
    auto r = run({"refresh", url});
    std::string why;
    if (r.exit_status == 0) {
      auto entry = json::parse(r.standard_output);
      ASSERT_TRUE(entry.has_value()) << c.name;
      // A failed read is reported in the entry's status, in Italian, and the command itself succeeds.
      EXPECT_EQ(*entry->find("status")->find("phase")->as_string(), "error") << c.name;
      why = *entry->find("status")->find("message")->as_string();
    } else {
      // The other accepted form of failure: nothing on standard output, and the reason is in the
      // diagnostics log.
      EXPECT_EQ(r.exit_status, 1) << c.name;
      EXPECT_EQ(r.standard_output, "") << c.name;
      why = take_failures();
    }
    EXPECT_FALSE(why.empty()) << c.name;
    std::cout << "[ " << c.name << " ] " << why << "\n";

    auto db = keldo::storage::open_database(database(), root());
    ASSERT_TRUE(db.has_value()) << c.name;
    auto series = keldo::storage::read_series(db->connection(), url);
    // The first check is that the read worked, the second that the series was found.
    ASSERT_TRUE(series.has_value() && series->has_value()) << c.name;
    EXPECT_EQ((*series)->title, "Cielo di Vetro") << c.name;
    EXPECT_EQ((*series)->episodes.size(), 3u) << c.name;
    // A case that exits with 0 never reads the log, so it is emptied here to keep its texts out of
    // a later case's reason.
    take_failures();
  }
}

TEST_F(Faults, KilledRefreshAllLeavesADatabaseThatOpensAndRefreshesAgain) {
  constexpr int kSeries = 12;
  std::string text;
  for (int s = 0; s < kSeries; ++s) {
    const std::string slug = "serie-" + std::to_string(s) + ".Ab";
    server_.route(kHost, "/play/" + slug, ScriptedResponse::ok(page("Serie " + std::to_string(s), 24, slug)));
    text += std::string("https://") + kHost + "/play/" + slug + "\n";
  }
  ASSERT_EQ(run({"add-bulk", text}).exit_status, 0) << take_failures();

  // envp points into these strings, so they must stay alive and unchanged through all the rounds.
  // Building both before the fork leaves the child nothing to allocate before execve.
  std::vector<std::string> env_strings = keldo::test::child_environment(env());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  // execve finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  std::mt19937 random(2026);
  constexpr int kKills = 50;
  for (int i = 0; i < kKills; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      char* argv[] = {const_cast<char*>(KELDO_KEL_DO), const_cast<char*>("refresh-all"), nullptr};
      ::execve(KELDO_KEL_DO, argv, envp.data());
      ::_exit(127);
    }
    // The moment of the kill is the point of the scenario: anywhere from start-up to the last commit.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400000));
    ::kill(pid, SIGKILL);
    // Waiting reaps the child and makes sure it is gone before the database is opened.
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto db = keldo::storage::open_database(database(), root());
    ASSERT_TRUE(db.has_value()) << "after kill " << i << ": " << db.error().internal;
    // A sound database gives the single row "ok", so the count of other rows is 0; each problem
    // found adds a row.
    auto bad = db->connection().query_int64(
        "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check<>'ok'");
    ASSERT_TRUE(bad.has_value());
    // A missing value becomes -1 and fails, where a default of 0 would pass as sound.
    ASSERT_EQ(bad->value_or(-1), 0) << "after kill " << i;
  }
  take_failures();
  auto again = run({"refresh-all"});
  ASSERT_EQ(again.exit_status, 0) << take_failures();
  auto report = json::parse(again.standard_output);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->find("entries")->as_array()->size(), static_cast<size_t>(kSeries));
  for (const auto& entry : *report->find("entries")->as_array()) {
    // An entry can carry its own error, so each one is checked besides the exit status.
    EXPECT_TRUE(entry.find("error")->is_null()) << json::write_compact(entry);
  }
  // All twelve series are still listed, none lost or doubled by the kills.
  EXPECT_EQ(json::parse(run({"list"}).standard_output)->as_array()->size(), static_cast<size_t>(kSeries));
}

}  // namespace

namespace {

// A server that accepts the request and never answers: the refresh gives up at the catalogue's time-out with its
// own text, and the series stays as it was.
TEST_F(Faults, ASilentServerTripsTheTimeOut) {
  const std::string path = "/play/lenta.Ab";
  const std::string url = std::string("https://") + kHost + path;
  server_.route(kHost, path, ScriptedResponse::ok(page("Lenta", 2, "lenta.Ab")));
  ASSERT_EQ(run({"add", url}).exit_status, 0) << take_failures();

  ScriptedResponse silent = ScriptedResponse::ok(page("Lenta", 5, "lenta.Ab"));
  // The answer waits on this gate, which is opened only after the refresh has returned, so the
  // program must give up by itself.
  silent.hold = std::make_shared<keldo::test::Gate>();
  server_.route(kHost, path, silent);
  auto r = run({"refresh", url});
  ASSERT_EQ(r.exit_status, 0) << take_failures();
  auto entry = json::parse(r.standard_output);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry->find("status")->find("phase")->as_string(), "error");
  const std::string message = *entry->find("status")->find("message")->as_string();
  std::cout << "[ silent server ] " << message << "\n";
  EXPECT_EQ(message, "Aggiornamento non riuscito: AnimeWorld non ha risposto entro 15 secondi");
  silent.hold->open();

  auto db = keldo::storage::open_database(database(), root());
  ASSERT_TRUE(db.has_value());
  auto series = keldo::storage::read_series(db->connection(), url);
  ASSERT_TRUE(series.has_value() && series->has_value());
  // Still the two episodes from the add, not the five of the held page.
  EXPECT_EQ((*series)->episodes.size(), 2u);
}

}  // namespace
