#include "test_http_server.hpp"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "test_pki.hpp"

namespace keldo::test {
namespace {

std::unique_ptr<httplib::Server> make_server(bool tls, const char* who) {
  if (!tls) return std::make_unique<httplib::Server>();
  const TestPki& pki = test_pki();
  BIO* cert_bio = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (cert == nullptr || key == nullptr) {
    std::fprintf(stderr, "%s: the test certificate does not load\n", who);
    std::abort();
  }
  auto server = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

}  // namespace

TestHttpServer::TestHttpServer(bool tls, const char* who) : tls_(tls), who_(who), server_(make_server(tls, who)) {
  // As web servers do: without it a small answer written after the TLS session tickets waits for the client's
  // delayed acknowledgement, about 40 ms a page on loopback, which is no time the client spent.
  server_->set_tcp_nodelay(true);
}

TestHttpServer::~TestHttpServer() { stop(); }

void TestHttpServer::handle_methods(std::initializer_list<std::string_view> methods, const Handler& handler) {
  for (std::string_view method : methods) {
    if (method == "GET") server_->Get(".*", handler);
    else if (method == "POST") server_->Post(".*", handler);
    else if (method == "PUT") server_->Put(".*", handler);
    else if (method == "DELETE") server_->Delete(".*", handler);
    else if (method == "OPTIONS") server_->Options(".*", handler);
    else if (method == "PATCH") server_->Patch(".*", handler);
  }
}

void TestHttpServer::use_loopback_timeouts(std::chrono::seconds write_timeout) {
  // The wait for a request on an accepted connection is also the keep-alive wait. At zero the server gave a client
  // only its 10 ms poll to send the request after the TLS handshake and otherwise closed the connection unanswered,
  // which a busy machine turns into "empty reply" failures. Two seconds is ample for that, and stopping still ends
  // quickly: a client closing its connection wakes the wait, and an idle one holds the stop for two seconds at most.
  server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(write_timeout.count(), 0);
}

void TestHttpServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "%s: cannot bind a loopback port\n", who_);
    std::abort();
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  while (!server_->is_running() && !listen_ended_) std::this_thread::yield();
}

void TestHttpServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestHttpServer::connect_to_entry(const std::string& host, std::uint16_t url_port) const {
  return host + ":" + std::to_string(url_port) + ":127.0.0.1:" + std::to_string(port_);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string host_without_port(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return ascii_lower(host.substr(0, close == std::string::npos ? host.size() : close + 1));
  }
  return ascii_lower(host.substr(0, host.find(':')));
}

}  // namespace keldo::test
