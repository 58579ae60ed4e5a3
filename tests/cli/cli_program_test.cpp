// The kel-do program as a user meets it: streams, exit statuses and the diagnostics it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.hpp"
#include "cli/arguments.hpp"
#include "program_runner.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;

namespace {

constexpr const char* kActive = "Diagnostica locale attiva.\n";
// The fixed line a failed command shows when standard error is not a terminal. The real reason
// goes to the log, where command_error() finds it.
constexpr const char* kPlainFailure = "Operazione fallita. Consulta la diagnostica locale.\n";

// Gives each test a private folder that serves as data root and holds the log folder, so a run
// touches no real user data. Tests start the built program through run(), or through run_program
// with changed options(), and then compare its streams, exit status and log events.
class KelDoProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests running side by side in separate
    // folders. Clearing the folder first removes what an interrupted run with the same id may have
    // left.
    root_ = fs::temp_directory_path() /
            ("keldo-cli-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The common environment for a run. The variables that steer theme, colour and glyphs are set to
  // nullopt, which differs from an empty value: NO_COLOR set to "" turns colour off, while nullopt
  // leaves the dark theme coloured. Tests that need another setting overwrite entries in the
  // returned copy.
  keldo::test::RunOptions options() const {
    keldo::test::RunOptions o;
    o.environment["KEL_DO_DATA_ROOT"] = root_.string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (root_ / "logs").string();
    o.environment["KEL_DO_TERMINAL_THEME"] = std::nullopt;
    o.environment["NO_COLOR"] = std::nullopt;
    o.environment["KEL_DO_ASCII"] = std::nullopt;
    o.environment["KEL_DO_NO_ANSI"] = std::nullopt;
    o.environment["TERM"] = "xterm-256color";
    return o;
  }

  keldo::test::RunResult run(const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, options());
  }

  // Every event of the run's log (one run per test writes one file).
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    for (const auto& entry : fs::directory_iterator(root_ / "logs")) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        // The log holds one JSON value per line. A line that does not parse fails the test but is
        // skipped, so the remaining events can still be examined.
        auto v = json::parse(line);
        EXPECT_TRUE(v.has_value()) << line;
        if (v) out.push_back(std::move(*v));
      }
    }
    return out;
  }

  // Returns the raw text of the log files, for tests that must prove a string is absent wherever
  // it might appear, not just in the fields events() would expose.
  std::string log_text() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(root_ / "logs")) {
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // The error text of the failure event of phase "command", or "" when there is none.
  std::string command_error() const {
    // The first match wins, so an older failure left in the log folder can hide a newer one. Tests
    // that run several failing commands empty the folder between runs. The lookups also rely on
    // each event having string members "event" and "phase".
    for (const auto& e : events()) {
      if (*e.find("event")->as_string() == "failure" && *e.find("phase")->as_string() == "command") {
        return *e.find("details")->find("error")->as_string();
      }
    }
    return {};
  }

  fs::path root_;
};

TEST_F(KelDoProgram, GuideGoesToStandardOutputForEveryHelpForm) {
  const std::vector<std::vector<std::string>> forms = {
      {}, {"help"}, {"-h"}, {"--help", "extra", "words"}, {"--db", "x.sqlite3", "help"}};
  for (const auto& args : forms) {
    // A fresh log folder for each form, so that the completion event found below belongs to this
    // run and not to an earlier one.
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "logs");
    auto r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    // guide_text() ends without a line feed, so the program's output is one character longer.
    EXPECT_EQ(r.standard_output, keldo::cli::guide_text() + "\n");
    EXPECT_EQ(r.standard_error, kActive);
    bool completed = false;
    for (const auto& e : events()) {
      // A later "complete" event overwrites the result of an earlier one, so the last one read
      // must be for the phase "command".
      if (*e.find("event")->as_string() == "complete") completed = *e.find("phase")->as_string() == "command";
    }
    EXPECT_TRUE(completed);
  }
}

