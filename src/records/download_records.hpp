// The download records: the proof of a finished transfer with its completion evidence, a pending download
// notice, the transfer limits and the per-episode rows of a download job's status.
//
// The proof is the value of the `proof` column of a download item; the notice and the limits are settings
// values. What the values mean, and every check beyond the JSON reader's, belongs to the download subsystem.
// Plain data; every function here is stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/codec.hpp"

namespace keldo::records {

// One sequential transfer: the bytes received, the length the server announced (if it did), and whether the
// stream reached its end.
struct CompletionSequential {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  bool eof = false;
  friend bool operator==(const CompletionSequential&, const CompletionSequential&) = default;
};
KELDO_VARIANT(CompletionSequential, "Completion::Sequential",
              field("bytes", &CompletionSequential::bytes),
              field("total", &CompletionSequential::total),
              field("eof", &CompletionSequential::eof));

// Ranged transfers: the file's full length and the byte ranges received as [first, past-last) pairs, any order.
struct CompletionRanges {
  std::uint64_t total = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  friend bool operator==(const CompletionRanges&, const CompletionRanges&) = default;
};
KELDO_VARIANT(CompletionRanges, "Completion::Ranges",
              field("total", &CompletionRanges::total),
              field("ranges", &CompletionRanges::ranges));

using Completion = std::variant<CompletionSequential, CompletionRanges>;
KELDO_DATA_ENUM(Completion, "Sequential", "Ranges");

// The length a completion proves, or nothing when it does not prove a complete file: a sequential transfer
// that received bytes, reached the end and matched the announced length; ranges that, sorted, start at 0,
// each non-empty and starting where the previous ended, the last ending exactly at the total.
std::optional<std::uint64_t> proven_length(const Completion& completion);

struct Proof {
  std::int64_t item = 0;
  std::int64_t presence = 0;
  std::int64_t attempt = 0;
  std::filesystem::path stage;
  std::filesystem::path destination;
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  Completion completion;
  // The staging file's modification and change times (nanoseconds since the epoch) when it was proven: with the
  // identity and the length they change whenever its content does, so a later step confirms the file by them
  // instead of reading it whole again. Absent from proofs written without them: those are read again.
  std::optional<std::int64_t> modified_ns;
  std::optional<std::int64_t> changed_ns;
  friend bool operator==(const Proof&, const Proof&) = default;
};
KELDO_RECORD(Proof, "Proof", kSkipsExtraKeys,
             field("item", &Proof::item),
             field("presence", &Proof::presence),
             field("attempt", &Proof::attempt),
             field("stage", &Proof::stage),
             field("destination", &Proof::destination),
             field("device", &Proof::device),
             field("file", &Proof::file),
             field("bytes", &Proof::bytes),
             field("sha256", &Proof::sha256),
             field("completion", &Proof::completion),
             field("modified_ns", &Proof::modified_ns),
             field("changed_ns", &Proof::changed_ns));

// The settings value "download.notification.pending.<item id>".
struct Notice {
  std::string series;
  std::string episode;
  friend bool operator==(const Notice&, const Notice&) = default;
};
KELDO_RECORD(Notice, "Notice", kSkipsExtraKeys,
             field("series", &Notice::series),
             field("episode", &Notice::episode));

// The settings value "download.limits.v1". The reader only checks that each value is a 64-bit count; the
// allowed ranges and the defaults are the download subsystem's.
struct DownloadSettings {
  std::uint64_t max_parallel_episodes = 0;
  std::uint64_t max_connections_per_file = 0;
  std::uint64_t max_connections_per_host = 0;
  std::uint64_t max_total_connections = 0;
  friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
};
KELDO_RECORD(DownloadSettings, "DownloadSettings", kSkipsExtraKeys,
             field<UsizeCodec>("max_parallel_episodes", &DownloadSettings::max_parallel_episodes),
             field<UsizeCodec>("max_connections_per_file", &DownloadSettings::max_connections_per_file),
             field<UsizeCodec>("max_connections_per_host", &DownloadSettings::max_connections_per_host),
             field<UsizeCodec>("max_total_connections", &DownloadSettings::max_total_connections));

enum class DownloadSettingsField {
  max_parallel_episodes,
  max_connections_per_file,
  max_connections_per_host,
  max_total_connections,
  ignored,  // an undeclared key, skipped with its value
};

enum class EpisodeDownloadPhase {
  queued,
  resolving,
  downloading,
  skipped_existing,
  skipped_ambiguous,
  skipped_unverifiable,
  completed,
  cancelled,
  failed,
  unsupported,
};
KELDO_UNIT_ENUM(EpisodeDownloadPhase, "queued", "resolving", "downloading", "skipped_existing",
                "skipped_ambiguous", "skipped_unverifiable", "completed", "cancelled", "failed", "unsupported");

// One row of a download job's status; only ever built as a value tree (keys in byte order).
struct EpisodeDownloadProgress {
  std::string episode_number;
  EpisodeDownloadPhase phase = EpisodeDownloadPhase::queued;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;  // null while the length is still open
  std::optional<std::string> message;         // the item's reason code; null when it has none
  friend bool operator==(const EpisodeDownloadProgress&, const EpisodeDownloadProgress&) = default;
};
KELDO_RECORD(EpisodeDownloadProgress, "EpisodeDownloadProgress", kSkipsExtraKeys,
             field("episode_number", &EpisodeDownloadProgress::episode_number),
             field("phase", &EpisodeDownloadProgress::phase),
             field("downloaded_bytes", &EpisodeDownloadProgress::downloaded_bytes),
             field("total_bytes", &EpisodeDownloadProgress::total_bytes),
             field("message", &EpisodeDownloadProgress::message));

// Fails only when `stage` or `destination` is not valid UTF-8.
Result<std::string> serialize_proof(const Proof& proof);
Result<Proof> deserialize_proof(std::string_view text);
std::string serialize_download_notice(const Notice& notice);
Result<Notice> deserialize_download_notice(std::string_view text);
std::string serialize_download_settings(const DownloadSettings& settings);
Result<DownloadSettings> deserialize_download_settings(std::string_view text);
DownloadSettingsField match_download_settings_field(std::string_view key);
json::Value episode_download_progress_value(const EpisodeDownloadProgress& row);
std::string_view episode_download_phase_name(EpisodeDownloadPhase phase);

}  // namespace keldo::records
