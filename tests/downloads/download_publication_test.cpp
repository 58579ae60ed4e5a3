/*
 * Takes a download from its stored proof to the published file, using a real database and real
 * files. The fixture leaves a running item, a request that wants it and an open staging file.
 * prove() stores the proof, then publish_download links the staging file to its destination,
 * commits the completion and retires staging file, attempt row and proof. Hooks stop or disturb
 * that sequence, and reconcile_download_attempt or verify_committed_download continues from the
 * state left behind. Proof must come before publication, and item, presence and attempt must agree
 * throughout.
 */
#include "downloads/download_publication.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "download_fixture.hpp"
#include "base/digest.hpp"
#include "downloads/download_errors.hpp"
#include "player/player_session.hpp"
#include "records/download_records.hpp"
#include "storage/download_notifications.hpp"

namespace keldo::downloads::test {
namespace {

namespace fs = std::filesystem;
using records::CompletionRanges;
using records::CompletionSequential;

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// without a separate check.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProveCompleteness, EvidenceTable) {
  // bytes selects the branch: when set, the proof must give that length and text is unused; when
  // empty, text is the exact refusal expected.
  struct Case {
    Completion completion;
    std::optional<std::uint64_t> bytes;
    const char* text;
  };
  // Ranges are half-open and may come in any order: {50,100} and {0,50} cover 100 bytes. A start
  // at 40 after an end at 50 overlaps, {50,50} is empty and 101 passes the total, so these are
  // refused. {0,50} alone is valid but stops short, which has its own text. A sequential transfer
  // needs a length above zero, its final flag set and, where a total is given, equality with it:
  // 10 against 11 fails.
  const Case cases[] = {
      {CompletionRanges{100, {{50, 100}, {0, 50}}}, 100, nullptr},
      {CompletionRanges{100, {{0, 50}, {40, 100}}}, std::nullopt, "Range incompleti o sovrapposti"},
      {CompletionRanges{100, {{0, 50}, {50, 50}, {50, 100}}}, std::nullopt, "Range incompleti o sovrapposti"},
      {CompletionRanges{100, {{0, 50}, {50, 101}}}, std::nullopt, "Range incompleti o sovrapposti"},
      {CompletionRanges{100, {{0, 50}}}, std::nullopt, "Range incompleti"},
      {CompletionRanges{100, {}}, std::nullopt, "Completezza trasferimento non dimostrata"},
      {CompletionRanges{0, {{0, 0}}}, std::nullopt, "Completezza trasferimento non dimostrata"},
      {CompletionSequential{10, std::nullopt, true}, 10, nullptr},
      {CompletionSequential{10, 10, true}, 10, nullptr},
      {CompletionSequential{10, 11, true}, std::nullopt, "Completezza trasferimento non dimostrata"},
      {CompletionSequential{10, std::nullopt, false}, std::nullopt, "Completezza trasferimento non dimostrata"},
      {CompletionSequential{0, std::nullopt, true}, std::nullopt, "Completezza trasferimento non dimostrata"},
  };
  for (const auto& test : cases) {
    auto got = prove_completeness(test.completion);
    if (test.bytes) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *test.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), test.text);
    }
  }
}

// Either kind of slash counts as path-like, even in a real title such as "AC/DC". U+3000 is a
// space outside ASCII, so blankness cannot be judged by ASCII spaces alone.
TEST(NoticeText, FallbackForBlankOrPathLikeTexts) {
  EXPECT_EQ(notice_text_or("Cielo di Vetro", "Serie"), "Cielo di Vetro");
  EXPECT_EQ(notice_text_or("AC/DC", "Serie"), "Serie");
  EXPECT_EQ(notice_text_or("a\\b", "Serie"), "Serie");
  EXPECT_EQ(notice_text_or(" \u3000 ", "non disponibile"), "non disponibile");
  EXPECT_EQ(notice_text_or("", "non disponibile"), "non disponibile");
}

// One running item of series A with a request wanting it and a staging file holding `content`.
struct PublicationFixture : DownloadFixture, ::testing::Test {
  // a holds the presence token of series A, which the item, the request and the staging file all
  // have to carry.
  std::int64_t a = 0, item = 0;
  const std::int64_t attempt = 1;
  fs::path folder, destination;
  StagingFile staging;
  // 200004 bytes, with an ending unlike the rest, so a truncated copy does not compare equal.
  std::string content = std::string(200000, 'k') + "fine";

