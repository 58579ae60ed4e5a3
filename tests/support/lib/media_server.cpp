/*
 * Serves files from disk, or bytes computed from a seed, over HTTP or HTTPS and makes them
 * misbehave on request: cut bodies, stalls, wrong ranges, slow rates, scripted statuses. A request
 * goes to `Impl::handle`, which has `resolve` copy what is to be served into a `Source` under the
 * mutex, then logs the request, applies the faults and leaves the body to a provider that httplib
 * calls after the handler has returned. Faults come from `set_faults` or from a `.faults` sidecar
 * next to the file, read afresh for every lookup. One mutex guards the tables, the log and the
 * counters, and one condition variable, `released`, serves stalls, pacing and shutdown.
 */
#include "media_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_http_server.hpp"

namespace keldo::test {
namespace {

// Upper bound on what one call of the body provider reads or generates, so a large body never sits
// in memory whole.
constexpr std::size_t kPiece = 64 * 1024;

// Refuses the names that would step out of a folder, and a NUL, which would end the path early
// once it is passed to the system as a C string.
bool safe_component(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('\0') == std::string::npos;
}

// Maps host and path to a regular file below `root`: host "a.test" and path "/v//x.mp4" give
// root/a.test/v/x.mp4, since empty parts are skipped. Every part is checked before it is appended.
std::optional<std::filesystem::path> folder_file(const std::filesystem::path& root, const std::string& host,
                                                 const std::string& path) {
  // A host is one folder name, so a slash in it is refused here; the path is split at slashes, its
  // parts cannot hold one.
  if (!safe_component(host) || host.find('/') != std::string::npos) return std::nullopt;
  std::filesystem::path file = root / host;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    if (!safe_component(part)) return std::nullopt;
    file /= part;
  }
  // With an error code the check answers false for a missing or unreadable path instead of
  // throwing in a handler thread.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // Sidecars lie in the same folder as the media but are instructions to the server, not content.
  if (file.extension() == ".faults") return std::nullopt;
  return file;
}

// Handlers run on several threads, hence gmtime_r with a local buffer rather than gmtime with its
// shared one.
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The value of a byte depends on its absolute position, seed and generation alone, so a body comes
// out the same however it is split into ranges or pieces. A test can call this with a range's
// offset and length to get the expected bytes.
std::string generated_bytes(std::uint64_t offset, std::size_t length, std::uint64_t seed, std::uint64_t generation) {
  std::string out(length, '\0');
  // Unsigned arithmetic wraps by definition, so any seed and generation are allowed.
  const std::uint64_t mix = seed * 0x9E3779B97F4A7C15ull + generation * 0xC2B2AE3D27D4EB4Full;
  // Byte i is byte (i & 7) of the mixed word of i >> 3. Each word is mixed once: the benches serve gigabytes, and
  // a server slower than its clients would time itself rather than them.
  auto word = [mix](std::uint64_t w) {
    std::uint64_t x = w ^ mix;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return x;
  };
  std::size_t k = 0;
  // Single bytes up to the next multiple of 8, then whole words, then the rest. Offset 5 with
  // length 14 takes positions 5 to 7 here, 8 to 15 as one word and 16 to 18 in the last loop.
  for (; k < length && ((offset + k) & 7) != 0; ++k)
    out[k] = static_cast<char>((word((offset + k) >> 3) >> (((offset + k) & 7) * 8)) & 0xFF);
  for (; k + 8 <= length; k += 8) {
    const std::uint64_t x = word((offset + k) >> 3);
    for (int b = 0; b < 8; ++b) out[k + b] = static_cast<char>((x >> (b * 8)) & 0xFF);
  }
  for (; k < length; ++k)
    out[k] = static_cast<char>((word((offset + k) >> 3) >> (((offset + k) & 7) * 8)) & 0xFF);
  return out;
}

// One fault per line, with `#` starting a comment and blank lines skipped. Repeated `status` lines
// build a sequence; for the other keys a later line overrides an earlier one. The first bad line
// rejects the whole text, and `error` may be null.
std::optional<MediaFaults> parse_media_faults(const std::string& text, std::string* error) {
  MediaFaults f;
  std::istringstream lines(text);
  std::string line;
  auto fail = [&](const std::string& what) -> std::optional<MediaFaults> {
    if (error) *error = "bad faults line: " + what;
    return std::nullopt;
  };
  auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    // Nineteen digits stay below 2^64, so stoull cannot throw; signs, blanks and longer numbers
    // are refused.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(s);
  };
  while (std::getline(lines, line)) {
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    const std::string& key = w[0];
    // Nothing for a missing word as well as for a malformed number, so `arg(i)` in a condition
    // tests both.
    auto arg = [&](std::size_t i) -> std::optional<std::uint64_t> {
      return i < w.size() ? number(w[i]) : std::nullopt;
    };
    if (key == "ignore-range" && w.size() == 1) {
      f.ignore_range = true;
    } else if (key == "generation" && arg(1)) {
      f.content_generation = *arg(1);
    } else if (key == "cut-after" && arg(1)) {
      f.cut_after = *arg(1);
    } else if (key == "content-length" && arg(1)) {
      f.content_length = *arg(1);
    } else if (key == "bad-range" && w.size() == 2 && (w[1] == "start" || w[1] == "size")) {
      f.bad_range = w[1] == "start" ? MediaFaults::BadRange::wrong_start : MediaFaults::BadRange::wrong_size;
    } else if (key == "status" && arg(1)) {
      // "status 503 retry-after 2" queues 503 and sets the delay to 2; any other tail after the
      // number fails the line. The delay is one value shared by the whole sequence.
      f.statuses.push_back(static_cast<int>(*arg(1)));
      if (w.size() == 4 && w[2] == "retry-after" && arg(3)) f.retry_after_seconds = static_cast<int>(*arg(3));
      else if (w.size() != 2) return fail(line);
    } else if (key == "stall-head" && w.size() <= 2) {
      // Without a duration `stall_for` stays as it was; if unset, the stall lasts until a release
      // or, with a sidecar, until the word is gone from it. Head and body stalls share this one
      // duration.
      f.stall_head = true;
      if (w.size() == 2) {
        if (!arg(1)) return fail(line);
        f.stall_for = std::chrono::milliseconds(*arg(1));
      }
    } else if (key == "stall-body" && arg(1) && w.size() <= 3) {
      f.stall_body_after = *arg(1);
      if (w.size() == 3) {
        if (!arg(2)) return fail(line);
        f.stall_for = std::chrono::milliseconds(*arg(2));
      }
    } else if (key == "rate" && arg(1) && *arg(1) > 0) {
      // Zero is refused because the pacing divides by the rate.
      f.bytes_per_second = *arg(1);
    } else if (key == "redirect" && (w.size() == 2 || (w.size() == 3 && arg(2)))) {
      f.redirect_to = w[1];
      if (w.size() == 3) f.redirect_status = static_cast<int>(*arg(2));
    } else if (key == "etag" && w.size() == 2 && (w[1] == "strong" || w[1] == "weak" || w[1] == "off")) {
      f.etag = w[1] == "strong" ? Validator::strong : w[1] == "weak" ? Validator::weak : Validator::off;
    } else if (key == "last-modified" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      f.last_modified = w[1] == "on";
    } else {
      return fail(line);
    }
  }
  return f;
}

