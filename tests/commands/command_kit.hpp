// Shared pieces of the command tests: a recording reply sink, a diagnostics log in a temporary folder, and
// the invocation of one command on a fake shell's loop.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "fake_shell.hpp"
#include "shell/states.hpp"
#include "storage/diagnostics.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace keldo::test {

// Sets a variable of the test's own environment for the object's lifetime, then removes it.

struct Answer {
  bool ok = false;
  base::json::Value value;  // the success value, or the failure text as a string
  std::thread::id thread;
};

class RecordingSink final : public shell::ReplySink {
 public:
  void resolve(base::json::Value value) override { record(true, std::move(value)); }
  void reject(std::string text) override { record(false, std::move(text)); }

  // Waits for the answer (a missing answer fails the test through the empty optional after a long bound).
  std::optional<Answer> wait(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, bound, [&] { return answers_ > 0; })) return std::nullopt;
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void record(bool ok, base::json::Value value) {
    std::lock_guard lock(mutex_);
    if (answers_++ == 0) answer_ = Answer{ok, std::move(value), std::this_thread::get_id()};
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int answers_ = 0;
  Answer answer_;
};

// A fake shell with the program's pool bound and the diagnostics state over a log in a temporary folder.
class CommandBench {
 public:
  CommandBench() : shell(64) {
    auto op = storage::open_diagnostic_log(logs.path(), "desktop", "desktop_startup");
    if (op) shell.states().manage(std::make_shared<shell::GuiDiagnostics>(shell::GuiDiagnostics{*op}));
  }

  // Invokes on the loop; `handled` tells what invoke_command returned.
  std::shared_ptr<RecordingSink> invoke(std::string name, base::json::Value args = nullptr, bool* handled = nullptr) {
    auto sink = std::make_shared<RecordingSink>();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    shell.post([&, sink] {
      shell::Invocation invocation{name, std::move(args), "main", shell::Responder(sink)};
      bool taken = commands::invoke_command(shell, invocation);
      if (!taken) invocation.responder = shell::Responder();  // the unhandled call's own rejection, recorded
      std::lock_guard lock(m);
      if (handled) *handled = taken;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return sink;
  }

  // The answer to `name` with the arguments written as JSON text (a missing answer fails the test).
  Answer call(std::string name, std::string_view args_json) {
    auto parsed = base::json::parse(args_json);
    EXPECT_TRUE(parsed) << args_json;
    auto answer = invoke(name, parsed ? *parsed : base::json::Value())->wait();
    EXPECT_TRUE(answer) << name << " was never answered";
    return answer.value_or(Answer{});
  }

  std::thread::id loop_thread() {
    std::thread::id id;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    shell.post([&] {
      std::lock_guard lock(m);
      id = std::this_thread::get_id();
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return id;
  }

  std::string log_text() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  TempDir logs;
  FakeShell shell;
};

// Puts a command's body back when the test ends.
class BodyFake {
 public:
  BodyFake(std::string_view name, commands::CommandBody body) : name_(name), saved_(commands::command_body(name)) {
    commands::route_command(name, std::move(body));
  }
  ~BodyFake() {
    commands::route_command(name_, saved_ ? saved_ : [](commands::Call& call) {
      call.reply.fail("Operazione non riuscita. Consulta la diagnostica locale.");
    });
  }

 private:
  std::string name_;
  commands::CommandBody saved_;
};

}  // namespace keldo::test
