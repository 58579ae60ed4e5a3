// One download attempt: a claimed item becomes a proven file in the library folder.
//
// The attempt re-checks what it was handed (plan, item, database identity), settles a safe destination inside the
// library root (every folder on the way walked with openat/mkdirat and O_NOFOLLOW, so a symbolic link never leads
// it elsewhere), claims it, registers and reserves free space, then either resumes the staging file of an earlier
// attempt (a ranged request checked against the recorded validator, Content-Range and length) or starts a fresh
// one, and streams the body into the staging file in 64 KiB chunks. Checkpoints are durable: the chunk is on the
// device (fdatasync) before the ledger's `received` and `checkpoint_sha256` name it, so a kill at any moment
// leaves a staging file and a checkpoint to continue from, never a wrong file under an episode's name. The body
// is read ahead and hashed on two threads of its own (at most 16 chunks in memory), and the flush and the commit
// of a checkpoint run on a third (one at a time), so the network is read while the loop checks and writes each
// chunk in order and the disk flushes. At the end of the body the completion is proven and published
// (download_publication.hpp).
//
// Threading and ownership: `run_download_attempt` runs on the item's worker thread and opens its own database
// connection; the space ledger, destination list and lock are shared with the coordinator and other workers and
// must outlive the call. The cancel flag is only read. Every ledger write is an immediate transaction guarded by
// item id, attempt, state and presence, so a stale attempt changes nothing and ends with a text.
//
// The media address and the media request are the caller's (`MediaSource`): the coordinator passes the
// resolution and the connection-limited fetch of the HTTP layer; tests pass the loopback media server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "catalogue/episode_planner.hpp"
#include "downloads/claims.hpp"
#include "downloads/coordinator_lock.hpp"
#include "downloads/download_publication.hpp"
#include "downloads/download_space.hpp"
#include "downloads/media_transfer.hpp"
#include "downloads/segments.hpp"
#include "platform/files.hpp"
#include "storage/sqlite.hpp"

namespace keldo::net {
class HttpClient;
}

