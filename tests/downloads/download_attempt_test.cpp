/*
 * Drives single download attempts from claim to publication against a loopback media server, after
 * testing the small pure pieces they rest on. An attempt writes to a staging file, records
 * checkpoints in the ledger, writes a proof of the finished file and then publishes it under its
 * final name. Most cases stop one attempt through a hook or a server fault, then look at the
 * ledger, the folder and the server's request log. Many then run a second attempt to see whether
 * it resumes, and from which byte.
 */
#include "downloads/download_attempt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "attempt_fixture.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/missing_episodes.hpp"
#include "downloads/requests.hpp"
#include "loopback_client.hpp"
#include "media_server.hpp"
#include "net/http/http_client.hpp"

namespace keldo::downloads::test {
namespace {

namespace fs = std::filesystem;
using keldo::test::MediaFaults;
using keldo::test::MediaServer;
using namespace std::chrono_literals;

TEST(AttemptPieces, Validators) {
  EXPECT_TRUE(valid_validator("\"abc\""));
  EXPECT_TRUE(valid_validator("Wed, 21 Oct 2015 07:28:00 GMT"));
  // A weak validator does not promise identical bytes, so it cannot vouch for joining a new range
  // to an old prefix.
  EXPECT_FALSE(valid_validator("W/\"abc\""));
  // A lone quote is both the first and the last character, so looking at the two ends alone would
  // accept it.
  EXPECT_FALSE(valid_validator("\""));
  EXPECT_FALSE(valid_validator(""));
  // 255 letters and two quotes make 257 characters, which is over the accepted length.
  EXPECT_FALSE(valid_validator("\"" + std::string(255, 'a') + "\""));
  EXPECT_FALSE(valid_validator("\"a\tb\""));
  EXPECT_EQ(response_validator("\"e\"", "Wed, 21 Oct 2015 07:28:00 GMT"), "\"e\"");
  EXPECT_EQ(response_validator("W/\"e\"", "Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);  // no fallback
  EXPECT_EQ(response_validator(std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(response_validator(std::nullopt, std::nullopt), std::nullopt);
}

TEST(AttemptPieces, ContentRanges) {
  EXPECT_EQ(parse_content_range("bytes 100-199/200"), (ContentRange{100, 199, 200}));
  EXPECT_EQ(parse_content_range("bytes  5 - 9 / 10"), (ContentRange{5, 9, 10}));
  // Both ends are inclusive, so a file of 200 bytes ends at 199 and "0-200/200" is out of range.
  // An unknown total is refused as well, since it could not be compared with the size already
  // recorded.
  for (const char* bad : {"bytes 100-199/*", "bytes 100-99/200", "bytes 0-200/200", "bits 0-1/2", "bytes 0-1",
                          "bytes -1/2", "bytes 1-x/2", "bytes"})
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
}

TEST(AttemptPieces, MediaExtensionRule) {
  struct Case {
    const char* destination;
    const char* url;
    const char* result;
  };
  // The extension comes from the last segment of the path, with its case kept and the query and
  // fragment dropped: "ep3.mkv?token=a.b#x" gives .mkv and not .b. A destination that already has
  // an extension keeps it, and an unsuitable one leaves the destination as it was.
  const Case cases[] = {
      {"/l/Il ritorno", "https://cdn.example/v/ep3.MP4", "/l/Il ritorno.MP4"},
      {"/l/Il ritorno", "https://cdn.example/v/ep3.mkv?token=a.b#x", "/l/Il ritorno.mkv"},
      {"/l/Il ritorno", "https://cdn.example/v/ep3.A1B", "/l/Il ritorno.A1B"},
      {"/l/Il ritorno", "https://cdn.example/v/ep3.mpeg4x", "/l/Il ritorno"},  // six characters
      {"/l/Il ritorno", "https://cdn.example/v/ep3.m-4", "/l/Il ritorno"},
      {"/l/Il ritorno", "https://cdn.example/v.mp4/ep3", "/l/Il ritorno"},  // the last segment counts
      {"/l/Il ritorno", "https://cdn.example", "/l/Il ritorno"},
      {"/l/Il ritorno.avi", "https://cdn.example/v/ep3.mp4", "/l/Il ritorno.avi"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(destination_with_media_extension(test.destination, test.url), fs::path(test.result)) << test.url;
}

TEST(AttemptPieces, FolderWalk) {
  keldo::test::TempDir dir;
  const fs::path root = dir.path() / "lib";
  fs::create_directories(root / "a");
  keldo::test::touch(root / "file");
  // The link leads out of the library root, so following it would put an episode outside the
  // library.
  fs::create_symlink(dir.path(), root / "link");
  struct Case {
    fs::path destination;
    const char* error;  // nullptr: settled
  };
  const Case cases[] = {
      {root / "a" / "b" / "c" / "Ep.mp4", nullptr},  // missing levels are made
      {root / "Ep.mp4", nullptr},
      {root / "file" / "Ep.mp4", "Cartella destinazione non qualificabile"},
      {root / "link" / "Ep.mp4", "Cartella destinazione non qualificabile"},
      {root / "a" / ".." / "x" / "Ep.mp4", "Destinazione libreria non valida"},
      {dir.path() / "elsewhere" / "Ep.mp4", "Destinazione fuori libreria"},
      {"relative/Ep.mp4", "Cartella libreria non assoluta"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.destination);
    auto got = settle_destination(root, test.destination);
    if (!test.error) {
      ASSERT_TRUE(got) << got.error().text();
      // The expected path is made canonical because the temporary directory may itself be reached
      // through a link. It can be resolved at this point since the missing folders now exist.
      EXPECT_EQ(got->destination, fs::canonical(test.destination.parent_path()) / test.destination.filename());
      EXPECT_TRUE(fs::is_directory(got->folder));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), test.error);
    }
  }
  // A refused destination must not leave folders behind outside the library.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_FALSE(settle_destination(root, root));  // a destination equal to the root
  // Folders made for episodes take the user's umask, not a private mode.
  struct stat st {};
  ASSERT_EQ(::stat((root / "a" / "b").c_str(), &st), 0);
  // umask() returns the old mask only while setting a new one, so the second call puts it back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(AttemptFixture, FreshDownloadPublishesTheServedBytes) {
  // Uses the program's own checkpoint interval instead of the fixture's smaller one.
  auto done = attempt({}, kCheckpointIntervalBytes);
  ASSERT_TRUE(done) << done.error().internal;
  expect_completed();
  EXPECT_EQ(request_state(rid(1)), "done/completed");
  EXPECT_TRUE(storage::get_setting(c(), "download.notification.pending." + std::to_string(item)).value());
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].range, std::nullopt);
  EXPECT_EQ(integer("SELECT received FROM download_item WHERE id=?", item), static_cast<std::int64_t>(kSize));
}

TEST_F(AttemptFixture, ThroughTheTransferLayersConnectionSlots) {
  net::HttpClientOptions base;
  base.connect_overrides = *net::parse_connect_overrides(media.connect_to_entry("", 443));
  base.ca_file = keldo::test::test_ca_file();
  auto downloader = downloader_http_client(std::chrono::seconds(30), base);
  ASSERT_TRUE(downloader) << downloader.error().internal;
  HostSlots slots(2, 12);
  auto source = transfer_media_source(std::string(kSeriesA), std::string(kSeriesA) + "/3", *downloader, slots, cancel);
  // Just the fetch is taken from the source, as attempt_with supplies its own resolver with the
  // address of the loopback media.
  auto fetch = source.fetch;
  ASSERT_FALSE(attempt_with(fetch, stop_after(300000)));
  // An attempt that ends early must give its connection slot back too, or later transfers to the
  // host would run out of them.
  EXPECT_EQ(slots.held_total(), 0u);
  auto done = attempt_with(fetch, {});
  ASSERT_TRUE(done) << done.error().internal;
  expect_completed();
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_TRUE(requests()[1].range && requests()[1].range->starts_with("bytes="));
  EXPECT_EQ(slots.held_total(), 0u);
}

TEST_F(AttemptFixture, ResumeContinuesFromTheCheckpointPastStrayBytes) {
  ASSERT_FALSE(attempt(stop_after(300000)));
  // Checkpoints come at intervals, so the figure can be past the 300000 asked for. The range
  // expected below is built from the real one.
  const std::int64_t n = checkpoint();
  ASSERT_GE(n, 300000);
  ASSERT_EQ(staging_files(), 1u);
  // A kill between a chunk's write and its checkpoint leaves bytes the ledger never vouched for.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".part") std::ofstream(e.path(), std::ios::app) << "not checkpointed";
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  expect_completed();
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The range starts at the checkpoint and not at the file's length, which is 16 bytes more after
  // the stray text. If-Range repeats the ETag so that a changed file is not joined to the old
  // prefix.
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(n) + "-");
  EXPECT_EQ(log[1].if_range, media.etag(kMediaHost, kMediaPath));
}

TEST_F(AttemptFixture, BytesNoCheckpointVouchedForAreCutBackBeforeAFreshStart) {
  MediaFaults cut;
  cut.cut_after = kSize / 2;
  media.set_faults(kMediaHost, kMediaPath, cut);
  // The interval is twice the file's size and the body breaks halfway, at 530460 bytes, so the
  // ledger still says 0 while the staging file holds data.
  ASSERT_FALSE(attempt({}, kSize * 2)) << "the body broke before any checkpoint";
  EXPECT_EQ(checkpoint(), 0);
  // The path is kept for later: the next attempt downloads into a file of its own, and this one
  // stays in the folder, emptied.
  const auto left = staging_paths();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_GT(fs::file_size(left[0]), 0u);

  media.set_faults(kMediaHost, kMediaPath, {});
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  EXPECT_EQ(file_text(published()), served());
  EXPECT_EQ(fs::file_size(left[0]), 0u) << "nothing vouched for its bytes and nothing could ever resume them";
  EXPECT_EQ(requests().back().range, std::nullopt);
}

TEST_F(AttemptFixture, ChainedResumesKeepOneFile) {
  ASSERT_FALSE(attempt(stop_after(200000)));
  // The bounds rise from call to call, so each attempt has to continue beyond the last one's
  // checkpoint before it stops again.
  ASSERT_FALSE(attempt(stop_after(500000)));
  ASSERT_FALSE(attempt(stop_after(800000)));
  EXPECT_EQ(staging_files(), 1u);
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  expect_completed();
  const auto log = requests();
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_TRUE(log[i].range.has_value());
}

TEST_F(AttemptFixture, CompleteStagingFilePublishesWithoutARequest) {
  // The stop comes at the checkpoint of the last byte, before the proof. The next attempt has
  // nothing left to fetch and goes straight to proof and publication, so the server sees a single
  // request.
  ASSERT_FALSE(attempt(stop_after(kSize)));
  EXPECT_EQ(checkpoint(), static_cast<std::int64_t>(kSize));
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  expect_completed();
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AttemptFixture, LyingServersBarTheCandidate) {
  struct Case {
    const char* what;
    MediaFaults faults;
  };
  MediaFaults ignore;
  ignore.ignore_range = true;
  MediaFaults changed;
  changed.content_generation = 1;
  MediaFaults start;
  start.bad_range = MediaFaults::BadRange::wrong_start;
  MediaFaults size;
  size.bad_range = MediaFaults::BadRange::wrong_size;
  MediaFaults length;
  length.content_length = 1000;
  const Case cases[] = {{"200 to a range", ignore},
                        {"changed ETag", changed},
                        {"wrong Content-Range start", start},
                        {"wrong complete size", size},
                        {"wrong body length", length}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // The case before this one completed the item and closed its request. Without an active
    // request and interest the claim would find nothing, so the ledger is set back by hand.
    run("DELETE FROM download_attempt");
    run("UPDATE download_item SET state='queued',proof=NULL,reason=NULL WHERE id=?", item);
    run("UPDATE download_interest SET active=1");
    run("UPDATE download_request SET state='active',terminal_result=NULL,finished_at=NULL");
    // Before the first attempt the folder does not exist yet, and iterating over it would throw.
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    media.set_faults(kMediaHost, kMediaPath, {});
    // An honest first transfer makes a candidate worth resuming; the fault is set afterwards, so
    // it meets the resume request.
    ASSERT_FALSE(attempt(stop_after(200000)));
    media.set_faults(kMediaHost, kMediaPath, test.faults);
    auto barred = attempt();
    ASSERT_FALSE(barred);
    EXPECT_EQ(download_error_kind(barred.error()), DownloadErrorKind::resume_unavailable);
    // Once the server has contradicted the recorded file, the prefix can no longer be relied on,
    // so no attempt row may still allow a resume.
    EXPECT_EQ(integer("SELECT count(*) FROM download_attempt WHERE resume_allowed=1"), 0);
    // The next attempt starts a fresh file.
    media.set_faults(kMediaHost, kMediaPath, {});
    auto fresh = attempt();
    ASSERT_TRUE(fresh) << fresh.error().internal;
    EXPECT_EQ(requests().back().range, std::nullopt);
    EXPECT_EQ(item_state(item), "completed");
    fs::remove(published());
  }
}

TEST_F(AttemptFixture, BusyServerKeepsTheCandidate) {
  ASSERT_FALSE(attempt(stop_after(200000)));
  MediaFaults busy;
  // A busy answer says nothing about the file, unlike the faults above. The error is therefore a
  // passing one, and the candidate keeps both its bytes and its permission to resume.
  busy.statuses = {503, 503, 503};
  media.set_faults(kMediaHost, kMediaPath, busy);
  auto transient = attempt();
  ASSERT_FALSE(transient);
  EXPECT_EQ(download_error_kind(transient.error()), DownloadErrorKind::resume_transient);
  EXPECT_EQ(integer("SELECT count(*) FROM download_attempt WHERE resume_allowed=1 AND received>0"), 1);
}

TEST_F(AttemptFixture, NoValidatorIsNeverResumed) {
  MediaFaults plain;
  // With neither an ETag nor a Last-Modified there is nothing to send as If-Range, so a resume
  // could join two different files. The second attempt asks for the whole body again.
  plain.etag = keldo::test::Validator::off;
  plain.last_modified = false;
  media.set_faults(kMediaHost, kMediaPath, plain);
  ASSERT_FALSE(attempt(stop_after(200000)));
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  EXPECT_EQ(requests().back().range, std::nullopt);
  EXPECT_EQ(file_text(published()), served());
}

TEST_F(AttemptFixture, CutBodyIsAReadErrorAndNoProof) {
  MediaFaults cut;
  cut.cut_after = 400000;
  media.set_faults(kMediaHost, kMediaPath, cut);
  auto broken = attempt();
  ASSERT_FALSE(broken);
  EXPECT_EQ(text("SELECT proof FROM download_item WHERE id=?", item), "<null>");
  EXPECT_FALSE(fs::exists(published()));
  // Checkpoints are taken as the body arrives, so none can go past the 400000 bytes that were
  // served.
  EXPECT_LE(checkpoint(), 400000);
}

// A body that hands over its first `ready` bytes and then waits until it is interrupted (or fails them at once
// with `fail_after_ready`), like a server that stalls while the transfer loop stops for a reason of its own.
struct WaitingBody final : MediaBody {
  // The attempt owns the body and destroys it, while the test looks at these flags afterwards, so
  // both share this part. The mutex guards all the flags, and waiters test them under it.
  struct Probe {
    std::mutex mutex;
    std::condition_variable woken;
    bool interrupted = false;
    bool dropped = false;
    bool waiting = false;  // every ready byte was handed over and the read waits
    bool last_checkpoint = false;  // the transfer took a checkpoint close to the stall
  };
  std::string bytes;
  std::size_t ready = 0, at = 0;
  bool fail_after_ready = false;
  std::shared_ptr<Probe> probe;

  ~WaitingBody() override {
    // Waking the waiters here lets the cancelling thread finish even when the attempt ends before
    // the body ever stalls.
    std::lock_guard lock(probe->mutex);
    probe->dropped = true;
    probe->woken.notify_all();
  }
  std::uint16_t status() const override { return 200; }
  std::optional<std::string> header(std::string_view name) const override {
    // The full length is announced although fewer bytes are ready, so after the stall the transfer
    // still expects more.
    if (name == "Content-Length") return std::to_string(bytes.size());
    if (name == "ETag") return std::string("\"w1\"");
    return std::nullopt;
  }
  Result<std::size_t> read(std::span<char> buffer) override {
    if (at < ready) {
      const std::size_t n = std::min(buffer.size(), ready - at);
      std::memcpy(buffer.data(), bytes.data() + at, n);
      at += n;
      return n;
    }
    if (fail_after_ready) return base::fail("the server went away");
    std::unique_lock lock(probe->mutex);
    probe->waiting = true;
    probe->woken.notify_all();
    // A generous bound, so a reader that is never interrupted fails the test instead of hanging it.
    if (!probe->woken.wait_for(lock, 60s, [&] { return probe->interrupted; })) return base::fail("never interrupted");
    return base::fail("interrupted");
  }
  void interrupt() override {
    // The flag is set under the mutex the reader waits with. Set without it, the change could fall
    // between the reader's test and its sleep, and the wake-up would be lost.
    std::lock_guard lock(probe->mutex);
    probe->interrupted = true;
    probe->woken.notify_all();
  }
};

// Whatever stops the transfer while the body is still being read ahead, or while the loop waits for a server
// that sends nothing more, the attempt ends with its own reason at once: the waiting read is interrupted, the response dropped, the checkpoints already taken stay and name bytes
// that are really in the staging file, and no proof is written.
TEST_F(AttemptFixture, TheTransferStopsCleanlyWhileTheBodyIsReadAhead) {
  constexpr std::uint64_t kInterval = 128 * 1024;
  const std::string served_bytes = keldo::test::generated_bytes(0, kSize, 7);
  struct Case {
    const char* name;
    std::function<void()> at_second_checkpoint;  // runs in the progress hook
    bool fail_after_ready;
    std::optional<DownloadErrorKind> kind;
    std::string text;
    bool interrupted;
    bool cancel_while_waiting = false;  // the flag is raised from another thread once the body stalls
  };
  // A missing function makes the hook itself fail at the second checkpoint. An empty one lets the
  // transfer go on, so that the read error or the stall ends it.
  const Case cases[] = {
      {"cancel", [this] { cancel = true; }, false, std::nullopt, "Download annullato o presenza cambiata", true},
      {"full volume", [this] { volume_full = true; }, false, DownloadErrorKind::space_unavailable, "", true},
      {"checkpoint failure", nullptr, false, std::nullopt, "checkpoint failed", true},
      {"read error", [] {}, true, std::nullopt, "the server went away", false},
      {"cancel while the body stalls", [] {}, false, std::nullopt, "Download annullato o presenza cambiata", true,
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The flags belong to the fixture, so what one case raised would stop the next one at its
    // start.
    cancel = false;
    volume_full = false;
    auto probe = std::make_shared<WaitingBody::Probe>();
    MediaFetch fetch = [&](const std::string&, const std::optional<std::string>& range,
                           const std::optional<std::string>&) -> Result<std::unique_ptr<MediaBody>> {
      // This body always starts at byte 0 and could not serve a range, so an unexpected resume
      // shows up as an error.
      if (range) return base::fail("no resume in this test");
      auto body = std::make_unique<WaitingBody>();
      body->bytes = served_bytes;
      // At 128 KiB apart, 600 KiB hold four full intervals and 88 KiB over. The hook acts at 256
      // KiB, with 344 KiB still ready to be read ahead.
      body->ready = 600 * 1024;
      body->fail_after_ready = test.fail_after_ready;
      body->probe = probe;
      return std::unique_ptr<MediaBody>(std::move(body));
    };
    AttemptHooks hooks;
    hooks.fault = [&](AttemptStep step, std::uint64_t received) -> Result<void> {
      if (step == AttemptStep::progress && received == 3 * kInterval) {
        std::lock_guard lock(probe->mutex);
        probe->last_checkpoint = true;
        probe->woken.notify_all();
      }
      if (step != AttemptStep::progress || received != 2 * kInterval) return {};
      if (!test.at_second_checkpoint) return base::fail("checkpoint failed");
      test.at_second_checkpoint();
      return {};
    };
    // Each case starts afresh: an earlier case's file is never resumed.
    run("UPDATE download_attempt SET resume_allowed=0");
    std::thread canceller;
    if (test.cancel_while_waiting)
      canceller = std::thread([&] {
        std::unique_lock lock(probe->mutex);
        // Both flags are needed: the reader runs ahead, so the body can stall while the loop still
        // has much to write. The dropped flag ends the wait if the attempt is over early, so that
        // join() returns.
        probe->woken.wait(lock, [&] { return (probe->waiting && probe->last_checkpoint) || probe->dropped; });
        // Released before the sleep, because the body and the hook need the same mutex.
        lock.unlock();
        // Time for the loop to write the few bytes left and wait for more (were it still writing, the flag
        // would be seen before its next chunk, and the case would pass without showing the wait).
        std::this_thread::sleep_for(100ms);
        cancel = true;
      });
    auto stopped = attempt_with(fetch, hooks, kInterval);
    // Joined before the first ASSERT, since leaving the scope with a joinable thread ends the
    // whole program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(stopped);
    if (test.kind) {
      EXPECT_EQ(download_error_kind(stopped.error()), test.kind);
    } else {
      // Some reasons are in the text for the user and others in the internal one, so both are
      // searched.
      const std::string said = stopped.error().text() + " | " + stopped.error().internal;
      EXPECT_NE(said.find(test.text), std::string::npos) << said;
    }
    {
      std::lock_guard lock(probe->mutex);
      // In the read error case the read has already returned by itself, so no interrupt is
      // expected.
      EXPECT_EQ(probe->interrupted, test.interrupted);
      EXPECT_TRUE(probe->dropped);
    }
    EXPECT_EQ(text("SELECT proof FROM download_item WHERE id=?", item), "<null>");
    EXPECT_FALSE(fs::exists(published()));
    // The newest attempt's checkpoint names a prefix of the served bytes that its staging file holds.
    const std::string stage =
        text("SELECT stage_path FROM download_attempt WHERE item_id=? ORDER BY attempt DESC LIMIT 1", item);
    const std::int64_t vouched =
        integer("SELECT received FROM download_attempt WHERE item_id=? ORDER BY attempt DESC LIMIT 1", item);
    // The stop comes no sooner than the second checkpoint, so at least the first has been
    // recorded. The upper bound is what the body handed over.
    EXPECT_GE(vouched, static_cast<std::int64_t>(kInterval));
    EXPECT_LE(vouched, static_cast<std::int64_t>(600 * 1024));
    const std::string held = file_text(stage);
    ASSERT_GE(held.size(), static_cast<std::size_t>(vouched));
    // The file may hold more than the checkpoint names, as writing runs ahead of it, but what it
    // holds must still be a prefix of the served bytes.
    EXPECT_EQ(held, served_bytes.substr(0, held.size()));
    EXPECT_EQ(text("SELECT checkpoint_sha256 FROM download_attempt WHERE item_id=? ORDER BY attempt DESC LIMIT 1",
                   item),
              base::sha256_hex(std::string_view(served_bytes).substr(0, static_cast<std::size_t>(vouched))));
  }
}

// The proof compares the file with the bytes the transfer received: a staging file changed behind the transfer's
// back (here one byte it had already written and checkpointed) is never proven or published.
TEST_F(AttemptFixture, AStagingFileChangedBehindTheTransferIsNeverProven) {
  AttemptHooks hooks;
  bool changed = false;
  hooks.fault = [&](AttemptStep step, std::uint64_t received) -> Result<void> {
    // Changes one byte, once, at the first checkpoint at or past 300000. Byte 1000 is long written
    // and checkpointed by then, so no later write covers it up.
    if (step != AttemptStep::progress || received < 300000 || changed) return {};
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() != ".part") continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(1000);
      const char was = static_cast<char>(f.get());
      // A file stream needs a seek between reading and writing, and the read has moved the
      // position on by one. The exclusive or with a non-zero value guarantees that the byte really
      // differs.
      f.seekp(1000);
      f.put(static_cast<char>(was ^ 0x5a));
      changed = true;
    }
    return {};
  };
  auto got = attempt(hooks);
  // Without this the test could fail for another reason and still look as if the change had been
  // noticed.
  ASSERT_TRUE(changed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Staging cambiato durante la verifica");
  EXPECT_EQ(text("SELECT proof FROM download_item WHERE id=?", item), "<null>");
  EXPECT_FALSE(fs::exists(published()));
}

// Each flushed range is read back before a checkpoint names it: bytes changed on the disk after the flush (here
// in the file's last range, after its last write, where no later write of the transfer could notice) are never
// named by a checkpoint, never proven, and the next attempt resumes from the last good checkpoint to a
// byte-identical file.
TEST_F(AttemptFixture, ARangeChangedBeforeItIsReadBackIsNeverCheckpointed) {
  // Four intervals make exactly 1 MiB, which leaves the last 12345 bytes as a short final range.
  constexpr std::uint64_t kInterval = 256 * 1024;
  AttemptHooks hooks;
  bool changed = false;
  // Where each checkpoint falls depends on how the body's reads arrive: the last good one is the last flush
  // before the file's end.
  std::uint64_t last_good = 0;
  hooks.fault = [&](AttemptStep step, std::uint64_t received) -> Result<void> {
    if (step == AttemptStep::flushed && received < kSize) last_good = received;
    // Acts between the flush of the final range and its reading back. Offset kSize - 10 lies in
    // that range, so earlier checkpoints are untouched.
    if (step != AttemptStep::flushed || received != kSize || changed) return {};
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() != ".part") continue;
      std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(kSize - 10);
      const char was = static_cast<char>(f.get());
      f.seekp(kSize - 10);
      f.put(static_cast<char>(was ^ 0x5a));
      changed = true;
    }
    return {};
  };
  auto got = attempt(hooks, kInterval);
  ASSERT_TRUE(changed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Staging cambiato durante la verifica");
  EXPECT_EQ(text("SELECT proof FROM download_item WHERE id=?", item), "<null>");
  EXPECT_FALSE(fs::exists(published()));
  // Makes sure that there was a good checkpoint well into the file, at 786432 or later, before the
  // ledger is compared with it.
  ASSERT_GE(last_good, 3 * kInterval);
  // The flush at the file's end was not followed by a checkpoint, so the ledger still names the
  // one before.
  EXPECT_EQ(checkpoint(), static_cast<std::int64_t>(last_good));

  auto done = attempt({}, kInterval);
  ASSERT_TRUE(done) << done.error().internal;
  expect_completed();
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].range, "bytes=" + std::to_string(last_good) + "-");
}

