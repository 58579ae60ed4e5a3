// The attempt rows of the ledger and the staging files they name (download_attempt.hpp): a new attempt's row,
// the search for one to resume, its checkpoints, and the staging file made afresh or reopened and checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "downloads/download_attempt.hpp"
#include "downloads/row_steps.hpp"
#include "downloads/segments.hpp"
#include "downloads/staging_cleanup.hpp"
#include "downloads/transfer_pipeline.hpp"
#include "platform/files.hpp"

namespace keldo::downloads {

namespace {

namespace fs = std::filesystem;
using rows::pass;
using rows::refuse;
using storage::Connection;

using rows::is_lower_hex64;
using rows::kMaxSigned;

// The staging names of one presence: ".kel-do-owned-P-I-A.part" with P the presence.
bool is_staging_name_of(std::string_view name, std::int64_t presence) {
  auto parsed = parse_staging_name(name);
  return parsed && parsed->presence == presence;
}

}  // namespace

// Writes the attempt's row and its segments in one transaction, after checking that the attempt is
// still the item's current one. The staging file must exist already, since its device and inode
// numbers are part of the row.
base::Result<void> begin_download_attempt(Connection& connection, std::int64_t item, std::int64_t presence,
                                          std::int64_t attempt, std::string_view stage_path,
                                          std::string_view destination, std::uint64_t device, std::uint64_t file_id,
                                          const std::optional<std::string>& validator,
                                          std::optional<std::uint64_t> expected,
                                          const std::vector<Segment>& segments) {
  if (stage_path.empty() || destination.empty() || (validator && !valid_validator(*validator)))
    return refuse("Dati staging non validi");
  // Segments need a validator and a known length, and `last` is inclusive: with 1000 bytes
  // expected, the final segment must end at 999.
  if (!segments.empty() && (!validator || !expected || segments.back().last + 1 != *expected))
    return refuse("Dati staging non validi");
  // The length is stored as a signed 64-bit integer, so a larger one is turned away before the
  // cast below.
  if (expected && *expected > kMaxSigned) return base::fail("Integer conversion out of range");
  // An immediate transaction takes SQLite's write lock at once, so no other writer can change the
  // item between the check and the insert.
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  // Holds while the series row still carries this presence, the item runs this very attempt
  // without a proof, and at least one active request wants it.
  auto current = rows::holds(connection,
                             "SELECT EXISTS(SELECT 1 FROM download_item x JOIN anime_urls a ON a.url=x.source_url "
                             "AND a.presence_token=x.presence WHERE x.id=? AND x.presence=? AND x.attempt=? "
                             "AND x.state='running' AND x.proof IS NULL AND EXISTS(SELECT 1 FROM download_interest i "
                             "WHERE i.item_id=x.id AND i.active=1))",
                             item, presence, attempt);
  if (!current) return pass(current);
  if (!*current) return refuse(kAttemptNotCurrentText);
  const std::optional<std::int64_t> length =
      expected ? std::optional<std::int64_t>(static_cast<std::int64_t>(*expected)) : std::nullopt;
  // Device and inode are unsigned 64-bit numbers that may not fit SQLite's signed integers, so
  // they are kept as decimal text and parsed again when read.
  auto inserted = connection.execute(
      "INSERT INTO download_attempt(item_id,attempt,presence,stage_path,destination,device,file_id,validator,expected) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      item, attempt, presence, stage_path, destination, std::to_string(device), std::to_string(file_id), validator,
      length);
  if (!inserted) return pass(inserted);
  if (!segments.empty())
    if (auto written = write_segments(connection, item, attempt, segments); !written) return written;
  return transaction->commit();
}

// Empties the staging files of this item's earlier attempts that never reached a checkpoint, which
// gives their disk space back. The files themselves stay. A row or file that does not match is
// skipped; only database errors are returned.
base::Result<void> clear_unproven_staging(Connection& connection, const ClaimedDownload& item,
                                          const fs::path& canonical_folder) {
  // A resumed attempt can name the same file as the one it continues. If attempt 1 holds 500 bytes
  // and attempt 2 resumed its file but stopped with received 0, attempt 2's row fits the first
  // conditions, and the NOT EXISTS keeps attempt 1's bytes from being cut.
  auto stmt = connection.prepare(
      "SELECT stage_path,device,file_id FROM download_attempt WHERE item_id=? AND presence=? AND attempt<? "
      "AND received=0 AND checkpoint_sha256 IS NULL AND NOT EXISTS(SELECT 1 FROM download_attempt o "
      "WHERE o.stage_path=download_attempt.stage_path AND o.received>0)");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(item.item_id, item.presence, item.attempt); !b) return pass(b);
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) return {};
    const fs::path path = stmt->column_text(0);
    const auto device = base::parse_unsigned_decimal(stmt->column_text(1));
    const auto file_id = base::parse_unsigned_decimal(stmt->column_text(2));
    // The stored path is used only if it lies directly in the episode folder and its name carries
    // this presence, so a stale or odd row cannot lead to some other file.
    if (!device || !file_id || path.parent_path() != canonical_folder ||
        !is_staging_name_of(path.filename().native(), item.presence))
      continue;
    // The file is opened without O_TRUNC because its identity is not known yet. O_NOFOLLOW refuses
    // a symbolic link as the last part, and O_NONBLOCK keeps the open from waiting on a named
    // pipe.
    platform::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st {};
    // Device and inode must be those recorded for the attempt, since another file may have taken
    // the name meanwhile. An empty file has nothing to cut.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != *device || static_cast<std::uint64_t>(st.st_ino) != *file_id ||
        st.st_size == 0)
      continue;
    // Best effort: a file that cannot be cut back keeps its bytes, which nothing ever trusts.
    (void)::ftruncate(fd.get(), 0);
  }
}

