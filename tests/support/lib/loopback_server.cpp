/*
 * Answers HTTP or HTTPS requests with canned replies, so that a client can be tested against
 * redirects, byte ranges, stalls and broken transfers. A request is logged first, then matched to
 * a route or to a file in the served folder, and the reply found becomes the status, headers and
 * body delivery handed to httplib. A reply may be parked on a gate until the test opens it or the
 * server stops. One mutex in `Impl` guards the routes, the folder, the log and the gate list; it
 * is released before a handler runs, a file is read or a gate is waited on.
 */
#include "loopback_server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_http_server.hpp"

namespace keldo::test {

namespace {

// By the extension; for a name without a known one (catalogue pages end in ".<id>") by the first bytes.
std::string content_type_for(const std::filesystem::path& file, std::string_view body) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},        {".txt", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},               {".jpeg", "image/jpeg"},
      {".png", "image/png"},                {".gif", "image/gif"},
      {".webp", "image/webp"},              {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"},         {".xml", "application/xml"},
      {".sig", "application/octet-stream"}, {".minisig", "text/plain"},
  };
  auto it = kTypes.find(ascii_lower(file.extension().string()));
  if (it != kTypes.end()) return it->second;
  // Text is recognised by its first non-blank byte, so a page that starts with empty lines still
  // counts as HTML. The image signatures below must sit at byte 0.
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    if (body[first] == '<') return "text/html; charset=utf-8";
    if (body[first] == '{' || body[first] == '[') return "application/json";
  }
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.starts_with("\x89PNG")) return "image/png";
  return "application/octet-stream";
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds for a string that can be appended as exactly one path level. A slash matters because `path
// /= "/x"` would drop the root and start again at "/x"; a NUL would end the name early in the
// system call.
bool safe_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

// The two optionals mean different things. An empty outer one says the header is malformed or has
// several ranges, and the caller ignores it and sends the whole body; an empty inner one says the
// range is well formed but selects nothing, which becomes a 416. With size 10, "bytes=4-" and
// "bytes=4-99" both give 4-9, "bytes=10-" gives the empty inner value, and "bytes=5-3" the empty
// outer one.
std::optional<std::optional<ByteRange>> parse_byte_range(const std::string& header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.rfind(kUnit, 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
  std::string range = header.substr(kUnit.size());
  std::size_t dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = range.substr(0, dash), b = range.substr(dash + 1);
  auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    // Nineteen digits at most: the largest such number is below 2^64, so `stoull` cannot throw.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint64_t>(std::stoull(s));
  };
  // The suffix form counts from the end: "bytes=-3" of 10 bytes gives 7-9, and "bytes=-20" is cut
  // down to the whole body, 0-9.
  if (a.empty()) {
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::optional<ByteRange>{};
    const std::uint64_t len = std::min(*n, size);
    return std::optional<ByteRange>(ByteRange{size - len, size - 1});
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  // This also catches an empty body, where `last` was set to 0 only to avoid wrapping below zero:
  // no `first` is smaller than a size of 0.
  if (*first >= size) return std::optional<ByteRange>{};
  return std::optional<ByteRange>(ByteRange{*first, last});
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Blocks until the gate opens or `stopping` holds, and tells the two apart by its result; a gate
// that is open counts as open even during a stop. `stopping` is evaluated with the gate's mutex
// held, so it must not call back into the gate. A change in what it reads is noticed only after
// `wake_all`.
bool Gate::wait(const std::function<bool()>& stopping) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_ || stopping(); });
  return open_;
}