TEST_F(KelDoProgram, EachRefusalIsLoggedAndTheConsoleShowsOnlyTheFixedLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string protected_tail = " uses the protected Kel-Do user storage; --db is not accepted";
  // Much the same refusals as the parser's own table, but seen through the whole program: here
  // each one must also give exit status 1, an empty standard output and a logged failure event.
  const std::vector<Case> cases = {
      {{"--db"}, "--db requires path and command"},
      {{"--db", "x.sqlite3"}, "--db requires path and command"},
      {{"LIST"}, "Unknown command; use --help"},
      {{"list", "--db", "x"}, "Wrong argument count; use --help"},
      {{"exit", "now"}, "Wrong argument count; use --help"},
      {{"--db", "x.sqlite3", "refresh", "https://example.test/a"}, "refresh" + protected_tail},
      {{"--db", "x.sqlite3", "refresh"}, "Wrong argument count; use --help"},
      {{"--db", "x.sqlite3", "refresh-all"}, "refresh-all" + protected_tail},
      {{"--db", "x.sqlite3", "anilist-consent", "on"}, "metadata-consent" + protected_tail},
      {{"--db", "x.sqlite3", "myanimelist-complete", "u"}, "myanimelist-complete" + protected_tail},
      {{"--db", "x.sqlite3", "anilist-search", "u", "q"}, "anilist-search" + protected_tail},
      {{"--db", "x.sqlite3", "anilist-complete", "u"}, "anilist-complete" + protected_tail},
      {{"--db", "x.sqlite3", "anilist-associate", "u", "7"}, "anilist-associate" + protected_tail},
      {{"refresh-all", "x"}, "refresh-all does not accept arguments"},
      {{"metadata-consent", "ON"}, "metadata-consent expects on or off"},
      {{"anilist-associate", "u", "0"}, "AniList ID non valido"},
      {{"anilist-associate", "u", "-3"}, "AniList ID non valido"},
      {{"anilist-associate", "u", "abc"}, "AniList ID non valido"},
      {{"settings", "max_threads"}, "settings expects KEY VALUE or no arguments"},
      {{"download", "a", "b", "c"}, "download accepts [source], or --diagnostic SOURCE --episode NUMBER"},
      {{"download", "--diagnostic", "s", "--episode"},
       "download accepts [source], or --diagnostic SOURCE --episode NUMBER"},
      {{"providers", "a", "b"}, "providers accepts at most one URL"},
      {{"update"}, "update expects status, check, download, install --confirm, or restore --confirm"},
      {{"update", "install"}, "update expects status, check, download, install --confirm, or restore --confirm"},
      {{"update", "install", "--confirm", "extra"},
       "update expects status, check, download, install --confirm, or restore --confirm"},
  };
  for (const auto& c : cases) {
    // command_error() returns the first failure it meets, so without this reset a row could be
    // compared with the text of an earlier row.
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "logs");
    auto r = run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_status, 1) << shown;
    EXPECT_EQ(r.standard_output, "") << shown;
    // The console gets the two fixed lines and nothing else; the specific text is checked in the
    // log alone.
    EXPECT_EQ(r.standard_error, std::string(kActive) + kPlainFailure) << shown;
    EXPECT_EQ(command_error(), c.error) << shown;
  }
}

TEST_F(KelDoProgram, ArgumentsNeverReachTheLog) {
  auto r = run({"anilist-search", "https://example.test/series?token=abc", "hunter2-query"});
  // Whether the search succeeds is left open, since this test is about what gets logged either
  // way.
  EXPECT_NE(r.exit_status, -1);
  const std::string log = log_text();
  EXPECT_EQ(log.find("hunter2-query"), std::string::npos);
  EXPECT_EQ(log.find("example.test"), std::string::npos);
  // This marker also proves that a log was written. Without it the two searches above would pass
  // on an empty log.
  EXPECT_NE(log.find("\"raw_arguments\":\"not_recorded\""), std::string::npos);
}

