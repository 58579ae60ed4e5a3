/*
 * Follows download requests through the ledger and into the view made from them. The first two
 * tests build status values by hand and check the message, flags and episode rows that
 * download_status_view derives, with no database. The others insert requests, items and the
 * interests that tie them together, then read, cancel, requeue or compact them and compare the
 * rows left. Several requests may hold an interest in the same item, and the interests still
 * active decide whether a cancel may touch it.
 */
#include "downloads/requests.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "downloads/ledger.hpp"
#include "download_fixture.hpp"
#include "storage/download_notifications.hpp"

namespace keldo::downloads::test {
namespace {

using records::EpisodeDownloadPhase;

// Every item has the same id and key, with zero bytes received and no total; a test that needs
// other values sets them on the status afterwards.
DownloadItemStatus item(std::string state, std::optional<std::string> why = std::nullopt,
                        std::int64_t interests = 1) {
  return {"1", "01", std::move(state), std::move(why), "0", std::nullopt, interests};
}

// Nothing is derived here: the caller must pass a terminal result that goes with the state, or the
// view is given a combination of its own making.
DownloadRequestStatus status(std::string state, std::vector<DownloadItemStatus> items,
                             std::optional<std::string> terminal = std::nullopt, bool compacted = false) {
  DownloadRequestStatus s;
  s.request_id = rid(1);
  s.source_url = std::string(kSeriesA);
  s.presence = "1";
  s.kind = "all_missing";
  s.state = std::move(state);
  s.terminal_result = std::move(terminal);
  s.details_compacted = compacted;
  s.items = std::move(items);
  return s;
}

// The order checked is compacted details, verify items, the four reasons, then the state of the
// items and of the request. Among the reasons it is resume_unverified, resume_transient,
// space_unavailable, hard_links_unsupported.
TEST(DownloadStatusView, MessagePrecedence) {
  struct Case {
    DownloadRequestStatus status;
    const char* message;
  };
  // Several cases hold two matches to show which wins. The position of an item doesn't count: with
  // space_unavailable listed before resume_transient, the message is still the one for
  // resume_transient.
  const Case cases[] = {
      {status("failed", {item("verify")}, "item_failed", true),
       "Esito precedente conservato; dettagli del download compattati."},
      {status("active", {item("verify"), item("paused", "resume_unverified")}),
       "File da verificare: nessuna riproduzione automatica."},
      // The reason rows look at every item, whatever its state.
      {status("failed", {item("failed", "resume_transient"), item("completed", "resume_unverified")}, "item_failed"),
       "Ripresa non verificata: parziale conservato. Riprova per iniziare un nuovo tentativo."},
      {status("active", {item("paused", "space_unavailable"), item("paused", "resume_transient")}),
       "Ripresa temporaneamente non disponibile: parziale conservato. Riprova quando pronto."},
      {status("active", {item("paused", "hard_links_unsupported"), item("paused", "space_unavailable")}),
       "Spazio insufficiente o volume non disponibile: riprova quando pronto."},
      {status("active", {item("paused", "hard_links_unsupported")}),
       "Il volume della libreria non supporta i collegamenti fisici (FAT, exFAT): scegli un'altra cartella e "
       "riprova."},
      {status("active", {item("interrupted", "shutdown")}), "Download in pausa o interrotto: riprova quando pronto."},
      {status("active", {item("running")}), "Download in corso o in attesa."},
      {status("done", {}, "empty"), "Nessun episodio assente da accodare."},
      {status("done", {item("completed")}, "completed"), "Download completato."},
      {status("cancelled", {item("cancelled")}, "cancelled"), "Download terminato: controlla gli esiti."},
      {status("failed", {item("failed", "worker_stopped")}, "item_failed"), "Download terminato: controlla gli esiti."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    EXPECT_EQ(download_status_view(test.status).message, test.message);
  }
}

TEST(DownloadStatusView, EpisodeRowsAndFlags) {
  // One item for each phase the view can give. The request is already cancelled while its second
  // item is still cancelling, so flags taken from the request and flags taken from the items can
  // be told apart.
  auto s = status("cancelled",
                  {item("failed", "worker_stopped"), item("cancelling", std::nullopt, 2), item("interrupted"),
                   item("completed")},
                  "cancelled");
  s.kind = "target";
  s.items[0].episode_key = "07";
  s.items[1].received = "12345678901";
  s.items[1].total = "99999999999";
  // Text that is no number must not fail the view; it reads as 0 bytes below.
  s.items[2].received = "garbage";
  s.replayed = true;
  const auto view = download_status_view(s);
  EXPECT_EQ(view.job_id, rid(1));
  EXPECT_EQ(view.target_episode, "07");
  // Follows the request, not its items: the cancelling item still counts as downloading, yet the
  // request no longer runs.
  EXPECT_FALSE(view.running);
  EXPECT_TRUE(view.cancel_requested);
  EXPECT_TRUE(view.retryable);
  EXPECT_FALSE(view.needs_verification);
  // Comes from the second item, the only one with two active interests.
  EXPECT_TRUE(view.shared);
  EXPECT_TRUE(view.replayed);
  EXPECT_EQ(view.terminal_result, "cancelled");
  // The second episode has 12345678901 bytes, but the count of the whole view stays 0; progress is
  // found in the episode rows.
  EXPECT_EQ(view.downloaded_bytes, 0u);
  ASSERT_EQ(view.episodes.size(), 4u);
  EXPECT_EQ(view.episodes[0].phase, EpisodeDownloadPhase::failed);
  EXPECT_EQ(view.episodes[0].message, "worker_stopped");
  EXPECT_EQ(view.episodes[1].phase, EpisodeDownloadPhase::downloading);
  // Larger than 4294967295, so a 32-bit count anywhere on the way would cut it.
  EXPECT_EQ(view.episodes[1].downloaded_bytes, 12345678901u);
  EXPECT_EQ(view.episodes[1].total_bytes, 99999999999u);
  EXPECT_EQ(view.episodes[1].message, std::nullopt);  // no reason: no message, not an empty one
  // An interrupted item is shown as queued, not as failed, which also keeps it out of the failed
  // count in the summary.
  EXPECT_EQ(view.episodes[2].phase, EpisodeDownloadPhase::queued);
  EXPECT_EQ(view.episodes[2].downloaded_bytes, 0u);
  EXPECT_EQ(view.episodes[3].phase, EpisodeDownloadPhase::completed);
  ASSERT_TRUE(view.summary);
  EXPECT_TRUE(view.summary->cancelled);
  EXPECT_EQ(view.summary->failed, 1u);
  EXPECT_EQ(view.summary->unsupported, 0u);
  EXPECT_EQ(view.summary->episodes, view.episodes);

  const auto running = download_status_view(status("active", {item("queued")}));
  EXPECT_TRUE(running.running);
  // The summary belongs to finished requests; an active one has none, even though its episode rows
  // exist.
  EXPECT_FALSE(running.summary);
  EXPECT_FALSE(running.target_episode);  // not a target request
}

struct RequestFixture : DownloadFixture, ::testing::Test {
  std::int64_t a = 0;
  // Only the source is added, without episodes, because these tests insert their items directly.
  // The presence must be read after that.
  void SetUp() override {
    add_source(kSeriesA);
    a = presence(kSeriesA);
  }
};

TEST_F(RequestFixture, ReadCarriesDecimalTextsAndEveryInterest) {
  const auto x = insert_item(kSeriesA, a, "01", "running", 2);
  const auto y = insert_item(kSeriesA, a, "02", "paused");
  // Both numbers lie just above 2^53 and are odd, so a double can't hold them: 9007199254740993
  // would come back as 9007199254740992. Decimal text keeps every digit.
  run("UPDATE download_item SET received=9007199254740993,total=9007199254740995 WHERE id=?", x);
  run("UPDATE download_item SET reason='space_unavailable' WHERE id=?", y);
  insert_request(rid(1), kSeriesA, a);
  insert_request(rid(2), kSeriesA, a);
  insert_interest(rid(1), x);
  // An inactive interest still lists the item under the request, but isn't counted: this item
  // reports 0 active interests, while the other reports 2, one from each request.
  insert_interest(rid(1), y, false);
  insert_interest(rid(2), x);
  auto got = read_download_request(c(), rid(1));
  ASSERT_TRUE(got && *got);
  const auto& s = **got;
  EXPECT_EQ(s.presence, std::to_string(a));
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.terminal_result, std::nullopt);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].id, std::to_string(x));
  EXPECT_EQ(s.items[0].received, "9007199254740993");
  EXPECT_EQ(s.items[0].total, "9007199254740995");
  EXPECT_EQ(s.items[0].active_interests, 2);
  EXPECT_EQ(s.items[1].reason, "space_unavailable");
  EXPECT_EQ(s.items[1].total, std::nullopt);
  EXPECT_EQ(s.items[1].active_interests, 0);
  // An unknown id is a successful read with no value, not an error.
  EXPECT_EQ(*read_download_request(c(), rid(3)), std::nullopt);
  // The read must not leave a transaction open on the shared connection.
  EXPECT_FALSE(c().in_transaction());
}