// Taking and dropping the lock closes a gap: a waiter may have just found `stopping` false and not
// yet gone to sleep. The lock cannot be had until that waiter sleeps, so the notification reaches
// it.
void Gate::wake_all() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// An empty `content_type` leaves the header out altogether.
ScriptedResponse ScriptedResponse::ok(std::string body, std::string content_type) {
  ScriptedResponse r;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

ScriptedResponse ScriptedResponse::status_only(int status) {
  ScriptedResponse r;
  r.status = status;
  return r;
}

ScriptedResponse ScriptedResponse::redirect(std::string location, int status) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Appends without replacing, so a name given twice is kept twice.
ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The name must be passed in lower case; it is compared as given with the keys `handle`
// lower-cased.
std::optional<std::string> LoggedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Maps host and path to `root/host/path`, or gives nothing when no regular file is there. Empty
// path parts are skipped, so "/a//b/" and "/a/b" name the same file.
std::optional<ScriptedResponse> folder_response(const std::filesystem::path& root, const LoggedRequest& request) {
  if (!safe_component(request.host)) return std::nullopt;
  std::filesystem::path file = root / request.host;
  std::string path = request.path;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) {
      if (!safe_component(part)) return std::nullopt;
      file /= part;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  // A file named with its query wins over the plain one: for "/list?page=2" the name "list?page=2"
  // is tried first, then "list".
  const std::size_t q = request.target.find('?');
  if (q != std::string::npos) {
    std::filesystem::path with_query = file;
    with_query += request.target.substr(q);
    if (with_query.filename().string().find('/') == std::string::npos &&
        std::filesystem::is_regular_file(with_query, ec))
      file = with_query;
  }
  if (std::filesystem::is_directory(file, ec)) file /= "index.html";
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto body = read_file(file);
  if (!body) return std::nullopt;
  const std::string type = content_type_for(file, *body);
  ScriptedResponse r = ScriptedResponse::ok(std::move(*body), type);
  r.ranges = true;
  std::filesystem::path sidecar = file;
  sidecar += ".headers";
  // An optional file beside the page, "page.html.headers" for "page.html", adds "Name: value"
  // lines; those without a colon are skipped. The name "status" sets the status code instead of a
  // header, and any code but 200 also turns range handling off in `handle`.
  if (auto extra = read_file(sidecar)) {
    std::istringstream lines(*extra);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (ascii_lower(name) == "status") {
        r.status = std::atoi(value.c_str());
      } else {
        // The guessed type is the first header because `ok` put it there; the sidecar's type takes
        // its place.
        if (ascii_lower(name) == "content-type") r.headers.erase(r.headers.begin());
        r.headers.emplace_back(name, value);
      }
    }
  }
  return r;
}

struct LoopbackServer::Impl {
  explicit Impl(bool tls) : http(tls, "loopback server") {}
  TestHttpServer http;
  // Atomic because gate waits read it under the gate's mutex, not under the one below.
  std::atomic<bool> stopping{false};

  // Holds either a handler or a sequence; `pick` looks at the handler first.
  struct Route {
    std::vector<ScriptedResponse> sequence;
    std::size_t next = 0;
    std::function<ScriptedResponse(const LoggedRequest&)> handler;
  };
  mutable std::mutex mutex;
  // Signalled after a request is added to `log`.
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::optional<std::filesystem::path> folder;
  std::vector<LoggedRequest> log;
  std::vector<std::shared_ptr<Gate>> gates;  // every gate a response waited on, to release them at stop

  // Looks for a route of this host, then for one registered under the empty host, then in the
  // folder; nothing found means a 404.
  std::optional<ScriptedResponse> pick(const LoggedRequest& req) {
    std::unique_lock lock(mutex);
    for (const std::string& host : {req.host, std::string()}) {
      auto it = routes.find({host, req.path});
      if (it == routes.end()) continue;
      Route& route = it->second;
      if (route.handler) {
        // The handler is copied and called unlocked, so it may itself use the server, for instance
        // to add a route or read the log, without deadlock. The copy also survives the route being
        // replaced meanwhile.
        auto handler = route.handler;
        lock.unlock();
        return handler(req);
      }
      // The last response repeats: a sequence of A and B answers A, B, B, and so on.
      // `route_sequence` never stores an empty one, so `size() - 1` cannot wrap.
      ScriptedResponse r = route.sequence[std::min(route.next, route.sequence.size() - 1)];
      if (route.next < route.sequence.size()) ++route.next;
      return r;
    }
    if (folder) {
      auto root = *folder;
      lock.unlock();
      return folder_response(root, req);
    }
    return std::nullopt;
  }

