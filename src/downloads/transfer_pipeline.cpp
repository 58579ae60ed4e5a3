/*
 * Overlaps the stages of a download so that reading, hashing and flushing need not wait for one
 * another. A BodyReader fills a ring of buffers on one thread, hashes them on a second, and hands
 * them out through next(), some with the digest of all bytes so far. A Checkpointer takes marks of
 * bytes and digest, and on its own thread flushes the staging file, reads the new range back and
 * records it in the ledger, one job at a time. PieceSignal tells a waiting thread that a reader
 * has moved on, and TransferChecks ends a transfer whose attempt, database or disk space no longer
 * holds.
 */
#include "downloads/transfer_pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/text.hpp"
#include "downloads/claims.hpp"
#include "downloads/coordinator_lock.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/row_steps.hpp"
#include "downloads/segments.hpp"
#include "platform/files.hpp"

namespace keldo::downloads {

using rows::pass;
using rows::refuse;

// An exhausted user quota counts as a full disk.
bool is_space_errno(int error) { return error == ENOSPC || error == EDQUOT; }

std::unexpected<base::Error> space_unavailable(base::Error cause) {
  return std::unexpected(download_error(DownloadErrorKind::space_unavailable, std::move(cause)));
}

// Feeds bytes [from, to) of the file to `hash`, and to `also` when given. pread takes its own
// offset, so the descriptor's position does not move. False means the file ended before `to`; the
// digests have then already taken the bytes before that end and no longer stand for a known range.
base::Result<bool> hash_file_range(int fd, std::uint64_t from, std::uint64_t to, base::Sha256& hash,
                                   base::Sha256* also) {
  std::vector<char> buffer(kAttemptChunkBytes);
  std::uint64_t at = from;
  while (at < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error("Cannot read the staging file", {}, errno));
    }
    if (n == 0) return false;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (also) also->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Skips the checks only while nothing forced them and both the byte and the time threshold are
// unmet. `received` must not fall below the value of the last passed check, because the difference
// is unsigned.
base::Result<void> TransferChecks::run_when_due(std::uint64_t received) {
  const auto now = std::chrono::steady_clock::now();
  if (!due_ && received - checked_at_ < kTransferCheckBytes && now - checked_when_ < kTransferCheckEvery) return {};
  auto still = running_.still_running();
  if (!still) return pass(still);
  if (!*still) return refuse("Download annullato o presenza cambiata");
  if (auto checked = check_coordinator_database(*a_.lock, a_.database_path); !checked) return checked;
  if (auto r = recheck_attempt_space(*a_.space, key_, a_.reserve, folder_, volume_); !r)
    return space_unavailable(r.error());
  // Reached only when every check passed, so after a failure the next call checks again.
  checked_at_ = received;
  checked_when_ = now;
  due_ = false;
  return {};
}

// ---- Checkpointer --------------------------------------------------------------------------------------------

Checkpointer::Checkpointer(const DownloadAttempt& a, const OpenStaging& staging,
                           std::optional<std::uint64_t> expected, std::uint64_t held, base::Sha256 held_hash,
                           AttemptMeasurements& measured)
    : a_(a), staging_(staging), expected_(expected), segmented_(false), measured_(measured) {
  // One connection is a single part from byte 0 with no upper bound, as the total may be unknown.
  // `held_hash` must already have taken the `held` bytes, since read-back continues it from there.
  parts_.push_back(Part{0, std::numeric_limits<std::uint64_t>::max(), held, std::move(held_hash), {}});
}

// `held_hashes` runs parallel to `segments`: entry i must already have taken the `received` bytes
// of segment i. The segments must be in file order without gaps, which catch_up relies on.
Checkpointer::Checkpointer(const DownloadAttempt& a, const OpenStaging& staging, std::uint64_t total,
                           const std::vector<Segment>& segments, std::vector<base::Sha256> held_hashes,
                           AttemptMeasurements& measured)
    : a_(a), staging_(staging), expected_(total), segmented_(true), measured_(measured) {
  for (std::size_t i = 0; i < segments.size(); ++i)
    parts_.push_back(Part{segments[i].first, segments[i].last, segments[i].received, std::move(held_hashes[i]),
                          segments[i].checkpoint});
}

// A job already handed over is still flushed and recorded before the thread ends, so this can wait
// for the disk; its result is then dropped.
Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<void> Checkpointer::begin(std::uint64_t received, std::string digest) {
  return begin(std::vector<Mark>{Mark{0, received, std::move(digest)}});
}

// Waits for the job before it, so at most one is in flight and an earlier failure comes back here
// instead of starting a new job. That wait is also what lets this thread read `parts_`, which the
// worker changes without the lock.
base::Result<void> Checkpointer::begin(std::vector<Mark> marks) {
  if (auto previous = finish(); !previous) return previous;
  if (!connection_) {
    if (auto checked = check_coordinator_database(*a_.lock, a_.database_path); !checked) return checked;
    auto opened = storage::Connection::open(a_.database_path, storage::OpenMode::read_write);
    if (!opened) return pass(opened);
    if (auto r = opened->set_busy_timeout(std::chrono::milliseconds(5000)); !r) return r;
    if (auto r = opened->exec("PRAGMA foreign_keys=ON"); !r) return r;
    // Progress writes alone commit without waiting for the device: a kill loses none of them, and a power
    // cut can only take the ledger back to an earlier checkpoint, which names a prefix of bytes already
    // flushed (the bytes always reach the device before the ledger names them).
    if (auto r = opened->exec("PRAGMA synchronous=NORMAL"); !r) return r;
    connection_ = std::move(*opened);
  }
  {
    std::lock_guard lock(mutex_);
    // What the ledger will hold once the job is recorded: for segments, the sum over all of them.
    std::uint64_t named = 0;
    if (segmented_) {
      for (std::size_t i = 0; i < parts_.size(); ++i) {
        // With segments confirmed at 4 and 8 MiB and a mark moving the second to 12 MiB, the sum
        // is 4 + 12 = 16 MiB.
        std::uint64_t held = parts_[i].confirmed;
        for (const auto& m : marks)
          if (m.segment == i) held = m.received;
        named += held;
      }
    } else {
      named = marks.front().received;
    }
    pending_ = named;
    job_ = std::move(marks);
    busy_ = true;
    handed_ = true;
  }
  // One thread for the attempt's whole transfer, started with its first checkpoint.
  if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  changed_.notify_all();
  return {};
}

// True also after a job that failed; the error is reported by finish() or the next begin().
bool Checkpointer::idle() {
  std::lock_guard lock(mutex_);
  return !busy_;
}

// Reports each job's result once: `handed_` is cleared before the result is looked at, so a
// further call returns success and does not run the hook again. A caller has to act on the first
// error.
base::Result<void> Checkpointer::finish() {
  std::uint64_t taken = 0;
  {
    std::unique_lock lock(mutex_);
    if (!handed_) return {};
    changed_.wait(lock, [&] { return !busy_; });
    handed_ = false;
    if (!result_) return result_;
    taken = pending_;
  }
  if (a_.hooks.fault) return a_.hooks.fault(AttemptStep::progress, taken);
  return {};
}

void Checkpointer::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || job_; });
    if (!job_) return;  // stopping with nothing handed over
    std::vector<Mark> job = std::move(*job_);
    // Emptied before the lock is released, so the loop cannot take the same job twice. `busy_`
    // stays true until the result is stored, which is what finish() waits for.
    job_.reset();
    lock.unlock();
    auto result = take(job);
    lock.lock();
    result_ = std::move(result);
    busy_ = false;
    changed_.notify_all();
  }
}

