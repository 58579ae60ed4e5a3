// The desktop shell over test pages, with a recording command handler: desktop tests start it under a private
// display and read what reached the handler as JSON lines on standard output.
//
// Standard input takes one instruction a line: "emit EVENT JSON", "eval LABEL SCRIPT", "overlay LABEL" (a
// window on the overlay page), "quit". Handlers, by command: "startup_ready" is the pages' report channel;
// "library_snapshot" echoes its arguments; "library_detail" rejects; "library_settings" answers from the
// blocking pool (twice: the second answer must vanish); "library_refresh" drops its responder unanswered;
// "fullscreen_connect" and "fullscreen_intent" answer null.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "desktop/embedded_ui.hpp"
#include "desktop/gtk_shell.hpp"
#include "shell/app_context.hpp"
#include "storage/data_root.hpp"

namespace json = keldo::base::json;
using namespace keldo;

namespace {

std::mutex g_out;

void print(json::Object line) {
  std::lock_guard lock(g_out);
  std::string text = json::write_compact(json::Value(std::move(line)));
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void handle(shell::Shell& shell, shell::Invocation call) {
  if (call.name != "library_settings") {
    json::Object line;
    line.push_back("type", "invoked");
    line.push_back("name", call.name);
    line.push_back("label", call.label);
    line.push_back("args", call.args);
    print(std::move(line));
  }
  if (call.name == "library_snapshot") {
    call.responder.resolve(call.args);
  } else if (call.name == "library_detail") {
    call.responder.reject("Fonte non trovata nella libreria");
  } else if (call.name == "library_settings") {
    auto shared = std::make_shared<shell::Invocation>(std::move(call));
    shell.blocking_pool().spawn([shared] {
      shared->responder.resolve(shared->args);
      shared->responder.resolve("second answer");
    });
  } else if (call.name == "library_refresh") {
    // dropped unanswered
  } else if (call.name == "startup_ready" || call.name == "fullscreen_connect" || call.name == "fullscreen_intent") {
    call.responder.resolve(nullptr);
  } else {
    call.responder.reject("unexpected command " + call.name);
  }
}

void read_instructions(shell::Shell* shell) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string verb = line.substr(0, line.find(' '));
    std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "emit") {
      std::string event = rest.substr(0, rest.find(' '));
      auto payload = json::parse(rest.size() > event.size() ? rest.substr(event.size() + 1) : "null");
      shell->emit(event, payload ? *payload : json::Value());
    } else if (verb == "eval") {
      std::string label = rest.substr(0, rest.find(' '));
      auto done = shell->eval(label, rest.size() > label.size() ? rest.substr(label.size() + 1) : "");
      json::Object out;
      out.push_back("type", "eval");
      out.push_back("ok", done.has_value());
      print(std::move(out));
    } else if (verb == "overlay") {
      shell->post([shell, rest] {
        shell::WindowOptions options{rest, "player-fullscreen.html", "Overlay " + rest, 320, 200};
        options.visible = true;
        (void)shell->create_window(options);
      });
    } else if (verb == "quit") {
      shell->exit(0);
    }
  }
  shell->exit(0);
}

}  // namespace

int main() {
  desktop::prepare_toolkit("local.keldo.desk.vx");
  static const shell::AppContext context = shell::build_app_context(desktop::embedded_ui());
  desktop::ShellCallbacks callbacks;
  callbacks.setup = [](shell::Shell& shell) -> base::Result<void> {
    if (shell::Window* main = shell.window("main")) (void)main->show();
    std::thread(read_instructions, &shell).detach();
    json::Object ready;
    ready.push_back("type", "ready");
    print(std::move(ready));
    return {};
  };
  shell::Shell* current = nullptr;
  callbacks.on_window_event = [&current](shell::Shell& shell, shell::Window&, const shell::WindowEvent&) {
    current = &shell;
  };
  callbacks.open_external = [](const std::string& uri) {
    json::Object line;
    line.push_back("type", "opened");
    line.push_back("uri", uri);
    print(std::move(line));
  };
  desktop::ShellOptions options;
  if (auto root = storage::data_root()) {
    options.web_data_dir = *root / "webview";
    options.web_cache_dir = *root / "webview-cache";
  }
  // The handler needs the shell; the states hook hands over nothing, so the shell is found through the setup.
  static shell::Shell* g_shell = nullptr;
  callbacks.setup = [setup = callbacks.setup](shell::Shell& shell) {
    g_shell = &shell;
    return setup(shell);
  };
  callbacks.on_command = [](shell::Invocation call) { handle(*g_shell, std::move(call)); };
  auto ran = desktop::run_shell(context, std::move(callbacks), options, {});
  std::fprintf(stderr, "bridge host: %s\n", ran.error().internal.c_str());
  return 1;
}
