// page_host: the desktop page served as kel-do-desktop serves it, for the browser tests. The embedded ui/ answers
// through the shell's own asset handler (same rows, policy, digests and style nonces) over plain HTTP on
// 127.0.0.1 at a port the kernel picks. Prints "page_host <port> <token>" once it listens and runs until its
// standard input closes, so a test that dies takes the host with it.
//
// Paths under /__host/ are the host's own and need the token as the "token" query parameter; the rest are the
// page's files. /__host/access?label=L&command=C applies the shell's command grants to a call from window L.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/embedded_ui.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "test_http_server.hpp"

namespace {

std::string random_token() {
  // The style nonce is already 128 random bits; its base64 letters are made safe for a query string.
  std::string token = keldo::shell::make_style_nonce();
  for (char& c : token)
    if (c == '+' || c == '/' || c == '=') c = 'x';
  return token;
}

}  // namespace

int main() {
  const std::string token = random_token();
  auto server = keldo::test::make_test_http_server(false, "page_host");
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
  std::thread thread;
  std::atomic<bool> ended{false};
  const int port = keldo::test::start_test_http_server(*server, thread, ended, "page_host");
  std::cout << "page_host " << port << ' ' << token << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  server->stop();
  thread.join();
  return 0;
}
