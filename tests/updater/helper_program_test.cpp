// kel-do-update-helper as its callers meet it: arguments, request lines, responses, exit statuses and the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "child_process.hpp"
#include "platform/files.hpp"
#include "program_runner.hpp"
#include "temp_dir.hpp"
#include "updater/state_files.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo::updater;

namespace {

// Runs the built helper as a child process and checks what a caller can observe: exit status, both
// output streams, the log and the state files. Tests prepare the state with the updater's own
// functions, start the helper through the fixture and read the state back the same way. A failing
// call prints only one general line, so its actual reason is looked up in the diagnostics. The
// data root lasts for the whole test, so a run sees what earlier runs stored, while the logs are
// removed wherever an older failure could be mistaken for the new one.
constexpr const char* kFailureLine = "Operazione di manutenzione non riuscita. Consulta la diagnostica locale.\n";
// Wrong arguments log this text as their error. It does not list --reconcile-autostart, whose bad
// arguments are refused without any text.
constexpr const char* kUsage =
    "usage: kel-do-update-helper status | --json-lines | --register-installation cli|gui | --mark-installed TXN | "
    "--bootstrap-initial ABSOLUTE_DIR | --restore";

// The line is compared as plain text, so fields must hold transaction_id, version and notes in
// that order. The default is the answer for an empty registry.
std::string idle_line(const std::string& fields = R"("transaction_id":null,"version":null,"notes":null)") {
  return R"({"kind":"response","protocol":1,"phase":"idle","channel_configured":true,)" + fields +
         R"(,"downloaded_bytes":null,"total_bytes":null,"message":"Stato locale aggiornamenti disponibile."})"
         "\n";
}

class HelperProgram : public ::testing::Test {
 protected:
  keldo::test::TempDir dir;
  fs::path root() const { return dir.path() / "root"; }
  fs::path logs() const { return dir.path() / "logs"; }

  // The program can be replaced, which lets a test run a copied helper, or another program that in
  // turn starts the helper.
  keldo::test::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                             const std::string& program = KELDO_UPDATE_HELPER) {
    keldo::test::RunOptions o;
    o.environment["KEL_DO_DATA_ROOT"] = root().string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = logs().string();
    o.standard_input = input;
    // Both display variables are cleared so that the restore question cannot open on the desktop
    // of whoever runs the tests.
    o.environment["DISPLAY"] = std::nullopt;
    o.environment["WAYLAND_DISPLAY"] = std::nullopt;
    return keldo::test::run_program(program, args, o);
  }

  // Every failure text logged so far.
  std::vector<std::string> logged_errors() const {
    std::vector<std::string> out;
    // A run that logs nothing may leave no folder at all, and directory_iterator would throw on
    // it.
    if (!fs::exists(logs())) return out;
    for (const auto& entry : fs::directory_iterator(logs())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto event = json::parse(line);
        // The parse result is tested first, so a line that is not JSON is skipped before anything
        // is dereferenced.
        if (!event || *event->find("event")->as_string() != "failure") continue;
        out.push_back(*event->find("details")->find("error")->as_string());
      }
    }
    return out;
  }

  // Looks only at the last failure logged, so earlier failures must be cleared or known to be
  // absent. A failed ASSERT in here leaves this function but not the calling test.
  void expect_failure(const keldo::test::RunResult& r, const std::string& text, const std::string& what) {
    EXPECT_EQ(r.exit_status, 1) << what;
    EXPECT_EQ(r.standard_output, "") << what;
    EXPECT_EQ(r.standard_error, kFailureLine) << what;
    const auto errors = logged_errors();
    // Must stop here when nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty()) << what;
    EXPECT_NE(errors.back().find(text), std::string::npos) << what << ": " << errors.back();
  }

  void store(const UpdateRegistry& registry) { ASSERT_TRUE(store_update_registry(root(), registry).has_value()); }
};

TEST_F(HelperProgram, ArgumentsOutsideTheTableAreUsageErrors) {
  // Words must match exactly, in number and in case, and bytes that are not UTF-8 are refused too.
  // The literal with 0xff is split because the a of atus would otherwise be read as part of the
  // hex escape.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"status", "extra"}, {"--json-lines", "extra"}, {"STATUS"}, {"--mark-installed"},
      {"--register-installation"}, {"--restore", "now"}, {"st\xff" "atus"}, {"--mark-installed", "txn-\xff"},
  };
  for (const auto& args : cases) {
    fs::remove_all(logs());
    // The first argument labels the case; the empty list needs its own label, as front() would be
    // undefined.
    expect_failure(run(args), kUsage, args.empty() ? "(none)" : args.front());
  }
}