TEST_F(RequestFixture, CancelSparesItemsAnotherRequestWants) {
  // The trailing 4 comes back in the pair that the second cancel returns for this item.
  const auto shared = insert_item(kSeriesA, a, "1", "running", 4);
  const auto own = insert_item(kSeriesA, a, "2", "queued");
  run("UPDATE download_item SET reason='resume_transient' WHERE id=?", own);
  insert_request(rid(1), kSeriesA, a);
  insert_request(rid(2), kSeriesA, a);
  insert_interest(rid(1), shared);
  insert_interest(rid(1), own);
  insert_interest(rid(2), shared);

  auto first = cancel_request_in_ledger(c(), rid(1), kNow + 1);
  ASSERT_TRUE(first);
  // Nothing is returned to stop: the shared item is still wanted by request 2, and the other was
  // only queued, so it goes straight to cancelled and keeps its reason.
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(request_state(rid(1)), "cancelled/cancelled");
  EXPECT_EQ(integer("SELECT finished_at FROM download_request WHERE request_id=?", rid(1)), kNow + 1);
  EXPECT_EQ(item_state(shared), "running");
  EXPECT_EQ(item_state(own) + "/" + item_reason(own), "cancelled/resume_transient");

  auto second = cancel_request_in_ledger(c(), rid(2), kNow + 2);
  ASSERT_TRUE(second);
  // The last active interest is gone, so the running item moves to cancelling, not to cancelled,
  // and is handed back to the caller.
  EXPECT_EQ(*second, (std::vector<std::pair<std::int64_t, std::int64_t>>{{shared, 4}}));
  EXPECT_EQ(item_state(shared), "cancelling");

  // A finished request is left as it is; an unknown one is refused.
  const std::string before = ledger_dump();
  auto again = cancel_request_in_ledger(c(), rid(2), kNow + 3);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(ledger_dump(), before);
  auto unknown = cancel_request_in_ledger(c(), rid(9), kNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kUnknownRequestText);
}