struct MediaServer::Impl {
  explicit Impl(bool tls) : http(tls, "media server") {}
  TestHttpServer http;
  std::atomic<bool> stopping{false};

  struct Entry {
    // When set, the file is served and the generated size is replaced by the size on disk.
    std::optional<std::filesystem::path> file;
    std::uint64_t generated_size = 0;
    std::uint64_t seed = 0;
    MediaFaults faults;
    // Position in `faults.statuses`; `set_faults` puts it back to zero.
    std::size_t statuses_used = 0;
  };
  // What one request serves, resolved under the mutex.
  struct Source {
    // A copy rather than a pointer into `entries`, so handlers go on without the mutex while a
    // test changes the entry.
    std::optional<std::filesystem::path> file;
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
    std::time_t mtime = 1767225600;  // generated files: a fixed date
    MediaFaults faults;
    std::optional<std::filesystem::path> sidecar;
    std::optional<int> status;  // from the status sequence
  };

  mutable std::mutex mutex;
  std::condition_variable released;
  // Counts releases instead of holding a flag, so that a stall ends on a release that comes after
  // it began and earlier ones have no effect on it.
  std::uint64_t release_count = 0;
  // Keyed by host and path; the public methods lower-case the host before they store or look up.
  std::map<std::pair<std::string, std::string>, Entry> entries;
  std::optional<std::filesystem::path> media_root;
  std::optional<std::filesystem::path> pages_root;
  // Per sidecar file: its text when last read and how many statuses of it were used.
  std::map<std::string, std::pair<std::string, std::size_t>> sidecar_state;
  // Entries are appended and never removed, so an index stays valid. Handlers keep the index, not
  // a reference, because growth moves the elements.
  std::vector<MediaRequest> log;
  std::map<std::string, std::size_t> active;
  std::map<std::string, std::size_t> peak;
  std::function<void(const std::string&)> printer;