// Looks for the newest checkpointed attempt of the same series, presence, episode and destination.
// An empty result means the download starts from the beginning.
base::Result<std::optional<ResumeCandidate>> find_resume_attempt(Connection& connection, const ClaimedDownload& item,
                                                                 std::string_view destination) {
  using Found = std::optional<ResumeCandidate>;
  // The attempt may be an earlier one of this item, or belong to another item that has stopped.
  // The NOT EXISTS drops a staging file that another running or cancelling attempt names, so two
  // transfers never write to one file; the caller's own attempt does not count against itself.
  auto stmt = connection.prepare(
      "SELECT a.item_id,a.attempt,a.stage_path,a.device,a.file_id,a.validator,a.received,a.expected,"
      "a.checkpoint_sha256 FROM download_attempt a JOIN download_item x ON x.id=a.item_id "
      "WHERE x.source_url=?1 AND x.presence=?2 AND x.episode_key=?3 AND a.destination=?4 AND x.proof IS NULL "
      "AND a.resume_allowed=1 AND a.validator IS NOT NULL AND a.received>0 AND a.checkpoint_sha256 IS NOT NULL "
      "AND ((x.id=?5 AND a.attempt<?6) OR (x.id<>?7 AND x.state IN ('failed','cancelled','paused','interrupted'))) "
      "AND NOT EXISTS(SELECT 1 FROM download_attempt b JOIN download_item y ON y.id=b.item_id AND y.attempt=b.attempt "
      "WHERE b.stage_path=a.stage_path AND y.state IN ('running','cancelling') AND NOT (b.item_id=?8 AND b.attempt=?9)) "
      "ORDER BY a.rowid DESC LIMIT 1");
  if (!stmt) return pass(stmt);
  // The values follow the parameter numbers: ?5, ?7 and ?8 all take the item id, ?6 and ?9 the
  // attempt.
  if (auto b = stmt->bind_all(item.source_url, item.presence, item.episode_key, destination, item.item_id,
                              item.attempt, item.item_id, item.item_id, item.attempt);
      !b)
    return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return Found{};
  ResumeCandidate c;
  c.item_id = stmt->column_int64(0);
  c.attempt = stmt->column_int64(1);
  c.stage_path = stmt->column_text(2);
  const auto device = base::parse_unsigned_decimal(stmt->column_text(3));
  const auto file = base::parse_unsigned_decimal(stmt->column_text(4));
  // Numbers that cannot be read are reported as errors, unlike the unusable checkpoints below,
  // which merely give no candidate.
  if (!device || !file) return base::fail("Stored staging identity is not a decimal number");
  c.device = *device;
  c.file_id = *file;
  c.validator = stmt->column_text(5);
  const std::int64_t received = stmt->column_int64(6);
  const auto expected = stmt->column_optional_int64(7);
  if (received < 0 || (expected && *expected < 0)) return base::fail("Stored attempt length is negative");
  c.received = static_cast<std::uint64_t>(received);
  if (expected) c.expected = static_cast<std::uint64_t>(*expected);
  c.checkpoint = stmt->column_text(8);
  // A resume needs a validator and a full digest of 64 characters; without them the attempt is
  // passed over.
  if (c.received == 0 || !valid_validator(c.validator) || c.checkpoint.size() != 64) return Found{};
  stmt = std::unexpected(base::Error{});  // the statement ends before the segments are read
  auto segments = read_segments(connection, c.item_id, c.attempt);
  if (!segments) return pass(segments);
  if (!segments->empty()) {
    // Segments must agree with the row's own length, received count and checkpoint. If they do
    // not, the candidate is dropped, as it is unclear which bytes are held.
    if (!c.expected || !segments_consistent(*segments, *c.expected, c.received, c.checkpoint)) return Found{};
    c.segments = std::move(*segments);
  }
  return Found{std::move(c)};
}

