// A loopback HTTPS (or plain HTTP) server that plays outside sites in tests: scripted responses per host and
// path, an optional folder of fixture files, and a log of every request it received.
//
// It listens on 127.0.0.1 at a port the kernel picks and presents the test PKI's server certificate, which names
// every host the programs talk to, so a client reaches it under a real host name through a connect override
// (`connect_to_entry`) and verifies it with the test CA. Responses can carry any status and headers, redirect,
// declare a length and break off, arrive chunked or without a length, stall until a test opens a gate, and honour
// Range requests. Keep-alive is short so that stopping takes no time. All members are thread-safe; handlers run
// on the server's own threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keldo::test {

// A one-way latch a response waits on. Opening it (or stopping the server) lets every waiter go on.
class Gate {
 public:
  void open();
  bool is_open() const;
  // Waits until open; false when the server stopped instead.
  bool wait(const std::function<bool()>& stopping);
  void wake_all();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ScriptedResponse {
  enum class Body {
    sized,     // Content-Length of the body
    chunked,   // chunked transfer coding, no length
    unsized,   // no length: the body ends when the connection closes
    cut,       // declares `declared_length`, sends the body, then breaks the connection
    chunked_cut,  // chunked, sends the body, then breaks the connection without the last chunk
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Body mode = Body::sized;
  std::size_t declared_length = 0;  // for `cut`
  // Waits on this gate before anything is sent.
  std::shared_ptr<Gate> hold;
  // Sends this many body bytes, then waits on `stall_gate` before the rest.
  std::optional<std::size_t> stall_after;
  std::shared_ptr<Gate> stall_gate;
  // Honours "Range: bytes=..." with 206 and Content-Range (416 when it cannot be met).
  bool ranges = false;

  static ScriptedResponse ok(std::string body, std::string content_type = "text/html; charset=utf-8");
  static ScriptedResponse status_only(int status);
  static ScriptedResponse redirect(std::string location, int status = 302);
  ScriptedResponse& header(std::string name, std::string value);
};

struct LoggedRequest {
  std::string method;
  std::string host;    // the Host header without its port
  std::string target;  // path and query as sent
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
};

class LoopbackServer {
 public:
  enum class Tls { on, off };
  explicit LoopbackServer(Tls tls = Tls::on);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "https://host:port" (or http), for addresses that reach the server without an override.
  std::string origin(const std::string& host = "127.0.0.1") const;
  // A libcurl CONNECT_TO entry that sends `host:url_port` here ("" host: every host).
  std::string connect_to_entry(const std::string& host = "", std::uint16_t url_port = 443) const;

  // Serves `response` for GETs (and any other method) of `path` (no query) on `host` ("" = any host). A later
  // call for the same host and path replaces the script.
  void route(const std::string& host, const std::string& path, ScriptedResponse response);
  // Serves the responses in turn; the last one repeats.
  void route_sequence(const std::string& host, const std::string& path, std::vector<ScriptedResponse> responses);
  // Computes the response from the request.
  void route_handler(const std::string& host, const std::string& path,
                     std::function<ScriptedResponse(const LoggedRequest&)> handler);
  // Requests that match no route are served from `root/<host>/<path>` (see fake_sites for the layout).
  void serve_folder(std::filesystem::path root);

  std::vector<LoggedRequest> requests() const;
  std::size_t request_count(const std::string& path) const;
  // Blocks until at least `count` requests arrived (false after a generous bound, so a broken test ends).
  bool wait_for_requests(std::size_t count) const;

  // Stops accepting, releases every held response and joins the server thread. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One byte range of a body, both ends included.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a body of `size` bytes: nothing when the header asks for
// something else (a server ignores it), an empty range when it cannot be met (416).
std::optional<std::optional<ByteRange>> parse_byte_range(const std::string& header, std::uint64_t size);

// The response a folder of fixture files gives for a request, as LoopbackServer::serve_folder serves it:
// `root/<host><path>` (a folder gives its index.html; a file named `<path>?<query>` is preferred when the request
// has a query), with the content type from the extension and the optional sidecar `<file>.headers`, whose
// "Name: value" lines are added and whose "Status: N" line sets the status. Nothing when there is no such file.
std::optional<ScriptedResponse> folder_response(const std::filesystem::path& root, const LoggedRequest& request);

}  // namespace keldo::test
