// kel-do's update command against a scripted helper: a copied kel-do with the fake helper in its "maintenance"
// folder, so the real lookup, spawn, pipes and judgement run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "program_runner.hpp"
#include "temp_dir.hpp"
#include "updater/state_files.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;

namespace {

// This line is expected on standard error in successful and failed runs alike. A failure adds only
// the fixed line below, and the actual cause is looked up in the diagnostic log.
constexpr const char* kActive = "Diagnostica locale attiva.\n";
constexpr const char* kPlainFailure = "Operazione fallita. Consulta la diagnostica locale.\n";

// Builds the single line a helper answers with. The message is inserted without JSON escaping, so
// it must not contain quotes or backslashes.
std::string response_line(const std::string& phase, const std::string& message = "ok") {
  return R"({"kind":"response","protocol":1,"phase":")" + phase +
         R"(","channel_configured":true,"transaction_id":null,"version":null,"notes":null,)"
         R"("downloaded_bytes":null,"total_bytes":null,"message":")" + message + "\"}";
}

// Builds what kel-do prints for such an answer: the same fields without "kind", indented by two
// spaces and ended by a line feed. Comparing against it exactly also pins the field order.
std::string report(const std::string& phase, const std::string& message = "ok") {
  return "{\n  \"protocol\": 1,\n  \"phase\": \"" + phase +
         "\",\n  \"channel_configured\": true,\n  \"transaction_id\": null,\n  \"version\": null,\n"
         "  \"notes\": null,\n  \"downloaded_bytes\": null,\n  \"total_bytes\": null,\n  \"message\": \"" +
         message + "\"\n}\n";
}

class UpdateCommand : public ::testing::Test {
 protected:
  // The program is copied because it looks for the helper relative to its own location, so each
  // test can arrange that folder freely.
  void SetUp() override {
    fs::create_directories(bin() / "maintenance");
    fs::copy_file(KELDO_KEL_DO, bin() / "kel-do");
    fs::copy_file(KELDO_FAKE_UPDATE_HELPER, bin() / "maintenance" / "kel-do-update-helper");
  }

  fs::path bin() const { return dir.path() / "bin"; }
  fs::path root() const { return dir.path() / "root"; }
  fs::path logs() const { return dir.path() / "logs"; }
  fs::path helper_log() const { return dir.path() / "helper.log"; }

  // Runs kel-do once with the given helper script. The logs and the helper's record are cleared
  // first, so events() and helper_runs() describe the latest run only. The data root is kept,
  // which lets a registry or database carry over from one run to the next.
  keldo::test::RunResult run(const std::vector<std::string>& args, const std::string& script, bool terminal = false) {
    fs::remove_all(logs());
    fs::remove(helper_log());
    // The temporary stream closes here, so the script is complete before the program starts.
    std::ofstream(dir.path() / "script", std::ios::trunc) << script;
    keldo::test::RunOptions o;
    o.terminal = terminal;
    o.environment["KEL_DO_DATA_ROOT"] = root().string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = logs().string();
    o.environment["KEL_DO_FAKE_HELPER_SCRIPT"] = (dir.path() / "script").string();
    o.environment["KEL_DO_FAKE_HELPER_LOG"] = helper_log().string();
    o.environment["KEL_DO_TERMINAL_THEME"] = std::nullopt;
    o.environment["KEL_DO_ASCII"] = std::nullopt;
    o.environment["NO_COLOR"] = "1";
    o.environment["TERM"] = "xterm";
    return keldo::test::run_program((bin() / "kel-do").string(), args, o);
  }

