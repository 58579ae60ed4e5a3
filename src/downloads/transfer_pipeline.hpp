// The threads beside one attempt's transfer loop: the body read ahead and hashed, and the durable checkpoints.
//
// The loop (download_attempt.cpp) checks, charges and writes each chunk in order on the worker thread; the
// `BodyReader` reads the response ahead into a ring of chunk buffers and hashes them in order on two threads of
// its own, and the `Checkpointer` flushes the staging file and commits the ledger row naming those bytes on a
// third, one checkpoint at a time, so the network, the digest and the disk work while the loop goes on. Both
// join their threads when dropped; everything they reference must outlive them.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/result.hpp"
#include "downloads/claims.hpp"
#include "downloads/download_attempt.hpp"
#include "downloads/segments.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

// A full volume (or quota) is a pause for space, not a failure of the attempt.
bool is_space_errno(int error);
std::unexpected<base::Error> space_unavailable(base::Error cause);

// The pace of the transfer's checks of the ledger, the database and the volume (the cancel flag is read before
// every chunk): once per this many bytes of transfer, at each checkpoint and after a wait, and at least every
// `kTransferCheckEvery`. So a stop is seen within a MiB or a tenth of a second without a query and three
// file-system lookups for every 64 KiB.
inline constexpr std::uint64_t kTransferCheckBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kTransferCheckEvery{100};

class TransferChecks {
 public:
  TransferChecks(const DownloadAttempt& a, RunningItemCheck& running, std::string space_key,
                 std::filesystem::path folder, std::string volume)
      : a_(a), running_(running), key_(std::move(space_key)), folder_(std::move(folder)), volume_(std::move(volume)) {}
  // The item still running, the database still the coordinator's, and space for what is left, when due.
  base::Result<void> run_when_due(std::uint64_t received);
  // The next call checks whatever the pace.
  void soon() { due_ = true; }

 private:
  const DownloadAttempt& a_;
  RunningItemCheck& running_;
  const std::string key_;
  const std::filesystem::path folder_;
  const std::string volume_;
  std::uint64_t checked_at_ = 0;
  std::chrono::steady_clock::time_point checked_when_{};
  bool due_ = true;
};

// Feeds bytes [from, to) of the file to `hash` (and to `also`, when given); false when the file ends before `to`.
base::Result<bool> hash_file_range(int fd, std::uint64_t from, std::uint64_t to, base::Sha256& hash,
                                   base::Sha256* also = nullptr);

// Takes the transfer's durable checkpoints beside it: the flush of the staging file, the reading back of the
// range flushed since the last checkpoint, and then the ledger commit naming those bytes run on one thread of the
// attempt's own while the next chunks are read, written and hashed. The reading back continues a second digest
// over what the file holds, which must equal the digest of what was written: so the file is read once, a range
// at a time beside the transfer, and no whole reading follows the last byte. At most one checkpoint is in flight
// (the next one waits for it), so each names only bytes that were written before its flush began, and a stop
// loses at most two intervals of transfer. The commits go through a connection of their own.
class Checkpointer {
 public:
  // `held` bytes are already in the file, checked against an earlier checkpoint; `held_hash` is their digest.
  Checkpointer(const DownloadAttempt& a, const OpenStaging& staging, std::optional<std::uint64_t> expected,
               std::uint64_t held, base::Sha256 held_hash, AttemptMeasurements& measured);
  // A file of `total` bytes fetched in segments, each holding `received` bytes checked against its digest, whose
  // digest is `held_hashes[i]`. Beside the checkpoints it digests the file in order as far as the segments have
  // been read back without a gap (`file_digest`).
  Checkpointer(const DownloadAttempt& a, const OpenStaging& staging, std::uint64_t total,
               const std::vector<Segment>& segments, std::vector<base::Sha256> held_hashes,
               AttemptMeasurements& measured);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Starts the checkpoint of the first `received` bytes, whose digest is `digest`, once the one in flight ended
  // well (its failure is returned instead).
  base::Result<void> begin(std::uint64_t received, std::string digest);
  // A checkpoint of segments: each mark names a segment, the bytes written from its first byte and their digest.
  struct Mark {
    std::size_t segment = 0;
    std::uint64_t received = 0;
    std::string digest;
  };
  base::Result<void> begin(std::vector<Mark> marks);
  // Waits for the checkpoint in flight, if any: its result, after the test hook of a taken checkpoint.
  base::Result<void> finish();
  // No checkpoint in flight (`finish` returns at once).
  bool idle();
  // The bytes flushed, read back and recorded so far; only while no checkpoint is in flight.
  std::uint64_t confirmed() const { return parts_[0].confirmed; }
  // Of segments, once every byte is checkpointed and none is in flight: the digest of the whole file, read in
  // order (most of it beside the transfer, the rest now).
  base::Result<std::string> file_digest();