// Moves the item's progress and the attempt's checkpoint forward together. It returns false when
// the item's row did not advance, and then leaves the checkpoint as it was.
base::Result<bool> record_download_progress(Connection& connection, std::int64_t item, std::int64_t attempt,
                                            std::uint64_t received, std::optional<std::uint64_t> total,
                                            std::string_view checkpoint) {
  // open_resume_staging compares this text with hex_lower output, so another spelling of the same
  // digest would never match.
  if (!is_lower_hex64(checkpoint)) return refuse("Digest checkpoint non valido");
  if (received > kMaxSigned || (total && *total > kMaxSigned)) return base::fail("Integer conversion out of range");
  // Received may equal the total, which is the state of a finished transfer.
  if (total && *total < received) return refuse("Progresso oltre totale dichiarato");
  const auto r = static_cast<std::int64_t>(received);
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto moved = advance_item_progress(connection, item, attempt, received, total);
  if (!moved) return pass(moved);
  // There is nothing to store, so the commit just ends the transaction.
  if (!*moved) {
    if (auto c = transaction->commit(); !c) return pass(c);
    return false;
  }
  // The count and its digest change in one statement: a digest paired with another count would
  // make the next resume refuse good bytes.
  auto noted = rows::changed_one(
      connection, "UPDATE download_attempt SET received=?,checkpoint_sha256=? WHERE item_id=? AND attempt=?", r,
      checkpoint, item, attempt);
  if (!noted) return pass(noted);
  // The item advanced but its attempt has no row. This returns before the commit, so the two are
  // not stored out of step.
  if (!*noted) return refuse("Staging checkpoint non registrato");
  if (auto c = transaction->commit(); !c) return pass(c);
  return true;
}

// Clears resume_allowed on the candidate, which find_resume_attempt requires to be 1, so the same
// staging bytes are not offered again.
base::Result<void> forbid_attempt_resume(Connection& connection, const ClaimedDownload& item,
                                         const ResumeCandidate& candidate) {
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  // Only the item's current running attempt may bar a candidate; a worker that has lost its claim
  // is refused.
  auto running = download_item_still_running(connection, item.item_id, item.presence, item.attempt);
  if (!running) return pass(running);
  if (!*running) return refuse("Attempt non più corrente");
  // The candidate may belong to another item, but that item must be for the same series, presence
  // and episode. Asking for resume_allowed=1 means a second call changes no row and is refused.
  auto barred = rows::changed_one(
      connection,
      "UPDATE download_attempt SET resume_allowed=0 WHERE item_id=? AND attempt=? AND presence=? AND resume_allowed=1 "
      "AND EXISTS(SELECT 1 FROM download_item x WHERE x.id=download_attempt.item_id AND x.source_url=? "
      "AND x.presence=? AND x.episode_key=?)",
      candidate.item_id, candidate.attempt, item.presence, item.source_url, item.presence, item.episode_key);
  if (!barred) return pass(barred);
  if (!*barred) return refuse("Checkpoint non più corrente");
  return transaction->commit();
}

// Makes a new file named after presence, item and attempt. O_EXCL turns a name that is already
// taken into an error, so existing bytes are never overwritten.
base::Result<OpenStaging> create_staging_file(const fs::path& folder, std::int64_t item, std::int64_t presence,
                                              std::int64_t attempt) {
  if (item <= 0 || presence <= 0 || attempt <= 0 || !folder.is_absolute()) return refuse("Identità staging non valida");
  std::error_code ec;
  // Resolving links needs the folder to exist. It also gives the path the form that later checks
  // compare with the recorded file's parent folder.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(platform::os_error("Cannot resolve the episode folder", folder, ec.value()));
  const fs::path path = canonical / staging_name(presence, item, attempt);
  // Media, not private data: the user's umask decides who may read it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    if (is_space_errno(errno)) return space_unavailable(platform::os_error("Cannot create the staging file", path, errno));
    return std::unexpected(platform::os_error("Cannot create the staging file", path, errno));
  }
  return OpenStaging{path, platform::UniqueFd{fd}};
}