  // The order matters: the presence token exists only once the series is added, the folder must
  // exist before a file is opened in it, and make_staging uses the item id in both the file name
  // and the attempt row.
  void SetUp() override {
    use_library_root();
    add_series(kSeriesA, "Cielo di Vetro", {{"3", "Il ritorno"}});
    a = presence(kSeriesA);
    folder = series_folder("Cielo di Vetro");
    fs::create_directories(folder);
    destination = folder / "Il ritorno.mp4";
    item = insert_item(kSeriesA, a, "3", "running", attempt);
    insert_request(rid(1), kSeriesA, a);
    insert_interest(rid(1), item);
    staging = make_staging(content);
  }
  // The fixture owns the descriptor. A test that replaces staging closes the old one first, as the
  // digest test does.
  void TearDown() override {
    if (staging.fd >= 0) ::close(staging.fd);
  }
  StagingFile make_staging(const std::string& bytes) {
    StagingFile s;
    s.path = folder / (".kel-do-owned-" + std::to_string(a) + "-" + std::to_string(item) + "-1.part");
    // O_EXCL refuses a leftover file of the same name. The name is fixed for one item and attempt,
    // so a second staging file can be made only after the first has been retired.
    s.fd = ::open(s.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(s.fd, 0);
    EXPECT_EQ(::write(s.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    struct stat st {};
    ::fstat(s.fd, &st);
    s.item = item;
    s.presence = a;
    s.attempt = attempt;
    // The recorded device and file id come from the open descriptor, so they describe the file
    // just written whatever happens to its path. Rewriting that file in place keeps them valid;
    // replacing it by a new file would not.
    run("INSERT INTO download_attempt (item_id,attempt,presence,stage_path,destination,device,file_id,received) "
        "VALUES (?,?,?,?,?,?,?,?)",
        item, attempt, a, s.path.string(), destination.string(), std::to_string(st.st_dev),
        std::to_string(st.st_ino), static_cast<std::int64_t>(bytes.size()));
    return s;
  }
  // Received and expected length both equal the real size, which is the sequential form that
  // prove_completeness accepts.
  Completion whole() const { return CompletionSequential{content.size(), content.size(), true}; }
  // Needs the item's current attempt and an active interest. Any later write to the staging file
  // invalidates the stored proof.
  void prove() {
    auto r = record_completion_proof(c(), staging, destination, whole());
    ASSERT_TRUE(r) << r.error().text();
  }
  // A cast of NULL stays NULL, so a proof that has been retired reads as "<null>".
  std::string proof_text() { return text("SELECT CAST(proof AS TEXT) FROM download_item WHERE id=?", item); }
  std::optional<std::string> pending_notice() {
    // value() throws on a failed read, so an error is not taken for an absent notice.
    return storage::get_setting(c(), std::string(storage::kPendingNotificationPrefix) + std::to_string(item)).value();
  }
  // Makes publication fail on reaching the given step, with everything done before it left in
  // place as after a sudden stop. The step is captured by value because the hook outlives this
  // call.
  PublicationHooks crash_at(PublicationStep step) {
    PublicationHooks hooks;
    hooks.fault = [step](PublicationStep at) -> Result<void> {
      if (at == step) return base::fail("stopped");
      return {};
    };
    return hooks;
  }
};

TEST_F(PublicationFixture, FreshPublicationCompletesAndRetires) {
  prove();
  EXPECT_NE(proof_text(), "<null>");
  // kNow + 9 differs from the creation time, so the finished_at check below proves that the time
  // passed in is the one stored.
  auto published = publish_download(c(), item, a, attempt, kNow + 9);
  ASSERT_TRUE(published) << published.error().text();
  EXPECT_EQ(file_text(destination), content);
  EXPECT_FALSE(fs::exists(staging.path));
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "completed/<null>");
  EXPECT_EQ(proof_text(), "<null>");
  EXPECT_EQ(integer("SELECT count(*) FROM download_attempt WHERE item_id=?", item), 0);
  EXPECT_EQ(request_state(rid(1)), "done/completed");
  EXPECT_EQ(integer("SELECT finished_at FROM download_request WHERE request_id=?", rid(1)), kNow + 9);
  // The notice carries the episode key "3", not the episode title "Il ritorno" that names the
  // file.
  EXPECT_EQ(pending_notice(), R"({"series":"Cielo di Vetro","episode":"3"})");
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // A hard link gives the file two names until the staging one is removed; a count of 1 shows that
  // no second name remains.
  EXPECT_EQ(st.st_nlink, 1u);
}

// The first play of a downloaded episode takes the digest its download proved: the player reads nothing to hash
// it. A file changed after publication is hashed again; a publication that could not keep the digest still
// publishes, and the player hashes as it would for any file.
TEST_F(PublicationFixture, TheFirstPlayOfADownloadedEpisodeHashesNothing) {
  std::atomic<std::uint64_t> hashed{0};
  const player::EditionOptions options{
      .bytes_read = &hashed, .database_path = database_path(), .data_root = data.path()};
  const auto play = [&] {
    // Without this the second and later calls could be answered from memory and would prove
    // nothing about what the database holds.
    player::clear_edition_cache();  // a new run: only what the library keeps counts
    hashed = 0;
    // The player is handed the file's resolved path, as the library resolves an episode.
    auto prepared = player::prepare_selection_media(
        fs::canonical(destination), kSeriesA, "3", [] { return true; }, [] { return base::Result<int>(0); }, options);
    EXPECT_TRUE(prepared) << prepared.error().internal;
    return prepared ? prepared->identity.edition_id : std::string();
  };

  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the digest could not be kept" : "kept");
    if (refused) {
      // Start again from a fresh staging file, with the library refusing to keep editions.
      fs::remove(destination);
      // Completion has ended the first round, so the item is made running and wanted again; a
      // proof is refused without an active interest.
      run("UPDATE download_item SET state='running' WHERE id=?", item);
      run("UPDATE download_interest SET active=1 WHERE item_id=?", item);
      // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open, so a
      // publication can still commit its other changes.
      run("CREATE TRIGGER refuse_editions BEFORE INSERT ON settings WHEN NEW.key LIKE 'player.edition.v1.%' "
          "BEGIN SELECT RAISE(ABORT,'refused'); END");
      ::close(staging.fd);
      // Other bytes and another length than in the first round, so a digest kept from that round
      // cannot give the right answer here.
      content = std::string(150000, 'r') + "fine";
      staging = make_staging(content);
    }
    prove();
    auto published = publish_download(c(), item, a, attempt, kNow);
    ASSERT_TRUE(published) << published.error().text();
    ASSERT_FALSE(fs::exists(staging.path));
    EXPECT_EQ(play(), "sha256:" + base::sha256_hex(content));
    // When the digest was kept, nothing is read; when it was refused, the player reads the whole
    // file, 150004 bytes.
    EXPECT_EQ(hashed.load(), refused ? content.size() : 0u);
  }
  // Dropped before the plays below, because the last of them expects to find a digest that the one
  // before it stored.
  run("DROP TRIGGER refuse_editions");

  // Changed in place after publication: other bytes, the same size.
  {
    // Opening for both reading and writing does not truncate, so put() replaces the first byte and
    // the length stays 150004.
    std::fstream out(destination, std::ios::binary | std::ios::in | std::ios::out);
    out.put('X');
  }
  content[0] = 'X';
  EXPECT_EQ(play(), "sha256:" + base::sha256_hex(content));
  EXPECT_EQ(hashed.load(), content.size());
  // The cache is cleared again, so reading 0 bytes here means that the digest of the changed file
  // was stored by the previous play.
  play();
  EXPECT_EQ(hashed.load(), 0u);
}

TEST_F(PublicationFixture, ProofRefusals) {
  EXPECT_EQ(record_completion_proof(c(), staging, "relative.mp4", whole()).error().text(), "Destinazione non valida");
  // The claim is consistent in itself, with no expected total to contradict it, so only the
  // comparison with the real file length can refuse it.
  EXPECT_EQ(record_completion_proof(c(), staging, destination, CompletionSequential{content.size() + 1, {}, true})
                .error()
                .text(),
            "Lunghezza staging non corrispondente");
  // A stale attempt changes nothing.
  EXPECT_EQ(record_completion_proof(c(), StagingFile{staging.path, staging.fd, item, a, 2}, destination, whole())
                .error()
                .text(),
            "Attempt o presenza non più correnti");
  // The attempt is current again in this call; it is the lack of an active interest that leads to
  // the same refusal.
  run("UPDATE download_interest SET active=0");
  EXPECT_EQ(record_completion_proof(c(), staging, destination, whole()).error().text(),
            "Attempt o presenza non più correnti");
  // Checked after all four refusals: none of them may leave a proof behind.
  EXPECT_EQ(proof_text(), "<null>");
}

TEST_F(PublicationFixture, ExistingDestinationIsNeverReplaced) {
  prove();
  // Created after the proof, so the conflict first appears when publication tries to take the
  // name.
  std::ofstream(destination) << "the user's own file";
  auto published = publish_download(c(), item, a, attempt, kNow);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().text(), kDestinationExistsText);
  EXPECT_EQ(file_text(destination), "the user's own file");
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "verify/destination_exists");
  // Staging file and proof both survive the conflict, so the downloaded bytes are not lost while
  // the item waits in "verify".
  EXPECT_TRUE(fs::exists(staging.path));
  EXPECT_NE(proof_text(), "<null>");
}