 private:
  void work();
  base::Result<void> take(const std::vector<Mark>& marks);
  base::Result<void> catch_up();

  struct Part {
    std::uint64_t first = 0, last = 0;
    std::uint64_t confirmed = 0;   // bytes from `first` flushed, read back and recorded
    base::Sha256 hash;             // of those bytes, as read back from the file
    std::string digest;            // its last recorded value
  };

  const DownloadAttempt& a_;
  const OpenStaging& staging_;
  const std::optional<std::uint64_t> expected_;
  const bool segmented_;
  AttemptMeasurements& measured_;  // the flush, commit and checkpoint counts are the checkpoint thread's own
  std::optional<storage::Connection> connection_;
  std::vector<Part> parts_;      // the checkpoint thread's own while a checkpoint is in flight
  base::Sha256 whole_;           // of the file's first `whole_at_` bytes, in order (segments)
  std::uint64_t whole_at_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<Mark>> job_;  // handed to the thread, not yet taken
  bool busy_ = false;          // a job handed over and not finished
  bool handed_ = false;        // a job handed over whose end `finish` has not reported yet
  bool stopping_ = false;
  base::Result<void> result_;  // of the last finished job
  std::uint64_t pending_ = 0;  // bytes the job in flight names
  std::thread thread_;
};

// Wakes the transfer loop when any of several body readers has a piece (or its end) ready.
struct PieceSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
  void raise();
  // Waits until `count` moves past `seen` or `patience` passes.
  void wait(std::uint64_t seen, std::chrono::milliseconds patience);
  std::uint64_t now();
};

// Where a body reader stops on its own, and whom it tells of each piece: a segment read from a response that
// may go on past it, and the loop that waits for several readers.
struct ReaderBounds {
  std::optional<std::uint64_t> limit;  // bytes to read at most, then a clean end
  PieceSignal* signal = nullptr;
  std::size_t slots = 16;              // chunk buffers, at most `BodyReader::kSlots`
};

// Reads the body ahead of the transfer loop, so the connection is read while the loop checks, writes and
// flushes: a reading thread fills up to `kSlots` chunk buffers of at most 64 KiB (memory only, never the disk),
// a hashing thread feeds them to the digest in order, and the loop takes them one at a time in order, each after
// its own checks. A chunk that ends a checkpoint interval (or the known length) comes with the digest of every
// byte through it. The reading stops at the end of the body, at its first error (handed over after the chunks
// before it), or when the loop stops it: then a read that waits is interrupted, both threads are joined and the
// response is dropped, so its connection and permit go back. Dropping the reader stops it.
class BodyReader {
 public:
  static constexpr std::size_t kSlots = 16;
  using Bounds = ReaderBounds;

  struct Piece {
    std::string_view bytes;                 // empty at the clean end of the body, or when nothing came yet
    std::optional<std::string> checkpoint;  // the digest through this piece, when a checkpoint falls on it
    bool pending = false;                   // nothing came within the patience given: not the end
  };

  BodyReader(std::unique_ptr<MediaBody> body, base::Sha256& hash, std::uint64_t held,
             std::optional<std::uint64_t> expected, std::uint64_t interval, AttemptMeasurements& measured,
             Bounds bounds = {});
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The next piece, once read and hashed, or a pending piece when none is ready within `patience` (so the
  // loop can look at its cancel flag while the server is slow); the previous piece's buffer is given back first.
  base::Result<Piece> next(std::chrono::milliseconds patience);
  // Ends the reading (a read in progress is interrupted), joins the threads and drops the response.
  void stop();

 private:
  void read_body();
  void hash_pieces();

  std::unique_ptr<MediaBody> body_;
  base::Sha256& hash_;
  std::uint64_t received_;  // the hashing thread's own
  const std::optional<std::uint64_t> expected_;
  const std::uint64_t interval_;
  AttemptMeasurements& measured_;  // `reads` is the reading thread's, `steps.digest` the hashing thread's
  const Bounds bounds_;
  std::uint64_t read_ = 0;  // the reading thread's own
  std::array<std::vector<char>, kSlots> buffers_;
  std::array<std::size_t, kSlots> sizes_{};
  std::array<std::optional<std::string>, kSlots> checkpoints_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Pieces in order: read <= produced, hashed <= produced, handed to the loop <= hashed, given back <= taken.
  std::uint64_t produced_ = 0;
  std::uint64_t hashed_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t released_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
  std::optional<base::Error> error_;
  std::thread reading_;
  std::thread hashing_;
};

}  // namespace keldo::downloads