TEST_F(HelperProgram, ReconcileAutostartWithABadProfileIsSilent) {
  // The word both is refused here although --register-installation accepts it.
  const std::vector<std::vector<std::string>> cases = {
      {"--reconcile-autostart"}, {"--reconcile-autostart", "gui", "extra"}, {"--reconcile-autostart", "GUI"},
      {"--reconcile-autostart", "both"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.standard_output, "");
    EXPECT_EQ(r.standard_error, "");
  }
  // The refusal comes before diagnostics or data root are touched, so neither folder may exist
  // after four runs.
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(HelperProgram, RequestLines) {
  const std::string status = R"({"protocol":1,"action":"status"})";
  // Padding inside the value keeps the line valid at any length.
  auto padded = [&](std::size_t total) {
    std::string line = R"({"protocol":1,"action":"status")";
    // The 2 leaves room for the closing brace and the newline. The text before the padding has 31
    // characters, so a total of 16384 gets 16351 spaces. The total must be at least 33, or the
    // unsigned subtraction would wrap.
    line += std::string(total - line.size() - 2, ' ') + "}\n";
    return line;
  };
  struct Case {
    std::string input;
    const char* error;  // nullptr: an idle response
  };
  // The size limit includes the newline: 16384 bytes pass and 16385 do not. A final newline is
  // optional, unknown keys are ignored, an array in field order is accepted and only the first
  // line is read. With protocol 2 and the action Status the error names the action, so the action
  // is decoded before the protocol number is checked.
  const Case cases[] = {
      {status + "\n", nullptr},
      {status, nullptr},
      {R"({"action":"status","protocol":1,"extra":0})" "\n", nullptr},
      {R"([1,"status"])" "\n", nullptr},
      {status + "\nnot read\n", nullptr},
      {padded(16384), nullptr},
      {padded(16385), "maintenance request exceeds the protocol limit"},
      {R"({"protocol":1})" "\n", "missing field `action`"},
      {R"({"protocol":2,"action":"status"})" "\n", "unsupported maintenance protocol"},
      {R"({"protocol":2,"action":"Status"})" "\n", "unknown variant `Status`"},
      {"\n", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {"{\"protocol\":1,\"action\":\"st\xff\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    fs::remove_all(logs());
    auto r = run({"--json-lines"}, c.input);
    if (c.error == nullptr) {
      EXPECT_EQ(r.exit_status, 0) << c.input.substr(0, 60);
      EXPECT_EQ(r.standard_output, idle_line()) << c.input.substr(0, 60);
      EXPECT_EQ(r.standard_error, "");
    } else {
      // The input is cut to 60 characters because the padded lines would flood the message.
      expect_failure(r, c.error, c.input.substr(0, 60));
    }
  }
}

TEST_F(HelperProgram, ActionsOnAFreshDataRoot) {
  // Without installation.json nothing can be fetched; without capsules there is nothing to install or restore.
  struct Case {
    const char* action;
    const char* error;
  };
  const Case cases[] = {
      {"check", "installation.json"},
      {"download", "installation.json"},
      {"install_confirmed", "no verified candidate is pending"},
      {"restore_confirmed", "no verified last-good capsule is registered"},
  };
  for (const Case& c : cases) {
    fs::remove_all(logs());
    expect_failure(run({"--json-lines"}, std::string(R"({"protocol":1,"action":")") + c.action + "\"}\n"), c.error,
                   c.action);
  }
  // With no candidate there is nothing to mark, and the helper answers with the idle line instead
  // of an error.
  auto healthy = run({"--json-lines"}, R"({"protocol":1,"action":"mark_healthy"})");
  EXPECT_EQ(healthy.exit_status, 0);
  EXPECT_EQ(healthy.standard_output, idle_line());
  // No terminal and no display: the restore question cannot be asked, so nothing is restored.
  auto restore = run({"-w", KELDO_UPDATE_HELPER, "--restore"}, "", "/usr/bin/setsid");
  // An unanswered question counts as a cancelled restore, which is a normal response with status 0
  // and not a failure.
  EXPECT_EQ(restore.exit_status, 0);
  EXPECT_EQ(restore.standard_output,
            R"({"kind":"response","protocol":1,"phase":"idle","channel_configured":true,"transaction_id":null,)"
            R"("version":null,"notes":null,"downloaded_bytes":null,"total_bytes":null,)"
            R"("message":"Ripristino annullato dall'utente."})" "\n");
  // None of the actions above may create the state file, neither the refused ones nor those that
  // succeed.
  EXPECT_FALSE(fs::exists(update_state_path(root())));
}

TEST_F(HelperProgram, StatusFollowsTheCandidate) {
  const CapsuleRecord last_good{"txn-1-1", "0.6.40", CapsulePhase::healthy, InstallationProfile::cli, "Vecchia"};
  auto record = [](CapsulePhase phase) {
    return CapsuleRecord{"txn-2-1", "0.6.42", phase, InstallationProfile::cli, std::nullopt};
  };
  struct Case {
    UpdateRegistry registry;
    std::string phase;
    std::string fields;
  };
  // The candidate's details win over those of last_good, which appear only when there is no
  // candidate. A healthy candidate is reported as idle but still with its own id and version, as
  // the last row shows.
  const Case cases[] = {
      {{}, "idle", R"("transaction_id":null,"version":null,"notes":null)"},
      {{1, std::nullopt, last_good}, "idle", R"("transaction_id":"txn-1-1","version":"0.6.40","notes":"Vecchia")"},
      {{1, record(CapsulePhase::pending), last_good}, "pending",
       R"("transaction_id":"txn-2-1","version":"0.6.42","notes":null)"},
      {{1, record(CapsulePhase::installed), std::nullopt}, "installed",
       R"("transaction_id":"txn-2-1","version":"0.6.42","notes":null)"},
      {{1, record(CapsulePhase::healthy), last_good}, "idle",
       R"("transaction_id":"txn-2-1","version":"0.6.42","notes":null)"},
  };
  for (const Case& c : cases) {
    store(c.registry);
    // Read after store, so the comparison at the end of the loop shows that asking for the status
    // rewrites nothing.
    const std::string before = keldo::platform::read_file(update_state_path(root())).value();
    const std::string expected = R"({"kind":"response","protocol":1,"phase":")" + c.phase +
                                 R"(","channel_configured":true,)" + c.fields +
                                 R"(,"downloaded_bytes":null,"total_bytes":null,)"
                                 R"("message":"Stato locale aggiornamenti disponibile."})" "\n";
    auto plain = run({"status"});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.standard_output, expected);
    // The request line must give the same bytes as the plain status argument.
    EXPECT_EQ(run({"--json-lines"}, R"({"protocol":1,"action":"status"})").standard_output, expected);
    EXPECT_EQ(keldo::platform::read_file(update_state_path(root())).value(), before);
  }
  fs::remove(update_state_path(root()));
  // Written by hand because the file needs a schema number the helper does not support; status
  // must then fail and not fall back to an empty registry.
  std::ofstream(update_state_path(root())) << R"({"schema":2})";
  fs::remove_all(logs());
  expect_failure(run({"status"}), "unsupported local updater state schema", "schema 2");
}

TEST_F(HelperProgram, RegisterInstallationFromACopiedHelper) {
  const fs::path inst = dir.path() / "inst";
  fs::create_directories(inst / "maintenance");
  const fs::path copy = inst / "maintenance" / "kel-do-update-helper";
  // Registration works only from a maintenance folder, so the built helper is copied into one.
  fs::copy_file(KELDO_UPDATE_HELPER, copy);
  struct Case {
    const char* word;
    const char* profile;
  };
  // The word both is stored and reported as gui. The rows share one data root, so each
  // registration also has to replace the record of the one before.
  for (const Case& c : {Case{"both", "gui"}, Case{"cli", "cli"}, Case{"gui", "gui"}}) {
    auto r = run({"--register-installation", c.word}, "", copy.string());
    EXPECT_EQ(r.exit_status, 0) << c.word;
    EXPECT_EQ(r.standard_output,
              R"({"kind":"response","protocol":1,"phase":"idle","channel_configured":true,"transaction_id":null,)"
              R"("version":null,"notes":null,"downloaded_bytes":null,"total_bytes":null,)"
              R"("message":"Installazione locale registrata per il profilo )" +
                  std::string(c.profile) + ".\"}\n");
    // The stored text is compared exactly, without a final newline. The install_dir is the folder
    // above maintenance, derived from where the running helper lies.
    EXPECT_EQ(keldo::platform::read_file(installation_state_path(root())).value(),
              "{\n  \"schema\": 1,\n  \"profile\": \"" + std::string(c.profile) + "\",\n  \"install_dir\": \"" +
                  inst.string() + "\"\n}");
  }
  EXPECT_FALSE(fs::exists(update_state_path(root())));
  fs::remove_all(logs());
  // Profile words are case-sensitive, so Gui is refused.
  expect_failure(run({"--register-installation", "Gui"}, "", copy.string()),
                 "installation profile must be cli or gui (both is accepted only for legacy compatibility)", "Gui");
  // The build tree's own helper is not in a maintenance folder.
  fs::remove_all(logs());
  expect_failure(run({"--register-installation", "gui"}),
                 "maintenance helper is not in the installed maintenance directory", "build tree");
}