TEST_F(PublicationFixture, SymbolicLinksNeverMatchAProof) {
  prove();
  auto proof = records::deserialize_proof(proof_text());
  ASSERT_TRUE(proof);
  // The control case: the real staging file matches, so the refusals below come from the link
  // itself. Following the link would reach this very file and match.
  EXPECT_TRUE(*path_matches_proof(staging.path, *proof));
  fs::create_symlink(staging.path, folder / "link.part");
  EXPECT_FALSE(*path_matches_proof(folder / "link.part", *proof));
  EXPECT_FALSE(path_has_proof_identity(folder / "link.part", *proof));
  // A symbolic link at the destination is a name that exists: never replaced, never a match.
  fs::create_symlink(staging.path, destination);
  EXPECT_FALSE(*path_matches_proof(destination, *proof));
  EXPECT_EQ(publish_download(c(), item, a, attempt, kNow).error().text(), kDestinationExistsText);
}

TEST_F(PublicationFixture, VolumesWithoutHardLinksPauseTheItem) {
  prove();
  // The link hook returns an errno value, with 0 for success. These three mean that hard links are
  // not available and share one error kind, unlike EIO further down.
  for (int error : {EPERM, EOPNOTSUPP, ENOSYS}) {
    PublicationHooks hooks;
    hooks.link = [error](const fs::path&, const fs::path&) { return error; };
    auto published = publish_download(c(), item, a, attempt, kNow, hooks);
    ASSERT_FALSE(published);
    EXPECT_EQ(download_error_kind(published.error()), DownloadErrorKind::hard_links_unsupported);
    EXPECT_EQ(published.error().text(), "Collegamenti fisici non supportati dal volume della libreria");
    // The state is left as it was, which lets the next error value and the final publication use
    // the same item and proof.
    EXPECT_EQ(item_state(item), "running");  // the coordinator pauses it
  }
  PublicationHooks other;
  other.link = [](const fs::path&, const fs::path&) { return EIO; };
  auto failed = publish_download(c(), item, a, attempt, kNow, other);
  ASSERT_FALSE(failed);
  // An I/O error has no kind of its own, so it is treated as a plain failure and not as a reason
  // to pause.
  EXPECT_EQ(download_error_kind(failed.error()), std::nullopt);
  // Succeeds without the hook: four failed links have damaged neither the proof nor the staging
  // file.
  EXPECT_TRUE(publish_download(c(), item, a, attempt, kNow));
}