  // Collects the JSON lines of all log files and skips lines that do not parse. Directory
  // iteration has no fixed order, so callers search the result and must not rely on the order
  // across files.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    if (!fs::exists(logs())) return out;
    for (const auto& entry : fs::directory_iterator(logs())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (auto v = json::parse(line)) out.push_back(std::move(*v));
      }
    }
    return out;
  }

  // Returns the error text of the first failure logged for a phase, or an empty string if there is
  // none. The lookups are dereferenced unchecked, so every event must carry "event" and "phase" as
  // strings, and a failure must also carry "details" with an "error".
  std::string failure(const std::string& phase) const {
    for (const auto& e : events()) {
      if (*e.find("event")->as_string() == "failure" && *e.find("phase")->as_string() == phase) {
        return *e.find("details")->find("error")->as_string();
      }
    }
    return {};
  }

  bool completed(const std::string& phase) const {
    for (const auto& e : events()) {
      if (*e.find("event")->as_string() == "complete" && *e.find("phase")->as_string() == phase) return true;
    }
    return false;
  }

  // The helper runs in order: "<arguments>\t<request line>".
  std::vector<std::string> helper_runs() const {
    // If the helper never started there is no record to open, and the list stays empty.
    std::vector<std::string> out;
    std::ifstream in(helper_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  keldo::test::TempDir dir;
};

TEST_F(UpdateCommand, HelperRunsAreJudged) {
  // The length of an answer with an empty message is subtracted, so the whole line comes to
  // exactly 32768 bytes. That is accepted, also with a carriage return after it, while one more
  // "m" makes 32769 and is refused.
  const std::string long_message(32768 - response_line("idle", "").size(), 'm');
  struct Case {
    std::vector<std::string> args;
    std::string script;
    std::string report;  // "" when the run fails
    // The expected start of the logged error. It stays empty where the wording may vary.
    std::string error;
  };
  // Among the rules pinned here: the last of several responses counts, and a response is worth
  // nothing if the helper then exits with 1 or dies by a signal. Exit 0 without a response is
  // success for install and restore, whose setup has only been started, but an error for check. Of
  // 10000 bytes of error output 4096 are kept, and an address in it is replaced. Progress may
  // carry unknown fields, yet "downloaded_bytes" must be present.
  const std::vector<Case> cases = {
      {{"update", "status"}, "out " + response_line("idle"), report("idle"), ""},
      {{"update", "check"}, "out " + response_line("idle", long_message), report("idle", long_message), ""},
      {{"update", "check"}, "out " + response_line("idle", long_message) + "\\r", report("idle", long_message), ""},
      {{"update", "check"}, "out " + response_line("idle", long_message + "m"), "",
       "helper response exceeds the protocol limit"},
      {{"update", "check"}, "raw " + response_line("available"), report("available"), ""},
      {{"update", "check"}, "out " + response_line("idle") + "\nout " + response_line("available"),
       report("available"), ""},
      {{"update", "check"}, "out " + response_line("available") + "\nexit 1", "",
       "maintenance helper rejected the requested action"},
      {{"update", "install", "--confirm"}, "exit 0",
       "{\n  \"protocol\": 1,\n  \"phase\": \"installer_dispatching\",\n  \"channel_configured\": true,\n"
       "  \"transaction_id\": null,\n  \"version\": null,\n  \"notes\": null,\n  \"downloaded_bytes\": null,\n"
       "  \"total_bytes\": null,\n  \"message\": \"Il setup è stato avviato; il completamento non è ancora "
       "confermato.\"\n}\n",
       ""},
      {{"update", "restore", "--confirm"}, "exit 0",
       report("restore_dispatching", "Il setup è stato avviato; il completamento non è ancora confermato."), ""},
      {{"update", "install", "--confirm"}, "exit 1", "",
       "maintenance helper exited without a JSON Lines response (exit code: 1)"},
      {{"update", "check"}, "exit 0", "", "maintenance helper exited without a JSON Lines response (exit code: 0)"},
      {{"update", "download"}, "err-fill 10000\nexit 1", "",
       "maintenance helper failed before JSON Lines response: " + std::string(4096, 'e')},
      {{"update", "check"}, "err   fetch of https://updates.kel-do.example/latest.json failed \\n\nexit 1", "",
       "maintenance helper failed before JSON Lines response: fetch of <redacted-url> failed"},
      {{"update", "download"},
       R"(out {"kind":"progress","protocol":1,"downloaded_bytes":5,"total_bytes":null,"extra":[1]})"
       "\nout " + response_line("pending"),
       report("pending"), ""},
      {{"update", "download"}, R"(out {"kind":"progress","protocol":1,"total_bytes":9})", "",
       "missing field `downloaded_bytes`"},
      {{"update", "check"}, "out \\xff", "", "stream did not contain valid UTF-8"},
      {{"update", "check"}, "out ", "", "EOF while parsing a value"},
      {{"update", "check"}, R"(out {"kind":"answer"})", "", "unknown variant `answer`"},
      // A helper that fills its error pipe before it answers must not hang the client.
      {{"update", "check"}, "err-fill 1048576\nout " + response_line("idle"), report("idle"), ""},
      {{"update", "check"}, "out " + response_line("available") + "\nsignal 9", "",
       "maintenance helper rejected the requested action"},
      {{"update", "download"}, "signal 9", "", "maintenance helper exited without a JSON Lines response (signal: 9)"},
      // The helper leaves without reading its request: the write or the judgement fails, kel-do lives on.
      {{"update", "check"}, "no-read\nexit 1", "", ""},
  };
  for (const Case& c : cases) {
    // The script is cut to 70 characters because some of them contain a message of about 32 KB.
    const std::string what = c.args[1] + ": " + c.script.substr(0, 70);
    auto r = run(c.args, c.script);
    if (!c.report.empty()) {
      // The logged cause is added to the message, since standard error shows only the general
      // failure line.
      EXPECT_EQ(r.exit_status, 0) << what << "\n" << failure("command");
      EXPECT_EQ(r.standard_output, c.report) << what;
      EXPECT_EQ(r.standard_error, kActive) << what;
    } else {
      EXPECT_EQ(r.exit_status, 1) << what;
      // A refused run prints no partial report, even when the helper had already sent a valid
      // response.
      EXPECT_EQ(r.standard_output, "") << what;
      EXPECT_EQ(r.standard_error, std::string(kActive) + kPlainFailure) << what;
      // Reader errors carry their position after the text.
      const std::string logged = failure("command");
      // Needed besides the prefix check: an empty expected error is a prefix of anything,
      // including a missing log entry.
      EXPECT_FALSE(logged.empty()) << what;
      EXPECT_TRUE(logged.starts_with(c.error)) << what << ": " << logged;
    }
  }
}

TEST_F(UpdateCommand, EachFormSendsItsActionToOneHelperRun) {
  // The two forms with --confirm map to action names ending in "_confirmed", so the consent is
  // part of the request itself.
  const std::vector<std::pair<std::vector<std::string>, std::string>> forms = {
      {{"update", "status"}, "status"},
      {{"update", "check"}, "check"},
      {{"update", "download"}, "download"},
      {{"update", "install", "--confirm"}, "install_confirmed"},
      {{"update", "restore", "--confirm"}, "restore_confirmed"},
  };
  for (const auto& [args, action] : forms) {
    auto r = run(args, "out " + response_line("idle"));
    EXPECT_EQ(r.exit_status, 0);
    // Comparing the whole list checks the arguments and the request, and also that the helper ran
    // exactly once.
    EXPECT_EQ(helper_runs(), std::vector<std::string>{"--json-lines\t{\"protocol\":1,\"action\":\"" + action + "\"}"});
  }
}

TEST_F(UpdateCommand, TheHelperIsFoundInMaintenanceElseBesideTheProgram) {
  // The maintenance folder stays behind empty, so the search has to go on to the program's own
  // folder.
  fs::rename(bin() / "maintenance" / "kel-do-update-helper", bin() / "kel-do-update-helper");
  EXPECT_EQ(run({"update", "status"}, "out " + response_line("idle")).standard_output, report("idle"));
  fs::remove(bin() / "kel-do-update-helper");
  // A folder of that name is no helper.
  fs::create_directories(bin() / "maintenance" / "kel-do-update-helper");
  // With the copy beside the program removed, the directory is the only entry of that name left.
  // The script is empty because no helper should run.
  auto r = run({"update", "status"}, "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(failure("command"), "installed Kel-Do maintenance helper is unavailable");
}

TEST_F(UpdateCommand, ProgressIsShownOnAConsoleOnly) {
  // One progress line has a total and the other has null, which covers both wordings: "65536 di
  // 131072 byte" and "70000 byte".
  const std::string script =
      R"(out {"kind":"progress","protocol":1,"transaction_id":null,"downloaded_bytes":65536,"total_bytes":131072})"
      "\n"
      R"(out {"kind":"progress","protocol":1,"transaction_id":null,"downloaded_bytes":70000,"total_bytes":null})"
      "\nout " + response_line("pending");
  auto console = run({"update", "download"}, script, true);
  EXPECT_EQ(console.exit_status, 0);
  // The text is searched for rather than compared whole, as other output shares the stream on a
  // console.
  EXPECT_NE(console.standard_error.find("AGGIORNAMENTO · IN CORSO · 65536 di 131072 byte"), std::string::npos)
      << console.standard_error;
  EXPECT_NE(console.standard_error.find("AGGIORNAMENTO · IN CORSO · 70000 byte"), std::string::npos);
  auto plain = run({"update", "download"}, script);
  // Exact equality shows that no progress text reaches a redirected standard error, although the
  // helper sent the same lines.
  EXPECT_EQ(plain.standard_error, kActive);
  EXPECT_EQ(plain.standard_output, report("pending"));
}

TEST_F(UpdateCommand, StatusConfirmsTheHealthOfAnInstalledCandidateFirst) {
  using namespace keldo::updater;
  // The script answers by action: the lines after "on mark_healthy" serve the health request and
  // those after "on status" the status request. Two helper runs can thus get different answers
  // within one kel-do run.
  const std::string script = "on mark_healthy\nout " + response_line("healthy") + "\non status\nout " +
                             response_line("idle");
  // Stores a registry whose candidate is in the given phase. A failed assertion leaves only this
  // lambda, not the test, and it requires the lambda to return void.
  auto with_candidate = [&](CapsulePhase phase) {
    ASSERT_TRUE(store_update_registry(root(), {1, CapsuleRecord{"txn-3-1", "0.6.41", phase, InstallationProfile::cli,
                                                                std::nullopt},
                                               std::nullopt})
                    .has_value());
  };
  const std::string status_run = "--json-lines\t{\"protocol\":1,\"action\":\"status\"}";
  const std::string health_run = "--json-lines\t{\"protocol\":1,\"action\":\"mark_healthy\"}";

  with_candidate(CapsulePhase::installed);
  auto r = run({"update", "status"}, script);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.standard_output, report("idle"));
  // The order matters: health is confirmed first, so the status that follows can already reflect
  // it.
  EXPECT_EQ(helper_runs(), (std::vector<std::string>{health_run, status_run}));
  EXPECT_TRUE(completed("cli_update_health"));
  // The default database exists after the run, as the health request is made only once it has been
  // opened.
  EXPECT_TRUE(fs::exists(root() / "data" / "kel-do.sqlite3"));

  // On an explicit database nothing is confirmed.
  r = run({"--db", (dir.path() / "other.sqlite3").string(), "update", "status"}, script);
  // The registry still says installed, so it is the --db option alone that suppresses the request.
  EXPECT_EQ(helper_runs(), std::vector<std::string>{status_run});

  // Of the three phases tried, only installed leads to a health request: a pending candidate and
  // one already healthy are left alone.
  for (CapsulePhase phase : {CapsulePhase::pending, CapsulePhase::healthy}) {
    with_candidate(phase);
    r = run({"update", "status"}, script);
    EXPECT_EQ(helper_runs(), std::vector<std::string>{status_run});
    // Not even an attempt is logged, so the step is skipped and does not fail quietly.
    for (const auto& e : events()) EXPECT_NE(*e.find("operation")->as_string(), "cli_update_health");
  }

  // A helper that does not confirm is logged; the status report still comes.
  with_candidate(CapsulePhase::installed);
  // The helper exits normally here but answers "installed" instead of "healthy", which does not
  // count as confirmation.
  r = run({"update", "status"}, "on mark_healthy\nout " + response_line("installed") + "\non status\nout " +
                                    response_line("idle"));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.standard_output, report("idle"));
  EXPECT_EQ(failure("cli_update_health"), "maintenance helper did not confirm update health after database open");

  // The registry is not written again before this run. The candidate is still installed after the
  // unconfirmed attempt, so kel-do asks once more.
  r = run({"update", "status"}, "on mark_healthy\nexit 1\non status\nout " + response_line("idle"));
  EXPECT_EQ(failure("cli_update_health"), "maintenance helper exited without a JSON Lines response (exit code: 1)");

  // A database that cannot open: no health request is sent.
  fs::remove_all(root() / "data");
  fs::create_directories(root() / "data");
  // The working database was removed just above, and this text takes its path so that opening
  // fails.
  std::ofstream(root() / "data" / "kel-do.sqlite3") << "not a database, just text that is long enough to read";
  r = run({"update", "status"}, script);
  EXPECT_FALSE(failure("cli_update_health").empty());
  // The database is opened before the helper is asked, so the failed open must leave no health
  // request in the record.
  for (const auto& line : helper_runs()) EXPECT_EQ(line.find("mark_healthy"), std::string::npos);
}

}  // namespace

