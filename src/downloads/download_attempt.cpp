#include "downloads/download_attempt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/requests.hpp"
#include "downloads/row_steps.hpp"
#include "downloads/segmented_transfer.hpp"
#include "downloads/staging_cleanup.hpp"
#include "downloads/transfer_pipeline.hpp"
#include "net/http/http_client.hpp"
#include "net/http/http_date.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace keldo::downloads {

namespace {

namespace fs = std::filesystem;
using rows::pass;
using rows::refuse;
using storage::Connection;

// How much written data is handed to the device's write-back at once, between checkpoints.
constexpr std::uint64_t kWriteBackBytes = 1024 * 1024;
// How long the loop waits for body bytes before it looks at its cancel flag again.
constexpr auto kBodyPatience = std::chrono::milliseconds(50);


bool plain_ascii_alnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::optional<std::uint64_t> exact_length(const MediaBody& body) {
  auto length = body.header("Content-Length");
  if (!length) return std::nullopt;
  return base::parse_unsigned_decimal(base::trim(*length));
}

// A streaming response, with the connection permit it holds when it came through the host slots (the stream is
// dropped first, so the connection closes before the permit is given back).
class StreamMediaBody final : public MediaBody {
 public:
  explicit StreamMediaBody(net::HttpStream stream) : stream_(std::move(stream)) {}
  explicit StreamMediaBody(MediaResponse response)
      : permit_(std::move(response.permit)), stream_(std::move(response.stream)) {}
  ~StreamMediaBody() override {
    stream_.reset();
    permit_.reset();
  }
  std::uint16_t status() const override { return stream_->status(); }
  std::optional<std::string> header(std::string_view name) const override {
    auto value = stream_->headers().first(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  }
  base::Result<std::size_t> read(std::span<char> buffer) override {
    auto n = stream_->read(buffer);
    if (!n) return std::unexpected(transfer_error(n.error()));
    return *n;
  }
  void interrupt() override { stream_->interrupt(); }

 private:
  std::optional<ConnectionPermit> permit_;
  std::optional<net::HttpStream> stream_;
};

// The attempt asks for "bytes=N-" (a resume) or "bytes=N-M" (a segment).
base::Result<MediaRange> parse_media_range(const std::optional<std::string>& range) {
  if (!range) return MediaRange{};
  const std::string_view text = *range;
  const auto dash = text.find('-');
  if (!text.starts_with("bytes=") || dash == std::string_view::npos) return base::fail("Unsupported media range " + *range);
  const auto first = base::parse_unsigned_decimal(text.substr(6, dash - 6));
  if (!first) return base::fail("Unsupported media range " + *range);
  if (dash + 1 == text.size()) return MediaRange::from_byte(*first);
  const auto last = base::parse_unsigned_decimal(text.substr(dash + 1));
  if (!last || *last < *first) return base::fail("Unsupported media range " + *range);
  return MediaRange::between(*first, *last);
}

// The further segments of a fresh file, each on a connection free now: a body a segment (the first left for the
// caller, a null one for a segment to ask later), or nothing when the file stays on one connection: no connection
// was free, a request failed, or an answer was not the exact range of the same file (a validator that changes
// between requests among them).
std::optional<std::vector<std::unique_ptr<MediaBody>>> open_extra_segments(const DownloadAttempt& a,
                                                                           const std::string& url,
                                                                           const std::vector<Segment>& plan,
                                                                           std::uint64_t total,
                                                                           const std::string& validator,
                                                                           AttemptMeasurements& measured) {
  if (plan.size() < 2) return std::nullopt;
  std::vector<std::unique_ptr<MediaBody>> bodies(plan.size());
  bool any = false;
  for (std::size_t i = 1; i < plan.size(); ++i) {
    auto body = open_segment(a, url, plan[i], total, validator, false, measured);
    if (!body) return std::nullopt;
    if (!*body) break;
    bodies[i] = std::move(*body);
    any = true;
  }
  if (!any) return std::nullopt;
  return bodies;
}

// Whether this volume lets a file have a second name: FAT and exFAT do not, and publication needs one.
base::Result<void> probe_hard_links(const fs::path& folder, const std::string& staging,
                                    const PublicationHooks& hooks) {
  const fs::path probe = folder / (staging + ".probe");
  const fs::path second = folder / (staging + ".probe.link");
  ::unlink(probe.c_str());
  ::unlink(second.c_str());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (is_space_errno(errno)) return space_unavailable(platform::os_error("Cannot create the link probe", probe, errno));
    return std::unexpected(platform::os_error("Cannot create the link probe", probe, errno));
  }
  ::close(fd);
  const int linked = hooks.link ? hooks.link(probe, second) : (::link(probe.c_str(), second.c_str()) == 0 ? 0 : errno);
  ::unlink(second.c_str());
  ::unlink(probe.c_str());
  if (linked == EPERM || linked == EOPNOTSUPP || linked == ENOSYS)
    return std::unexpected(download_error(DownloadErrorKind::hard_links_unsupported,
                                          platform::os_error("Cannot link the probe file", second, linked)));
  if (linked != 0) return std::unexpected(platform::os_error("Cannot link the probe file", second, linked));
  return {};
}

}  // namespace

