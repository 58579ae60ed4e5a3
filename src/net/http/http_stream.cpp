/*
 * Runs a response body as a pull stream on libcurl's multi interface, on the caller's own thread.
 * Opening drives hop after hop until a final head has arrived, then hands over the heap-held
 * state, and each read drives the same transfer a little further. Body bytes go from the callback
 * straight into the reader's buffer; what does not fit waits in one held-back piece, and a further
 * piece pauses the transfer. A read must empty the held-back piece before it lets the transfer
 * run, or bytes would change order. Errors met while reading are stored and returned again by
 * later reads.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "net/http/hop.hpp"
#include "net/http/http_client.hpp"

namespace keldo::net {

using namespace http_detail;

// Lives on the heap because libcurl and the hop keep raw pointers into it. Moving an HttpStream
// moves only the owning pointer, so those addresses stay valid.
struct HttpStream::State {
  HttpRequest request;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<bool> interrupted{false};  // raised by another thread through `interrupt`
  std::chrono::milliseconds wait{0};
  CURLM* multi = nullptr;
  CurlHandle handle;
  // True only while the handle is attached to `multi`, so that end_hop removes nothing that was
  // never added.
  bool added = false;
  Hop hop;
  std::unique_ptr<HopSetup> setup;
  std::string url;
  std::vector<std::string> redirects;

  bool finished = false;
  CURLcode result = CURLE_OK;
  // Once set it stays set, and read returns it before doing anything else.
  std::optional<HttpError> failure;

  // Where the body callback puts bytes during a read, and the one piece it may hold back.
  char* dest = nullptr;
  std::size_t dest_room = 0;
  std::size_t dest_used = 0;
  std::string pending;
  std::size_t pending_offset = 0;
  // Set when the callback refused a piece. The transfer delivers no more body until read resumes
  // it.
  bool paused = false;
  std::size_t peak = 0;

  // The time-out window the body is measured in when the request names a least amount of bytes for it.
  bool window_open = false;
  std::chrono::steady_clock::time_point window_end{};
  std::uint64_t window_base = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // The easy handle has to leave the multi handle before that is cleaned up.
    end_hop();
    if (multi != nullptr) curl().multi_cleanup(multi);
  }

  // Ends the transfer but leaves `hop` and `url` alone: status and headers stay readable after a
  // failure, and a redirect can still be evaluated from them.
  void end_hop() {
    if (handle) {
      if (added) curl().multi_remove_handle(multi, handle.get());
      detach_hop(handle.get());
      handle.reset();
    }
    added = false;
    finished = false;
    result = CURLE_OK;
  }

  std::size_t pending_left() const { return pending.size() - pending_offset; }

  // Runs the transfer until `until` holds, it finished, the deadline passed or the cancel flag was raised.
  // One round of the transfer without waiting.
  std::optional<HttpError> perform() {
    int running = 0;
    const CURLMcode mc = curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) return make_error(HttpErrorKind::other, url, curl().multi_strerror(mc), hop.head_done);
    int queued = 0;
    // The end of a transfer is learned from this queue, not from the running count. The curl code
    // is copied out at once because the message belongs to libcurl.
    while (CURLMsg* m = curl().multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    return std::nullopt;
  }

  bool measures_windows() const { return request.stall_bytes > 0 && window_open; }

  void open_window() {
    window_open = true;
    window_end = std::chrono::steady_clock::now() + wait;
    // Progress is the difference to this count, so a window starts from zero without touching the
    // total that the cap needs.
    window_base = hop.received;
  }

  // Once a window has passed: too few bytes in it is a stall, else the next window begins.
  std::optional<HttpError> stalled() {
    if (!measures_windows() || finished || std::chrono::steady_clock::now() < window_end) return std::nullopt;
    // With stall_bytes 1000 and a base of 5000, a total of 5999 at the window's end is a stall,
    // while 6000 opens the next window.
    if (hop.received - window_base < request.stall_bytes)
      return make_error(HttpErrorKind::timeout, url,
                        fmt::format("fewer than {} bytes within {} ms", request.stall_bytes, wait.count()), true,
                        hop.status);
    open_window();
    return std::nullopt;
  }

  // Returning nothing means that `until` holds or the transfer finished, perhaps with an error, so
  // callers must still look at `finished` and finish_error. One round runs before the deadline is
  // checked, so data that is already there counts even when time is up.
  template <class Until>
  std::optional<HttpError> drive(std::chrono::steady_clock::time_point deadline, Until until) {
    for (;;) {
      if (auto failed = perform()) return failed;
      if (until() || finished) return std::nullopt;
      if (auto failed = stalled()) return failed;
      if (interrupted.load(std::memory_order_acquire))
        return make_error(HttpErrorKind::cancelled, url, "the read was interrupted", hop.head_done,
                          hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
      if (cancel->load(std::memory_order_acquire))
        return make_error(HttpErrorKind::cancelled, url, "the program is exiting", hop.head_done,
                          hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        return make_error(HttpErrorKind::timeout, url,
                          fmt::format("no answer within {} ms", wait.count()), hop.head_done,
                          hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
      // Short slices, so a raised cancel flag is seen soon, and none past the window's end.
      const auto limit = measures_windows() ? std::min(deadline, window_end) : deadline;
      const auto step = std::min<std::chrono::steady_clock::duration>(limit > now ? limit - now : now - now,
                                                                     std::chrono::milliseconds(50));
      // Rounded up and at least 1 ms: a rest of 0.4 ms cut to 0 would make the loop spin without
      // waiting. The poll returns early when a socket becomes active.
      const int step_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
      curl().multi_poll(multi, nullptr, 0, std::max(step_ms, 1), nullptr);
    }
  }

  // The error of a finished transfer, or nothing when it ended cleanly.
  std::optional<HttpError> finish_error() const {
    const std::optional<std::uint16_t> status =
        hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt;
    // The stop reason comes first, since a callback that breaks off the transfer also leaves a
    // curl error in `result`.
    switch (hop.stop) {
      case Stop::too_large:
        return make_error(HttpErrorKind::too_large, url, fmt::format("body exceeds {} bytes", request.max_body_bytes),
                          hop.head_done, status);
      case Stop::cancelled:
        return make_error(HttpErrorKind::cancelled, url, "the program is exiting", hop.head_done, status);
      case Stop::fault:
        return fault_error(hop, url);
      default:
        break;
    }
    if (result != CURLE_OK) return transfer_error(hop, result, url, setup ? setup->detail(result) : std::string());
    return std::nullopt;
  }
};

namespace {

// Body bytes of a stream go to the reader's buffer; a piece that does not fit is held back (one at most, so the
// memory stays bounded by a chunk); a second piece pauses the transfer until the reader asks again.
size_t take_stream_body(HttpStream::State& st, char* data, size_t n) {
  if (n == 0) return 0;
  // The first test keeps the subtraction from wrapping below zero. With a cap of 10 and 8
  // received, 2 more bytes pass and 3 are refused. Returning 0 for a non-empty piece makes libcurl
  // abort.
  if (st.hop.received > st.hop.cap || n > st.hop.cap - st.hop.received) {
    st.hop.stop = Stop::too_large;
    return 0;
  }
  if (st.dest != nullptr && st.dest_room - st.dest_used >= n) {
    std::memcpy(st.dest + st.dest_used, data, n);
    st.dest_used += n;
    st.hop.received += n;
    return n;
  }
  if (st.pending_left() == 0) {
    // Fills the buffer first and keeps the rest: with room for 100, 90 used and 30 arriving, 10
    // are copied and 20 held back. All 30 count as received. During opening there is no buffer, so
    // the whole piece is held back.
    const std::size_t take = st.dest != nullptr ? st.dest_room - st.dest_used : 0;
    if (take > 0) std::memcpy(st.dest + st.dest_used, data, take);
    st.dest_used += take;
    st.pending.assign(data + take, n - take);
    st.pending_offset = 0;
    st.peak = std::max(st.peak, st.pending.size());
    st.hop.received += n;
    return n;
  }
  // Nothing is taken or counted here, because libcurl delivers the same bytes again after the
  // transfer resumes.
  st.paused = true;
  return CURL_WRITEFUNC_PAUSE;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  HttpStream::State& st = *static_cast<HttpStream::State*>(user);
  const size_t n = size * count;
  return guarded(st.hop, size_t{0}, [&] { return take_stream_body(st, data, n); });
}

}  // namespace

// These members are defined here because the unique_ptr needs the complete State to destroy it. A
// moved-from stream has no state, so it may only be assigned to or destroyed.
HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&& other) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept = default;
HttpStream::~HttpStream() = default;

std::uint16_t HttpStream::status() const { return state_->hop.status; }
const std::string& HttpStream::url() const { return state_->url; }
const HeaderList& HttpStream::headers() const { return state_->hop.headers; }
const std::vector<std::string>& HttpStream::redirects() const { return state_->redirects; }
std::size_t HttpStream::peak_buffered() const { return state_->peak; }
// The flag is never lowered again. The store does not wake a waiting poll, so it is noticed when
// the current slice ends.
void HttpStream::interrupt() { state_->interrupted.store(true, std::memory_order_release); }

// Serves held-back bytes first, then runs the transfer. It waits only while it has nothing to
// return, so a short count is normal and does not mean the end.
HttpResult<std::size_t> HttpStream::read(std::span<char> buffer) {
  State& st = *state_;
  if (st.failure) return std::unexpected(*st.failure);
  if (st.interrupted.load(std::memory_order_acquire)) {
    st.failure = make_error(HttpErrorKind::cancelled, st.url, "the read was interrupted", true, st.hop.status);
    st.end_hop();
    return std::unexpected(*st.failure);
  }
  if (auto failed = st.stalled()) {
    st.failure = std::move(failed);
    st.end_hop();
    return std::unexpected(*st.failure);
  }
  // With an empty buffer 0 says nothing about the end of the body; failures were reported above.
  if (buffer.empty()) return std::size_t{0};
  std::size_t got = 0;
  if (st.pending_left() > 0) {
    got = std::min(buffer.size(), st.pending_left());
    std::memcpy(buffer.data(), st.pending.data() + st.pending_offset, got);
    st.pending_offset += got;
    // The buffer is full at this point, so the transfer is not touched and the rest stays for the
    // next read.
    if (st.pending_left() > 0) return got;
    st.pending.clear();
    st.pending_offset = 0;
  }
  if (!st.finished) {
    st.dest = buffer.data();
    st.dest_room = buffer.size();
    // New bytes are placed behind those just copied from the held-back piece.
    st.dest_used = got;
    if (st.paused) {
      // Lowered before the call, since the callback may run inside it and pause again; clearing it
      // afterwards would lose that second pause.
      st.paused = false;
      curl().easy_pause(st.handle.get(), CURLPAUSE_CONT);  // may hand the held-back piece over at once
    }
    std::optional<HttpError> failed;
    if (st.dest_used == 0) failed = st.drive(std::chrono::steady_clock::now() + st.wait, [&] { return st.dest_used > 0; });
    // Whatever else has already arrived joins this read without waiting, so a streaming body is handed over a
    // full buffer at a time rather than one TLS record at a time.
    while (!failed && !st.finished && !st.paused && st.dest_used > 0 && st.dest_used < st.dest_room) {
      const std::size_t before = st.dest_used;
      failed = st.perform();
      // A round that brought nothing means no more is ready, and waiting is not wanted once there
      // are bytes to return.
      if (st.dest_used == before) break;
    }
    got = st.dest_used;
    // The buffer belongs to the caller and is good only for this call, so the callback must not
    // find it later.
    st.dest = nullptr;
    st.dest_room = st.dest_used = 0;
    // Bytes go out before an error. If the transfer has finished badly, `finished` and `result`
    // remain and the next read without bytes reports it.
    if (got > 0) return got;
    if (failed) {
      st.failure = std::move(failed);
      st.end_hop();
      return std::unexpected(*st.failure);
    }
  }
  if (got > 0) return got;
  // Reached only when the transfer is over and nothing is left to hand out, which leaves an error
  // or the clean end.
  if (auto failed = st.finish_error()) {
    st.failure = std::move(failed);
    return std::unexpected(*st.failure);
  }
  return std::size_t{0};
}

// Each early return drops `state`, whose destructor detaches the handle and frees the multi
// handle.
HttpResult<HttpStream> HttpClient::open_stream(const HttpRequest& original) const {
  Impl& impl = *impl_;
  const int max_redirects = original.max_redirects.value_or(impl.options.max_redirects);
  auto state = std::make_unique<HttpStream::State>();
  HttpStream::State& st = *state;
  // A copy owned by the state, because redirects change the request and the hop points to it for
  // as long as the stream lives.
  st.request = original;
  st.request.skip_body_unless_success = false;
  st.request.body_sink = nullptr;
  st.cancel = impl.cancel;
  st.wait = original.timeout.value_or(impl.options.total_timeout);
  st.multi = curl().multi_init();
  if (st.multi == nullptr)
    return std::unexpected(make_error(HttpErrorKind::setup_failed, original.url, "no curl multi handle"));
  const AddressPolicy policy = original.address_policy.value_or(impl.options.address_policy);

  auto current = Url::parse(st.request.url);
  if (!current)
    return std::unexpected(make_error(HttpErrorKind::invalid_url, st.request.url, current.error().internal));
  for (;;) {
    st.url = std::string(current->href());
    if (auto refused = check_hop(st.request, *current, st.url, *impl.cancel))
      return std::unexpected(std::move(*refused));
    st.handle = CurlHandle(curl().easy_init());
    if (!st.handle) return std::unexpected(make_error(HttpErrorKind::setup_failed, st.url, "no curl handle"));
    CURL* h = st.handle.get();
    st.hop = Hop{};
    st.hop.request = &st.request;
    st.hop.cap = st.request.max_body_bytes;
    st.hop.follow_redirects = st.request.follow_redirects;
    st.hop.policy = policy;
    st.hop.cancel = impl.cancel;
    st.pending.clear();
    st.pending_offset = 0;
    st.paused = false;
    st.setup = std::make_unique<HopSetup>();
    // The 0 stands where `send` passes its remaining time: no limit is set for the whole transfer,
    // as a long body may outlast the time-out. The wait is passed as the connect limit, and the
    // deadlines given to drive bound the rest.
    configure_hop(impl.options, impl.overrides, impl.ca_file, h, st.request, *current, st.url, st.hop, *st.setup, 0,
                  static_cast<long>(st.wait.count()));
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl().easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamChunkBytes));
    if (curl().multi_add_handle(st.multi, h) != CURLM_OK)
      return std::unexpected(make_error(HttpErrorKind::setup_failed, st.url, "the transfer could not start"));
    st.added = true;

    // Body bytes may arrive in the same round as the head; they are held back for the first read.
    // A short response can even be finished here.
    auto failed = st.drive(std::chrono::steady_clock::now() + st.wait,
                           [&] { return st.hop.head_done && st.hop.stop == Stop::none; });
    if (failed) return std::unexpected(std::move(*failed));
    if (st.finished && st.hop.stop == Stop::redirect) {
      const std::string url = st.url;
      // The transfer is ended before follow_redirect changes the request it was set up from.
      st.end_hop();
      if (auto bad = follow_redirect(st.request, st.redirects, current, st.hop, url, max_redirects))
        return std::unexpected(std::move(*bad));
      continue;
    }
    // Here the transfer finished without a usable final head, or a callback stopped it.
    if (!st.hop.head_done || st.hop.stop != Stop::none) {
      if (auto error = st.finish_error()) return std::unexpected(std::move(*error));
      return std::unexpected(make_error(HttpErrorKind::read_failed, st.url, "no response head", false));
    }
    // The first window starts after the head, so time spent on connecting and redirects does not
    // count against the body.
    st.open_window();
    return HttpStream(std::move(state));
  }
}

}  // namespace keldo::net