// Flush, read back, commit, in that order; a failure at one step leaves the later ones undone, so
// the ledger keeps its previous checkpoint.
base::Result<void> Checkpointer::take(const std::vector<Mark>& marks) {
  const auto began = std::chrono::steady_clock::now();
  // The bytes reach the device before the ledger names them.
  if (::fdatasync(staging_.fd.get()) != 0) {
    const int error = errno;
    if (is_space_errno(error))
      return space_unavailable(platform::os_error("Cannot flush the staging file", staging_.path, error));
    return std::unexpected(platform::os_error("Cannot flush the staging file", staging_.path, error));
  }
  const auto flushed = std::chrono::steady_clock::now();
  measured_.steps.flush += std::chrono::duration_cast<std::chrono::microseconds>(flushed - began).count();
  if (a_.hooks.fault)
    if (auto f = a_.hooks.fault(AttemptStep::flushed, pending_); !f) return f;
  // What the file holds must be what was written: a range changed behind the transfer before it was read back
  // is never named by a checkpoint (a change after it is seen by the file's stamp, download_attempt.cpp). A
  // range that continues the file's digest in order feeds it on the way.
  for (const Mark& mark : marks) {
    Part& part = parts_.at(mark.segment);
    // Marks count from the segment's first byte. For a segment starting at 16 MiB with 8 MiB
    // confirmed, a mark of 12 MiB reads back file bytes 24 to 28 MiB.
    const std::uint64_t from = part.first + part.confirmed, to = part.first + mark.received;
    base::Sha256* also = segmented_ && from == whole_at_ ? &whole_ : nullptr;
    auto complete = hash_file_range(staging_.fd.get(), from, to, part.hash, also);
    if (!complete) return pass(complete);
    // The digest covers the part from its first byte, not just this range; a snapshot leaves the
    // running hash open for the next mark.
    if (!*complete || base::hex_lower(part.hash.snapshot()) != mark.digest)
      return refuse("Staging cambiato durante la verifica");
    if (also) whole_at_ = to;
    part.confirmed = mark.received;
    part.digest = mark.digest;
  }
  const auto read_back = std::chrono::steady_clock::now();
  measured_.steps.read_back += std::chrono::duration_cast<std::chrono::microseconds>(read_back - flushed).count();
  base::Result<bool> recorded = false;
  if (segmented_) {
    std::vector<Segment> rows;
    // Segments without a mark in this job go in with their earlier values, since the rows are
    // written as one complete list.
    for (const Part& p : parts_) rows.push_back(Segment{p.first, p.last, p.confirmed, p.digest});
    recorded = record_segment_progress(*connection_, a_.item.item_id, a_.item.attempt, rows, *expected_);
  } else {
    recorded = record_download_progress(*connection_, a_.item.item_id, a_.item.attempt, marks.front().received,
                                        expected_, marks.front().digest);
  }
  const auto committed = std::chrono::steady_clock::now();
  measured_.steps.commit += std::chrono::duration_cast<std::chrono::microseconds>(committed - read_back).count();
  if (!recorded) return pass(recorded);
  if (!*recorded) return refuse(kAttemptNotCurrentText);
  ++measured_.checkpoints;
  if (!segmented_) return {};
  // Runs after the commit, so an error here does not undo the checkpoint just recorded.
  auto caught = catch_up();
  measured_.steps.read_back +=
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - committed).count();
  return caught;
}