namespace keldo::downloads {

inline constexpr std::size_t kAttemptChunkBytes = 65536;
// Bytes between two durable checkpoints, a whole number of chunks (bench/download_checkpoint_bench): one
// fdatasync and one ledger commit a chunk ran at a small fraction of curl's rate on one connection; every 4 MiB
// they kept up. A checkpoint is taken beside the transfer, so a stop costs at most twice this much transfer
// again. The ledger commit itself is cheap in the database's write-ahead-log mode (storage/database.hpp); the
// fdatasync is what the interval pays for.
inline constexpr std::uint64_t kCheckpointIntervalBytes = 4 * 1024 * 1024;

inline constexpr const char* kHardLinksUnsupportedText = "Collegamenti fisici non supportati dal volume della libreria";

// ---- Pieces of the protocol, pure ---------------------------------------------------------------------------

// 1 to 256 printable ASCII bytes, either a double-quoted tag or an RFC 2822 date (a weak tag is none).
bool valid_validator(std::string_view text);
// The ETag when present (valid or not: an invalid one gives none), else Last-Modified.
std::optional<std::string> response_validator(std::optional<std::string_view> etag,
                                              std::optional<std::string_view> last_modified);

struct ContentRange {
  std::uint64_t first = 0, last = 0, complete = 0;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
// "bytes first-last/complete" with first <= last < complete; anything else (a "*" too) is none.
std::optional<ContentRange> parse_content_range(std::string_view text);

// A planned name without extension takes the media address's one: the path's last segment ending in "." and 2
// to 5 ASCII letters or digits, case kept.
std::filesystem::path destination_with_media_extension(const std::filesystem::path& destination,
                                                       std::string_view media_url);

// ".kel-do-owned-{presence}-{item}-{attempt}.part".
std::string staging_name(std::int64_t presence, std::int64_t item, std::int64_t attempt);

// The destination made safe: under the root, plain names only, every folder on the way a real folder (missing
// ones created one at a time, ordinary modes under the umask), the folder canonical.
struct SettledDestination {
  std::filesystem::path canonical_root;
  std::filesystem::path folder;       // canonical destination folder
  std::filesystem::path destination;  // folder / file name
};
base::Result<SettledDestination> settle_destination(const std::filesystem::path& library_root,
                                                    const std::filesystem::path& destination);

// ---- Attempt rows -----------------------------------------------------------------------------------------------

struct ResumeCandidate {
  std::int64_t item_id = 0;
  std::int64_t attempt = 0;
  std::string stage_path;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  std::string validator;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  std::string checkpoint;
  // A file fetched over several connections: its segments with the bytes each holds (then `checkpoint` is the
  // digest of the segment rows). Empty for a file read in one piece.
  std::vector<Segment> segments;
};

base::Result<void> begin_download_attempt(storage::Connection& connection, std::int64_t item, std::int64_t presence,
                                          std::int64_t attempt, std::string_view stage_path,
                                          std::string_view destination, std::uint64_t device, std::uint64_t file_id,
                                          const std::optional<std::string>& validator,
                                          std::optional<std::uint64_t> expected,
                                          const std::vector<Segment>& segments = {});
base::Result<std::optional<ResumeCandidate>> find_resume_attempt(storage::Connection& connection,
                                                                 const ClaimedDownload& item,
                                                                 std::string_view destination);
// True while the attempt is still current; the progress only grows and never passes a known total.
base::Result<bool> record_download_progress(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                            std::uint64_t received, std::optional<std::uint64_t> total,
                                            std::string_view checkpoint);
// An earlier attempt of the item that was stopped before its first checkpoint left a staging file whose bytes
// no checkpoint vouches for and that no later attempt can resume: before a fresh start, each such file of the
// item (its recorded path in the canonical destination folder, a staging name of this presence, the recorded
// identity, no checkpoint of any row naming it) is cut back to its checkpoint, nothing, so a run of kills leaves
// no partial data behind.
base::Result<void> clear_unproven_staging(storage::Connection& connection, const ClaimedDownload& item,
                                          const std::filesystem::path& canonical_folder);
base::Result<void> forbid_attempt_resume(storage::Connection& connection, const ClaimedDownload& item,
                                         const ResumeCandidate& candidate);

// ---- Staging files ----------------------------------------------------------------------------------------------

struct OpenStaging {
  std::filesystem::path path;
  platform::UniqueFd fd;
};
base::Result<OpenStaging> create_staging_file(const std::filesystem::path& folder, std::int64_t item,
                                              std::int64_t presence, std::int64_t attempt);
// Reopens the candidate's file (its recorded path when that is a staging name of this presence in `folder`, else
// the name rebuilt from the candidate), cut back to the checkpoint when a kill left bytes past it, and checks
// identity, length and digest. Positioned at the end. A segmented candidate's file is checked segment by segment
// (each held range against its own digest) and never cut: bytes past a segment's checkpoint are written again.
base::Result<OpenStaging> open_resume_staging(const std::filesystem::path& folder, std::int64_t item,
                                              std::int64_t presence, std::int64_t attempt,
                                              const ResumeCandidate& candidate);

// ---- The attempt ------------------------------------------------------------------------------------------------

// A media response: head first, then the body a piece at a time (0 at its clean end).
class MediaBody {
 public:
  virtual ~MediaBody() = default;
  virtual std::uint16_t status() const = 0;
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;
  // Called from another thread to stop a read that waits, and every later one, soon (with an error). A body
  // whose reads never wait long may ignore it.
  virtual void interrupt() {}
};

struct MediaSource {
  // The media address of the episode.
  std::function<base::Result<std::string>()> resolve;
  // One media request: `range` is the "bytes=N-" text, `if_range` the validator.
  std::function<base::Result<std::unique_ptr<MediaBody>>(const std::string& url, const std::optional<std::string>& range,
                                                         const std::optional<std::string>& if_range)>
      fetch;
  // The same on a further connection for a file fetched in segments, taken only when one is free at once: a
  // null body when none is (empty: `fetch`).
  std::function<base::Result<std::unique_ptr<MediaBody>>(const std::string& url, const std::optional<std::string>& range,
                                                         const std::optional<std::string>& if_range)>
      fetch_extra;
};

using MediaFetch = decltype(MediaSource::fetch);
// The fetch over a plain HTTP client's streaming response (no connection slots, no retries): for tools and
// tests. The client must outlive the function.
MediaFetch http_media_fetch(const net::HttpClient& client);

// The coordinator's media source: the episode page resolved through the catalogue's services, the media request
// sent through the host connection slots with the transfer layer's retries. Everything referenced must outlive
// the source.
MediaSource transfer_media_source(std::string source_url, std::string episode_page_url,
                                  const DownloaderClient& client, HostSlots& slots, const std::atomic<bool>& cancel);

// Points after the attempt's own commits where a test can stop it as a crash would, and `flushed`: a checkpoint's
// bytes are on the device and not yet read back (on the checkpoint thread).
enum class AttemptStep { progress, proof, flushed };
struct AttemptHooks {
  std::function<base::Result<void>(AttemptStep, std::uint64_t received)> fault;
  PublicationHooks publication;
};

// What one attempt saw, for the diagnostic form of `download`: times, counters and HTTP statuses only, never an
// address, a path or a byte of the media. Times are milliseconds from the attempt's start; -1 when not reached.
struct AttemptMeasurements {
  std::vector<int> statuses;  // of the media responses, in order
  // "sequential" (from byte 0), "range" (resumed), "segments" (several connections, fresh or resumed), "" when
  // no media was asked for
  std::string mode;
  std::uint64_t connections = 0;  // the most media responses read at once
  std::uint64_t held = 0;      // bytes already in the staging file when the body began
  std::uint64_t received = 0;  // body bytes this attempt wrote
  std::optional<std::uint64_t> expected;
  std::uint64_t reads = 0;
  std::uint64_t checkpoints = 0;
  std::int64_t resolved_ms = -1, head_ms = -1, body_end_ms = -1, published_ms = -1;
  // Microseconds spent in each step of the transfer loop, summed over its passes.
  struct Steps {
    std::int64_t checks = 0;   // item still running, database identity, space
    std::int64_t read = 0;     // the transfer waiting for body bytes the reader has not read yet
    std::int64_t write = 0;    // space charge and write to the staging file
    std::int64_t digest = 0;   // SHA-256 (on the reader, beside the transfer)
    std::int64_t flush = 0;    // the staging file to the device (beside the transfer)
    std::int64_t read_back = 0;  // each flushed range read back against the digest (beside the transfer)
    std::int64_t commit = 0;   // the checkpoint's ledger transaction (beside the transfer)
    std::int64_t wait = 0;     // the transfer waiting for a checkpoint still in flight
    std::int64_t proof = 0;    // completion proof
    std::int64_t publish = 0;  // publication
  } steps;
};

struct DownloadAttempt {
  std::filesystem::path database_path;
  const CoordinatorDatabaseLock* lock = nullptr;
  std::filesystem::path library_root;
  ClaimedDownload item;
  std::string plan_source_url;
  catalogue::PlannedEpisode entry;
  MediaSource media;
  SpaceLedger* space = nullptr;
  const DestinationList* destinations = nullptr;
  std::uint64_t reserve = 0;
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t checkpoint_interval = kCheckpointIntervalBytes;
  // At most this many connections for the file (segments.hpp), each segment at least `segment_minimum` bytes.
  std::uint64_t connections = 1;
  std::uint64_t segment_minimum = kSegmentMinimumBytes;
  AttemptHooks hooks;
  AttemptMeasurements* measurements = nullptr;  // filled as the attempt goes, when given
  // The bytes the staging file holds so far, kept up after every write when given (the ledger has them only at
  // each checkpoint).
  std::atomic<std::uint64_t>* live_received = nullptr;
};

base::Result<void> run_download_attempt(const DownloadAttempt& attempt);

}  // namespace keldo::downloads