TEST_F(PublicationFixture, RecoveryAfterAStopAtEachStep) {
  // Stopped after the proof was stored: the destination is absent, so the item waits to be published.
  prove();
  // false means that the item is not completed; the stored proof is kept and the reason records
  // that only publication remains.
  EXPECT_FALSE(*reconcile_download_attempt(c(), item, a, attempt, kNow));
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "interrupted/ready_to_publish");
  EXPECT_EQ(*interrupted_publication_destination(c(), item, a, attempt), destination);

  // Stopped after the link, before the completion commit: the destination is the proven file.
  run("UPDATE download_item SET state='running',reason=NULL WHERE id=?", item);
  // Stops with the file under both names while the database still says "running", so recovery has
  // to recognise the destination by its proof.
  auto linked = publish_download(c(), item, a, attempt, kNow, crash_at(PublicationStep::linked));
  ASSERT_FALSE(linked);
  EXPECT_EQ(item_state(item), "running");
  EXPECT_TRUE(fs::exists(destination));
  // true: the destination matches the proof, so recovery commits the completion and retires the
  // staging file without linking again.
  EXPECT_TRUE(*reconcile_download_attempt(c(), item, a, attempt, kNow));
  EXPECT_EQ(item_state(item), "completed");
  EXPECT_EQ(proof_text(), "<null>");
  EXPECT_FALSE(fs::exists(staging.path));
  EXPECT_EQ(file_text(destination), content);
}

