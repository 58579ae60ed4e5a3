/*
 * Splits a file into byte ranges, judges whether a server's answers may fill them, and keeps their
 * progress in the ledger. `write_segments` stores a row for each range and, in the attempt row,
 * one digest over the whole list. `read_segments` loads the rows again and `segments_consistent`
 * holds them against that digest, so both are needed before stored ranges are relied on.
 * `record_segment_progress` joins the item's guarded advance and the segment rows in one
 * transaction.
 */
#include "downloads/segments.hpp"

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "downloads/download_attempt.hpp"
#include "downloads/row_steps.hpp"
#include "net/http/http_date.hpp"

namespace keldo::downloads {

namespace {

using rows::pass;
using rows::refuse;

using rows::is_lower_hex64;
using rows::kMaxSigned;

// Created by the first write, so readers must cope with its absence. `last` is inclusive, hence
// the `+1` in the bound on `received`.
constexpr const char* kCreateSegments =
    "CREATE TABLE IF NOT EXISTS download_segment ("
    "item_id INTEGER NOT NULL, "
    "attempt INTEGER NOT NULL, "
    "segment INTEGER NOT NULL CHECK(segment>=0), "
    "first INTEGER NOT NULL CHECK(first>=0), "
    "last INTEGER NOT NULL CHECK(last>=first), "
    "received INTEGER NOT NULL DEFAULT 0 CHECK(received>=0 AND received<=last-first+1), "
    "checkpoint_sha256 TEXT, "
    "PRIMARY KEY(item_id,attempt,segment), "
    "FOREIGN KEY(item_id,attempt) REFERENCES download_attempt(item_id,attempt) ON DELETE CASCADE)";

}  // namespace

// An empty result means that the file is not worth splitting. The count is capped so that the
// average share reaches `minimum`: a total of 100 with 8 connections and a minimum of 30 allows 3.
// A minimum of 0 counts as 1, which also keeps the division valid.
std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t connections, std::uint64_t minimum) {
  const std::uint64_t floor = std::max<std::uint64_t>(minimum, 1);
  const std::uint64_t count = std::min<std::uint64_t>(connections, total / floor);
  if (count < 2) return {};
  // Boundaries on whole chunks, the last segment taking the rest.
  std::uint64_t size = (total / count + kAttemptChunkBytes - 1) / kAttemptChunkBytes * kAttemptChunkBytes;
  std::vector<Segment> out;
  std::uint64_t first = 0;
  // Rounding the size up can use up the file early. With a total of two chunks and a count of 3,
  // the size becomes one chunk and the loop ends after two segments.
  for (std::uint64_t i = 0; i < count && first < total; ++i) {
    const std::uint64_t last = i + 1 == count ? total - 1 : std::min(total, first + size) - 1;
    out.push_back(Segment{first, last, 0, {}});
    first = last + 1;
  }
  // A file of at most one chunk ends up as a single segment here, which is no split.
  if (out.size() < 2) return {};
  return out;
}

// Reads the header as a comma-separated list, ignoring case and surrounding blanks: `none, Bytes`
// is accepted, while an absent header or `none` alone is not.
bool ranges_accepted(std::optional<std::string_view> accept_ranges) {
  if (!accept_ranges) return false;
  std::string_view rest = *accept_ranges;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (base::to_lower(base::trim(rest.substr(0, comma))) == "bytes") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A validator that starts with a quote is a strong entity tag. Anything else must parse as a date,
// which a weak `W/` tag does not, and lie before the answer's own date. A file modified in the
// very second of the answer could change again under the same date, so equal dates are refused.
bool strong_validator(std::string_view validator, std::optional<std::string_view> date) {
  if (!valid_validator(validator)) return false;
  if (validator.front() == '"') return true;
  if (!date) return false;
  const auto modified = net::parse_rfc2822_date(validator);
  const auto answered = net::parse_rfc2822_date(*date);
  return modified && answered && *answered - *modified >= 1;
}

// For bytes 1200 to 1999 of 5000, the answer must be a 206 with that exact range and total, a
// length of 800 and the same validator. A missing header fails the first test, before any value is
// read.
bool segment_answer_fits(const SegmentAnswer& answer, std::uint64_t from, std::uint64_t last, std::uint64_t total,
                         std::string_view validator) {
  if (answer.status != 206 || !answer.content_range || !answer.content_length || !answer.validator) return false;
  const auto range = parse_content_range(*answer.content_range);
  const auto length = base::parse_unsigned_decimal(base::trim(*answer.content_length));
  return range && *range == ContentRange{from, last, total} && length && *length == last - from + 1 &&
         *answer.validator == validator;
}

// Each segment adds a line such as `0-1023:512:` followed by its checkpoint. The text's form and
// the segments' order are part of the stored value: changing either makes `segments_consistent`
// reject the attempts already recorded.
std::string segments_digest(const std::vector<Segment>& segments) {
  base::Sha256 hash;
  for (const auto& s : segments)
    hash.update(std::to_string(s.first) + "-" + std::to_string(s.last) + ":" + std::to_string(s.received) + ":" +
                s.checkpoint + "\n");
  return base::hex_lower(hash.finish());
}

bool segments_consistent(const std::vector<Segment>& segments, std::uint64_t total, std::uint64_t received,
                         std::string_view attempt_checkpoint) {
  if (segments.size() < 2) return false;
  std::uint64_t next = 0, held = 0;
  for (const auto& s : segments) {
    // Each segment must start where the previous one ended, from byte 0 on, so gaps and overlaps
    // fail. The order of `first` and `last` is tested before `length()` is used.
    if (s.first != next || s.last < s.first || s.last >= total || s.received > s.length()) return false;
    // A checkpoint is present exactly when bytes are held.
    if (s.received == 0 ? !s.checkpoint.empty() : !is_lower_hex64(s.checkpoint)) return false;
    held += s.received;
    next = s.last + 1;
  }
  return next == total && held == received && segments_digest(segments) == attempt_checkpoint;
}

// A missing table and an attempt without segment rows both give an empty list, not an error.
base::Result<std::vector<Segment>> read_segments(storage::Connection& connection, std::int64_t item,
                                                 std::int64_t attempt) {
  auto made = rows::holds(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                      "AND name='download_segment')");
  if (!made) return pass(made);
  std::vector<Segment> out;
  if (!*made) return out;
  auto stmt = connection.prepare(
      "SELECT segment,first,last,received,checkpoint_sha256 FROM download_segment WHERE item_id=? AND attempt=? "
      "ORDER BY segment");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(item, attempt); !b) return pass(b);
  for (std::int64_t index = 0;; ++index) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) return out;
    const std::int64_t first = stmt->column_int64(1), last = stmt->column_int64(2), got = stmt->column_int64(3);
    // Segment numbers must run from 0 without a gap. Negative values are refused before the casts
    // below, which would turn them into huge offsets.
    if (stmt->column_int64(0) != index || first < 0 || last < first || got < 0)
      return base::fail("Stored download segments are not in order");
    out.push_back(Segment{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last),
                          static_cast<std::uint64_t>(got), stmt->column_optional_text(4).value_or("")});
  }
}