  void enter(const std::string& host) {
    std::lock_guard lock(mutex);
    std::size_t& a = active[host];
    ++a;
    // The peak never goes down: two overlapping responses followed by a single one leave it at 2.
    peak[host] = std::max(peak[host], a);
  }
  void leave(const std::string& host) {
    std::lock_guard lock(mutex);
    if (active[host] > 0) --active[host];
  }

  // Sleeps `duration`, or until a release when there is none; false when the server stops meanwhile. A stall
  // named by a sidecar without a duration lasts while `still` says so.
  bool stall(const std::optional<std::chrono::milliseconds>& duration, const std::function<bool()>& still) {
    std::unique_lock lock(mutex);
    const std::uint64_t seen = release_count;
    if (duration) {
      // A timed stall looks at `stopping` alone, so `release_stalls` wakes it but does not end it.
      released.wait_for(lock, *duration, [&] { return stopping.load(); });
      return !stopping;
    }
    while (!stopping && release_count == seen) {
      // The short timeout lets a change to the sidecar be noticed, as nothing notifies about edits
      // on disk.
      released.wait_for(lock, std::chrono::milliseconds(50));
      if (still) {
        // `still` reads a file, so the mutex is dropped meanwhile and other requests are not held
        // up.
        lock.unlock();
        const bool keep = still();
        lock.lock();
        if (!keep) break;
      }
    }
    return !stopping;
  }

  // Looks for a registered entry first and in the media folder second. With `consume` the next
  // scripted status is used up; `etag()` passes false so that asking for a tag does not change
  // what the next request gets.
  std::optional<Source> resolve(const std::string& host, const std::string& path, bool consume = true) {
    std::lock_guard lock(mutex);
    Source src;
    auto it = entries.find({host, path});
    Entry* entry = it == entries.end() ? nullptr : &it->second;
    if (entry) {
      src.file = entry->file;
      src.size = entry->generated_size;
      src.seed = entry->seed;
      src.faults = entry->faults;
    }
    // Any entry, even one made by `set_faults`, hides the folder for that host and path.
    if (!src.file && !entry && media_root) {
      src.file = folder_file(*media_root, host, path);
      if (!src.file) return std::nullopt;
    }
    if (!entry && !src.file) return std::nullopt;
    if (src.file) {
      struct stat st{};
      // Size and date are read for every request, so a file changed on disk gets new validators at
      // once.
      if (::stat(src.file->c_str(), &st) != 0) return std::nullopt;
      src.size = static_cast<std::uint64_t>(st.st_size);
      src.mtime = st.st_mtime;
      std::filesystem::path sidecar = *src.file;
      sidecar += ".faults";
      // A sidecar that parses replaces the entry's faults as a whole; nothing is merged.
      if (auto text = read_text(sidecar)) {
        std::string why;
        auto parsed = parse_media_faults(*text, &why);
        // A malformed sidecar is reported on stderr and the entry's own faults stay in force.
        if (!parsed) {
          std::fprintf(stderr, "media server: %s: %s\n", sidecar.c_str(), why.c_str());
        } else {
          src.faults = std::move(*parsed);
          src.sidecar = sidecar;
          auto& [seen_text, used] = sidecar_state[sidecar.string()];
          // Changed text starts the status sequence again from its first line.
          if (seen_text != *text) {
            seen_text = *text;
            used = 0;
          }
          // With two "status 503" lines the first two requests get 503, and from the third on
          // `status` stays empty and the file is served.
          if (consume && used < src.faults.statuses.size()) src.status = src.faults.statuses[used++];
          return src;
        }
      }
    }
    if (consume && entry && entry->statuses_used < entry->faults.statuses.size())
      src.status = entry->faults.statuses[entry->statuses_used++];
    return src;
  }