TEST_F(RequestFixture, RequeueTakesStoppedItemsWithoutProof) {
  const auto paused = insert_item(kSeriesA, a, "1", "paused");
  const auto interrupted = insert_item(kSeriesA, a, "2", "interrupted");
  const auto proven = insert_item(kSeriesA, a, "3", "interrupted");
  const auto failed = insert_item(kSeriesA, a, "4", "failed");
  const auto verify = insert_item(kSeriesA, a, "5", "verify");
  // Its presence differs from that of the series row, so it belongs to an earlier state of the
  // source and must stay paused even though its state would qualify.
  const auto stale = insert_item(kSeriesA, a + 100, "6", "paused");
  run("UPDATE download_item SET reason='space_unavailable'");
  // A proof of any content keeps an interrupted item out of the queue; without it this item would
  // be requeued like the one before it.
  run("UPDATE download_item SET proof=x'01' WHERE id=?", proven);
  insert_request(rid(1), kSeriesA, a);
  for (auto id : {paused, interrupted, proven, failed, verify, stale}) insert_interest(rid(1), id);
  ASSERT_TRUE(requeue_download_items(c(), rid(1)));
  // Requeuing also clears the reason, which would otherwise keep choosing the status message.
  EXPECT_EQ(item_state(paused) + "/" + item_reason(paused), "queued/<null>");
  EXPECT_EQ(item_state(interrupted), "queued");
  EXPECT_EQ(item_state(proven), "interrupted");
  EXPECT_EQ(item_state(failed), "failed");
  EXPECT_EQ(item_state(verify), "verify");
  EXPECT_EQ(item_state(stale), "paused");

  // A request that is no longer active requeues nothing.
  const auto other = insert_item(kSeriesA, a, "7", "paused");
  insert_request(rid(2), kSeriesA, a, "cancelled", kNow);
  insert_interest(rid(2), other);
  ASSERT_TRUE(requeue_download_items(c(), rid(2)));
  EXPECT_EQ(item_state(other), "paused");
}

