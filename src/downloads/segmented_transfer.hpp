// The transfer of one file over several connections, and the end every attempt shares: the proof and the
// publication.
//
// Each segment's response is read ahead and hashed by a body reader of its own (transfer_pipeline.hpp); the
// attempt's worker thread takes their pieces in turn and is the only writer of the staging file (each piece at
// its segment's offset, the file's stamp checked around every write as for one connection), so the checks, the
// space charge, the cancel flag and the stamp rule are the single connection's. The checkpoints name every
// segment at once, after one flush and the read-back of each segment's new bytes against its own digest. A
// segment that found no free connection at the start is asked once another ends (or at once, without waiting
// for a slot, whenever one is free); a segment whose answer is not the exact range of the same file bars the
// attempt's resume and pauses it, as a refused resume does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "downloads/download_attempt.hpp"
#include "downloads/segments.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

// The proof of the finished staging file and its publication under `destination`.
base::Result<void> prove_and_publish(const DownloadAttempt& a, storage::Connection& connection, OpenStaging& staging,
                                     const std::filesystem::path& destination, const Completion& completion,
                                     ConfirmedStaging confirmed, AttemptMeasurements& measured,
                                     std::chrono::steady_clock::time_point began);

// The answer to a segment's request, checked: its body, a null body when no connection was free (only when not
// `wait`), "Ripresa temporaneamente non disponibile" for a 429/5xx when waiting, or `resume_unavailable` when it
// is not the exact range of the same file.
base::Result<std::unique_ptr<MediaBody>> open_segment(const DownloadAttempt& a, const std::string& url,
                                                      const Segment& segment, std::uint64_t total,
                                                      const std::string& validator, bool wait,
                                                      AttemptMeasurements& measured);

struct SegmentedTransfer {
  const DownloadAttempt& a;
  storage::Connection& connection;
  std::filesystem::path folder;       // canonical destination folder
  std::filesystem::path destination;
  std::string space_key;
  std::string volume;
  OpenStaging& staging;
  std::string url;
  std::string validator;
  std::uint64_t total = 0;
  std::vector<Segment> segments;                   // with the bytes each already holds, checked
  std::vector<std::unique_ptr<MediaBody>> bodies;  // one a segment; null for one still to ask or already whole
  AttemptMeasurements& measured;
  std::chrono::steady_clock::time_point began;  // of the attempt
};

// From the attempt row on (written with the segment rows): the transfer, the proof and the publication.
base::Result<void> run_segmented_transfer(SegmentedTransfer& t);

}  // namespace keldo::downloads
