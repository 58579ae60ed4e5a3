/*
 * Fetches one file as several byte ranges into a single staging file, then proves and publishes
 * it. `run_segmented_transfer` rehashes the bytes already held and starts a reader for each open
 * body. It then loops on one thread: due checks, one piece from each reader, requests for segments
 * without a reader, and a checkpoint once the previous one is through. The lanes share the staging
 * descriptor, its last known stamp and one running space charge. When all lanes are done, the
 * file's digest and that stamp go to `prove_and_publish`, where the proof has to be recorded
 * before the publication.
 */
#include "downloads/segmented_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "downloads/claims.hpp"
#include "downloads/coordinator_lock.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/row_steps.hpp"
#include "downloads/transfer_pipeline.hpp"
#include "platform/files.hpp"

namespace keldo::downloads {

namespace {

namespace fs = std::filesystem;
using rows::pass;
using rows::refuse;

// The longest sleep of a pass in which no reader had anything, so that a cancel or a due check is
// still noticed while the servers are silent.
constexpr auto kBodyPatience = std::chrono::milliseconds(50);
// How often a segment still waiting for a connection asks for a free one while others are being read.
constexpr auto kExtraRetry = std::chrono::milliseconds(250);

std::int64_t since_us(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from).count();
}

// Writes at an explicit offset, so segments can share one descriptor without moving a common file
// position. `pwrite` may take only part of the bytes; the loop then goes on with the rest at the
// advanced offset. Empty input succeeds without a call.
base::Result<void> write_at(const OpenStaging& staging, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(staging.fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes go to the same offset again.
      if (errno == EINTR) continue;
      // Copied at once, because later calls may overwrite `errno`.
      const int error = errno;
      // Errors that mean missing space get the same wrapper as a refused space charge in the
      // transfer loop, which keeps them distinct from other write failures.
      if (is_space_errno(error))
        return space_unavailable(platform::os_error("Cannot write the staging file", staging.path, error));
      return std::unexpected(platform::os_error("Cannot write the staging file", staging.path, error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// Needs the staging descriptor open on entry and closes it on the way. A failure at any step
// returns before the later ones, so nothing is published without a recorded proof.
base::Result<void> prove_and_publish(const DownloadAttempt& a, storage::Connection& connection, OpenStaging& staging,
                                     const fs::path& destination, const Completion& completion,
                                     ConfirmedStaging confirmed, AttemptMeasurements& measured,
                                     std::chrono::steady_clock::time_point began) {
  const ClaimedDownload& item = a.item;
  const std::uint64_t bytes = confirmed.stamp.size;
  const StagingFile file{staging.path, staging.fd.get(), item.item_id, item.presence, item.attempt};
  auto at = std::chrono::steady_clock::now();
  if (auto proven = record_completion_proof(connection, file, destination, completion, confirmed); !proven)
    return proven;
  measured.steps.proof += since_us(at);
  // The hook stands between the recorded proof and the publication; an error from it ends the
  // attempt with the proof in place and the file unpublished.
  if (a.hooks.fault)
    if (auto f = a.hooks.fault(AttemptStep::proof, bytes); !f) return f;
  // A close can report a write error that surfaced late, so its failure stops the publication
  // instead of being dropped.
  if (auto closed = staging.fd.close(); !closed) return closed;
  at = std::chrono::steady_clock::now();
  if (auto checked = check_coordinator_database(*a.lock, a.database_path); !checked) return checked;
  auto published = publish_download(connection, item.item_id, item.presence, item.attempt, base::unix_now_seconds(),
                                    a.hooks.publication);
  measured.steps.publish += since_us(at);
  // Set only on success, and counted from the start of the attempt, not of this function.
  if (published)
    measured.published_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  return published;
}

base::Result<std::unique_ptr<MediaBody>> open_segment(const DownloadAttempt& a, const std::string& url,
                                                      const Segment& segment, std::uint64_t total,
                                                      const std::string& validator, bool wait,
                                                      AttemptMeasurements& measured) {
  // Both ends of the range are inclusive. With `first` 1000, `last` 1999 and 200 bytes received,
  // the request is `bytes=1200-1999`. A segment that is already whole would give a start past its
  // end, so callers must not ask for one.
  const std::uint64_t from = segment.first + segment.received;
  const std::string range = "bytes=" + std::to_string(from) + "-" + std::to_string(segment.last);
  // Without a `fetch_extra` hook the ordinary `fetch` is used even when `wait` is false.
  auto response = wait || !a.media.fetch_extra ? a.media.fetch(url, range, validator)
                                               : a.media.fetch_extra(url, range, validator);
  if (!response) return pass(response);
  if (!*response) return response;  // no connection free now
  MediaBody& body = **response;
  const std::uint16_t status = body.status();
  // Noted before the answer is judged, so refused and postponed answers are counted too.
  measured.statuses.push_back(status);
  // These statuses say nothing about the file itself, so they do not bar a resume. While other
  // segments are being read, the null body lets the caller treat a busy server like a missing
  // connection.
  if (status == 429 || (status >= 500 && status <= 599)) {
    if (wait) return std::unexpected(download_error(DownloadErrorKind::resume_transient));
    return std::unique_ptr<MediaBody>();  // asked again later
  }
  // Any other status has to pass the full comparison. A 200 fails it too: its body would start at
  // byte 0 of the file, not at `from`.
  const SegmentAnswer answer{status, body.header("Content-Range"), body.header("Content-Length"),
                             response_validator(body.header("ETag"), body.header("Last-Modified"))};
  if (!segment_answer_fits(answer, from, segment.last, total, validator))
    return std::unexpected(download_error(DownloadErrorKind::resume_unavailable,
                                          base::text_error("Segmento non corrispondente al file")));
  return response;
}

// Needs at least one segment, since their number divides the read-ahead slots, and one `bodies`
// entry for each. The bodies are moved out of `t`.
base::Result<void> run_segmented_transfer(SegmentedTransfer& t) {
  const DownloadAttempt& a = t.a;
  const ClaimedDownload& item = a.item;
  AttemptMeasurements& measured = t.measured;
  auto cancelled = [&] { return a.cancel && a.cancel->load(); };
  const std::size_t n = t.segments.size();
  const std::uint64_t interval = std::max<std::uint64_t>(a.checkpoint_interval, 1);

  // A segment the server answers wrongly bars this attempt's resume before it pauses.
  auto refused = [&](base::Error error) -> base::Result<void> {
    // Other errors leave `resume_allowed` as it is. The update's own result is ignored so that the
    // caller gets the error that caused it.
    if (download_error_kind(error) == DownloadErrorKind::resume_unavailable)
      (void)t.connection.execute("UPDATE download_attempt SET resume_allowed=0 WHERE item_id=? AND attempt=?",
                                 item.item_id, item.attempt);
    return std::unexpected(std::move(error));
  };

  // Each segment's held bytes, twice: the start of its transfer digest and of its read-back digest.
  std::vector<base::Sha256> hashes(n), held(n);
  std::uint64_t held_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = t.segments[i];
    held_total += s.received;
    if (s.received == 0) continue;
    // One read feeds both digests, and the end offset is exclusive. A file that ends before the
    // held bytes do cannot back its checkpoint, so the attempt stops here.
    auto complete = hash_file_range(t.staging.fd.get(), s.first, s.first + s.received, hashes[i], &held[i]);
    if (!complete) return pass(complete);
    if (!*complete) return refuse("Checkpoint staging incompleto");
  }
  // The baseline for the change detection: each write below first compares the file with the stamp
  // kept here.
  auto stamp = stamp_of(t.staging.fd.get());
  if (!stamp) return pass(stamp);
  auto running = RunningItemCheck::prepare(t.connection, item.item_id, item.presence, item.attempt);
  if (!running) return pass(running);
  TransferChecks checks(a, *running, t.space_key, t.folder, t.volume);

  // Declared before the lanes, so a failed attempt stops every reading first and then waits for the checkpoint
  // in flight.
  Checkpointer checkpoints(a, t.staging, t.total, t.segments, std::move(held), measured);
  // Declared before the lanes because their readers hold its address; locals are destroyed in
  // reverse order, so the readers go first.
  PieceSignal signal;
  // One segment's progress. Both counters run from the segment's first byte and include what was
  // held at the start; `written_through` marks how far write-back has been requested.
  struct Lane {
    std::uint64_t received = 0;
    std::uint64_t written_through = 0;
    AttemptMeasurements scratch;  // the reader's threads' own counters, added up when it ends
    std::unique_ptr<BodyReader> reader;
    std::optional<Checkpointer::Mark> mark;  // written and not yet handed to a checkpoint
    bool done = false;
  };
  // Sized once and not resized afterwards, since each reader works on the `scratch` of its own
  // element.
  std::vector<Lane> lanes(n);
  // The read-ahead of all segments together stays that of one connection.
  const std::size_t slots = std::max<std::size_t>(2, BodyReader::kSlots / n);
  // The digest handed over already contains the held bytes, so it goes on covering the segment
  // from its first byte, while the bounds allow only the bytes still missing.
  auto start = [&](std::size_t i, std::unique_ptr<MediaBody> body) {
    const Segment& s = t.segments[i];
    lanes[i].reader = std::make_unique<BodyReader>(
        std::move(body), hashes[i], s.received, s.length(), interval, lanes[i].scratch,
        BodyReader::Bounds{s.length() - s.received, &signal, slots});
  };
  // The counters are added only after the reader has stopped, because its threads update them
  // until then.
  auto settle = [&](Lane& lane) {
    lane.reader->stop();  // its connection goes back at once
    lane.reader.reset();
    measured.reads += lane.scratch.reads;
    measured.steps.digest += lane.scratch.steps.digest;
  };
  for (std::size_t i = 0; i < n; ++i) {
    lanes[i].received = lanes[i].written_through = t.segments[i].received;
    // A segment that is already whole starts as done and is not requested. An unfinished one
    // without a body keeps a null reader, which the loop counts as waiting.
    lanes[i].done = t.segments[i].received == t.segments[i].length();
    if (!lanes[i].done && t.bodies[i]) start(i, std::move(t.bodies[i]));
  }

  std::uint64_t received = held_total;
  // Counts only bytes beyond `held_total`; the held ones are not charged again.
  std::uint64_t charged = 0;
  bool want_checkpoint = false;
  auto asked = std::chrono::steady_clock::now();
  if (a.live_received) a.live_received->store(received, std::memory_order_relaxed);
  auto lap_start = std::chrono::steady_clock::now();
  // Books the time since the previous lap on one step and restarts the clock, so the steps' times
  // do not overlap.
  auto lap = [&](std::int64_t& step) {
    const auto now = std::chrono::steady_clock::now();
    step += std::chrono::duration_cast<std::chrono::microseconds>(now - lap_start).count();
    lap_start = now;
  };
  // Takes each lane's newest mark and clears it; lanes without new progress are left out.
  auto marks = [&] {
    std::vector<Checkpointer::Mark> out;
    for (Lane& lane : lanes)
      if (lane.mark) out.push_back(std::move(*lane.mark)), lane.mark.reset();
    return out;
  };

  for (;;) {
    if (cancelled()) return refuse("Download annullato o presenza cambiata");
    if (auto checked = checks.run_when_due(received); !checked) return checked;
    lap(measured.steps.checks);

    // Read before the lanes are polled: a piece that arrives after its lane's turn is then news to
    // the wait at the end of the pass.
    const std::uint64_t seen = signal.now();
    bool moved = false;
    std::size_t reading = 0, waiting = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Lane& lane = lanes[i];
      if (lane.done) continue;
      if (!lane.reader) {
        ++waiting;
        continue;
      }
      ++reading;
      if (cancelled()) return refuse("Download annullato o presenza cambiata");
      // A zero wait keeps one slow segment from holding up the others.
      auto piece = lane.reader->next(std::chrono::milliseconds(0));
      if (!piece) return pass(piece);
      if (piece->pending) continue;
      moved = true;
      const Segment& s = t.segments[i];
      // An empty piece that is not pending is the end of the body, which must fall exactly on the
      // segment's end.
      if (piece->bytes.empty()) {
        if (lane.received != s.length()) return refuse("Range incompleti");
        settle(lane);
        lane.done = true;
        --reading;
        continue;
      }
      const std::size_t size = piece->bytes.size();
      // Checked before the write, so surplus bytes cannot overwrite the start of the next segment.
      if (lane.received + size > s.length()) return refuse("Risposta media oltre la lunghezza prevista");
      lap(measured.steps.read);
      // The space is charged a MiB ahead, never past the file's length.
      if (const std::uint64_t wanted = received + size - held_total; wanted > charged) {
        // With nothing held in a 10 MiB file, a first piece of 64 KiB charges 1 MiB; the next
        // charge comes when the bytes received would pass that.
        const std::uint64_t ahead =
            std::min(std::max<std::uint64_t>(wanted - charged, kTransferCheckBytes), t.total - held_total - charged);
        if (auto r = charge_known_write(*a.space, t.space_key, ahead, a.reserve, t.folder, t.volume); !r)
          return space_unavailable(r.error());
        charged += ahead;
      }
      auto before = stamp_of(t.staging.fd.get());
      if (!before) return pass(before);
      if (*before != *stamp) return refuse("Staging cambiato durante la verifica");
      if (auto w = write_at(t.staging, piece->bytes, s.first + lane.received); !w) return w;
      // Taken anew after the write, so that the next comparison does not mistake this thread's own
      // change for a foreign one.
      stamp = stamp_of(t.staging.fd.get());
      if (!stamp) return pass(stamp);
      lane.received += size;
      received += size;
      if (lane.received - lane.written_through >= kTransferCheckBytes) {
        (void)::sync_file_range(t.staging.fd.get(), static_cast<off_t>(s.first + lane.written_through),
                                static_cast<off_t>(lane.received - lane.written_through), SYNC_FILE_RANGE_WRITE);
        lane.written_through = lane.received;
      }
      lap(measured.steps.write);
      measured.received += size;
      if (a.live_received) a.live_received->store(received, std::memory_order_relaxed);
      if (piece->checkpoint) {
        // A newer mark replaces one not yet handed over; it covers more of the same segment.
        lane.mark = Checkpointer::Mark{i, lane.received, std::move(*piece->checkpoint)};
        want_checkpoint = true;
      }
    }
    measured.connections = std::max<std::uint64_t>(measured.connections, reading);
    if (reading == 0 && waiting == 0) break;

    // Segments still to ask: on a connection free at once while others are read, else waiting for one.
    const auto now = std::chrono::steady_clock::now();
    if (waiting > 0 && (reading == 0 || now - asked >= kExtraRetry)) {
      asked = now;
      for (std::size_t i = 0; i < n; ++i) {
        if (lanes[i].done || lanes[i].reader) continue;
        // `reading == 0` is evaluated for each request. With three segments waiting and none being
        // read, the first request waits for a connection; once it has started, the other two take
        // only what is free.
        auto body = open_segment(a, t.url, Segment{t.segments[i].first, t.segments[i].last, lanes[i].received, {}},
                                 t.total, t.validator, reading == 0, measured);
        if (!body) return refused(body.error());
        if (!*body) break;
        start(i, std::move(*body));
        ++reading;
        moved = true;
      }
      checks.soon();
    }
    // One checkpoint runs at a time. While it does, the wish stays set and the lanes go on
    // replacing their marks.
    if (want_checkpoint && checkpoints.idle()) {
      if (auto previous = checkpoints.finish(); !previous) return previous;
      if (auto begun = checkpoints.begin(marks()); !begun) return begun;
      want_checkpoint = false;
      checks.soon();
    }
    lap(measured.steps.wait);
    if (!moved) {
      signal.wait(seen, kBodyPatience);
      lap(measured.steps.read);
    }
  }

  // Every segment is whole: the last checkpoint, then the rest of the file's digest.
  if (cancelled()) return refuse("Download annullato o presenza cambiata");
  // The loop's checks run only when due, so the item is looked up once more before the final
  // steps.
  auto last = download_item_still_running(t.connection, item.item_id, item.presence, item.attempt);
  if (!last) return pass(last);
  if (!*last) return refuse("Download annullato o presenza cambiata");
  lap(measured.steps.checks);
  if (auto previous = checkpoints.finish(); !previous) return previous;
  if (want_checkpoint) {
    if (auto begun = checkpoints.begin(marks()); !begun) return begun;
  }
  auto digest = checkpoints.file_digest();
  lap(measured.steps.wait);
  if (!digest) return pass(digest);
  measured.body_end_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.began).count();
  // Completion ranges have an exclusive end: a segment from 0 to 1023 becomes (0, 1024).
  records::CompletionRanges ranges{t.total, {}};
  for (const Segment& s : t.segments) ranges.ranges.emplace_back(s.first, s.last + 1);
  return prove_and_publish(a, t.connection, t.staging, t.destination, ranges, ConfirmedStaging{*digest, *stamp},
                           measured, t.began);
}

}  // namespace keldo::downloads