TEST_F(AttemptFixture, StopAfterTheProofParksTheItemForPublication) {
  AttemptHooks hooks;
  hooks.fault = [](AttemptStep step, std::uint64_t) -> Result<void> {
    // Fails at the step after the transfer and before publication, as a kill between the two
    // would.
    if (step == AttemptStep::proof) return base::fail("stopped");
    return {};
  };
  ASSERT_FALSE(attempt(hooks));
  const std::int64_t attempt_no = integer("SELECT attempt FROM download_item WHERE id=?", item);
  // Reconciling answers false and publishes nothing itself. The file is whole and proven, so the
  // item is parked with a reason that says publication is all that is left.
  EXPECT_FALSE(*reconcile_download_attempt(c(), item, a, attempt_no, kNow));
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "interrupted/ready_to_publish");
}

TEST_F(AttemptFixture, ExistingOrLinkedDestinationGoesToVerification) {
  fs::create_directories(folder);
  keldo::test::TempDir elsewhere;
  keldo::test::touch(elsewhere.path() / "x.mp4");
  // The link at the destination leads to a file outside the library. Publishing must neither
  // replace the link nor write through it, and the last check reads the outside file to show it is
  // unchanged.
  fs::create_symlink(elsewhere.path() / "x.mp4", published());
  auto got = attempt();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kDestinationExistsText);
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "verify/destination_exists");
  EXPECT_EQ(file_text(elsewhere.path() / "x.mp4"), "x");
}

TEST_F(AttemptFixture, VolumeWithoutHardLinksStopsBeforeTheTransfer) {
  AttemptHooks hooks;
  // EPERM is what link() gives on a file system without hard links. Publication depends on them,
  // so the attempt tries one first: no request is sent, and the trial leaves no staging file.
  hooks.publication.link = [](const fs::path&, const fs::path&) { return EPERM; };
  auto got = attempt(hooks);
  ASSERT_FALSE(got);
  EXPECT_EQ(download_error_kind(got.error()), DownloadErrorKind::hard_links_unsupported);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(staging_files(), 0u);
}

}  // namespace
}  // namespace keldo::downloads::test