TEST_F(PublicationFixture, RecoveryOfACompletedItemStillHoldingItsProof) {
  prove();
  auto completed = publish_download(c(), item, a, attempt, kNow, crash_at(PublicationStep::completed));
  // The call reports a failure although the completion is already committed, so a caller cannot
  // read an error as "not published".
  ASSERT_FALSE(completed);
  EXPECT_EQ(item_state(item), "completed");
  EXPECT_NE(proof_text(), "<null>");
  EXPECT_TRUE(fs::exists(staging.path));
  // Finds the published file still matching and finishes the retirement that was cut off: proof,
  // staging file and attempt row go.
  EXPECT_TRUE(*verify_committed_download(c(), item, a, attempt));
  EXPECT_EQ(proof_text(), "<null>");
  EXPECT_FALSE(fs::exists(staging.path));
  EXPECT_EQ(integer("SELECT count(*) FROM download_attempt"), 0);
}

TEST_F(PublicationFixture, ChangedPublishedFileGoesToVerification) {
  prove();
  ASSERT_FALSE(publish_download(c(), item, a, attempt, kNow, crash_at(PublicationStep::completed)));
  // Someone rewrote the published file in place.
  {
    // Staging file and destination are hard links to one file here, so this write changes what
    // both names show. The length stays the same.
    std::fstream f(destination, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('X');
  }
  EXPECT_FALSE(*verify_committed_download(c(), item, a, attempt));
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "verify/committed_final_unverified");
  EXPECT_TRUE(fs::exists(staging.path));  // nothing that no longer matches is deleted
}

