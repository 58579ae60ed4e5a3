// Download requests as the user interfaces follow and steer them: a request's status read from the ledger, the
// job status the page shows, the cancel and requeue steps of the ledger, and the compaction that keeps the
// ledger small.
//
// The connection-level operations here each run one transaction on the caller's connection (a deferred one for
// the read, immediate ones for the writes) and roll back on any error; the coordinator-level operations (the
// availability check, worker cancel flags, the claim lock) wrap them. `download_status_view` is pure.
// 64-bit values reach the page as decimal texts, since a page's numbers cannot carry them exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "records/download_records.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

using base::Result;
using storage::Connection;

// Reason words stored in `download_item.reason`.
namespace reason {
inline constexpr std::string_view resume_unverified = "resume_unverified";
inline constexpr std::string_view resume_transient = "resume_transient";
inline constexpr std::string_view space_unavailable = "space_unavailable";
inline constexpr std::string_view hard_links_unsupported = "hard_links_unsupported";
inline constexpr std::string_view destination_in_use = "destination_in_use";
inline constexpr std::string_view worker_stopped = "worker_stopped";
inline constexpr std::string_view shutdown = "shutdown";
inline constexpr std::string_view worker_unavailable = "worker_unavailable";
inline constexpr std::string_view interrupted = "interrupted";
inline constexpr std::string_view unverified_publication = "unverified_publication";
inline constexpr std::string_view committed_final_unverified = "committed_final_unverified";
inline constexpr std::string_view destination_exists = "destination_exists";
inline constexpr std::string_view ready_to_publish = "ready_to_publish";
inline constexpr std::string_view publication_retry_uncertain = "publication_retry_uncertain";
inline constexpr std::string_view source_removed = "source_removed";
}  // namespace reason

inline constexpr const char* kUnknownRequestText = "Richiesta download inesistente";
inline constexpr const char* kCompactionDateText = "Data compattazione non valida";
inline constexpr std::int64_t kCompactionAgeSeconds = 2'592'000;  // 30 days
inline constexpr std::int64_t kFinishedRequestsKept = 10'000;

struct DownloadItemStatus {
  std::string id;  // decimal
  std::string episode_key;
  std::string state;
  std::optional<std::string> reason;
  std::string received;              // decimal
  std::optional<std::string> total;  // decimal
  std::int64_t active_interests = 0;  // from every request
  friend bool operator==(const DownloadItemStatus&, const DownloadItemStatus&) = default;
};

struct DownloadRequestStatus {
  std::string request_id;
  std::string source_url;
  std::string presence;  // decimal
  std::string kind;
  std::string state;
  std::optional<std::string> terminal_result;
  bool details_compacted = false;
  bool replayed = false;  // false when read; the desktop enqueue sets it from the intake
  std::vector<DownloadItemStatus> items;  // ascending item id
  friend bool operator==(const DownloadRequestStatus&, const DownloadRequestStatus&) = default;
};

struct DownloadSummary {
  bool cancelled = false;
  std::vector<records::EpisodeDownloadProgress> episodes;
  std::uint64_t failed = 0;
  std::uint64_t unsupported = 0;
};

// What the page shows of one request. The per-episode figures are in `episodes`; the job-wide episode, phase
// and total stay absent and `downloaded_bytes` 0.
struct DownloadJobStatus {
  std::string job_id;
  std::optional<std::string> target_episode;
  bool running = false;
  bool cancel_requested = false;
  std::uint64_t downloaded_bytes = 0;
  std::vector<records::EpisodeDownloadProgress> episodes;
  std::optional<DownloadSummary> summary;  // absent while running
  std::string message;
  bool retryable = false;
  bool needs_verification = false;
  bool shared = false;
  bool details_compacted = false;
  std::optional<std::string> terminal_result;
  bool replayed = false;
};

// The request with every item it holds an interest in, read in one deferred transaction; none when the id is
// unknown.
Result<std::optional<DownloadRequestStatus>> read_download_request(Connection& connection, std::string_view request_id);

DownloadJobStatus download_status_view(const DownloadRequestStatus& status);

// Cancels an active request in one immediate transaction: its interests go inactive; each item it wanted that
// no other request still wants stops (`running` becomes `cancelling`, the other waiting states `cancelled`).
// Returns the (item id, attempt) pairs whose workers must be told to stop. A finished request is left as it is.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> cancel_request_in_ledger(Connection& connection,
                                                                                   std::string_view request_id,
                                                                                   std::int64_t now);

// Puts the active request's paused and interrupted items without a proof back in the queue, reason cleared.
Result<void> requeue_download_items(Connection& connection, std::string_view request_id);

// Drops the per-episode details of finished requests older than 30 days or beyond the newest 10,000, and then
// the finished items nothing refers to any more. The request rows themselves stay forever.
Result<void> compact_download_ledger(Connection& connection, std::int64_t now);

}  // namespace keldo::downloads