  // Size 1000, date 1767225600, seed 7 and generation 2 give "1000-1767225600-7-g2" in quotes.
  // Raising the generation changes the tag while size and date stay; for a file on disk it changes
  // the tag but not the bytes.
  std::string etag_of(const Source& src) const {
    if (src.faults.etag == Validator::off) return "";
    const std::string tag = "\"" + std::to_string(src.size) + "-" + std::to_string(src.mtime) + "-" +
                            std::to_string(src.seed) + "-g" + std::to_string(src.faults.content_generation) + "\"";
    return src.faults.etag == Validator::weak ? "W/" + tag : tag;
  }

  // Returns the index by which `answered` and `done` find the request again.
  std::size_t arrive(const MediaRequest& r) {
    std::lock_guard lock(mutex);
    log.push_back(r);
    return log.size() - 1;
  }

  // Sets the status of a logged request and prints its line.
  void answered(std::size_t index, int status) {
    std::function<void(const std::string&)> print;
    MediaRequest r;
    {
      std::lock_guard lock(mutex);
      log[index].status = status;
      r = log[index];
      print = printer;
    }
    // Called on a copy and after the mutex is released, so a printer may call back into the server
    // without a deadlock.
    if (print) {
      std::string line = "media " + r.method + " " + r.host + " " + r.path + " -> " + std::to_string(r.status);
      if (r.range) line += " range=" + *r.range;
      if (r.if_range) line += " if-range=" + *r.if_range;
      print(line);
    }
  }

