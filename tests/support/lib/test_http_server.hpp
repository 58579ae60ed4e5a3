// The httplib side the loopback servers share: one server with the test PKI's certificate (or plain HTTP), bound
// to a loopback port and running on its own thread. Internal to tests/support/lib and the test tools.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace keldo::test {

class TestHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `who` names the server in the messages of the two set-up faults that abort the test program (a certificate
  // that does not load, no loopback port), which are a broken installation rather than a test outcome.
  TestHttpServer(bool tls, const char* who);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // For routes of its own, set before `start`.
  httplib::Server& server() { return *server_; }
  // Every request whose method is one of `methods` ("GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH") goes to
  // `handler`.
  void handle_methods(std::initializer_list<std::string_view> methods, const Handler& handler);
  // The servers that play outside sites: a short keep-alive, 5 s to read, `write_timeout` to write.
  void use_loopback_timeouts(std::chrono::seconds write_timeout);

  // Binds 127.0.0.1 at a port the kernel picks and returns once the accept loop runs (a stop before that would
  // be lost).
  void start();
  // Stops accepting and joins the accept thread; the caller first lets go of any response it holds. Idempotent.
  void stop();
  bool running() const { return thread_.joinable(); }

  bool tls() const { return tls_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // A libcurl CONNECT_TO entry that sends `host:url_port` here ("" host: every host).
  std::string connect_to_entry(const std::string& host, std::uint16_t url_port) const;

 private:
  bool tls_;
  const char* who_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> listen_ended_{false};
};

// ASCII lower case, and the Host header's name without its port.
std::string ascii_lower(std::string s);
std::string host_without_port(const std::string& host);

}  // namespace keldo::test
