// The pieces one hop of a request shares between the blocking transfer and the streaming one: the state the
// curl callbacks fill, the handle's configuration, and the errors a finished hop turns into.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/http/curl_library.hpp"
#include "net/http/http_client.hpp"
#include "net/url/url.hpp"

namespace keldo::net {
namespace http_detail {

struct CurlHandleDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;


// Why the client itself ended a transfer early (curl then reports a write or callback error).
enum class Stop { none, redirect, too_large, skip_body, sink_failed, cancelled, fault };

// State one hop shares with the curl callbacks.
struct Hop {
  const HttpRequest* request = nullptr;
  std::uint64_t cap = 0;
  bool follow_redirects = true;
  AddressPolicy policy = AddressPolicy::any;
  bool override_active = false;
  const std::atomic<bool>* cancel = nullptr;

  std::uint16_t status = 0;
  HeaderList headers;
  bool head_done = false;
  bool last_was_header = false;
  Stop stop = Stop::none;
  std::string fault;  // what a callback threw, for the error
  std::string body;
  std::uint64_t received = 0;
  std::string refused_address;
};

// libcurl's frames are C: an exception must never unwind through them. Each callback runs its body here; one
// that throws ends the transfer with `failed_return` and the hop remembers why.
template <class Body, class R>
R guarded(Hop& hop, R failed_return, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    hop.stop = Stop::fault;
    try {
      hop.fault = e.what();
    } catch (...) {
    }
  } catch (...) {
    hop.stop = Stop::fault;
  }
  return failed_return;
}

Slist slist_append(Slist list, const std::string& text);

size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_body(char* data, size_t size, size_t count, void* user);

HttpError make_error(HttpErrorKind kind, std::string url, std::string detail, bool started = false,
                     std::optional<std::uint16_t> status = std::nullopt);
// A callback that threw: the response could not be taken in, whatever curl made of the aborted transfer.
HttpError fault_error(const Hop& hop, const std::string& url);

// What a configured curl handle points into while its transfer runs; it must outlive the transfer and must not
// move (curl keeps the error buffer's address).
struct HopSetup {
  Slist connect_to;
  Slist resolve;
  Slist headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  HopSetup() = default;
  HopSetup(const HopSetup&) = delete;
  HopSetup& operator=(const HopSetup&) = delete;

  std::string detail(CURLcode rc) const {
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(rc));
  }
};

// The handle must not keep pointers into a finished hop's state once it is reused or goes back to the cache.
void detach_hop(CURL* h);

// Everything one hop of a request shares between the blocking and the streaming transfer: trust, the test seam,
// headers, method and the callbacks that watch the head, the progress and the connected address. The body
// callback is the caller's.
void configure_hop(const HttpClientOptions& options, const std::vector<ConnectOverride>& overrides,
                   const std::optional<std::filesystem::path>& ca_file, CURL* h, const HttpRequest& request,
                   const Url& current, const std::string& url, Hop& hop, HopSetup& setup, long total_timeout_ms,
                   long connect_timeout_ms);

// Turns a hop's redirect answer into the next address: the limit, a usable Location, and the header and method
// changes of the redirect kind. `request` is changed in place.
std::optional<HttpError> follow_redirect(HttpRequest& request, std::vector<std::string>& redirects,
                                         base::Result<Url>& current, const Hop& hop, const std::string& url,
                                         int max_redirects);

// The checks made before a hop is contacted.
std::optional<HttpError> check_hop(const HttpRequest& request, const Url& current, const std::string& url,
                                   const std::atomic<bool>& cancel);

// The error of a transfer that curl ended with `rc`, when the client itself did not stop it.
HttpError transfer_error(const Hop& hop, CURLcode rc, const std::string& url, const std::string& detail);

}  // namespace http_detail

struct HttpClient::Impl {
  HttpClientOptions options;
  std::vector<ConnectOverride> overrides;
  std::optional<std::filesystem::path> ca_file;
  const std::atomic<bool>* cancel = nullptr;
  const base::Clock* clock = nullptr;

  std::mutex mutex;
  std::vector<http_detail::CurlHandle> idle;

  http_detail::CurlHandle acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        http_detail::CurlHandle h = std::move(idle.back());
        idle.pop_back();
        curl().easy_reset(h.get());
        return h;
      }
    }
    return http_detail::CurlHandle(curl().easy_init());
  }
  void release(http_detail::CurlHandle h) {
    std::lock_guard lock(mutex);
    if (idle.size() < 4) idle.push_back(std::move(h));
  }
};

}  // namespace keldo::net