// Reopens a candidate's file and checks, in this order, its type, its identity and the digest of
// its held bytes. The file is changed only after all of them match.
base::Result<OpenStaging> open_resume_staging(const fs::path& folder, std::int64_t item, std::int64_t presence,
                                              std::int64_t attempt, const ResumeCandidate& candidate) {
  if (item <= 0 || presence <= 0 || attempt <= 0 || candidate.item_id <= 0 || candidate.attempt <= 0 ||
      candidate.received == 0 || !folder.is_absolute())
    return refuse("Identità ripresa non valida");
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(platform::os_error("Cannot resolve the episode folder", folder, ec.value()));
  // A chain of resumes keeps writing the first file: the candidate's own row names it when the candidate itself
  // was a resume.
  const fs::path recorded(candidate.stage_path);
  // For example, attempt 3 resumed attempt 2, which had resumed attempt 1: attempt 2's row names
  // attempt 1's file, and a name built from attempt 2 would point to a file that was never made.
  const fs::path path = recorded.parent_path() == canonical && is_staging_name_of(recorded.filename().native(), presence)
                            ? recorded
                            : canonical / staging_name(presence, candidate.item_id, candidate.attempt);
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test, and a named
  // pipe is refused before an open could wait on it.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(platform::os_error("Cannot read the staging file", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse("Staging ripresa non qualificabile");
  platform::UniqueFd fd{::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
  if (!fd.valid()) return std::unexpected(platform::os_error("Cannot open the staging file", path, errno));
  // The name may have been given to another file between lstat and open, so the checks below use
  // the state of the file that is actually open.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(platform::os_error("Cannot read the staging file", path, errno));
  if (static_cast<std::uint64_t>(st.st_dev) != candidate.device ||
      static_cast<std::uint64_t>(st.st_ino) != candidate.file_id)
    return refuse("Checkpoint ripresa non corrispondente");
  if (!candidate.segments.empty()) {
    // Each segment's held bytes against its own digest; the file may hold more past any of them, never more
    // than the whole.
    if (!candidate.expected || static_cast<std::uint64_t>(st.st_size) > *candidate.expected)
      return refuse("Checkpoint ripresa non corrispondente");
    for (const Segment& segment : candidate.segments) {
      if (segment.received == 0) continue;
      base::Sha256 hash;
      // The end is exclusive: a segment with first 1000 and received 500 hashes bytes 1000 to
      // 1499.
      auto complete = hash_file_range(fd.get(), segment.first, segment.first + segment.received, hash);
      if (!complete) return pass(complete);
      if (!*complete || base::hex_lower(hash.finish()) != segment.checkpoint)
        return refuse("Checkpoint ripresa non corrispondente");
    }
    // The held ranges are spread over the file, so there is no single end to cut back to or to
    // continue from.
    return OpenStaging{path, std::move(fd)};
  }
  // A file shorter than its checkpoint has lost bytes that the row counts as held.
  if (static_cast<std::uint64_t>(st.st_size) < candidate.received)
    return refuse("Checkpoint ripresa non corrispondente");
  base::Sha256 hash;
  auto complete = hash_file_range(fd.get(), 0, candidate.received, hash);
  if (!complete) return pass(complete);
  if (!*complete || base::hex_lower(hash.finish()) != candidate.checkpoint)
    return refuse("Checkpoint ripresa non corrispondente");
  // A stop between a chunk's write and its checkpoint leaves bytes past `received`: they were never vouched
  // for, so they go, and the resume continues from the checkpoint.
  if (static_cast<std::uint64_t>(st.st_size) > candidate.received) {
    // With 1300 bytes in the file and 1000 received, the last 300 are cut off. fdatasync puts the
    // new length on disk before the resume adds bytes.
    if (::ftruncate(fd.get(), static_cast<off_t>(candidate.received)) != 0 || ::fdatasync(fd.get()) != 0)
      return std::unexpected(platform::os_error("Cannot cut the staging file back to its checkpoint", path, errno));
  }
  // Hashing may have moved the file position. After the cut the end equals `received`, so the next
  // write continues right behind the checkpoint.
  if (::lseek(fd.get(), 0, SEEK_END) < 0)
    return std::unexpected(platform::os_error("Cannot seek in the staging file", path, errno));
  return OpenStaging{path, std::move(fd)};
}

}  // namespace keldo::downloads