TEST_F(KelDoProgram, RelativeDataRootFailsEvenForHelp) {
  auto o = options();
  // The log folder stays absolute and valid, so the program can still record why it refused the
  // data root. Even help, which needs no data, must fail here.
  o.environment["KEL_DO_DATA_ROOT"] = "relative/root";
  auto r = keldo::test::run_program(KELDO_KEL_DO, {"help"}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.standard_output, "");
  EXPECT_EQ(command_error(), "KEL_DO_DATA_ROOT must be an absolute path");
}

TEST_F(KelDoProgram, UnusableDiagnosticsFolderStopsTheProgram) {
  auto o = options();
  // A regular file stands where a parent folder is needed, so creating "logs" below it fails
  // whatever the user's permissions are.
  fs::path blocker = root_ / "not-a-folder";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program starts.
  std::ofstream(blocker) << "x";
  o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (blocker / "logs").string();
  auto r = keldo::test::run_program(KELDO_KEL_DO, {"exit"}, o);
  EXPECT_EQ(r.exit_status, 1);
  // rfind with position 0 tests for a prefix. Only the prefix is fixed, so the text after it is
  // left open and printed on a mismatch.
  EXPECT_EQ(r.standard_error.rfind("Unable to create local diagnostics: ", 0), 0u) << r.standard_error;
  EXPECT_EQ(r.standard_output, "");
}

TEST_F(KelDoProgram, ConsoleShowsBannerAndStatusLines) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
    std::string done_line;
  };
  // Colour needs a theme and no veto. "dark" alone gives colour, while adding NO_COLOR turns it
  // off even though its value is empty. With no theme the output has no escape sequences but keeps
  // the Unicode signs; KEL_DO_ASCII replaces those as well.
  const std::vector<Case> cases = {
      {"dark theme", {{"KEL_DO_TERMINAL_THEME", "dark"}}, true, "COMPLETO · comando concluso."},
      {"no colour", {{"KEL_DO_TERMINAL_THEME", "dark"}, {"NO_COLOR", ""}}, false, "COMPLETO · comando concluso."},
      {"no theme", {}, false, "COMPLETO · comando concluso."},
      {"ascii", {{"KEL_DO_ASCII", "1"}}, false, "COMPLETO - comando concluso."},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.terminal = true;
    o.columns = 100;
    // Applied after the defaults of options(), so a row's value replaces the nullopt entry for the
    // same variable.
    for (const auto& [k, v] : c.env) o.environment[k] = v;
    auto r = keldo::test::run_program(KELDO_KEL_DO, {"exit"}, o);
    EXPECT_EQ(r.exit_status, 0) << c.name;
    EXPECT_EQ(r.standard_output, "") << c.name;
    // Every colour sequence starts with the escape character, so its presence must equal the
    // expected flag in both directions.
    EXPECT_EQ(r.standard_error.find("\x1b") != std::string::npos, c.colour) << c.name;
    EXPECT_NE(r.standard_error.find(c.done_line), std::string::npos) << c.name << ": " << r.standard_error;
    const std::string banner_word = c.env.count("KEL_DO_ASCII") ? "+-- K/D - CINETECA" : "╭─ K/D · CINETECA";
    EXPECT_NE(r.standard_error.find(banner_word), std::string::npos) << c.name;
  }
}

TEST_F(KelDoProgram, ConsoleFailureIsTheStyledBlockWithoutTheErrorText) {
  auto o = options();
  o.terminal = true;
  o.columns = 50;  // width class 1
  auto r = keldo::test::run_program(KELDO_KEL_DO, {"nonsense"}, o);
  EXPECT_EQ(r.exit_status, 1);
  // At 50 columns the message no longer fits on one line and breaks after "Consulta"; the line
  // feed in the expected text checks that wrap.
  EXPECT_NE(r.standard_error.find("ERRORE · operazione non completata. Consulta\nla diagnostica locale.\n"),
            std::string::npos)
      << r.standard_error;
  // The parser's text for an unknown command belongs in the log and must not leak into the styled
  // block.
  EXPECT_EQ(r.standard_error.find("Unknown command"), std::string::npos);
}

