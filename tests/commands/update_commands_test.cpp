// The page's update commands against the scripted helper placed in a "maintenance" folder: the real lookup,
// spawn, pipes and judgement run, on the fake shell's pool, with the program's tray exit path behind them.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "command_kit.hpp"
#include "commands/updates.hpp"
#include "diagnostic_events.hpp"
#include "headless_desktop.hpp"
#include "shell/background_tray.hpp"

using namespace keldo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Builds one helper response line. `more` is spliced in between two members, so it must be empty
// or begin with its own comma, as in `,"version":"0.7.0"`.
std::string response(const std::string& phase, const std::string& more = "") {
  return R"({"kind":"response","protocol":1,"phase":")" + phase + R"(","channel_configured":true)" + more +
         R"(,"message":"Risposta del helper."})";
}

// What the page gets for a response line built by `response` without extra members.
std::string reply(const std::string& phase) {
  // The answers are compared as text, so the order of the keys counts as much as their values.
  // Members the helper left out appear as null.
  return R"({"protocol":1,"phase":")" + phase +
         R"(","channel_configured":true,"transaction_id":null,"version":null,"notes":null,)"
         R"("downloaded_bytes":null,"total_bytes":null,"message":"Risposta del helper."})";
}

// Records an answer together with what the shell had seen when it arrived.
class OrderSink final : public shell::ReplySink {
 public:
  // Keeps a reference to the shell, which therefore has to outlive the sink and any responder that
  // still holds it.
  explicit OrderSink(test::FakeShell& shell) : shell_(shell) {}
  void resolve(json::Value value) override { record(true, json::write_compact(value)); }
  void reject(std::string text) override { record(false, std::move(text)); }
  // Gives up after 30 seconds and returns false, so a command that never answers fails its test
  // instead of hanging it.
  bool wait() {
    return test::wait_until([&] { return answered.load(); }, 30000ms);
  }
  std::atomic<bool> answered{false};
  bool ok = false;
  std::string text;
  std::size_t events_before = 0;
  std::size_t exits_before = 0;

 private:
  // Takes the counts of events and exits at the moment of the answer, so that a test can tell what
  // came before the reply from what came after. `answered` is set last: it is the atomic the
  // waiting thread polls, and once it reads true the plain fields written before it are complete
  // and visible there.
  void record(bool good, std::string value) {
    ok = good;
    text = std::move(value);
    events_before = shell_.emitted_events().size();
    exits_before = shell_.exit_statuses.size();
    answered = true;
  }
  test::FakeShell& shell_;
};

// The player of the exit path, answering that it could not confirm its close.
class UnconfirmedPlayer final : public shell::PlayerLink {
 public:
  // Pausing and hiding succeed, so the unconfirmed close is the one thing that goes wrong on the
  // way out.
  base::Result<bool> pause_for_close(std::uint64_t) override { return true; }
  base::Result<void> hide_surface(std::uint64_t) override { return {}; }
  base::Result<bool> close() override { return false; }
  base::Result<void> close_fullscreen_views() override { return {}; }
};