  void remember(const std::shared_ptr<Gate>& gate) {
    if (!gate) return;
    std::lock_guard lock(mutex);
    gates.push_back(gate);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.host = host_without_port(req.get_header_value("Host"));
    entry.target = req.target;
    entry.path = req.path;
    for (const auto& [k, v] : req.headers) entry.headers.emplace(ascii_lower(k), v);
    entry.body = req.body;
    // Ranges are ours to apply (or to ignore): the library would otherwise cut every body it is given.
    const_cast<httplib::Request&>(req).ranges.clear();
    {
      // Logged before any reply is chosen or held, so a test can wait for the request to arrive
      // and only then open its gate.
      std::lock_guard lock(mutex);
      log.push_back(entry);
    }
    arrived.notify_all();

    std::optional<ScriptedResponse> picked = pick(entry);
    if (!picked) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    ScriptedResponse r = std::move(*picked);
    auto is_stopping = [this] { return stopping.load(); };
    if (r.hold) {
      remember(r.hold);
      if (!r.hold->wait(is_stopping)) {
        res.status = 503;
        return;
      }
    }
    res.status = r.status;
    bool has_type = false;
    std::string content_type;
    for (const auto& [k, v] : r.headers) {
      // The type is kept aside because the content providers take it as an argument; setting it
      // here as well would send the header twice.
      if (ascii_lower(k) == "content-type") {
        has_type = true;
        content_type = v;
        continue;
      }
      res.set_header(k, v);
    }

    std::string body = std::move(r.body);
    // A reply scripted with another status keeps its body whole, whatever range was asked for.
    if (r.ranges && r.status == 200) {
      res.set_header("Accept-Ranges", "bytes");
      auto range_header = entry.header("range");
      if (range_header) {
        auto range = parse_byte_range(*range_header, body.size());
        if (range) {
          if (!*range) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
            body.clear();
          } else {
            const ByteRange g = **range;
            res.status = 206;
            // Needs the full size, so it is written before the body is cut. For "bytes=2-4" of 10
            // bytes it reads "bytes 2-4/10" and three bytes remain.
            res.set_header("Content-Range", "bytes " + std::to_string(g.first) + "-" + std::to_string(g.last) + "/" +
                                                std::to_string(body.size()));
            body = body.substr(g.first, g.last - g.first + 1);
          }
        }
      }
    }

    // Announces the length a GET would have, without the body. Stall points play no part here.
    if (req.method == "HEAD" && r.mode == ScriptedResponse::Body::sized) {
      res.set_header("Content-Length", std::to_string(body.size()));
      if (has_type) res.set_header("Content-Type", content_type);
      return;
    }

    // The providers run after this method has returned, so they share ownership of the body
    // instead of pointing at a local.
    auto shared = std::make_shared<std::string>(std::move(body));
    const std::optional<std::size_t> stall = r.stall_after;
    const std::shared_ptr<Gate> stall_gate = r.stall_gate;
    remember(stall_gate);
    // Writes [offset, end) of the body, pausing at the stall point; false when the server stops meanwhile.
    auto write_part = [this, shared, stall, stall_gate, is_stopping](std::size_t offset, std::size_t end,
                                                                     httplib::DataSink& sink) {
      // The stall point counts bytes of the body as sent, after any range was cut out. With 10
      // bytes and a stall at 4, bytes 0-3 go out, the gate is awaited, then 4-9 follow. A point at
      // or past the end never pauses, and without a gate the body is merely written in two pieces.
      if (stall && offset <= *stall && *stall < end) {
        if (*stall > offset && !sink.write(shared->data() + offset, *stall - offset)) return false;
        if (stall_gate && !stall_gate->wait(is_stopping)) return false;
        offset = *stall;
      }
      if (end > offset) return sink.write(shared->data() + offset, end - offset);
      return true;
    };
    const std::string type = has_type ? content_type : std::string();
    switch (r.mode) {
      case ScriptedResponse::Body::sized:
        if (!stall) {
          res.body = std::move(*shared);
          if (has_type) res.set_header("Content-Type", type);
          return;
        }
        res.set_content_provider(shared->size(), type,
                                 [shared, write_part](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   return write_part(offset, offset + length, sink);
                                 });
        return;
      case ScriptedResponse::Body::chunked:
        res.set_chunked_content_provider(type, [shared, write_part](std::size_t offset, httplib::DataSink& sink) {
          if (!write_part(offset, shared->size(), sink)) return false;
          sink.done();
          return true;
        });
        return;
      case ScriptedResponse::Body::chunked_cut:
        // Without `sink.done()` the body arrives complete but its chunked framing is left
        // unterminated.
        res.set_chunked_content_provider(type, [shared, write_part](std::size_t offset, httplib::DataSink& sink) {
          if (offset < shared->size()) return write_part(offset, shared->size(), sink);
          return false;  // no last chunk
        });
        return;
      case ScriptedResponse::Body::unsized:
        res.set_content_provider(type, [shared, write_part](std::size_t offset, httplib::DataSink& sink) {
          if (!write_part(offset, shared->size(), sink)) return false;
          sink.done();
          return true;
        });
        return;
      case ScriptedResponse::Body::cut: {
        // At least one byte more than the body is promised, so the library asks again after the
        // last real byte and gets the refusal below. A 100-byte body with no larger
        // `declared_length` is announced as 101.
        const std::size_t declared = std::max(r.declared_length, shared->size() + 1);
        res.set_content_provider(declared, type,
                                 [shared, write_part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < shared->size()) return write_part(offset, shared->size(), sink);
                                   return false;  // breaks the connection before the declared length
                                 });
        return;
      }
    }
  }
};