  // The order decides which fault wins: head stall, scripted status, redirect, range, body. After
  // `enter`, every way out must call `done` or hand it to the content provider, or the host's
  // active count stays too high.
  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string host = host_without_port(req.get_header_value("Host"));
    // httplib parses the Range header itself and would slice the content a second time; `first`
    // and `count` below already select the part to send.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::optional<Source> found = resolve(host, req.path);
    // Requests answered from the pages folder or with 404 are neither logged nor counted as
    // connections.
    if (!found) {
      if (pages_root) {
        LoggedRequest page;
        page.method = req.method;
        page.host = host;
        page.target = req.target;
        page.path = req.path;
        // Lower-cased names are what `LoggedRequest` promises to whoever reads its headers.
        for (const auto& [k, v] : req.headers) page.headers.emplace(ascii_lower(k), v);
        if (auto r = folder_response(*pages_root, page)) {
          res.status = r->status;
          std::string type = "application/octet-stream";
          for (const auto& [k, v] : r->headers) {
            // The content type goes through `set_content`, which sets that header itself.
            if (ascii_lower(k) == "content-type") type = v;
            else res.set_header(k, v);
          }
          res.set_content(r->body, type);
          return;
        }
      }
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    Source src = std::move(*found);
    const MediaFaults& f = src.faults;
    MediaRequest entry;
    entry.method = req.method;
    entry.host = host;
    entry.path = req.path;
    entry.time = std::chrono::steady_clock::now();
    if (req.has_header("Range")) entry.range = req.get_header_value("Range");
    if (req.has_header("If-Range")) entry.if_range = req.get_header_value("If-Range");
    if (req.has_header("User-Agent")) entry.user_agent = req.get_header_value("User-Agent");
    const std::size_t logged = arrive(entry);

    enter(host);
    // Leaves the host's count when the response is done: at once for a head-only answer, else when the body
    // provider is released.
    auto leave_once = std::make_shared<std::atomic<bool>>(false);
    // Copies share `leave_once`, so the count drops once however many of them run. The inner block
    // must close before `leave`, which locks the same non-recursive mutex.
    auto done = [this, host, leave_once, logged](bool) {
      if (leave_once->exchange(true)) return;
      {
        std::lock_guard lock(mutex);
        log[logged].finished = std::chrono::steady_clock::now();
      }
      leave(host);
    };

    const std::optional<std::filesystem::path> sidecar = src.sidecar;
    // Builds the check that ends an untimed stall when the sidecar is deleted or no longer holds
    // the word. It captures by value because the body provider uses it after this function has
    // returned.
    auto sidecar_has = [sidecar](const std::string& word) {
      return [sidecar, word] {
        if (!sidecar) return false;
        auto text = read_text(*sidecar);
        return text && text->find(word) != std::string::npos;
      };
    };
    // Nothing has been sent yet, so the client waits for the status line. False means the server
    // is stopping.
    if (f.stall_head && !stall(f.stall_for, sidecar ? sidecar_has("stall-head") : std::function<bool()>())) {
      res.status = 503;
      answered(logged, 503);
      done(false);
      return;
    }

    if (src.status) {
      res.status = *src.status;
      if (f.retry_after_seconds) res.set_header("Retry-After", std::to_string(*f.retry_after_seconds));
      res.set_content("busy", "text/plain");
      answered(logged, res.status);
      done(false);
      return;
    }
    if (f.redirect_to) {
      res.status = f.redirect_status;
      res.set_header("Location", *f.redirect_to);
      answered(logged, res.status);
      done(false);
      return;
    }

    const std::string etag = etag_of(src);
    const std::string modified = http_date(src.mtime);
    if (!etag.empty()) res.set_header("ETag", etag);
    if (f.last_modified) res.set_header("Last-Modified", modified);
    res.set_header("Accept-Ranges", "bytes");

    std::uint64_t first = 0;
    std::uint64_t count = src.size;
    res.status = 200;
    std::optional<std::string> range = entry.range;
    // If a client sends the tag of generation 1 while the entry is at generation 2, the range is
    // dropped and the answer is 200 with the full body.
    if (range && entry.if_range) {
      // Only a strong validator that matches keeps the range; anything else is answered with the whole file.
      const bool strong_match = !etag.empty() && !etag.starts_with("W/") && *entry.if_range == etag;
      // The date is compared as text, so it has to be exactly what Last-Modified carried.
      const bool date_match = f.last_modified && *entry.if_range == modified;
      if (!strong_match && !date_match) range.reset();
    }
    if (range && !f.ignore_range) {
      // Two layers of optional: an empty outer one means the header is ignored and 200 follows, an
      // empty inner one means 416. For 1000 bytes, "bytes=200-299" gives `first` 200, `count` 100
      // and status 206.
      auto parsed = parse_byte_range(*range, src.size);
      if (parsed && !*parsed) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(src.size));
        res.set_content("", "text/plain");
        answered(logged, 416);
        done(false);
        return;
      }
      if (parsed) {
        const ByteRange g = **parsed;
        first = g.first;
        count = g.last - g.first + 1;
        res.status = 206;
        std::uint64_t shown_first = g.first, shown_last = g.last, shown_size = src.size;
        // The wrong values reach the header alone; the body still starts at `first`. For 200-299
        // of 1000, `wrong_start` announces 201-300/1000 and `wrong_size` announces 200-299/1001.
        if (f.bad_range == MediaFaults::BadRange::wrong_start) {
          ++shown_first;
          ++shown_last;
        } else if (f.bad_range == MediaFaults::BadRange::wrong_size) {
          ++shown_size;
        }
        res.set_header("Content-Range", "bytes " + std::to_string(shown_first) + "-" + std::to_string(shown_last) +
                                            "/" + std::to_string(shown_size));
      }
    }
    // The status is logged before the body goes out, so a request can show 200 while its body is
    // still stalled; `finished` is filled in later by `done`.
    answered(logged, res.status);

    // No body provider is installed here that could call `done` later, so it is called at once.
    if (req.method == "HEAD") {
      res.set_header("Content-Length", std::to_string(count));
      done(false);
      return;
    }

    // With 1000 bytes available, a declared 1500 sends 1000 and then breaks off, while a declared
    // 600 sends 600 as a complete response.
    const std::uint64_t declared = f.content_length.value_or(count);
    const std::uint64_t send_limit = std::min(declared, count);
    // The provider runs after this function has returned, when `src` and `f` are gone, so it gets
    // copies.
    const std::optional<std::uint64_t> cut = f.cut_after;
    const std::optional<std::uint64_t> stall_at = f.stall_body_after;
    const std::optional<std::chrono::milliseconds> stall_for = f.stall_for;
    const std::optional<std::uint64_t> rate = f.bytes_per_second;
    const std::optional<std::filesystem::path> file = src.file;
    const std::uint64_t seed = src.seed, generation = f.content_generation;
    auto still_stalled = sidecar ? sidecar_has("stall-body") : std::function<bool()>();
    // Opened once per response and shared by the provider and its releaser. If opening fails the
    // descriptor stays -1, the first pread fails and the body ends there.
    auto fd = std::make_shared<int>(-1);
    if (file) *fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    const auto started = std::chrono::steady_clock::now();
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        declared, "application/octet-stream",
        [this, fd, first, send_limit, declared, cut, stall_at, stall_for, rate, file, seed, generation, started,
         stalled, still_stalled](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // `offset` counts from the start of this response, not of the file, so a cut after 100
          // in a range from 200 breaks off before file position 300.
          if (cut && offset >= *cut) return false;
          if (offset >= send_limit) return false;  // declared more than there is: break off
          // The shared flag makes the stall happen once per response.
          if (stall_at && !*stalled && offset >= *stall_at) {
            *stalled = true;
            if (!stall(stall_for, still_stalled)) return false;
          }
          std::uint64_t n = std::min<std::uint64_t>(kPiece, send_limit - offset);
          if (cut) n = std::min<std::uint64_t>(n, *cut - offset);
          // Shortens the piece so the stall falls on the exact byte: a stall at 100000 sends
          // 65536, then 34464, then waits.
          if (stall_at && !*stalled && offset < *stall_at) n = std::min<std::uint64_t>(n, *stall_at - offset);
          // At most a twentieth of a second's worth per piece, so 1,000,000 bytes a second goes
          // out in pieces of 50,000; the minimum of 1 keeps rates below 20 moving.
          if (rate) n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, *rate / 20));
          std::string piece;
          if (file) {
            piece.resize(static_cast<std::size_t>(n));
            // pread takes its position as an argument and may return less than asked, hence the
            // resize. Zero, as when the file has shrunk, breaks the body off.
            const ssize_t got = ::pread(*fd, piece.data(), piece.size(), static_cast<off_t>(first + offset));
            if (got <= 0) return false;
            piece.resize(static_cast<std::size_t>(got));
          } else {
            piece = generated_bytes(first + offset, static_cast<std::size_t>(n), seed, generation);
          }
          if (!sink.write(piece.data(), piece.size())) return false;
          // No pause after the last piece: the client has the whole body and may close at once, and a
          // connection still counted while its handler sleeps would be one the client no longer holds.
          if (rate && offset + piece.size() < send_limit) {
            // Due times are measured from the start of the response, so time spent writing does
            // not add up: at 1,000,000 bytes a second the first 50,000 are due at 50 ms.
            const auto due = started + std::chrono::microseconds((offset + piece.size()) * 1'000'000 / *rate);
            std::unique_lock lock(mutex);
            released.wait_until(lock, due, [&] { return stopping.load(); });
          }
          (void)declared;
          return true;
        },
        [fd, done](bool success) {
          // Runs when httplib is finished with the provider, after a full body as well as a broken
          // one, so the descriptor and the host's count are both given back here.
          if (*fd >= 0) ::close(*fd);
          done(success);
        });
  }
};

