/*
 * Sends commands through invoke_command on a fake shell's loop and checks which thread runs the
 * body, which thread delivers the answer, and what comes back for an unhandled name or a throwing
 * body. Each test has its own bench, but route_command takes no shell: a replaced body would
 * outlast the test. Replacements therefore go through BodyFake, which puts the earlier body back
 * when it is destroyed.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "command_kit.hpp"
#include "keldo/version.hpp"
#include "shell/commands.hpp"

using namespace keldo;
using keldo::test::CommandBench;
namespace json = base::json;

TEST(CommandDispatch, EveryNameRunsAsItsKindAndIsAnsweredOnTheLoop) {
  CommandBench bench;
  const std::thread::id loop = bench.loop_thread();
  std::mutex mutex;
  std::map<std::string, std::thread::id> body_threads;
  // Held by pointer because a growing vector would copy the fakes and destroy the old ones, and
  // each destructor restores its route too early. Declared after the mutex and the map, so the
  // routes are restored before what the bodies capture goes away.
  std::vector<std::unique_ptr<test::BodyFake>> fakes;
  for (std::string_view name : shell::kPageCommandNames) {
    if (commands::command_kind(name) == commands::CommandKind::unhandled) continue;
    fakes.push_back(std::make_unique<test::BodyFake>(name, [&](commands::Call& call) {
      {
        // Async bodies write here from other threads. The entry is stored before the reply, so it
        // is present once wait returns.
        std::lock_guard lock(mutex);
        body_threads[call.name] = std::this_thread::get_id();
      }
      call.reply.ok(call.name);
    }));
  }

  std::map<commands::CommandKind, int> counts;
  for (std::string_view name : shell::kPageCommandNames) {
    auto kind = commands::command_kind(name);
    ASSERT_TRUE(kind) << name;
    ++counts[*kind];
    bool handled = false;
    auto sink = bench.invoke(std::string(name), nullptr, &handled);
    auto answer = sink->wait();
    ASSERT_TRUE(answer) << name;
    // An unhandled name has an answer too, the rejection recorded when invoke replaces its
    // responder, so only the flag is checked.
    if (*kind == commands::CommandKind::unhandled) {
      EXPECT_FALSE(handled) << name;
      continue;
    }
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(answer->ok) << name;
    EXPECT_EQ(answer->value, json::Value(std::string(name)));
    EXPECT_EQ(answer->thread, loop) << name << " must be answered on the loop";
    std::lock_guard lock(mutex);
    bool on_loop = body_threads[std::string(name)] == loop;
    EXPECT_EQ(on_loop, *kind != commands::CommandKind::async) << name;
  }
  // Together 2 + 21 + 51 + 1 = 75 names: adding a command or changing its kind means updating
  // these numbers.
  EXPECT_EQ(counts[commands::CommandKind::inline_answer], 2);
  EXPECT_EQ(counts[commands::CommandKind::synchronous], 21);
  EXPECT_EQ(counts[commands::CommandKind::async], 51);
  EXPECT_EQ(counts[commands::CommandKind::unhandled], 1);
  EXPECT_EQ(commands::command_kind("library_download_status"), commands::CommandKind::synchronous);
  EXPECT_EQ(commands::command_kind("library_download_start"), commands::CommandKind::async);
  EXPECT_EQ(commands::command_kind("tray_exit"), commands::CommandKind::synchronous);
}

TEST(CommandDispatch, NamesOutsideTheListAreNotHandled) {
  CommandBench bench;
  for (std::string name : {"Library_snapshot", "library_snapshot ", "gui_harness_step", "", "plugin:event|listen"}) {
    // Starts as true so that the check passes only if invoke really writes false.
    bool handled = true;
    bench.invoke(name, nullptr, &handled);
    EXPECT_FALSE(handled) << '"' << name << '"';
  }
  EXPECT_FALSE(commands::route_command("gui_harness_step", [](commands::Call&) {}));
  EXPECT_FALSE(commands::route_command("no_such_command", [](commands::Call&) {}));
}

TEST(CommandDispatch, StartupInfoAnswersTheVersionWhateverTheArguments) {
  CommandBench bench;
  json::Object expected;
  expected.push_back("version", base::kProgramVersion);
  for (json::Value args : {json::Value(), json::Value(json::Object()), json::Value(std::string("x"))}) {
    auto answer = bench.invoke("startup_info", args)->wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(json::write_compact(answer->value), json::write_compact(expected));
  }
}

TEST(CommandDispatch, BodiesOfLaterWorkAnswerTheGenericText) {
  CommandBench bench;
  // A synchronous and an async name whose work is not in this layer (the desktop shell routes its own tray
  // handlers; the fullscreen views come with the player).
  for (std::string name : {"tray_renderer_ack", "fullscreen_lifecycle"}) {
    auto answer = bench.invoke(name)->wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, json::Value("Operazione non riuscita. Consulta la diagnostica locale.")) << name;
  }
}

TEST(CommandDispatch, ASynchronousBodyThatThrowsStillAnswersOnce) {
  CommandBench bench;
  test::BodyFake fake("library_scan_status", [](commands::Call&) { throw std::runtime_error("boom"); });
  auto sink = bench.invoke("library_scan_status");
  auto answer = sink->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, json::Value("Operazione non riuscita. Consulta la diagnostica locale."));
  // wait returns at the first answer, and the sink keeps only that one but counts them all.
  // Draining first lets a second answer still queued on the loop show up in the count.
  bench.shell.drain();
  EXPECT_EQ(sink->answers(), 1);
}