bool valid_validator(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return false;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return true;
  return net::parse_rfc2822_date(text).has_value();
}

std::optional<std::string> response_validator(std::optional<std::string_view> etag,
                                              std::optional<std::string_view> last_modified) {
  const auto chosen = etag ? etag : last_modified;
  if (!chosen || !valid_validator(*chosen)) return std::nullopt;
  return std::string(*chosen);
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (text.size() < 6 || !text.starts_with("bytes ")) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
    return std::nullopt;
  const std::string_view rest = text.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = rest.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = base::parse_unsigned_decimal(base::trim(span.substr(0, dash)));
  const auto last = base::parse_unsigned_decimal(base::trim(span.substr(dash + 1)));
  const auto complete = base::parse_unsigned_decimal(base::trim(rest.substr(slash + 1)));
  if (!first || !last || !complete || *first > *last || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

fs::path destination_with_media_extension(const fs::path& destination, std::string_view media_url) {
  if (destination.has_extension()) return destination;
  const auto scheme = media_url.find("://");
  if (scheme == std::string_view::npos) return destination;
  std::string_view rest = media_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return destination;
  const std::string_view path = rest.substr(slash);
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return destination;
  const std::string_view ext = segment.substr(dot + 1);
  if (ext.size() < 2 || ext.size() > 5 || !plain_ascii_alnum(ext)) return destination;
  fs::path out = destination;
  out += "." + std::string(ext);
  return out;
}

std::string staging_name(std::int64_t presence, std::int64_t item, std::int64_t attempt) {
  return ".kel-do-owned-" + std::to_string(presence) + "-" + std::to_string(item) + "-" + std::to_string(attempt) +
         ".part";
}

base::Result<SettledDestination> settle_destination(const fs::path& library_root, const fs::path& destination) {
  if (!library_root.is_absolute() || !destination.is_absolute()) return refuse("Cartella libreria non assoluta");
  if (!platform::folder_lies_under(library_root, destination)) return refuse("Destinazione fuori libreria");
  const auto root_parts = platform::path_components(library_root);
  const auto parts = platform::path_components(destination);
  std::vector<fs::path> remainder(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
  for (const auto& part : remainder)
    if (part == ".." || part.has_root_path()) return refuse("Destinazione libreria non valida");
  if (remainder.empty()) return base::fail("prefix not found");

  std::error_code ec;
  const fs::path root = fs::canonical(library_root, ec);
  if (ec) return std::unexpected(platform::os_error("Cannot resolve the library folder", library_root, ec.value()));
  // Each folder below the root is entered by name from the one above it, never through a symbolic link, and
  // made when missing; a file or a link in the way stops the attempt.
  platform::UniqueFd at{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!at.valid()) return std::unexpected(platform::os_error("Cannot open the library folder", root, errno));
  fs::path walked = root;
  for (std::size_t i = 0; i + 1 < remainder.size(); ++i) {
    const std::string name = remainder[i].string();
    walked /= name;
    int fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(platform::os_error("Cannot create the episode folder", walked, errno));
      fd = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return refuse("Cartella destinazione non qualificabile");
      return std::unexpected(platform::os_error("Cannot open the episode folder", walked, errno));
    }
    at = platform::UniqueFd{fd};
  }
  const fs::path folder = fs::canonical(walked, ec);
  if (ec) return std::unexpected(platform::os_error("Cannot resolve the episode folder", walked, ec.value()));
  if (!platform::folder_lies_under(root, folder)) return refuse("Destinazione fuori libreria");
  const fs::path name = remainder.back();
  if (name.empty()) return refuse("Nome destinazione assente");
  return SettledDestination{root, folder, folder / name};
}

MediaFetch http_media_fetch(const net::HttpClient& client) {
  return [&client](const std::string& url, const std::optional<std::string>& range,
                   const std::optional<std::string>& if_range) -> base::Result<std::unique_ptr<MediaBody>> {
    net::HttpRequest request;
    request.url = url;
    request.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
    request.refuse_declared_length_over_cap = false;
    request.stall_bytes = kMediaStallBytes;
    if (range) request.headers.add("Range", *range);
    if (if_range) request.headers.add("If-Range", *if_range);
    auto stream = client.open_stream(request);
    if (!stream) return std::unexpected(stream.error().to_error());
    return std::unique_ptr<MediaBody>(new StreamMediaBody(std::move(*stream)));
  };
}

MediaSource transfer_media_source(std::string source_url, std::string episode_page_url,
                                  const DownloaderClient& client, HostSlots& slots, const std::atomic<bool>& cancel) {
  MediaSource source;
  source.resolve = [source_url = std::move(source_url), page = std::move(episode_page_url), &client, &slots,
                    &cancel] { return resolve_media_url(source_url, page, client, slots, cancel); };
  source.fetch = [&client, &slots, &cancel](const std::string& url, const std::optional<std::string>& range,
                                            const std::optional<std::string>& if_range)
      -> base::Result<std::unique_ptr<MediaBody>> {
    auto wanted = parse_media_range(range);
    if (!wanted) return pass(wanted);
    auto response = fetch_media(client, url, *wanted, if_range, slots, cancel);
    if (!response) return pass(response);
    return std::unique_ptr<MediaBody>(new StreamMediaBody(std::move(*response)));
  };
  source.fetch_extra = [&client, &slots](const std::string& url, const std::optional<std::string>& range,
                                         const std::optional<std::string>& if_range)
      -> base::Result<std::unique_ptr<MediaBody>> {
    auto wanted = parse_media_range(range);
    if (!wanted) return pass(wanted);
    auto response = fetch_media_extra(client, url, *wanted, if_range, slots);
    if (!response) return pass(response);
    if (!*response) return std::unique_ptr<MediaBody>();
    return std::unique_ptr<MediaBody>(new StreamMediaBody(std::move(**response)));
  };
  return source;
}

base::Result<void> run_download_attempt(const DownloadAttempt& a) {
  const ClaimedDownload& item = a.item;
  auto cancelled = [&] { return a.cancel && a.cancel->load(); };
  AttemptMeasurements unused;
  AttemptMeasurements& measured = a.measurements ? *a.measurements : unused;
  const auto began = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  };
  // Adds the time since the last lap to one step's sum.
  auto lap_start = std::chrono::steady_clock::now();
  auto lap = [&](std::int64_t& step) {
    const auto now = std::chrono::steady_clock::now();
    step += std::chrono::duration_cast<std::chrono::microseconds>(now - lap_start).count();
    lap_start = now;
  };

  // 1-3: the plan, the database and the item are still what the worker was handed.
  if (a.plan_source_url != item.source_url || a.entry.episode_number != item.episode_key ||
      a.entry.state != catalogue::LocalFileState::missing)
    return refuse("Piano episodio non più corrente o non verificabile");
  if (auto checked = check_coordinator_database(*a.lock, a.database_path); !checked) return checked;
  auto opened = Connection::open(a.database_path, storage::OpenMode::read_write);
  if (!opened) return pass(opened);
  Connection connection = std::move(*opened);
  if (auto r = connection.set_busy_timeout(std::chrono::milliseconds(5000)); !r) return r;
  if (auto r = connection.exec("PRAGMA foreign_keys=ON"); !r) return r;
  auto running = download_item_still_running(connection, item.item_id, item.presence, item.attempt);
  if (!running) return pass(running);
  if (!*running) return refuse("Attempt non più corrente");

  // 4-11: the media address, then a safe, claimed, free destination.
  auto media_url = a.media.resolve();
  if (!media_url) return pass(media_url);
  measured.resolved_ms = elapsed_ms();
  const fs::path named = destination_with_media_extension(a.entry.path, *media_url);
  auto settled = settle_destination(a.library_root, named);
  if (!settled) return pass(settled);
  auto claim = claim_destination(*a.destinations, settled->destination);
  if (!claim) return pass(claim);
  struct stat st {};
  if (::stat(settled->destination.c_str(), &st) == 0 || ::lstat(settled->destination.c_str(), &st) == 0) {
    auto marked = mark_download_verify(connection, item.item_id, item.attempt, reason::destination_exists);
    if (!marked) return pass(marked);
    return refuse(kDestinationExistsText);
  }
  if (cancelled()) return refuse("Download annullato");

  // 12-13: space on the destination's volume, and a volume that can link the finished file into place.
  auto volume = volume_identity(settled->folder);
  if (!volume) return space_unavailable(volume.error());
  const std::string key = attempt_space_key(item.item_id, item.attempt);
  if (auto r = reserve_attempt_space(*a.space, key, volume->identity, false, 0, a.reserve, settled->folder,
                                     volume->identity);
      !r)
    return space_unavailable(r.error());
  if (auto probed = probe_hard_links(settled->folder, staging_name(item.presence, item.item_id, item.attempt),
                                     a.hooks.publication);
      !probed)
    return probed;
  const std::string destination_text = settled->destination.native();
  if (!base::is_valid_utf8(destination_text)) return refuse("Destinazione non serializzabile");

  // 15-17: resume the newest candidate or start afresh.
  auto candidate = find_resume_attempt(connection, item, destination_text);
  if (!candidate) return pass(candidate);
  std::optional<OpenStaging> staging;
  std::unique_ptr<MediaBody> body;
  std::optional<std::uint64_t> expected;
  std::optional<std::string> validator;
  std::uint64_t held = 0;
  // A file fetched in segments: the segments with what each holds, and a response for each one being read.
  std::vector<Segment> segments;
  std::vector<std::unique_ptr<MediaBody>> segment_bodies;
  if (*candidate) {
    const ResumeCandidate& c = **candidate;
    auto reopened = open_resume_staging(settled->folder, item.item_id, item.presence, item.attempt, c);
    bool verified = false;
    if (reopened && !c.segments.empty()) {
      // Each unfinished segment asked again from its checkpoint: the first on a connection waited for, the
      // others on any free now (the rest once one ends).
      staging = std::move(*reopened);
      measured.mode = "segments";
      verified = true;
      segment_bodies.resize(c.segments.size());
      bool first = true;
      for (std::size_t i = 0; i < c.segments.size() && verified; ++i) {
        const Segment& s = c.segments[i];
        if (s.received == s.length()) continue;
        auto body = open_segment(a, *media_url, s, *c.expected, c.validator, first, measured);
        if (!body && download_error_kind(body.error()) != DownloadErrorKind::resume_unavailable) return pass(body);
        if (measured.head_ms < 0) measured.head_ms = elapsed_ms();
        verified = body.has_value();
        if (body && *body) {
          segment_bodies[i] = std::move(*body);
          first = false;
        }
      }
      if (verified) {
        segments = c.segments;
        expected = c.expected;
        held = c.received;
        validator = c.validator;
      }
    } else if (reopened) {
      staging = std::move(*reopened);
      if (c.expected && c.received == *c.expected) {
        // Everything is already there: asking for "bytes=N-" at the file's end would only get a 416.
        verified = true;
      } else {
        measured.mode = "range";
        auto response = a.media.fetch(*media_url, "bytes=" + std::to_string(c.received) + "-", c.validator);
        if (!response) return pass(response);
        const std::uint16_t status = (*response)->status();
        measured.statuses.push_back(status);
        measured.head_ms = elapsed_ms();
        if (status == 429 || (status >= 500 && status <= 599))
          return std::unexpected(download_error(DownloadErrorKind::resume_transient));
        const auto range = (*response)->header("Content-Range");
        const auto parsed = range ? parse_content_range(*range) : std::nullopt;
        const auto length = exact_length(**response);
        const auto answered = response_validator((*response)->header("ETag"), (*response)->header("Last-Modified"));
        verified = status == 206 && parsed && parsed->first == c.received && parsed->last + 1 == parsed->complete &&
                   (!c.expected || parsed->complete == *c.expected) && length &&
                   *length == parsed->complete - parsed->first && answered && *answered == c.validator;
        if (verified) {
          body = std::move(*response);
          expected = parsed->complete;
        }
      }
      if (verified) {
        if (!expected) expected = c.expected;
        held = c.received;
        validator = c.validator;
      }
    }
    if (!verified) {
      if (auto barred = forbid_attempt_resume(connection, item, c); !barred) return barred;
      return std::unexpected(download_error(DownloadErrorKind::resume_unavailable,
                                            reopened ? std::optional<base::Error>{} : reopened.error()));
    }
  } else {
    if (auto cleared = clear_unproven_staging(connection, item, settled->folder); !cleared) return cleared;
    measured.mode = "sequential";
    auto response = a.media.fetch(*media_url, std::nullopt, std::nullopt);
    if (!response) return pass(response);
    measured.statuses.push_back((*response)->status());
    measured.head_ms = elapsed_ms();
    if ((*response)->status() != 200) return refuse("Risposta media non supportata");
    expected = exact_length(**response);
    if (expected && *expected == 0) return refuse("File media vuoto");
    validator = response_validator((*response)->header("ETag"), (*response)->header("Last-Modified"));
    body = std::move(*response);
    // A host that serves ranges of a file it names with a strong validator gets the file in segments, each on
    // a connection of its own; the whole answer in hand serves the first one.
    if (expected && validator && a.connections > 1 && ranges_accepted(body->header("Accept-Ranges")) &&
        strong_validator(*validator, body->header("Date"))) {
      auto plan = plan_segments(*expected, a.connections, a.segment_minimum);
      if (auto bodies = open_extra_segments(a, *media_url, plan, *expected, *validator, measured)) {
        bodies->front() = std::move(body);
        segments = std::move(plan);
        segment_bodies = std::move(*bodies);
        measured.mode = "segments";
      }
    }
  }

  measured.held = held;
  measured.expected = expected;

  // 18-21: the space for what is left, the staging file and its attempt row.
  if (expected) {
    if (*expected < held) return refuse("Lunghezza ripresa non valida");
    if (auto r = set_attempt_length(*a.space, key, *expected - held, a.reserve, settled->folder, volume->identity); !r)
      return space_unavailable(r.error());
  }
  if (!staging) {
    auto created = create_staging_file(settled->folder, item.item_id, item.presence, item.attempt);
    if (!created) return pass(created);
    staging = std::move(*created);
  }
  auto identity = file_identity(staging->fd.get());
  if (!identity) return pass(identity);
  if (!base::is_valid_utf8(staging->path.native())) return refuse("Staging non serializzabile");
  if (auto begun = begin_download_attempt(connection, item.item_id, item.presence, item.attempt,
                                          staging->path.native(), destination_text, identity->volume, identity->index,
                                          validator, expected, segments);
      !begun)
    return begun;
  if (!segments.empty()) {
    SegmentedTransfer transfer{a,         connection, settled->folder, settled->destination, key,
                               volume->identity, *staging, *media_url, *validator, *expected,
                               std::move(segments), std::move(segment_bodies), measured, began};
    return run_segmented_transfer(transfer);
  }

  // 22: the digest of what is already held, twice: the running digest of the transfer, and the start of the
  // digest of what the file is read back to hold.
  base::Sha256 hash, held_hash;
  if (held > 0) {
    auto complete = hash_file_range(staging->fd.get(), 0, held, hash, &held_hash);
    if (!complete) return pass(complete);
    if (!*complete) return refuse("Checkpoint staging incompleto");
  }
  // The file's stamp, taken again around every write: a change by anyone else moves it between two of ours.
  auto stamp = stamp_of(staging->fd.get());
  if (!stamp) return pass(stamp);

  // 23: the transfer, one chunk a pass (read ahead by the body reader); a durable checkpoint every
  // `checkpoint_interval` bytes.
  std::uint64_t received = held;
  const std::uint64_t interval = std::max<std::uint64_t>(a.checkpoint_interval, 1);
  auto running_check = RunningItemCheck::prepare(connection, item.item_id, item.presence, item.attempt);
  if (!running_check) return pass(running_check);
  TransferChecks checks(a, *running_check, key, settled->folder, volume->identity);
  std::uint64_t written_through = received;  // the bytes already handed to the device's write-back
  // Declared after the checkpointer, so a failed attempt stops the reading first and then waits for the
  // checkpoint in flight.
  Checkpointer checkpoints(a, *staging, expected, held, std::move(held_hash), measured);
  BodyReader reader(std::move(body), hash, held, expected, interval, measured);
  if (a.live_received) a.live_received->store(received, std::memory_order_relaxed);
  lap_start = std::chrono::steady_clock::now();
  // The cancel flag, a plain load, is read before every chunk and while the body is awaited; the rest at the
  // checks' pace (transfer_pipeline.hpp).
  std::uint64_t charged = 0;  // bytes of this attempt charged to its space reservation, ahead of the writes
  measured.connections = 1;
  while (true) {
    if (cancelled()) return refuse("Download annullato o presenza cambiata");
    if (auto checked = checks.run_when_due(received); !checked) return checked;
    lap(measured.steps.checks);

    auto piece = reader.next(kBodyPatience);
    if (!piece) return pass(piece);
    const std::size_t n = piece->bytes.size();
    lap(measured.steps.read);
    if (piece->pending) {
      checks.soon();
      continue;
    }
    if (n == 0) {
      if (cancelled()) return refuse("Download annullato o presenza cambiata");
      auto last = download_item_still_running(connection, item.item_id, item.presence, item.attempt);
      if (!last) return pass(last);
      if (!*last) return refuse("Download annullato o presenza cambiata");
      reader.stop();  // the connection goes back before the file work
      lap(measured.steps.checks);
      auto settled_checkpoint = checkpoints.finish();
      // The bytes after the last checkpoint (a body of unknown length) are flushed, read back and recorded too.
      if (settled_checkpoint && checkpoints.confirmed() < received) {
        settled_checkpoint = checkpoints.begin(received, base::hex_lower(hash.snapshot()));
        if (settled_checkpoint) settled_checkpoint = checkpoints.finish();
      }
      lap(measured.steps.wait);
      if (!settled_checkpoint) return settled_checkpoint;
      measured.body_end_ms = elapsed_ms();
      const Completion completion = records::CompletionSequential{received, expected, true};
      lap(measured.steps.checks);
      // Every byte of the file went through `hash`, in order, as it was written (the held ones when the resume
      // began), and was read back against it: the proof needs no reading of its own.
      return prove_and_publish(a, connection, *staging, settled->destination, completion,
                               ConfirmedStaging{base::hex_lower(hash.finish()), *stamp}, measured, began);
    }

    if (received > std::numeric_limits<std::uint64_t>::max() - n) return refuse("File troppo grande");
    received += n;
    if (expected && received > *expected) return refuse("Risposta media oltre la lunghezza prevista");
    // The space is charged a MiB ahead (never past a known length), so the volume is asked once a MiB.
    if (const std::uint64_t wanted = received - held; wanted > charged) {
      std::uint64_t ahead = std::max<std::uint64_t>(wanted - charged, kTransferCheckBytes);
      if (expected) ahead = std::min(ahead, *expected - held - charged);
      auto charge = expected ? charge_known_write(*a.space, key, ahead, a.reserve, settled->folder, volume->identity)
                             : charge_unknown_write(*a.space, key, ahead, a.reserve, settled->folder, volume->identity);
      if (!charge) return space_unavailable(charge.error());
      charged += ahead;
    }
    auto before = stamp_of(staging->fd.get());
    if (!before) return pass(before);
    if (*before != *stamp) return refuse("Staging cambiato durante la verifica");
    auto written = platform::write_all(staging->fd.get(), piece->bytes, staging->path);
    if (!written) {
      const std::string& why = written.error().internal;
      if (why.find("(os error 28)") != std::string::npos || why.find("(os error 122)") != std::string::npos)
        return space_unavailable(written.error());
      return written;
    }
    stamp = stamp_of(staging->fd.get());
    if (!stamp) return pass(stamp);
    // Start writing the chunk to the device now, so the flush at the next checkpoint finds little left to do
    // and the disk works while the next chunks arrive. Only a hint: durability still comes from the flush.
    if (received - written_through >= kWriteBackBytes) {
      (void)::sync_file_range(staging->fd.get(), static_cast<off_t>(written_through),
                              static_cast<off_t>(received - written_through), SYNC_FILE_RANGE_WRITE);
      written_through = received;
    }
    lap(measured.steps.write);
    measured.received += n;
    if (a.live_received) a.live_received->store(received, std::memory_order_relaxed);
    if (!piece->checkpoint) continue;
    auto begun = checkpoints.begin(received, std::move(*piece->checkpoint));
    // The last byte of a known length is checkpointed before the end of the body is taken.
    if (begun && expected && received == *expected) begun = checkpoints.finish();
    lap(measured.steps.wait);
    if (!begun) return begun;
    checks.soon();
  }
}

}  // namespace keldo::downloads
