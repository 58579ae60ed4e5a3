// Several connections per file: the split of a file into ranged segments, the ledger rows that checkpoint each
// segment, and the checks of a segment's answer.
//
// A file is split only when its host answered the whole file with "Accept-Ranges: bytes", a strong validator
// (a strong ETag, or a Last-Modified date at least a second older than the answer's Date, which is what makes a
// date usable in If-Range) and a known length. Each segment is then asked with "bytes=a-b" and If-Range on a
// connection of its own, and must come back as 206 with exactly that Content-Range, that length and the same
// validator. Each segment has a `download_segment` row (the bytes held from its first byte and the digest of
// those bytes), written in the same transaction as the attempt row, whose `received` is the sum of the segments'
// and whose `checkpoint_sha256` is the digest of the segment rows themselves (`segments_digest`): every reader
// of attempt rows that looks for a checkpoint keeps seeing one, and a segment list that does not belong to its
// attempt row is never resumed.
//
// The table is made by the first segmented attempt of a library (as `manual_episode_watch` is by its first
// writer), so libraries that never split a file and programs that never heard of segments are unchanged; its
// rows go with their attempt row (ON DELETE CASCADE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

// A segment is worth its own connection from this size on: four checkpoint intervals, so each segment still
// checkpoints as a single connection does, and long enough (a second at 16 MiB/s) that the extra request and
// its handshake cost little beside its transfer. A file is split into at most one segment per this many bytes.
inline constexpr std::uint64_t kSegmentMinimumBytes = 16 * 1024 * 1024;

struct Segment {
  std::uint64_t first = 0;
  std::uint64_t last = 0;       // inclusive
  std::uint64_t received = 0;   // bytes held from `first`, vouched for by `checkpoint`
  std::string checkpoint;       // SHA-256 of those bytes, lower-case hex; "" while none are held
  std::uint64_t length() const { return last - first + 1; }
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Up to `connections` segments of at least `minimum` bytes each (boundaries on 64 KiB), covering [0, total) in
// order; fewer than two means the file is not split.
std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t connections, std::uint64_t minimum);

// "bytes" among the Accept-Ranges values.
bool ranges_accepted(std::optional<std::string_view> accept_ranges);
// A validator If-Range can rely on: a strong tag, or a date a second or more before the answer's Date.
bool strong_validator(std::string_view validator, std::optional<std::string_view> date);

struct SegmentAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> content_range, content_length, validator;
};
// 206 for exactly bytes [from, last] of a file of `total` bytes, with the recorded validator.
bool segment_answer_fits(const SegmentAnswer& answer, std::uint64_t from, std::uint64_t last, std::uint64_t total,
                         std::string_view validator);

// The digest the attempt row holds for its segment rows.
std::string segments_digest(const std::vector<Segment>& segments);
// The segments cover [0, total) in order, each within its bounds, a digest exactly where bytes are held, and
// their digest is the attempt row's.
bool segments_consistent(const std::vector<Segment>& segments, std::uint64_t total, std::uint64_t received,
                         std::string_view attempt_checkpoint);

// The attempt's segment rows in order; none when it has none or the library never split a file.
base::Result<std::vector<Segment>> read_segments(storage::Connection& connection, std::int64_t item,
                                                 std::int64_t attempt);
// Inside the caller's transaction: the attempt's segment rows (the table made when missing), and the attempt
// row's `received` and `checkpoint_sha256` set to match them.
base::Result<void> write_segments(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                  const std::vector<Segment>& segments);

// Inside the caller's transaction: the item's progress moved to `received` while the attempt is still the
// item's current running one; false when it is not.
base::Result<bool> advance_item_progress(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                         std::uint64_t received, std::optional<std::uint64_t> total);
// A checkpoint of every segment at once, in one transaction; false when the attempt is no longer current.
base::Result<bool> record_segment_progress(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                           const std::vector<Segment>& segments, std::uint64_t total);

}  // namespace keldo::downloads