// A desktop without a notification area: creating the icon fails, looking it up finds nothing, and
// it is never confirmed as shown. The exit path is thus tested without an icon.
class NoTray final : public shell::TrayPlatform {
 public:
  base::Result<std::shared_ptr<shell::TrayIconHandle>> create(std::function<void(std::string_view)>) override {
    return base::fail("no notification area");
  }
  std::shared_ptr<shell::TrayIconHandle> find(std::string_view) override { return nullptr; }
  shell::TrayConfirmation confirm_shown(shell::TrayIconHandle&) override { return shell::TrayConfirmation::absent; }
};

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program: a helper that leaves before reading its request fails the write, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(folder() / "maintenance");
    // A copy and not a link to the built helper, so a test can move it aside to play a missing
    // installation without touching the build's own file.
    fs::copy_file(KELDO_FAKE_UPDATE_HELPER, folder() / "maintenance" / "kel-do-update-helper");
    // Tells the commands which folder holds "maintenance"; the lookup below it is left to the real
    // code.
    bench.shell.states().manage(std::make_shared<commands::UpdateHelperFolder>(commands::UpdateHelperFolder{folder()}));
    ::setenv("KEL_DO_FAKE_HELPER_SCRIPT", (dir.path() / "script").c_str(), 1);
    ::setenv("KEL_DO_FAKE_HELPER_LOG", (dir.path() / "helper.log").c_str(), 1);
    ::setenv("KEL_DO_FAKE_HELPER_PID_FILE", (dir.path() / "helper.pid").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KEL_DO_FAKE_HELPER_SCRIPT");
    ::unsetenv("KEL_DO_FAKE_HELPER_LOG");
    ::unsetenv("KEL_DO_FAKE_HELPER_PID_FILE");
  }

  fs::path folder() const { return dir.path() / "bin"; }

  // Plays one command from start to answer. The script must be on disk before the command is
  // posted, because the helper reads it when it runs. The log and pid file of an earlier run are
  // removed first, so helper_request() and helper_gone() cannot pass on what a previous helper
  // left behind.
  std::shared_ptr<OrderSink> run(const std::string& command, const std::string& script) {
    std::ofstream(dir.path() / "script", std::ios::trunc) << script;
    fs::remove(dir.path() / "helper.log");
    fs::remove(dir.path() / "helper.pid");
    auto sink = std::make_shared<OrderSink>(bench.shell);
    // The sink is captured by value so that it stays alive as long as the posted work does; the
    // responder shares it too.
    bench.shell.post([&, sink] {
      shell::Invocation invocation{command, json::Object{}, "main", shell::Responder(sink)};
      EXPECT_TRUE(commands::invoke_command(bench.shell, invocation));
    });
    EXPECT_TRUE(sink->wait()) << command << " never answered";
    bench.shell.drain();
    return sink;
  }

  // The "desktop_updater" events of the log, in order.
  std::vector<json::Value> updater_events() {
    std::vector<json::Value> out;
    for (auto& e : test::log_events(bench.logs.path()))
      if (test::text_of(e, "operation") == "desktop_updater") out.push_back(std::move(e));
    return out;
  }

  // The first line of the helper's log: its argument, a tab, then the request it read. Without a
  // log the result is an empty string.
  std::string helper_request() {
    std::ifstream in(dir.path() / "helper.log");
    std::string line;
    std::getline(in, line);
    return line;
  }

  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // has not been waited for still exists, so true also means that the program has reaped its
  // helper.
  bool helper_gone() {
    pid_t pid = 0;
    std::ifstream(dir.path() / "helper.pid") >> pid;
    // No pid was recorded. This must not reach kill(), where 0 stands for the caller's own process
    // group and negative numbers for other groups.
    if (pid <= 0) return false;
    return test::wait_until([&] { return ::kill(pid, 0) != 0; }, 10000ms);
  }

  test::TempDir dir;
  test::CommandBench bench;
};

}  // namespace

TEST_F(UpdateCommands, EachCommandSendsItsActionAndAnswersTheHelpersResponseWithAllNineKeys) {
  struct Case {
    std::string command, action, script, reply;
  } cases[] = {
      {"update_status", "status", "out " + response("idle"), reply("idle")},
      // No "notes" member: the key is still there, as null; the helper's values pass unchanged.
      {"update_check", "check",
       "out " + response("available", R"(,"transaction_id":"tx-7","version":"0.7.0","downloaded_bytes":0)"),
       R"({"protocol":1,"phase":"available","channel_configured":true,"transaction_id":"tx-7","version":"0.7.0",)"
       R"("notes":null,"downloaded_bytes":0,"total_bytes":null,"message":"Risposta del helper."})"},
      // A helper that fills its error stream while its output is still open still gets read to the end.
      {"update_download", "download", "err-fill 204800\nout " + response("pending"), reply("pending")},
      {"update_install_confirmed", "install_confirmed", "out " + response("rejected"), reply("rejected")},
      {"update_restore_confirmed", "restore_confirmed", "out " + response("rejected"), reply("rejected")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto sink = run(c.command, c.script);
    EXPECT_TRUE(sink->ok) << sink->text;
    EXPECT_EQ(sink->text, c.reply);
    // The request is compared byte for byte, which also pins that the helper is started with
    // --json-lines and receives the action alone.
    EXPECT_EQ(helper_request(), "--json-lines\t{\"protocol\":1,\"action\":\"" + c.action + "\"}");
    EXPECT_TRUE(helper_gone());
  }
  // One operation each: its start, then its completion under the operation's own name.
  auto events = updater_events();
  // Five commands with a start and a completion each make ten events. This has to stop the test on
  // a mismatch, since the loop below reads events[i + 1].
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(test::text_of(events[i], "event"), "start");
    EXPECT_EQ(test::text_of(events[i + 1], "event"), "complete");
    EXPECT_EQ(test::text_of(events[i + 1], "phase"), "desktop_updater");
  }
  // Install and restore were among the commands, but their helper answered "rejected", so the
  // program must not leave.
  EXPECT_TRUE(bench.shell.exit_statuses.empty());
}

