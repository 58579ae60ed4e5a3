/*
 * Runs the claiming and settling of download items directly against a ledger database, without any
 * transfer. Items are inserted in a chosen state with the request and interest that want them,
 * then a claim or a state change is made and the rows are read back. A claim depends on the series
 * cursor, the transfer limit, the presence token and the interest. Later changes name the item and
 * its attempt number, so that a worker left over from an earlier attempt cannot alter the current
 * one.
 */
#include "downloads/claims.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "download_fixture.hpp"

namespace keldo::downloads::test {
namespace {

struct ClaimFixture : DownloadFixture, ::testing::Test {
  // The presence tokens of the two series. Items and requests carry the token they were made
  // under, which is how rows from before a removal are told apart.
  std::int64_t a = 0, b = 0;
  void SetUp() override {
    add_source(kSeriesA);
    add_source(kSeriesB);
    a = presence(kSeriesA);
    b = presence(kSeriesB);
  }
  // A queued item wanted by its own active request.
  std::int64_t wanted(std::string_view url, std::int64_t token, std::string_view key, std::string_view state = "queued",
                      std::int64_t attempt = 0) {
    // The item's row id also numbers its request, so two wanted items never share one and settling
    // an item cannot finish the request of another.
    const std::int64_t id = insert_item(url, token, key, state, attempt);
    insert_request(rid(static_cast<int>(id)), url, token);
    insert_interest(rid(static_cast<int>(id)), id);
    return id;
  }
  // An empty result means that nothing can be claimed. A refused claim gives the same empty result
  // but also fails the test, so tests that expect a refusal call claim_next_download themselves.
  std::optional<ClaimedDownload> claim(std::uint64_t limit = 8) {
    auto got = claim_next_download(c(), limit);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }
};

TEST_F(ClaimFixture, ClaimsAlternateBetweenSeries) {
  const auto a1 = wanted(kSeriesA, a, "1"), a2 = wanted(kSeriesA, a, "2");
  const auto b1 = wanted(kSeriesB, b, "1"), b2 = wanted(kSeriesB, b, "2");
  EXPECT_EQ(text("SELECT last_source FROM download_scheduler"), "");
  std::vector<std::int64_t> order;
  while (auto next = claim()) {
    order.push_back(next->item_id);
    EXPECT_EQ(next->attempt, 1);
    EXPECT_EQ(text("SELECT last_source FROM download_scheduler"), next->source_url);
  }
  // The cursor holds the series claimed last, and the next claim looks past it: after a1 comes b1,
  // then the search goes round to a2. Nothing finishes between the claims, so a running item does
  // not keep its series from being claimed again.
  EXPECT_EQ(order, (std::vector<std::int64_t>{a1, b1, a2, b2}));
  EXPECT_EQ(integer("SELECT count(*) FROM download_item WHERE state='running' AND received=0 AND total IS NULL"), 4);
}

TEST_F(ClaimFixture, CursorWrapsAndTheLimitHolds) {
  const auto a1 = wanted(kSeriesA, a, "1");
  wanted(kSeriesB, b, "1");
  // With the cursor on the second series the search has to go round to the first, although the
  // second also has an item waiting.
  run("UPDATE download_scheduler SET last_source=?", kSeriesB);
  EXPECT_EQ(claim()->item_id, a1);
  // One running item and a limit of one: nothing more.
  EXPECT_EQ(claim(1), std::nullopt);
  // The two values just outside the accepted range of 1 to 8. They are refused with an error,
  // unlike a limit already reached, which gives an empty result.
  for (std::uint64_t bad : {0u, 9u}) {
    auto refused = claim_next_download(c(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kBadTransferLimitText);
  }
}

TEST_F(ClaimFixture, UnclaimableItemsAreSkipped) {
  // Stale presence (the series was removed and added again), an item nobody wants any more, and a series with
  // an item in verification.
  wanted(kSeriesA, a + 100, "stale");
  const auto unwanted = insert_item(kSeriesA, a, "unwanted", "queued");
  insert_request(rid(900), kSeriesA, a, "cancelled", kNow);
  insert_interest(rid(900), unwanted, false);
  wanted(kSeriesB, b, "1");
  insert_item(kSeriesB, b, "2", "verify");
  // Three items are queued at this point and none qualifies, each for a different reason.
  EXPECT_EQ(claim(), std::nullopt);
  // Nothing about the queued item of the second series changes here. It becomes claimable because
  // its sibling leaves verification.
  run("UPDATE download_item SET state='failed' WHERE state='verify'");
  EXPECT_EQ(claim()->source_url, kSeriesB);
  EXPECT_EQ(claim(), std::nullopt);

  // After removal and a new addition the old presence's items are never claimed.
  remove_source(kSeriesA);
  add_source(kSeriesA);
  wanted(kSeriesA, a, "old-presence");
  EXPECT_EQ(claim(), std::nullopt);
}

TEST_F(ClaimFixture, LargestAttemptCannotBeClaimed) {
  // A claim raises the attempt number by one, which the largest 64-bit value cannot take. The
  // refusal must come before any write, hence the comparison of the whole ledger.
  const auto id = wanted(kSeriesA, a, "1", "queued", std::numeric_limits<std::int64_t>::max());
  const std::string before = ledger_dump();
  auto got = claim_next_download(c(), 8);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kAttemptsExhaustedText);
  EXPECT_EQ(ledger_dump(), before);
  EXPECT_EQ(item_state(id), "queued");
}

// The two guards differ. The first wants the item running, so it turns false on cancelling; the
// second accepts a cancelling item of the same attempt but turns false once nobody wants it.
TEST_F(ClaimFixture, RunningGuardsFollowPresenceStateAndInterest) {
  const auto id = wanted(kSeriesA, a, "1");
  const auto claimed = claim();
  ASSERT_TRUE(claimed);
  // The item was inserted with attempt 0 and the claim made it 1, so 1 is current and 2 was never
  // given out.
  EXPECT_TRUE(*download_item_still_running(c(), id, a, 1));
  EXPECT_FALSE(*download_item_still_running(c(), id, a, 2));
  EXPECT_FALSE(*download_item_still_running(c(), id, a + 1, 1));
  run("UPDATE download_item SET state='cancelling' WHERE id=?", id);
  EXPECT_FALSE(*download_item_still_running(c(), id, a, 1));
  EXPECT_TRUE(*item_attempt_current(c(), id, a, 1));
  run("UPDATE download_interest SET active=0 WHERE item_id=?", id);
  EXPECT_FALSE(*item_attempt_current(c(), id, a, 1));

  EXPECT_EQ(*read_attempt_destination(c(), id, 1), std::nullopt);
  run("INSERT INTO download_attempt (item_id,attempt,presence,stage_path,destination,device,file_id) "
      "VALUES (?,1,?,'/s','/lib/dest.mp4','1','2')",
      id, a);
  EXPECT_EQ(*read_attempt_destination(c(), id, 1), "/lib/dest.mp4");

  // Verify takes running, cancelling and interrupted items of that attempt only; pause needs running without
  // a proof.
  EXPECT_FALSE(*mark_download_verify(c(), id, 2, "destination_exists"));
  EXPECT_TRUE(*mark_download_verify(c(), id, 1, "destination_exists"));
  EXPECT_EQ(item_state(id), "verify");
  // The item is already in verification, which is not a state this change starts from, so
  // repeating it reports false instead of succeeding twice.
  EXPECT_FALSE(*mark_download_verify(c(), id, 1, "destination_exists"));
  // A single byte is enough to count as a proof here. Clearing it is the one change before the
  // pause succeeds, so the proof alone was what barred it.
  run("UPDATE download_item SET state='running',proof=x'00' WHERE id=?", id);
  EXPECT_FALSE(*pause_download_item(c(), id, 1, "space_unavailable"));
  run("UPDATE download_item SET proof=NULL WHERE id=?", id);
  EXPECT_TRUE(*pause_download_item(c(), id, 1, "space_unavailable"));
  EXPECT_EQ(item_state(id) + "/" + item_reason(id), "paused/space_unavailable");
}

TEST_F(ClaimFixture, SettlingAFailedAttempt) {
  struct Case {
    const char* what;
    const char* state;
    bool proof;
    bool interest;
    const char* reason;
    const char* item_after;
    const char* request_after;
  };
  // The rows show which condition goes first. A proof sends the item to verification even when
  // nobody wants it, and its request stays active. Without a proof, lack of interest cancels the
  // item. With interest, a shutdown interrupts it, a cancelling item returns to the queue, and the
  // remaining failures are final.
  const Case cases[] = {
      {"proof wins", "running", true, false, "worker_stopped", "verify", "active/"},
      {"nobody wants it", "running", false, false, "worker_stopped", "cancelled", "failed/item_failed"},
      {"shutdown", "running", false, true, "shutdown", "interrupted", "active/"},
      {"cancelling, wanted again", "cancelling", false, true, "worker_stopped", "queued", "active/"},
      {"plain failure", "running", false, true, "worker_stopped", "failed", "failed/item_failed"},
      {"worker never started", "running", false, true, "worker_unavailable", "failed", "failed/item_failed"},
  };
  int n = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string request = rid(5000 + n);
    // The request above used n before it is raised here, so each case has a fresh item and a fresh
    // request. Attempt 3 is the current one, which makes 4 a foreign attempt below.
    const auto id = insert_item(kSeriesA, a, "e" + std::to_string(n++), test.state, 3);
    if (test.proof) run("UPDATE download_item SET proof=x'01' WHERE id=?", id);
    insert_request(request, kSeriesA, a);
    insert_interest(request, id, test.interest);
    ASSERT_TRUE(settle_failed_item(c(), id, 3, test.reason, kNow + 5));
    EXPECT_EQ(item_state(id), test.item_after);
    EXPECT_EQ(item_reason(id), test.reason);
    EXPECT_EQ(request_state(request), test.request_after);
    if (std::string_view(test.request_after) != "active/") {
      // The finish time is the one handed to the settling call, not read from a clock.
      EXPECT_EQ(integer("SELECT finished_at FROM download_request WHERE request_id=?", request), kNow + 5);
      EXPECT_EQ(integer("SELECT count(*) FROM download_interest WHERE item_id=? AND active=1", id), 0);
    }
    // The same attempt cannot be settled twice, nor another attempt.
    if (std::string_view(test.item_after) != "queued") {
      auto again = settle_failed_item(c(), id, 3, test.reason, kNow);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text(), kAttemptNotCurrentText);
    }
    EXPECT_FALSE(settle_failed_item(c(), id, 4, test.reason, kNow));
  }
}

TEST_F(ClaimFixture, FailureFinishesOnlyRequestsLeftWithoutInterest) {
  // Request R1 wants items X and Y, request R2 wants X only: X failing finishes R2 at once; R1 waits for Y.
  const auto x = insert_item(kSeriesA, a, "x", "running", 1);
  const auto y = insert_item(kSeriesA, a, "y", "queued");
  insert_request(rid(1), kSeriesA, a);
  insert_request(rid(2), kSeriesA, a);
  insert_interest(rid(1), x);
  insert_interest(rid(1), y);
  insert_interest(rid(2), x);
  ASSERT_TRUE(settle_failed_item(c(), x, 1, "worker_stopped", kNow));
  EXPECT_EQ(request_state(rid(1)), "active/");
  EXPECT_EQ(request_state(rid(2)), "failed/item_failed");
}

}  // namespace
}  // namespace keldo::downloads::test