TEST_F(RequestFixture, CompactionAfterThirtyDays) {
  const std::int64_t finished = kNow;
  const auto done = insert_item(kSeriesA, a, "1", "completed");
  insert_request(rid(1), kSeriesA, a, "done", finished);
  insert_interest(rid(1), done, false);
  // Held back: an item with an attempt row, and an item whose notification is still pending.
  const auto attempted = insert_item(kSeriesA, a, "2", "failed");
  insert_request(rid(2), kSeriesA, a, "failed", finished);
  insert_interest(rid(2), attempted, false);
  run("INSERT INTO download_attempt (item_id,attempt,presence,stage_path,destination,device,file_id) "
      "VALUES (?,1,?,'/s','/d','1','2')",
      attempted, a);
  const auto notified = insert_item(kSeriesA, a, "3", "completed");
  insert_request(rid(3), kSeriesA, a, "done", finished);
  insert_interest(rid(3), notified, false);
  run("INSERT INTO settings (key,value) VALUES (?,'{}')",
      std::string(storage::kPendingNotificationPrefix) + std::to_string(notified));

  ASSERT_TRUE(compact_download_ledger(c(), finished + kCompactionAgeSeconds));  // exactly 30 days: kept
  EXPECT_EQ(integer("SELECT count(*) FROM download_request WHERE details_compacted=1"), 0);

  // The limit is strict: a request finished at kNow is kept at kNow plus the age and compacted one
  // second later.
  ASSERT_TRUE(compact_download_ledger(c(), finished + kCompactionAgeSeconds + 1));
  EXPECT_EQ(integer("SELECT details_compacted FROM download_request WHERE request_id=?", rid(1)), 1);
  EXPECT_EQ(integer("SELECT details_compacted FROM download_request WHERE request_id=?", rid(2)), 0);
  // The pending notification holds back only the item row; the request itself is marked compacted.
  // An attempt row, as in request 2, holds back both.
  EXPECT_EQ(integer("SELECT details_compacted FROM download_request WHERE request_id=?", rid(3)), 1);
  EXPECT_EQ(integer("SELECT count(*) FROM download_item WHERE id=?", done), 0);
  EXPECT_EQ(integer("SELECT count(*) FROM download_item WHERE id=?", attempted), 1);
  EXPECT_EQ(integer("SELECT count(*) FROM download_item WHERE id=?", notified), 1);
  EXPECT_EQ(request_state(rid(1)), "done/completed");  // the request row stays

  auto status = read_download_request(c(), rid(1));
  ASSERT_TRUE(status && *status);
  // With its items gone the request can still be read, and its compacted flag picks the message.
  EXPECT_TRUE((*status)->items.empty());
  EXPECT_EQ(download_status_view(**status).message, "Esito precedente conservato; dettagli del download compattati.");

  // Taking thirty days from a time 5 seconds above the smallest 64-bit value would overflow, so
  // the date is refused before any such subtraction counts.
  auto bad = compact_download_ledger(c(), std::numeric_limits<std::int64_t>::min() + 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kCompactionDateText);
}

TEST_F(RequestFixture, CompactionKeepsTheNewestTenThousand) {
  // 10,001 finished requests of the last day, the oldest first: only the oldest loses its details.
  run("INSERT INTO download_request (request_id,payload_digest,source_url,presence,kind,state,terminal_result,"
      "created_at,finished_at) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10001) "
      "SELECT printf('%032x',i),zeroblob(32),?,?,'target','done','completed',?,?+i FROM n",
      kSeriesA, a, kNow, kNow);
  // One day after kNow no request is near thirty days old, so age can't explain a compaction here.
  // The finish times run from kNow + 1 to kNow + 10001, all earlier than this moment.
  ASSERT_TRUE(compact_download_ledger(c(), kNow + 86400));
  EXPECT_EQ(integer("SELECT count(*) FROM download_request WHERE details_compacted=1"), 1);
  // The request with i = 1 finished first and is the one beyond the newest 10,000. Looking it up
  // by rid(1) relies on the printf above giving the same 32 digits.
  EXPECT_EQ(integer("SELECT details_compacted FROM download_request WHERE request_id=?", rid(1)), 1);
}

}  // namespace
}  // namespace keldo::downloads::test
