// The httplib side the loopback servers share: a server with the test PKI's certificate (or plain HTTP), bound to
// a loopback port and running on its own thread. Internal to tests/support/lib.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace keldo::test {

// Aborts the test program when the certificate does not load (a broken installation, not a test outcome).
std::unique_ptr<httplib::Server> make_test_http_server(bool tls, const char* who);

// Binds 127.0.0.1 at a port the kernel picks, starts the accept loop on `thread` and returns once it runs (a
// stop before that would be lost). `listen_ended` is raised when the loop ends.
int start_test_http_server(httplib::Server& server, std::thread& thread, std::atomic<bool>& listen_ended,
                           const char* who);

// ASCII lower case, and the Host header's name without its port.
std::string ascii_lower(std::string s);
std::string host_without_port(const std::string& host);

}  // namespace keldo::test