LoopbackServer::LoopbackServer(Tls tls) : impl_(std::make_unique<Impl>(tls == Tls::on)) {
  impl_->http.use_loopback_timeouts(std::chrono::seconds(5));
  impl_->http.handle_methods({"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"},
                             [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // Started last, once the handler is registered. Routes can still be added afterwards, since they
  // are looked up under the mutex for each request.
  impl_->http.start();
}

LoopbackServer::~LoopbackServer() { stop(); }

// The order matters. The flag is set before the gates are copied, so a request that registers its
// gate too late for the copy finds the flag set and does not sleep. The gates are woken before the
// HTTP server is stopped, because a request parked on one could not finish otherwise. A second
// call returns at once.
void LoopbackServer::stop() {
  if (!impl_->http.running()) return;
  impl_->stopping = true;
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard lock(impl_->mutex);
    gates = impl_->gates;
  }
  for (auto& g : gates) g->wake_all();
  impl_->http.stop();
}

std::uint16_t LoopbackServer::port() const { return impl_->http.port(); }
bool LoopbackServer::tls() const { return impl_->http.tls(); }

std::string LoopbackServer::origin(const std::string& host) const {
  return (tls() ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::string LoopbackServer::connect_to_entry(const std::string& host, std::uint16_t url_port) const {
  return impl_->http.connect_to_entry(host, url_port);
}

void LoopbackServer::route(const std::string& host, const std::string& path, ScriptedResponse response) {
  route_sequence(host, path, {std::move(response)});
}

// Replaces any earlier route for the same host and path and starts at the first response. An empty
// list answers 404.
void LoopbackServer::route_sequence(const std::string& host, const std::string& path,
                                    std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  Impl::Route r;
  r.sequence = std::move(responses);
  if (r.sequence.empty()) r.sequence.push_back(ScriptedResponse::status_only(404));
  impl_->routes[{ascii_lower(host), path}] = std::move(r);
}

void LoopbackServer::route_handler(const std::string& host, const std::string& path,
                                   std::function<ScriptedResponse(const LoggedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  Impl::Route r;
  r.handler = std::move(handler);
  impl_->routes[{ascii_lower(host), path}] = std::move(r);
}

void LoopbackServer::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = std::move(root);
}

std::vector<LoggedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Counts over all hosts and ignores the query, since `path` does not include it.
std::size_t LoopbackServer::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const LoggedRequest& r : impl_->log)
    if (r.path == path) ++n;
  return n;
}

// `count` is the total since the server was created, not the number of new requests. The result is
// false when the time ran out first.
bool LoopbackServer::wait_for_requests(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  // A bound only so that a broken test ends; passing tests never come near it.
  return impl_->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->log.size() >= count; });
}

}  // namespace keldo::test