TEST_F(KelDoProgram, ConsoleGuideHasHeadingAndLimitLine) {
  auto o = options();
  o.terminal = true;
  o.columns = 120;
  // No arguments at all means the guide, here in its terminal form, which adds a heading, the
  // limit line and a banner to the plain text.
  auto r = keldo::test::run_program(KELDO_KEL_DO, {}, o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.standard_output.find("USO E COMANDI\n"), std::string::npos);
  EXPECT_NE(r.standard_output.find("Kel-Do CLI — libreria locale offline\n"), std::string::npos);
  EXPECT_NE(r.standard_output.find("LIMITE EFFETTIVO · prevale sempre il cap per host o totale piu'"),
            std::string::npos);
  // Help writes no banner on standard error; the guide carries its own.
  EXPECT_EQ(r.standard_error.find("K/D"), std::string::npos);
  EXPECT_NE(r.standard_output.find("K/D · CINETECA"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(KelDoProgram, ProvidersReportTheRegistryAndTheCanonicalAddress) {
  auto all = run({"providers"});
  EXPECT_EQ(all.exit_status, 0);
  EXPECT_EQ(all.standard_output, "[\n  \"animeworld\",\n  \"animeunity\",\n  \"animesaturn\"\n]\n");
  auto none = run({"providers", "https://example.test/anime/1"});
  EXPECT_EQ(none.exit_status, 0);
  // An address that no provider recognises is a valid answer, not an error: the output is the JSON
  // null and the status stays 0.
  EXPECT_EQ(none.standard_output, "null\n");
}

TEST_F(KelDoProgram, ScrapeReadsOnlyBoundedRegularFiles) {
  // The page is read from the source tree, while the address is passed separately as the one the
  // page is taken to come from.
  const fs::path page = fs::path(KELDO_SOURCE_DIR) / "tests/fixtures/catalogue/series_typical.html";
  auto ok = run({"scrape", page.string(), "https://www.animeworld.so/play/cielo-di-vetro.Ab12"});
  EXPECT_EQ(ok.exit_status, 0);
  auto report = json::parse(ok.standard_output);
  ASSERT_TRUE(report.has_value()) << ok.standard_output;
  EXPECT_EQ(*report->find("title")->as_string(), "Cielo di Vetro");

  const fs::path big = root_ / "big.html";
  {
    std::ofstream out(big, std::ios::binary);
    // One byte over the limit: 4 MiB is 4 * 1024 * 1024 = 4194304. The inner block closes the
    // stream, so the full size is on disk before the program reads it.
    out << std::string(4194305, 'a');
  }
  auto too_big = run({"scrape", big.string(), "https://www.animeworld.so/play/x.1"});
  EXPECT_EQ(too_big.exit_status, 1);
  EXPECT_EQ(too_big.standard_output, "");
  EXPECT_EQ(command_error(), "Fixture exceeds 4 MiB");

  // Cutting off the last byte leaves exactly 4194304, which must be accepted: the limit is
  // inclusive. The content is still just the letter a, so a page without any series data is no
  // failure either.
  fs::resize_file(big, 4194304);
  auto at_limit = run({"scrape", big.string(), "https://www.animeworld.so/play/x.1"});
  EXPECT_EQ(at_limit.exit_status, 0);

  // A FIFO would block the reader forever; it is refused before any read.
  const fs::path fifo = root_ / "page.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The log still holds the size failure from above, and command_error() could return that one
  // instead of the refusal of the FIFO.
  fs::remove_all(root_ / "logs");
  fs::create_directories(root_ / "logs");
  auto refused = run({"scrape", fifo.string(), "https://www.animeworld.so/play/x.1"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(command_error(), "Not a regular file");
}

}  // namespace

namespace {

TEST_F(KelDoProgram, ExplicitDatabaseCommandsAddListRemoveAndSettings) {
  const std::string db = (root_ / "explicit" / "library.sqlite3").string();
  fs::create_directories(root_ / "explicit");
  // Runs one command on the explicit database. It takes args by value, so putting --db in front
  // does not alter the caller's list, and it empties the logs first so that command_error() speaks
  // of this run. The database itself survives, and each step below builds on the one before.
  auto db_run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db});
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "logs");
    return run(args);
  };

  // Commas, semicolons and line feeds all separate entries. The blank pieces between them are
  // dropped without being counted or reported, so the input gives one invalid entry and three
  // valid ones.
  auto added = db_run({"add-bulk", "not a url, \n;https://a.example/1;https://c.example/3,https://b.example/2"});
  ASSERT_EQ(added.exit_status, 0) << command_error();
  EXPECT_EQ(added.standard_output, "{\n  \"invalid_urls\": [\n    \"not a url\"\n  ],\n  \"valid_count\": 3\n}\n");

  auto refused = db_run({"add", "ftp://files.example/x"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(command_error(), "URL non valido");

  // The addresses went in as a, c, b and come back sorted. The removal below depends on this
  // order, since it selects by position.
  auto listed = db_run({"list"});
  EXPECT_EQ(listed.standard_output,
            "[\n  \"https://a.example/1\",\n  \"https://b.example/2\",\n  \"https://c.example/3\"\n]\n");

  // A lone 0 cancels: success, no report and nothing removed. Within a longer selection such as
  // "0,1" the parser reports 0 as an error instead.
  auto cancelled = db_run({"remove", "0"});
  EXPECT_EQ(cancelled.exit_status, 0);
  EXPECT_EQ(cancelled.standard_output, "");

  // With three entries, 2 and 1-2 together select positions 1 and 2, while x and the reversed
  // range 3-1 are reported and do not stop the rest. The report lists removed addresses from the
  // highest position down, so b comes before a.
  auto removed = db_run({"remove", "2,1-2,x,3-1"});
  ASSERT_EQ(removed.exit_status, 0) << command_error();
  auto report = json::parse(removed.standard_output);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(json::write_compact(*report),
            R"({"errors":["Selezione non valida: x","Selezione non valida: 3-1"],)"
            R"("removed":["https://b.example/2","https://a.example/1"]})");
  EXPECT_EQ(db_run({"list"}).standard_output, "[\n  \"https://c.example/3\"\n]\n");

  struct SettingCase {
    std::vector<std::string> args;
    std::string error;
  };
  // Three kinds of refusal: a known limit with a value out of bounds, an unknown key or unusable
  // value, and a relative download path. None of them may change the settings printed further
  // down.
  for (const auto& c : std::vector<SettingCase>{{{"settings", "total_connections", "30"}, "Limiti download non validi"},
                                                {{"settings", "speed", "1"}, "Unsupported or invalid setting"},
                                                {{"settings", "max_threads", "17"}, "Unsupported or invalid setting"},
                                                {{"settings", "max_threads", "300"}, "Unsupported or invalid setting"},
                                                {{"settings", "download_path", ""}, "Unsupported or invalid setting"},
                                                {{"settings", "download_path", "vx-downloads"},
                                                 "Library path must be absolute"}}) {
    auto r = db_run(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.args[1];
    EXPECT_EQ(command_error(), c.error) << c.args[1];
  }
  // A leading plus is accepted, and the value is kept as it was typed: the settings report below
  // shows "+4", not 4.
  auto changed = db_run({"settings", "max_threads", "+4"});
  ASSERT_EQ(changed.exit_status, 0) << command_error();
  auto limits = db_run({"settings", "parallel_episodes", "5"});
  ASSERT_EQ(limits.exit_status, 0) << command_error();
  // The legacy default names no usable folder: no library folder is in effect until one is set.
  auto shown = json::parse(db_run({"settings"}).standard_output);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(json::write_compact(*shown),
            R"({"download_limits":{"max_connections_per_file":4,"max_connections_per_host":8,)"
            R"("max_parallel_episodes":5,"max_total_connections":12},"download_path":null,)"
            R"("max_threads":"+4"})");
  // An absolute path is accepted where the relative one was refused, and the reply already carries
  // the new value.
  auto folder = db_run({"settings", "download_path", "/srv/anime"});
  ASSERT_EQ(folder.exit_status, 0) << command_error();
  EXPECT_EQ(json::write_compact(*json::parse(folder.standard_output)->find("download_path")), R"("/srv/anime")");
}

}  // namespace

namespace {

TEST_F(KelDoProgram, FixtureCommandsThenPlanWithoutCreatingFolders) {
  const std::string db = (root_ / "fixture" / "library.sqlite3").string();
  const std::string lib = (root_ / "library").string();
  auto stored = run({"library-fixture", db, lib});
  ASSERT_EQ(stored.exit_status, 0) << command_error();
  auto reopened = run({"library-open", db, lib});
  ASSERT_EQ(reopened.exit_status, 0) << command_error();
  // Opening the stored database must print exactly what storing it printed, so the summary has to
  // survive the trip through the file.
  EXPECT_EQ(reopened.standard_output, stored.standard_output);
  auto summary = json::parse(reopened.standard_output);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(json::write_compact(*summary->find("present_episodes")), R"(["1"])");
  // Episode keys are strings, which allows a half episode such as 4.5, and they are in numeric
  // order: as text, "10" would come before "4.5".
  EXPECT_EQ(json::write_compact(*summary->find("missing_episodes")), R"(["4.5","10"])");

  const fs::path metadata = root_ / "METADATA.json";
  std::ofstream(metadata) << R"({"title":"Cielo","status":"in corso","language":"ita","total_episodes":1,)"
                          << R"("source_url":"https://x.example/a","episodes":[["01",1,"Cielo 01.mkv","u"]]})";
  const fs::path target = root_ / "plan-target";
  auto planned = run({"plan", metadata.string(), target.string()});
  ASSERT_EQ(planned.exit_status, 0) << command_error();
  // Planning only computes paths; the target folder must not appear on disk.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(planned.standard_output,
            "{\n  \"anime_title\": \"Cielo\",\n  \"anime_status\": \"in corso\",\n  \"language\": \"ita\",\n"
            "  \"folder_path\": \"" + (target / "in_corso" / "ita" / "Cielo").string() + "\",\n"
            "  \"items\": [\n    {\n      \"episode_key\": \"01\",\n      \"title\": \"Cielo 01.mkv\",\n"
            "      \"url\": \"u\",\n      \"file_path\": \"" + (target / "in_corso" / "ita" / "Cielo" / "Cielo 01.mkv").string() +
            "\",\n      \"exists\": false,\n      \"local_match\": \"absent\"\n    }\n  ]\n}\n");

  // total_episodes must be present and a non-negative integer. The rows leave it out, give it as
  // 3.0, which is refused despite its whole value, and give it as -1.
  for (const std::string bad : {R"({"title":"C","status":"s","language":"l","source_url":"u","episodes":[]})",
                                R"({"title":"C","status":"s","language":"l","total_episodes":3.0,"source_url":"u","episodes":[]})",
                                R"({"title":"C","status":"s","language":"l","total_episodes":-1,"source_url":"u","episodes":[]})"}) {
    std::ofstream(metadata, std::ios::trunc) << bad;
    EXPECT_EQ(run({"plan", metadata.string(), target.string()}).exit_status, 1) << bad;
  }
}

}  // namespace

namespace {

TEST_F(KelDoProgram, MetadataConsentSavesTheSwitchOnTheProtectedStorage) {
  // No --db here, because this command refuses it; the storage is found through KEL_DO_DATA_ROOT,
  // which points into the test's folder.
  auto on = run({"metadata-consent", "on"});
  ASSERT_EQ(on.exit_status, 0) << command_error();
  auto shown = json::parse(on.standard_output);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->find("external_metadata_lookup")->as_bool(), true);
  // The reply holds the other settings too, and its member order is part of the output:
  // automatic_intro_skip comes first.
  EXPECT_EQ(shown->as_object()->members().front().first, "automatic_intro_skip");

  // The alias must write the same switch that metadata-consent turned on.
  auto off = run({"anilist-consent", "off"});
  ASSERT_EQ(off.exit_status, 0) << command_error();
  shown = json::parse(off.standard_output);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->find("external_metadata_lookup")->as_bool(), false);
  // The protected database lies at a fixed place below the data root, so its presence shows that
  // the override was followed.
  EXPECT_TRUE(fs::exists(root_ / "data" / "kel-do.sqlite3"));
}

}  // namespace

namespace {

// A report written into a pipe nobody reads any more is a failed command, not a process killed by SIGPIPE.
TEST_F(KelDoProgram, AClosedOutputPipeIsAFailureNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Built before the fork, so the child only has to read these strings.
  const std::string root = root_.string();
  const std::string logs = (root_ / "logs").string();
  // The fork is done by hand because standard output must be a pipe whose read end is already
  // closed. The parent closed that end beforehand, so no process is left that could read, and the
  // child's first write to the pipe fails.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child puts the pipe on standard output and silences standard error. SIGPIPE goes back to
  // its default because an ignored signal would stay ignored across exec, and the program would
  // then pass without handling it itself. Status 127 marks a failed exec, which cannot be confused
  // with the expected 1.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::setenv("KEL_DO_DATA_ROOT", root.c_str(), 1);
    ::setenv("KEL_DO_DIAGNOSTICS_DIR", logs.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execl(KELDO_KEL_DO, KELDO_KEL_DO, "providers", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A process killed by SIGPIPE has no exit status, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(command_error().find("Unable to write the report"), std::string::npos);
}

// The network library is loaded only by the commands that reach the network: an offline command such as `list`
// starts without mapping libcurl and the chain of libraries below it, and a refresh still loads it and gets as
// far as a connection (refused here, on a loopback port nobody listens on).
TEST_F(KelDoProgram, OnlyTheCommandsThatReachTheNetworkLoadItsLibrary) {
  // Every object the dynamic loader mapped for one run, from its own trace.
  auto loaded_objects = [&](const std::vector<std::string>& args, const std::string& trace) {
    keldo::test::RunOptions o = options();
    // glibc's loader reports each object it maps when LD_DEBUG is "files". It appends a dot and
    // the process id to the name in LD_DEBUG_OUTPUT, which is why the files are found below by the
    // prefix and a dot.
    o.environment["LD_DEBUG"] = "files";
    o.environment["LD_DEBUG_OUTPUT"] = (root_ / trace).string();
    // Written as host:port:connect-host:connect-port, so a connection meant for the site goes to
    // port 9 of the local machine and the test needs no network.
    o.environment["KEL_DO_NET_CONNECT_TO"] = "www.animeworld.so:443:127.0.0.1:9";
    auto result = keldo::test::run_program(KELDO_KEL_DO, args, o);
    std::string text;
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with(trace + ".")) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
      }
    return std::pair(result, text);
  };
  // refresh-all needs at least one stored series, or it would have nothing to connect to. It is
  // added without --db because refresh-all works on the protected storage.
  ASSERT_EQ(run({"add", "https://www.animeworld.so/play/esempio.AbCd"}).exit_status, 0) << command_error();

  auto [listed, list_trace] = loaded_objects({"list"}, "list-trace");
  EXPECT_EQ(listed.exit_status, 0);
  // Proves that tracing worked. If the trace were empty, the missing libcurl below would say
  // nothing.
  ASSERT_NE(list_trace.find("libsqlite3"), std::string::npos) << "no loader trace: " << list_trace;
  EXPECT_EQ(list_trace.find("libcurl"), std::string::npos);

  auto [refreshed, refresh_trace] = loaded_objects({"refresh-all"}, "refresh-trace");
  // An unreachable site does not fail the command: the status stays 0 and the failure is told in
  // the report on standard output.
  EXPECT_EQ(refreshed.exit_status, 0);
  EXPECT_NE(refresh_trace.find("libcurl"), std::string::npos);
  EXPECT_NE(refreshed.standard_output.find("Non riesco a contattare AnimeWorld"), std::string::npos)
      << refreshed.standard_output;
}

}  // namespace