base::Result<void> Checkpointer::catch_up() {
  // The file's digest runs in order through every byte already read back, crossing into the next segment
  // once one is whole: the bytes of a later segment confirmed before the ones ahead of it are read again
  // here, from the page cache, while the transfer goes on.
  for (const Part& part : parts_) {
    // With two 16 MiB segments, the first whole and the second confirmed to 8 MiB, `whole_at_` is
    // 16 MiB: the first is skipped here and bytes 16 to 24 MiB are read from the second.
    if (part.last < whole_at_) continue;
    const std::uint64_t end = part.first + part.confirmed;
    if (end > whole_at_) {
      auto complete = hash_file_range(staging_.fd.get(), whole_at_, end, whole_);
      if (!complete) return pass(complete);
      if (!*complete) return refuse("Checkpoint staging incompleto");
      whole_at_ = end;
    }
    // This segment still has a gap at its end, and a digest cannot take later bytes before those.
    if (whole_at_ <= part.last) break;
  }
  return {};
}

// Settles the last job first, because catch_up then runs on the calling thread over state the
// worker also uses.
base::Result<std::string> Checkpointer::file_digest() {
  if (auto settled = finish(); !settled) return pass(settled);
  const auto began = std::chrono::steady_clock::now();
  auto caught = catch_up();
  measured_.steps.read_back +=
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  if (!caught) return pass(caught);
  // An unknown total is refused as well, since nothing would show that the digest reaches the end.
  if (!expected_ || whole_at_ != *expected_) return refuse("Range incompleti");
  return base::hex_lower(whole_.finish());
}

// ---- PieceSignal ------------------------------------------------------------------------------------------------

void PieceSignal::raise() {
  {
    std::lock_guard lock(mutex);
    ++count;
  }
  changed.notify_all();
}

// `seen` should come from now() before the caller looks at its readers: a raise in between then
// ends the wait at once instead of being missed. Running out of patience looks the same as a
// raise, so the caller must look again.
void PieceSignal::wait(std::uint64_t seen, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, patience, [&] { return count != seen; });
}

std::uint64_t PieceSignal::now() {
  std::lock_guard lock(mutex);
  return count;
}

// ---- BodyReader -------------------------------------------------------------------------------------------------

BodyReader::BodyReader(std::unique_ptr<MediaBody> body, base::Sha256& hash, std::uint64_t held,
                       std::optional<std::uint64_t> expected, std::uint64_t interval, AttemptMeasurements& measured,
                       Bounds bounds)
    : body_(std::move(body)), hash_(hash), received_(held), expected_(expected), interval_(interval),
      measured_(measured), bounds_{bounds.limit, bounds.signal, std::clamp<std::size_t>(bounds.slots, 2, kSlots)} {
  for (std::size_t i = 0; i < bounds_.slots; ++i) buffers_[i].resize(kAttemptChunkBytes);
  if (body_) {
    reading_ = std::thread([this] { read_body(); });
    hashing_ = std::thread([this] { hash_pieces(); });
  } else {
    // Without a body the first next() reports the end straight away.
    ended_ = true;
  }
}