// Opens no transaction of its own. A refusal can come after some rows are written, so the caller
// needs one around it to undo them.
base::Result<void> write_segments(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                  const std::vector<Segment>& segments) {
  if (auto made = connection.exec(kCreateSegments); !made) return made;
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (s.last > kMaxSigned || s.received > s.length() || (s.received > 0 && !is_lower_hex64(s.checkpoint)))
      return refuse("Segmento download non valido");
    held += s.received;
    const std::optional<std::string> digest = s.received > 0 ? std::optional<std::string>(s.checkpoint) : std::nullopt;
    // An existing row takes only new progress, and only if its bounds are the same. Different
    // bounds change no row, and the count below turns that into a refusal, so an attempt's split
    // stays fixed once written.
    auto written = connection.execute(
        "INSERT INTO download_segment(item_id,attempt,segment,first,last,received,checkpoint_sha256) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(item_id,attempt,segment) DO UPDATE SET "
        "received=excluded.received,checkpoint_sha256=excluded.checkpoint_sha256 "
        "WHERE first=excluded.first AND last=excluded.last",
        item, attempt, static_cast<std::int64_t>(i), static_cast<std::int64_t>(s.first),
        static_cast<std::int64_t>(s.last), static_cast<std::int64_t>(s.received), digest);
    if (!written) return pass(written);
    if (*written != 1) return refuse("Segmento download non registrato");
  }
  // No digest while nothing is held, as for a file read in one piece: such a file is cut back before a fresh
  // start (clear_unproven_staging).
  const std::optional<std::string> digest = held > 0 ? std::optional<std::string>(segments_digest(segments)) : std::nullopt;
  auto noted = rows::changed_one(
      connection, "UPDATE download_attempt SET received=?,checkpoint_sha256=? WHERE item_id=? AND attempt=?",
      static_cast<std::int64_t>(held), digest, item, attempt);
  if (!noted) return pass(noted);
  if (!*noted) return refuse("Staging checkpoint non registrato");
  return {};
}

// Gives false, not an error, when the item is no longer running under this attempt, its source's
// presence has changed, or the figures contradict the row. With 500 of 1000 stored, 400 received
// or a total of 1200 gives false; 700 without a total succeeds and keeps the 1000.
base::Result<bool> advance_item_progress(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                         std::uint64_t received, std::optional<std::uint64_t> total) {
  if (received > kMaxSigned || (total && *total > kMaxSigned)) return base::fail("Integer conversion out of range");
  if (total && *total < received) return refuse("Progresso oltre totale dichiarato");
  const auto r = static_cast<std::int64_t>(received);
  const std::optional<std::int64_t> t =
      total ? std::optional<std::int64_t>(static_cast<std::int64_t>(*total)) : std::nullopt;
  return rows::changed_one(
      connection,
      "UPDATE download_item SET received=?,total=COALESCE(?,total) WHERE id=? AND attempt=? AND state='running' "
      "AND received<=? AND (total IS NULL OR ? IS NULL OR total=?) AND (total IS NULL OR ?<=total) "
      "AND EXISTS(SELECT 1 FROM anime_urls a WHERE a.url=download_item.source_url "
      "AND a.presence_token=download_item.presence)",
      r, t, item, attempt, r, t, t, r);
}

// The item's row goes first, as its guards decide whether this attempt may still record anything.
// If they fail, the transaction ends without changes and the answer is false; errors return
// without a commit.
base::Result<bool> record_segment_progress(storage::Connection& connection, std::int64_t item, std::int64_t attempt,
                                           const std::vector<Segment>& segments, std::uint64_t total) {
  std::uint64_t held = 0;
  for (const auto& s : segments) held += s.received;
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto moved = advance_item_progress(connection, item, attempt, held, total);
  if (!moved) return pass(moved);
  if (!*moved) {
    if (auto c = transaction->commit(); !c) return pass(c);
    return false;
  }
  if (auto w = write_segments(connection, item, attempt, segments); !w) return pass(w);
  if (auto c = transaction->commit(); !c) return pass(c);
  return true;
}

}  // namespace keldo::downloads