TEST_F(UpdateCommands, EveryProgressLineReachesThePagesInOrderBeforeTheReply) {
  // The second line lacks total_bytes and carries an unknown member: the page gets null for the
  // first and nothing of the second. The third lacks transaction_id, which becomes null as well.
  // The last claims 201 bytes of 200 and is passed on unjudged.
  auto sink = run("update_download",
                  R"(out {"kind":"progress","protocol":1,"transaction_id":"tx-7","downloaded_bytes":0,"total_bytes":200})"
                  "\n"
                  R"(out {"kind":"progress","protocol":1,"transaction_id":"tx-7","downloaded_bytes":50,"extra":true})"
                  "\n"
                  R"(out {"kind":"progress","protocol":1,"downloaded_bytes":200,"total_bytes":200})"
                  "\nout " + response("pending") + "\n"
                  // Progress after the response is still handed on; the response stays the outcome.
                  R"(out {"kind":"progress","protocol":1,"downloaded_bytes":201,"total_bytes":200})");
  ASSERT_TRUE(sink->ok) << sink->text;
  EXPECT_EQ(sink->text, reply("pending"));
  const std::vector<std::string> expected = {
      R"(kel-do-update-progress {"protocol":1,"transaction_id":"tx-7","downloaded_bytes":0,"total_bytes":200})",
      R"(kel-do-update-progress {"protocol":1,"transaction_id":"tx-7","downloaded_bytes":50,"total_bytes":null})",
      R"(kel-do-update-progress {"protocol":1,"transaction_id":null,"downloaded_bytes":200,"total_bytes":200})",
      R"(kel-do-update-progress {"protocol":1,"transaction_id":null,"downloaded_bytes":201,"total_bytes":200})",
  };
  EXPECT_EQ(bench.shell.emitted_events(), expected);
  // All four events were out before the reply, including the one whose line follows the response.
  // The command therefore reads the helper's output to its end before it answers, and does not
  // stop at the response.
  EXPECT_EQ(sink->events_before, 4u);
}