TEST_F(HelperProgram, AFailedMoveLeavesTheTemporaryFileNamedByTheProcesssFirstId) {
  const fs::path inst = dir.path() / "inst";
  fs::create_directories(inst / "maintenance");
  const fs::path copy = inst / "maintenance" / "kel-do-update-helper";
  fs::copy_file(KELDO_UPDATE_HELPER, copy);
  // A folder in the way of installation.json makes the final move fail.
  fs::create_directories(installation_state_path(root()) / "in-the-way");
  // The entry in the way is a folder with something in it, and a file cannot be renamed over a
  // folder. The temporary file is complete by then and only the last step fails.
  expect_failure(run({"--register-installation", "cli"}, "", copy.string()), "Could not move", "blocked");
  std::vector<std::string> temporary;
  for (const auto& e : fs::directory_iterator(root() / "maintenance")) {
    const std::string name = e.path().filename();
    // The maintenance folder holds other entries too, at least the blocking folder, so only names
    // with this prefix are collected.
    if (name.starts_with(".update-state-txn-")) temporary.push_back(name);
  }
  // Stops the test here if the count is wrong, because the next lines use the first element.
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_TRUE(temporary[0].ends_with("-1.tmp")) << temporary[0];
  // Cuts out the transaction id: the prefix .update-state- has 14 characters and .tmp has 4. From
  // .update-state-txn-77-1.tmp, 26 characters long, the 8 characters txn-77-1 remain.
  EXPECT_TRUE(check_transaction_id(temporary[0].substr(14, temporary[0].size() - 14 - 4)));
}