namespace {

// Unlike the tests above, this one starts the program where it was built, with no scripted helper
// and an empty data root.
TEST(UpdateCommandFromTheBuildTree, StatusInAFreshDataRootIsTheIdleLocalStatus) {
  keldo::test::TempDir dir;
  keldo::test::RunOptions o;
  o.environment["KEL_DO_DATA_ROOT"] = (dir.path() / "root").string();
  // No separate diagnostics folder is given, so the logs land in "logs" under the data root, where
  // the end of the test reads them.
  o.environment["KEL_DO_DIAGNOSTICS_DIR"] = std::nullopt;
  auto r = keldo::test::run_program(KELDO_KEL_DO, {"update", "status"}, o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.standard_output, report("idle", "Stato locale aggiornamenti disponibile."));
  EXPECT_EQ(r.standard_error, kActive);
  for (const char* name : {"data", "logs", "backups", "maintenance"}) {
    EXPECT_TRUE(fs::is_directory(dir.path() / "root" / name)) << name;
  }
  // Asking for the status creates the folders but no registry, so a mere query leaves no update
  // state behind.
  EXPECT_FALSE(fs::exists(dir.path() / "root" / "maintenance" / "update-state.json"));

  // Nothing is installed from the build tree: the helper cannot fetch without an installation record.
  for (const char* action : {"check", "download"}) {
    // Both actions reuse the data root from the status run, so their logs collect in the same
    // folder.
    auto failed = keldo::test::run_program(KELDO_KEL_DO, {"update", action}, o);
    EXPECT_EQ(failed.exit_status, 1) << action;
    EXPECT_EQ(failed.standard_output, "") << action;
    EXPECT_EQ(failed.standard_error, std::string(kActive) + kPlainFailure) << action;
  }
  std::string logged;
  // All log files are joined because the test does not depend on which of them holds the entry.
  for (const auto& entry : fs::directory_iterator(dir.path() / "root" / "logs")) {
    std::ifstream in(entry.path());
    logged += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The console shows only the general failure line, so the name of the absent installation record
  // has to be found in the log.
  EXPECT_NE(logged.find("installation.json"), std::string::npos);
}

}  // namespace