// Publication and retirement confirm the staging file by its stamp (identity, length, modification and change
// times) instead of reading it again: any write after the proof moves the stamp, even one whose modification
// time is set back, so a file changed before its link is refused and one changed after it is never retired as
// proven and goes to verification.
TEST_F(PublicationFixture, AStagingFileChangedAfterItsProofIsRefusedOrFlagged) {
  auto flip = [](const fs::path& path, bool keep_modified_time) {
    struct stat st {};
    // Times are read before the write, since these are the ones to put back afterwards.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    {
      // The inner block closes the stream, and so flushes it, before the times are set; a later
      // flush would move the modification time again.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      f.put('X');
    }
    if (keep_modified_time) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      // utimensat can restore access and modification time, but the call itself moves the change
      // time, which is what gives the edit away.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  };
  for (const bool keep_modified_time : {false, true}) {
    SCOPED_TRACE(keep_modified_time ? "modification time set back" : "plain write");
    run("UPDATE download_item SET state='running',reason=NULL,proof=NULL WHERE id=?", item);
    // Truncating and rewriting keeps the same file, so its identity still agrees with the attempt
    // row and a new proof can be taken.
    std::ofstream(staging.path, std::ios::binary | std::ios::trunc) << content;
    prove();
    auto proof = records::deserialize_proof(proof_text());
    // Both times must be in the proof; without the change time the round that sets the
    // modification time back would not test what it claims.
    ASSERT_TRUE(proof && proof->changed_ns && proof->modified_ns);
    flip(staging.path, keep_modified_time);
    auto published = publish_download(c(), item, a, attempt, kNow);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(), "Prova staging non valida");
    // The refusal comes before the link, so the changed bytes never appear under the destination
    // name.
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(item_state(item), "running");
  }

  // Changed between the link and the check of the new name.
  run("UPDATE download_item SET state='running',reason=NULL,proof=NULL WHERE id=?", item);
  std::ofstream(staging.path, std::ios::binary | std::ios::trunc) << content;
  prove();
  PublicationHooks behind;
  // Makes the real link, then writes through the new name. Both names share one file, so the stamp
  // moves after publication has checked the staging file but before it checks the result.
  behind.link = [&](const fs::path& existing, const fs::path& name) {
    if (::link(existing.c_str(), name.c_str()) != 0) return errno;
    flip(name, false);
    return 0;
  };
  auto linked = publish_download(c(), item, a, attempt, kNow, behind);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Oggetto finale non corrispondente");
  EXPECT_EQ(item_state(item), "running");
  // The refused publication left its link in place; the name has to be free again for the next
  // part.
  fs::remove(destination);

  // Changed after the completion commit, before the retirement: the proof stays, recovery flags the file.
  std::ofstream(staging.path, std::ios::binary | std::ios::trunc) << content;
  run("UPDATE download_item SET proof=NULL WHERE id=?", item);
  prove();
  PublicationHooks after;
  // Returns success after changing the file, so publication goes on to the retirement step and
  // meets a stamp that no longer fits.
  after.fault = [&](PublicationStep step) -> Result<void> {
    if (step == PublicationStep::completed) flip(staging.path, true);
    return {};
  };
  // Still a success because the completion was committed before the change. Retirement is skipped,
  // which leaves proof and staging file for the verification below.
  ASSERT_TRUE(publish_download(c(), item, a, attempt, kNow, after));
  EXPECT_EQ(item_state(item), "completed");
  EXPECT_NE(proof_text(), "<null>");
  EXPECT_TRUE(fs::exists(staging.path));
  EXPECT_FALSE(*verify_committed_download(c(), item, a, attempt));
  EXPECT_EQ(item_state(item) + "/" + item_reason(item), "verify/committed_final_unverified");
}

TEST_F(PublicationFixture, NotificationsAndRequestsOnCompletion) {
  // Notifications off: only the claimed row, so the item is never announced later. A title with "/" is
  // announced as "Serie".
  ASSERT_TRUE(storage::set_download_notifications(c(), false));
  // Changed after the item was created, so the notice can show "Serie" only if the title is read
  // at completion.
  run("UPDATE anime SET title='AC/DC' WHERE anime_url=?", kSeriesA);
  // A second request wants this item and another one that failed.
  const auto other = insert_item(kSeriesA, a, "4", "failed");
  insert_request(rid(2), kSeriesA, a);
  insert_interest(rid(2), item);
  insert_interest(rid(2), other, false);
  // complete_download_item is called here inside a transaction that the test opens and commits, so
  // its changes to item, requests and notice take effect together.
  exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(complete_download_item(c(), item, attempt, kNow));
  exec("COMMIT");
  EXPECT_EQ(pending_notice(), std::nullopt);
  EXPECT_EQ(*storage::get_setting(c(), std::string(storage::kClaimedNotificationPrefix) + std::to_string(item)), "1");
  EXPECT_EQ(request_state(rid(1)), "done/completed");
  // With this item completed nothing active is left in request 2, and its other item failed, so
  // the request ends as failed. Request 1 wanted only this item and ends as done.
  EXPECT_EQ(request_state(rid(2)), "failed/item_failed");

  ASSERT_TRUE(storage::set_download_notifications(c(), true));
  // No request wants this item, yet its completion still leaves a notice.
  const auto next = insert_item(kSeriesA, a, "5", "running", 1);
  exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(complete_download_item(c(), next, 1, kNow));
  exec("COMMIT");
  EXPECT_EQ(*storage::get_setting(c(), std::string(storage::kPendingNotificationPrefix) + std::to_string(next)),
            R"({"series":"Serie","episode":"5"})");
}

}  // namespace
}  // namespace keldo::downloads::test