TEST_F(HelperProgram, MarkInstalledTwice) {
  store({1, CapsuleRecord{"txn-9-1", "0.6.41", CapsulePhase::pending, InstallationProfile::gui, "N"}, std::nullopt});
  auto first = run({"--mark-installed", "txn-9-1"});
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.standard_output,
            R"({"kind":"response","protocol":1,"phase":"installed","channel_configured":true,)"
            R"("transaction_id":"txn-9-1","version":"0.6.41","notes":"N","downloaded_bytes":null,"total_bytes":null,)"
            R"("message":"Setup registrato come installato; la salute richiede un nuovo avvio."})" "\n");
  // Reads the file again, to show that the new phase was saved and not just reported.
  EXPECT_EQ(load_update_registry(root())->candidate->phase, CapsulePhase::installed);
  fs::remove_all(logs());
  // The same id is refused the second time because the candidate is now installed; only a pending
  // one can be marked. An id that differs from the candidate's gets another error, as the last
  // call shows.
  expect_failure(run({"--mark-installed", "txn-9-1"}), "update is not pending", "second");
  fs::remove_all(logs());
  expect_failure(run({"--mark-installed", "txn-9-2"}), "no pending update matches this transaction", "other id");
}

TEST_F(HelperProgram, MarkInstalledWaitsForTheStateLock) {
  store({1, CapsuleRecord{"txn-9-1", "0.6.41", CapsulePhase::pending, InstallationProfile::gui, std::nullopt},
         std::nullopt});
  // O_CLOEXEC matters for the lock: flock belongs to the open file description, so a child that
  // inherited the descriptor would keep the lock alive after the close below and wait for itself.
  // O_CREAT covers a lock file that does not exist yet.
  const int held = ::open(update_state_lock_path(root()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Started in the background because run would return only when the helper ends, and the helper
  // cannot end while this test holds the lock.
  keldo::test::BackgroundProgram helper(KELDO_UPDATE_HELPER, {"--mark-installed", "txn-9-1"},
                                        {{"KEL_DO_DATA_ROOT", root().string()},
                                         {"KEL_DO_DIAGNOSTICS_DIR", logs().string()}});
  ASSERT_TRUE(helper.started());
  // The helper is blocked on the lock: the state stays pending while we hold it.
  for (int i = 0; i < 20; ++i) {
    ::usleep(10'000);
    // Twenty checks 10 ms apart watch the state for about 200 ms. Loading the registry does not
    // wait for the lock, or this loop would hang.
    EXPECT_EQ(load_update_registry(root())->candidate->phase, CapsulePhase::pending);
  }
  ::close(held);
  // Waits for the response, which the helper can send only after the close above has released the
  // lock. The state is read after that, so the new phase must be on disk by the time the response
  // arrives.
  auto line = helper.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("phase":"installed")"), std::string::npos);
  EXPECT_EQ(load_update_registry(root())->candidate->phase, CapsulePhase::installed);
}

}  // namespace