MediaServer::MediaServer(LoopbackServer::Tls tls) : impl_(std::make_unique<Impl>(tls == LoopbackServer::Tls::on)) {
  // Enough threads that a connection cap under test, not the server, is what limits concurrency.
  impl_->http.server().new_task_queue = [] { return new httplib::ThreadPool(48); };
  impl_->http.use_loopback_timeouts(std::chrono::seconds(30));
  impl_->http.handle_methods({"GET", "POST"},
                             [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  // Comes last because requests can arrive from here on, and the pool, timeouts and handlers must
  // be in place by then.
  impl_->http.start();
}

MediaServer::~MediaServer() { stop(); }

void MediaServer::stop() {
  // Makes a second call, such as the destructor's after an explicit stop, do nothing.
  if (!impl_->http.running()) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that no waiter can test the flag, miss the change and then go to
    // sleep past the notification.
    impl_->stopping = true;
  }
  // A timed stall or a paced wait looks at `stopping` again only when woken or due, so without
  // this a long one would run its full time.
  impl_->released.notify_all();
  impl_->http.stop();
}

std::uint16_t MediaServer::port() const { return impl_->http.port(); }
bool MediaServer::tls() const { return impl_->http.tls(); }

std::string MediaServer::connect_to_entry(const std::string& host, std::uint16_t url_port) const {
  return impl_->http.connect_to_entry(host, url_port);
}

void MediaServer::add_file(const std::string& host, const std::string& path, std::filesystem::path file) {
  std::lock_guard lock(impl_->mutex);
  // Creates the entry or reuses it; faults set earlier for the path are kept.
  Impl::Entry& e = impl_->entries[{ascii_lower(host), path}];
  e.file = std::move(file);
}

void MediaServer::add_generated(const std::string& host, const std::string& path, std::uint64_t size,
                                std::uint64_t seed) {
  std::lock_guard lock(impl_->mutex);
  Impl::Entry& e = impl_->entries[{ascii_lower(host), path}];
  // `resolve` prefers a file, so an earlier one has to go for the generated content to be served.
  e.file.reset();
  e.generated_size = size;
  e.seed = seed;
}

void MediaServer::serve_media_folder(std::filesystem::path root) {
  std::lock_guard lock(impl_->mutex);
  impl_->media_root = std::move(root);
}

void MediaServer::serve_pages(std::filesystem::path root) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages_root = std::move(root);
}