BodyReader::~BodyReader() { stop(); }

// The piece returned is a view into a ring slot and lasts only until the following call, which
// gives the slot back to the reader, even if that call then times out.
base::Result<BodyReader::Piece> BodyReader::next(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (taken_ > released_) {
    released_ = taken_;
    changed_.notify_all();
  }
  // The end counts only once every piece read has been hashed, so pieces that arrived before an
  // error are handed out before the error is.
  if (!changed_.wait_for(lock, patience, [&] { return taken_ < hashed_ || (ended_ && hashed_ == produced_); }))
    return Piece{{}, std::nullopt, true};
  if (taken_ < hashed_) {
    const std::size_t index = taken_ % bounds_.slots;
    Piece piece{std::string_view(buffers_[index].data(), sizes_[index]), std::move(checkpoints_[index])};
    checkpoints_[index].reset();
    ++taken_;
    return piece;
  }
  if (error_) return std::unexpected(*error_);
  return Piece{};
}

// Can be called again, as the destructor does: threads already joined are skipped.
void BodyReader::stop() {
  bool reading = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    reading = !ended_;
  }
  changed_.notify_all();
  if (reading_.joinable()) {
    // A read blocked on the network does not see `stopping_`, so it has to be interrupted or the
    // join could hang on it.
    if (reading) body_->interrupt();
    reading_.join();
  }
  if (hashing_.joinable()) hashing_.join();
  body_.reset();
}

void BodyReader::read_body() {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      // The counters only grow and the slot is the count modulo the slots. With 4 slots, 6 pieces
      // produced and 2 released, the ring is full; releasing one more lets piece 6 go into slot 2,
      // which that piece held.
      changed_.wait(lock, [&] { return stopping_ || produced_ - released_ < bounds_.slots; });
      if (stopping_) return;
      index = produced_ % bounds_.slots;
    }
    std::size_t want = buffers_[index].size();
    // At the limit `want` becomes 0, and the body ends without another read that could wait for
    // bytes nobody asked for.
    if (bounds_.limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *bounds_.limit - read_));
    base::Result<std::size_t> got = std::size_t{0};
    if (want > 0) got = body_->read(std::span<char>(buffers_[index].data(), want));
    {
      std::lock_guard lock(mutex_);
      if (!got || *got == 0) {
        if (!got) error_ = got.error();
        ended_ = true;
      } else {
        ++measured_.reads;
        read_ += *got;
        sizes_[index] = *got;
        ++produced_;
      }
    }
    changed_.notify_all();
    if (!got || *got == 0) {
      // The hashing thread raises the signal only after a piece, so without this a waiter would
      // not hear of an end that comes once all pieces are hashed.
      if (bounds_.signal) bounds_.signal->raise();
      return;
    }
  }
}

void BodyReader::hash_pieces() {
  std::uint64_t unflushed = 0;
  std::int64_t digest_us = 0;
  for (;;) {
    std::size_t index = 0, size = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || hashed_ < produced_ || ended_; });
      // A stop leaves unhashed pieces behind; a plain end leaves the loop only when none remain.
      if (stopping_ || hashed_ == produced_) break;
      index = hashed_ % bounds_.slots;
      size = sizes_[index];
    }
    const auto began = std::chrono::steady_clock::now();
    hash_.update(std::string_view(buffers_[index].data(), size));
    received_ += size;
    unflushed += size;
    std::optional<std::string> checkpoint;
    // Digests fall on piece boundaries. With an interval of 4 MiB and 1 MiB pieces, a 10 MiB body
    // gets them at 4, 8 and 10 MiB; with an unknown total the last 2 MiB would get none.
    if (unflushed >= interval_ || (expected_ && received_ >= *expected_)) {
      checkpoint = base::hex_lower(hash_.snapshot());
      unflushed = 0;
    }
    digest_us +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    {
      std::lock_guard lock(mutex_);
      // Stored under the same lock as the count, so next() cannot see the piece without its
      // digest.
      checkpoints_[index] = std::move(checkpoint);
      ++hashed_;
    }
    changed_.notify_all();
    if (bounds_.signal) bounds_.signal->raise();
  }
  // Added once as the thread ends, so the figure is complete only after stop().
  measured_.steps.digest += digest_us;
}

}  // namespace keldo::downloads
