// page_host: the desktop page served as kel-do-desktop serves it, for the browser tests. The embedded ui/ answers
// through the shell's own asset handler (same rows, policy, digests and style nonces) over plain HTTP on
// 127.0.0.1 at a port the kernel picks. Prints "page_host <port> <token>" once it listens and runs until its
// standard input closes, so a test that dies takes the host with it.
//
// Paths under /__host/ are the host's own and need the token as the "token" query parameter; the rest are the
// page's files. /__host/access?label=L&command=C applies the shell's command grants to a call from window L.
//
// With --dispatch the host also runs the program's own command handler with the managed states kel-do-desktop
// registers, over the data root and network settings of its environment (none of the desktop's set-up: no
// tray, window or follow scheduler): POST /__host/invoke with {"name": N, "args": A, "label": L} answers
// {"ok": V} or {"err": T} once the command has answered, as the page's bridge would receive it.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "commands/states.hpp"
#include "desktop/embedded_ui.hpp"
#include "loop_shell.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "test_http_server.hpp"

namespace {

namespace json = keldo::base::json;

// One command's answer, handed from the event loop to the HTTP thread that waits for it.
class PromiseSink final : public keldo::shell::ReplySink {
 public:
  explicit PromiseSink(keldo::test::LoopShell& shell) : shell_(shell) { shell_.begin_answer(); }
  std::future<std::string> answer() { return promise_.get_future(); }
  void resolve(json::Value value) override { settle("ok", std::move(value)); }
  void reject(std::string text) override { settle("err", std::move(text)); }

 private:
  void settle(const char* key, json::Value value) {
    if (done_.exchange(true)) return;
    json::Object line;
    line.push_back(key, std::move(value));
    promise_.set_value(json::write_compact(line));
    shell_.end_answer();
  }
  keldo::test::LoopShell& shell_;
  std::promise<std::string> promise_;
  std::atomic<bool> done_{false};
};

// Runs one invocation on the loop; the future gives the answer line.
std::future<std::string> dispatch(keldo::test::LoopShell& shell, const std::string& body) {
  auto sink = std::make_shared<PromiseSink>(shell);
  auto answer = sink->answer();
  auto parsed = json::parse(body);
  const json::Value* name = parsed ? parsed->find("name") : nullptr;
  if (!name || !name->is_string()) {
    sink->reject("invalid invocation: expected {\"name\": N, \"args\": A, \"label\": L}");
    return answer;
  }
  keldo::shell::Invocation invocation;
  invocation.name = *name->as_string();
  invocation.label = std::string(keldo::shell::kMainWindowLabel);
  if (const auto* label = parsed->find("label"); label && label->is_string()) invocation.label = *label->as_string();
  if (const auto* args = parsed->find("args"); args && !args->is_null()) invocation.args = *args;
  shell.post([&shell, sink, invocation = std::make_shared<keldo::shell::Invocation>(std::move(invocation))]() mutable {
    invocation->responder = keldo::shell::Responder(sink);
    const std::string name = invocation->name;
    // A name the handler does not take leaves the invocation, and its responder, with us.
    if (!keldo::commands::invoke_command(shell, *invocation)) {
      invocation->responder.reject(keldo::commands::command_not_found_text(name));
    }
  });
  return answer;
}

std::string random_token() {
  // The style nonce is already 128 random bits; its base64 letters are made safe for a query string.
  std::string token = keldo::shell::make_style_nonce();
  for (char& c : token)
    if (c == '+' || c == '/' || c == '=') c = 'x';
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  bool dispatching = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--dispatch") {
      dispatching = true;
    } else {
      std::fprintf(stderr, "usage: page_host [--dispatch]\n");
      return 2;
    }
  }
  // Static: detached pool workers may still hold the shell while the process ends.
  static keldo::test::LoopShell shell;
  if (dispatching) {
    auto startup = keldo::storage::open_diagnostics("desktop", "desktop_startup");
    if (!startup) {
      std::fprintf(stderr, "page_host: %s\n", keldo::storage::redact_text(startup.error().text()).c_str());
      return 1;
    }
    for (auto& registration : keldo::commands::desktop_state_registrations(*startup)) registration(shell.states());
  }
  const std::string token = random_token();
  keldo::test::TestHttpServer http(false, "page_host");
  httplib::Server* server = &http.server();
  server->Get("/__host/ping", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("token") != token) {
      response.status = 403;
      return;
    }
    response.set_content("ok", "text/plain");
  });
  // The shell's own access check of one command from a window label: 204 when it may proceed, else 403 with the
  // refusal text the page would get.
  server->Get("/__host/access", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("token") != token) {
      response.status = 403;
      return;
    }
    auto refusal = keldo::shell::check_command_access(request.get_param_value("command"),
                                                      request.get_param_value("label"), true);
    if (!refusal) {
      response.status = 204;
      return;
    }
    response.status = 403;
    response.set_content(*refusal, "text/plain; charset=utf-8");
  });
  server->Post("/__host/invoke", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("token") != token) {
      response.status = 403;
      return;
    }
    if (!dispatching) {
      response.status = 404;
      return;
    }
    response.set_content(dispatch(shell, request.body).get(), "application/json; charset=utf-8");
  });
  server->Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    auto answer = keldo::shell::serve_asset(keldo::desktop::embedded_ui(), request.path);
    if (!answer) {
      response.status = 500;
      response.set_content(answer.error().internal, "text/plain; charset=utf-8");
      return;
    }
    if (answer->content_security_policy) response.set_header("Content-Security-Policy", *answer->content_security_policy);
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(answer->body), answer->content_type);
  });
  http.start();
  std::cout << "page_host " << http.port() << ' ' << token << std::endl;
  if (!dispatching) {
    for (std::string line; std::getline(std::cin, line);) {
    }
    http.stop();
    return 0;
  }
  std::thread reader([&] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    // Held commands (a stalled transfer) are not waited for: the test that closed the input is done.
    shell.exit(0);
  });
  const int status = shell.run();
  std::fflush(stdout);
  std::_Exit(status);
}
