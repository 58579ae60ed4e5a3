// desktop_invoke: the desktop program's page commands without a window. Each stdin line is one invocation,
// [NAME, ARGS] or {"command": NAME, "args": ARGS, "window": LABEL}, run through the program's own
// invoke_command with the managed states kel-do-desktop registers (none of its set-up: no tray, instance
// lock, window or follow scheduler). Each answer is one stdout line, {"seq":N,"ok":V}, {"seq":N,"err":"T"} or
// {"seq":N,"unhandled":true}, N being the input line (from 1); each event the commands emit is a line
// {"event":NAME,"payload":P}. --exiting starts with the exit begun. It ends when its input ends and every
// answer is out. The environment is read as the programs read it (data root, diagnostics folder, ...).
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/exiting.hpp"
#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "commands/states.hpp"
#include "platform/gio/open_with_default_app.hpp"
#include "loop_shell.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"

namespace {

using namespace keldo;
namespace json = base::json;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

using ToolShell = test::LoopShell;

class LineSink final : public shell::ReplySink {
 public:
  LineSink(ToolShell& shell, std::uint64_t seq) : shell_(shell), seq_(seq) { shell_.begin_answer(); }
  void resolve(json::Value value) override { answer("ok", std::move(value)); }
  void reject(std::string text) override { answer("err", std::move(text)); }
  // For an invocation the handler did not take: its only line is the unhandled one.
  void mute() { answer({}, nullptr); }

 private:
  void answer(std::string_view key, json::Value value) {
    if (done_.exchange(true)) return;
    if (key.empty()) return shell_.end_answer();
    json::Object line;
    line.push_back("seq", seq_);
    line.push_back(std::string(key), std::move(value));
    print_line(json::write_compact(line));
    shell_.end_answer();
  }
  ToolShell& shell_;
  std::uint64_t seq_;
  std::atomic<bool> done_{false};
};

void answer_now(std::uint64_t seq, std::string_view key, json::Value value) {
  json::Object line;
  line.push_back("seq", seq);
  line.push_back(std::string(key), std::move(value));
  print_line(json::write_compact(line));
}

void handle_line(ToolShell& shell, std::uint64_t seq, const std::string& text) {
  auto parsed = json::parse(text);
  shell::Invocation invocation;
  invocation.label = std::string(shell::kMainWindowLabel);
  if (!parsed) return answer_now(seq, "err", "invalid input line: " + parsed.error().text());
  if (const auto* array = parsed->as_array(); array && !array->empty() && array->size() <= 2 && (*array)[0].is_string()) {
    invocation.name = *(*array)[0].as_string();
    if (array->size() == 2) invocation.args = (*array)[1];
  } else if (const auto* command = parsed->find("command"); command && command->is_string()) {
    invocation.name = *command->as_string();
    if (const auto* args = parsed->find("args")) invocation.args = *args;
    if (const auto* window = parsed->find("window"); window && window->is_string()) invocation.label = *window->as_string();
  } else {
    return answer_now(seq, "err", "invalid input line: expected [NAME, ARGS] or {\"command\": NAME, ...}");
  }
  auto sink = std::make_shared<LineSink>(shell, seq);
  invocation.responder = shell::Responder(sink);
  if (!commands::invoke_command(shell, invocation)) {
    sink->mute();
    answer_now(seq, "unhandled", true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--exiting") {
      base::raise_exiting();
    } else {
      std::fprintf(stderr, "usage: desktop_invoke [--exiting] < invocations\n");
      return 2;
    }
  }
  auto startup = storage::open_diagnostics("desktop", "desktop_startup");
  if (!startup) {
    std::fprintf(stderr, "desktop_invoke: %s\n", storage::redact_text(startup.error().text()).c_str());
    return 1;
  }
  // Static: detached pool workers may still hold the shell while the process ends.
  static ToolShell shell;
  shell.on_emit = [](std::string_view event, const json::Value& payload) {
    json::Object line;
    line.push_back("event", std::string(event));
    line.push_back("payload", payload);
    print_line(json::write_compact(line));
  };
  for (auto& registration : commands::desktop_state_registrations(*startup, platform::open_with_default_app)) registration(shell.states());

  std::thread reader([] {
    std::string line;
    std::uint64_t seq = 0;
    while (std::getline(std::cin, line)) {
      ++seq;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      shell.begin_answer();  // held until the line has been dispatched on the loop
      shell.post([seq, line] {
        handle_line(shell, seq, line);
        shell.end_answer();
      });
    }
    shell.end_input();
  });
  int status = shell.run();
  reader.join();
  std::fflush(stdout);
  std::_Exit(status);
}