TEST_F(UpdateCommands, AFailedExchangeRejectsWithOneSentenceAndLogsItsCause) {
  // The two bytes of the accented letter are bytes 4096 and 4097 of the error text. A cut after
  // 4096 bytes splits it, and the half left over must come out as the replacement character EF BF
  // BD, not as a broken byte in the log.
  const std::string cut_character = std::string(4095, 'e') + "\xC3\xA9 and more";
  struct Case {
    const char* name;
    std::string script;  // empty: no helper installed
    std::string cause;   // the start of the logged text
  } cases[] = {
      {"no helper", "", "installed Kel-Do maintenance helper is unavailable"},
      {"response then exit 1", "out " + response("available") + "\nexit 1",
       "maintenance helper rejected the requested action"},
      {"no message", R"(out {"kind":"response","protocol":1,"phase":"idle","channel_configured":true})",
       "missing field `message`"},
      {"phase twice", "out " + response("idle", R"(,"phase":"pending")"), "duplicate field `phase`"},
      {"blank line", "out \nout " + response("idle"), "EOF while parsing a value"},
      {"line over the limit", "out " + std::string(32769, 'x'), "helper response exceeds the protocol limit"},
      {"no response", "exit 0", "maintenance helper exited without a JSON Lines response (exit code: 0)"},
      {"killed", "signal 9", "maintenance helper exited without a JSON Lines response (signal: 9)"},
      {"home path", "err cannot open /home/anna/.local/share/kel-do/x.json\nexit 2",
       "maintenance helper failed before JSON Lines response: cannot open <redacted-path>"},
      {"cut character", "err " + cut_character + "\nexit 2",
       "maintenance helper failed before JSON Lines response: " + std::string(4095, 'e') + "\xEF\xBF\xBD"},
      // It leaves without reading: the write fails, or the exit is judged; either way the program lives on.
      {"no read", "no-read\nexit 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path helper = folder() / "maintenance" / "kel-do-update-helper";
    // With the helper moved aside the lookup itself fails. It is put back right after the answer,
    // so the next case finds it again.
    if (c.script.empty()) fs::rename(helper, dir.path() / "aside");
    auto sink = run("update_status", c.script);
    if (c.script.empty()) fs::rename(dir.path() / "aside", helper);
    EXPECT_FALSE(sink->ok);
    EXPECT_EQ(sink->text, "Aggiornamenti non disponibili. Consulta la diagnostica locale.");
    auto events = updater_events();
    // Events of earlier cases are still in the log, so the count has only a lower bound and the
    // checks look at the last event.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(test::text_of(events.back(), "event"), "failure");
    EXPECT_EQ(test::text_of(events.back(), "phase"), "desktop_updater");
    const std::string logged = test::text_of(*events.back().find("details"), "error");
    // A prefix is enough for causes that may go on with further detail. The empty cause of "no
    // read" matches anything, because that case may end in either of two errors.
    EXPECT_TRUE(logged.starts_with(c.cause)) << logged.substr(0, 200);
    // Here the whole text counts: a prefix match would not notice " and more" still standing after
    // the cut.
    if (std::string_view(c.name) == "cut character") {
      EXPECT_EQ(logged, c.cause);
    }
    // Without a helper there is no pid file, and helper_gone() would return false.
    if (!c.script.empty()) {
      EXPECT_TRUE(helper_gone());
    }
  }
  EXPECT_TRUE(bench.shell.exit_statuses.empty());
}

TEST_F(UpdateCommands, AHandOverToTheSetupAnswersThePageThenEndsThroughTheTrayExitWithZero) {
  struct Case {
    const char* name;
    std::string command, script, phase;
    bool leaves;
  } cases[] = {
      {"install dispatching", "update_install_confirmed", "out " + response("installer_dispatching"),
       "installer_dispatching", true},
      // A setup that replaced the helper before it could answer: the clean exit stands for the hand-over.
      {"install, silent exit", "update_install_confirmed", "exit 0", "installer_dispatching", true},
      {"restore dispatching", "update_restore_confirmed", "out " + response("restore_dispatching"),
       "restore_dispatching", true},
      {"restore rejected", "update_restore_confirmed", "out " + response("rejected"), "rejected", false},
      {"install answered a restore", "update_install_confirmed", "out " + response("restore_dispatching"),
       "restore_dispatching", false},
  };
  // Leaving needs the phase that belongs to the command: restore_dispatching ends the program
  // after a restore, but the same phase in answer to an install does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bench for each case, because exit statuses, log and the state of the tray exit would
    // otherwise carry over. The helper folder and its script still come from the fixture.
    test::CommandBench program;
    program.shell.states().manage(
        std::make_shared<commands::UpdateHelperFolder>(commands::UpdateHelperFolder{folder()}));
    // -1 stands for never called; the check at the end of the loop holds that the orderly exit was
    // enough and force_exit was not used.
    std::atomic<int> forced{-1};
    shell::BackgroundTrayOptions options;
    options.raise_library_exit = [] {};
    options.force_exit = [&](int code) { forced = code; };
    auto gate = std::make_shared<shell::BackgroundGate>();
    auto tray = std::make_shared<shell::BackgroundTray>(
        program.shell, std::make_shared<shell::Control>(), gate, std::make_shared<NoTray>(),
        std::make_shared<UnconfirmedPlayer>(), program.shell.states().get<shell::GuiDiagnostics>()->startup, options);
    ASSERT_TRUE(tray->start_coordinator());
    // The tray goes into the shell's states next to the helper folder and has to be there before
    // the command is posted.
    program.shell.states().manage(tray);

    std::ofstream(dir.path() / "script", std::ios::trunc) << c.script;
    auto sink = std::make_shared<OrderSink>(program.shell);
    program.shell.post([&, sink] {
      shell::Invocation invocation{c.command, json::Object{}, "main", shell::Responder(sink)};
      EXPECT_TRUE(commands::invoke_command(program.shell, invocation));
    });
    ASSERT_TRUE(sink->wait());
    ASSERT_TRUE(sink->ok) << sink->text;
    EXPECT_NE(sink->text.find("\"phase\":\"" + c.phase + "\""), std::string::npos) << sink->text;
    // No exit had been asked for when the answer arrived, so the page gets its reply before the
    // program starts to leave.
    EXPECT_EQ(sink->exits_before, 0u);
    if (c.leaves) {
      // The exit follows the answer at some later moment, so the shell is drained on each round
      // until a status shows up.
      ASSERT_TRUE(test::wait_until([&] { program.shell.drain(); return !program.shell.exit_statuses.empty(); }, 20000ms));
      // The player could not confirm its close, which alone would end with 1: the hand-over still ends with 0.
      EXPECT_EQ(program.shell.exit_statuses, std::vector<int>{0});
      std::vector<std::string> exit_events;
      for (auto& e : test::log_events(program.logs.path()))
        if (test::text_of(e, "phase") == "tray_exit") exit_events.push_back(test::text_of(e, "outcome"));
      EXPECT_EQ(exit_events, (std::vector<std::string>{"started", "player_or_views_unknown"}));
    } else {
      program.shell.drain();
      EXPECT_TRUE(program.shell.exit_statuses.empty());
      // An empty status list alone could mean that the exit is still on its way; this shows that
      // none was begun.
      EXPECT_FALSE(tray->exiting());
    }
    EXPECT_EQ(forced.load(), -1);
  }
}