void MediaServer::set_faults(const std::string& host, const std::string& path, MediaFaults faults) {
  std::lock_guard lock(impl_->mutex);
  Impl::Entry& e = impl_->entries[{ascii_lower(host), path}];
  // The new entry hides the media folder, so the file is looked up and bound now; otherwise the
  // path would be served as zero generated bytes.
  if (!e.file && e.generated_size == 0 && impl_->media_root)
    e.file = folder_file(*impl_->media_root, ascii_lower(host), path);
  e.faults = std::move(faults);
  // New faults start their status sequence from the beginning.
  e.statuses_used = 0;
}

// Ends the untimed stalls in progress at this moment; one that begins later waits for the next
// call.
void MediaServer::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->release_count;
  }
  impl_->released.notify_all();
}

std::vector<MediaRequest> MediaServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, which the caller can walk while handlers go on appending.
  return impl_->log;
}

std::vector<MediaRequest> MediaServer::requests_for(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<MediaRequest> out;
  for (const MediaRequest& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t MediaServer::peak_connections(const std::string& host) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->peak.find(ascii_lower(host));
  return it == impl_->peak.end() ? 0 : it->second;
}

std::size_t MediaServer::active_connections(const std::string& host) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->active.find(ascii_lower(host));
  return it == impl_->active.end() ? 0 : it->second;
}

// The printer runs on the handler threads, possibly several at once. An empty function turns
// printing off.
void MediaServer::on_request_line(std::function<void(const std::string&)> printer) {
  std::lock_guard lock(impl_->mutex);
  impl_->printer = std::move(printer);
}

// Gives the tag the next response would carry, sidecar included, or an empty string when the path
// is unknown or tags are off.
std::string MediaServer::etag(const std::string& host, const std::string& path) const {
  auto src = impl_->resolve(ascii_lower(host), path, false);
  if (!src) return "";
  return impl_->etag_of(*src);
}

}  // namespace keldo::test
