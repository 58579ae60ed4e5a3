/*
 * Runs download requests through the intake against a fixture ledger and checks both what comes
 * back and what is stored. Each test prepares rows, either through the intake itself or by
 * inserting them directly, then calls the intake with a resolver that returns chosen episode keys.
 * Refusals are checked by dumping the ledger before and after the call, so a stray write shows up
 * as a difference. The fixture reads series A's presence once, after its source is added, and the
 * tests pass that value or a deliberately wrong one.
 */
#include "downloads/ledger.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "download_fixture.hpp"

namespace keldo::downloads::test {
namespace {

using Keys = std::vector<std::string>;

// The lambda owns the keys and hands out a copy on each call, so the answer is the same however
// often it is resolved.
EpisodeResolution fixed(Keys keys) {
  return [keys = std::move(keys)](Connection&) -> Result<Keys> { return keys; };
}

// The time is always `kNow`, so a stored timestamp can be compared exactly. The defaults describe
// an all-missing request with an empty key.
DownloadIntakeRequest request(const std::string& id, std::string_view url, std::int64_t presence,
                              std::string_view kind = kKindAllMissing, std::string key = {}) {
  return {id, std::string(url), presence, std::string(kind), std::move(key), kNow};
}

TEST(DownloadPayload, GoldenDigests) {
  // The key "12" appears as the byte values of its two characters, 49 and 50, and not as the
  // number 12.
  EXPECT_EQ(download_payload_text("A", 7, "target", "12"), R"(["A",7,"target",[49,50]])");
  EXPECT_EQ(base::hex_lower(download_payload_digest("A", 7, "target", "12")),
            "ead46d8703ef06ed1e7df91ce0822edfa7d85641cee00936d6cd238e2f80600e");
  // Quotes, line feeds and other control characters are escaped in the address; "é" stays itself; the key is
  // its bytes.
  const std::string address = "https://x/\"q\"\nl\xc3\xa9\x01";
  const std::string key = "k\"\n\xc3\xa9";
  // The same "é" takes two forms here: its two bytes stand unchanged inside the address, but in
  // the key they become the numbers 195 and 169.
  EXPECT_EQ(download_payload_text(address, 3, "all_missing", key),
            "[\"https://x/\\\"q\\\"\\nl\xc3\xa9\\u0001\",3,\"all_missing\",[107,34,10,195,169]]");
  EXPECT_EQ(base::hex_lower(download_payload_digest(address, 3, "all_missing", key)),
            "1236c2c1d305989ba6d8ddbb1144c471fc680e7a36d311abf67dac48534d3be3");
}

struct IntakeFixture : DownloadFixture, ::testing::Test {
  std::int64_t a = 0;
  void SetUp() override {
    add_source(kSeriesA);
    add_source(kSeriesB);
    a = presence(kSeriesA);
  }
  // `n` more active requests of series B, each wanting its own queued item.
  void fill_requests(int n, int first_id = 1000) {
    // These rows are inserted directly, so no intake limit applies while filling. Ids start at
    // 1000 by default, which keeps them apart from the small ids the tests use for their own
    // requests.
    const std::int64_t b = presence(kSeriesB);
    for (int i = 0; i < n; ++i) {
      insert_request(rid(first_id + i), kSeriesB, b);
      insert_interest(rid(first_id + i), insert_item(kSeriesB, b, "r" + std::to_string(i), "queued"));
    }
  }
  void fill_items(std::string_view url, std::int64_t token, int n, std::string_view prefix = "k") {
    // One transaction covers all the inserts, and it is committed before the caller goes on to the
    // intake.
    exec("BEGIN");
    for (int i = 0; i < n; ++i) insert_item(url, token, std::string(prefix) + std::to_string(i), "queued");
    exec("COMMIT");
  }
};

TEST_F(IntakeFixture, RefusalsLeaveTheLedgerUnchanged) {
  // A recorded request and an item of another series waiting for verification.
  ASSERT_TRUE(run_download_intake(c(), request(rid(1), kSeriesA, a), fixed({"1"})));
  const std::string long_key(513, 'x');
  struct Case {
    const char* what;
    DownloadIntakeRequest req;
    Keys keys;
    const char* text;
  };
  // Each row differs from an acceptable request in what it tests. The "other presence" row is both
  // a reused id and a stale presence; expecting the reused-id text fixes the order of those two
  // checks. Since refusals record nothing, `rid(2)` can serve many rows.
  const std::vector<Case> cases = {
      {"upper-case id", request("0000000000000000000000000000000A", kSeriesA, a), {"2"}, kInvalidRequestText},
      {"31 characters", request(rid(2).substr(1), kSeriesA, a), {"2"}, kInvalidRequestText},
      {"33 characters", request(rid(2) + "0", kSeriesA, a), {"2"}, kInvalidRequestText},
      {"empty address", request(rid(2), "", a), {"2"}, kInvalidRequestText},
      {"presence zero", request(rid(2), kSeriesA, 0), {"2"}, kInvalidRequestText},
      {"unknown kind", request(rid(2), kSeriesA, a, "some"), {"2"}, kInvalidRequestText},
      {"id reused, other kind", request(rid(1), kSeriesA, a, kKindAutomatic), {"1"}, kRequestIdReusedText},
      {"id reused, other key", request(rid(1), kSeriesA, a, kKindAllMissing, "1"), {"1"}, kRequestIdReusedText},
      {"id reused, other presence", request(rid(1), kSeriesA, a + 100), {"1"}, kRequestIdReusedText},
      {"stale presence", request(rid(2), kSeriesA, a + 100), {"2"}, kPresenceNotCurrentText},
      {"empty key", request(rid(2), kSeriesA, a), {""}, kBadKeysText},
      {"513-byte key", request(rid(2), kSeriesA, a), {long_key}, kBadKeysText},
      {"repeated key", request(rid(2), kSeriesA, a), {"2", "3", "2"}, kBadKeysText},
      {"target with two keys", request(rid(2), kSeriesA, a, kKindTarget, "2"), {"2", "3"}, kTargetNeedsOneKeyText},
      {"target with none", request(rid(2), kSeriesA, a, kKindTarget, "2"), {}, kTargetNeedsOneKeyText},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string before = ledger_dump();
    auto got = run_download_intake(c(), test.req, fixed(test.keys));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), test.text);
    // A refusal must also close its transaction, or the next case would run inside it.
    EXPECT_FALSE(c().in_transaction());
    EXPECT_EQ(ledger_dump(), before);
  }

  // A failing resolution step, and a series with an item in verification, whatever the episodes.
  const std::string before = ledger_dump();
  auto failing = run_download_intake(c(), request(rid(3), kSeriesA, a),
                                     [](Connection&) -> Result<Keys> { return base::fail("plan failed"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().internal, "plan failed");
  // The item sits under presence `a + 100` while the request below uses `a`, and its key "old" is
  // not the requested "9", so only the series links the two.
  insert_item(kSeriesA, a + 100, "old", "verify");  // another presence of the series counts too
  const std::string with_verify = ledger_dump();
  auto verifying = run_download_intake(c(), request(rid(3), kSeriesA, a), fixed({"9"}));
  ASSERT_FALSE(verifying);
  EXPECT_EQ(verifying.error().text(), kVerifyPendingText);
  EXPECT_EQ(ledger_dump(), with_verify);
  // Proves that the dump notices an added item; without this, the equality checks above could pass
  // on a dump that shows nothing.
  EXPECT_NE(before, with_verify);
}

TEST_F(IntakeFixture, QueueLimitBoundaries) {
  // Expects the queue-limit refusal and an untouched ledger.
  auto limit = [&](const std::string& id, Keys keys, std::string_view url, std::int64_t token) {
    const std::string before = ledger_dump();
    auto got = run_download_intake(c(), request(id, url, token), fixed(std::move(keys)));
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().text(), kQueueLimitText);
    }
    EXPECT_EQ(ledger_dump(), before);
  };
  // A lambda that returns a value can't use the ASSERT macros, so a failure is reported with
  // EXPECT and an empty outcome is returned.
  auto accepted = [&](const std::string& id, Keys keys, std::string_view url, std::int64_t token) {
    auto got = run_download_intake(c(), request(id, url, token), fixed(std::move(keys)));
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : DownloadIntakeOutcome{};
  };

  // 99 active requests: one more with an episode is accepted, making 100; the next is refused, while an
  // empty all-missing request is still recorded (done / empty).
  fill_requests(99);
  // The 99 existing requests belong to series B and this one to series A, so the limit of 100
  // counts across series.
  EXPECT_EQ(accepted(rid(1), {"1"}, kSeriesA, a).state, "active");
  limit(rid(2), {"2"}, kSeriesA, a);
  const auto empty = accepted(rid(3), {}, kSeriesA, a);
  EXPECT_EQ(empty.state, "done");
  EXPECT_TRUE(empty.item_ids.empty());
  EXPECT_EQ(request_state(rid(3)), "done/empty");
  EXPECT_EQ(integer("SELECT finished_at FROM download_request WHERE request_id=?", rid(3)), kNow);
}

TEST_F(IntakeFixture, ItemLimitsCountReusedItemsAsZero) {
  const std::int64_t b = presence(kSeriesB);
  // 200 items of series A's presence: a new one is refused, a reused one accepted.
  fill_items(kSeriesA, a, 199);
  ASSERT_TRUE(run_download_intake(c(), request(rid(1), kSeriesA, a), fixed({"new-199"})));  // 199 + 1
  auto over = run_download_intake(c(), request(rid(2), kSeriesA, a), fixed({"new-200"}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kQueueLimitText);
  auto reused = run_download_intake(c(), request(rid(3), kSeriesA, a, kKindTarget, "k5"), fixed({"k5"}));
  ASSERT_TRUE(reused) << reused.error().text();
  // Looking up by key alone is enough here, because the other series get their own "k5" only
  // further down.
  EXPECT_EQ(reused->item_ids, std::vector<std::int64_t>{integer("SELECT id FROM download_item WHERE episode_key='k5'")});
  // The filled items came without interests, so the one found was added by this request.
  EXPECT_EQ(integer("SELECT count(*) FROM download_interest WHERE item_id=?", reused->item_ids[0]), 1);

  // 500 active items in all (200 of A, 150 of B, 150 of a third series): a new item of B is refused, a reused
  // one accepted.
  fill_items(kSeriesB, b, 150);
  fill_items("https://www.animeworld.so/play/gamma.c3", 77, 150);
  ASSERT_EQ(integer("SELECT count(*) FROM download_item"), 500);
  // Series B has only 150 items of its own, so this refusal comes from the total of 500.
  auto full = run_download_intake(c(), request(rid(4), kSeriesB, b), fixed({"fresh"}));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), kQueueLimitText);
  auto shared = run_download_intake(c(), request(rid(5), kSeriesB, b), fixed({"k7"}));
  EXPECT_TRUE(shared) << shared.error().text();
  auto empty = run_download_intake(c(), request(rid(6), kSeriesB, b), fixed({}));
  EXPECT_TRUE(empty) << empty.error().text();
  // Finished items do not count.
  run("UPDATE download_item SET state='completed' WHERE episode_key='k0' AND source_url=?", kSeriesB);
  EXPECT_TRUE(run_download_intake(c(), request(rid(7), kSeriesB, b), fixed({"fresh"})));
}

TEST_F(IntakeFixture, ReplayReturnsTheFirstRecordingEvenAfterRemoval) {
  auto first = run_download_intake(c(), request(rid(1), kSeriesA, a), fixed({"1", "2"}));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->item_ids.size(), 2u);
  remove_source(kSeriesA);
  const std::string before = ledger_dump();
  // The resolution is not asked again, and the stale presence is not checked on a replay.
  auto again = run_download_intake(c(), request(rid(1), kSeriesA, a), [](Connection&) -> Result<Keys> {
    ADD_FAILURE() << "resolved on a replay";
    return Keys{};
  });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->item_ids, first->item_ids);
  EXPECT_EQ(again->state, "cancelled");
  EXPECT_FALSE(again->details_compacted);
  EXPECT_EQ(ledger_dump(), before);
}

TEST_F(IntakeFixture, SharedEpisodeGetsOneItemAndTwoInterests) {
  auto all = intake_followed_download(c(), request(rid(1), kSeriesA, a), fixed({"1", "2"}));
  ASSERT_TRUE(all);
  auto target = run_download_intake(c(), request(rid(2), kSeriesA, a, kKindTarget, "2"), fixed({"2"}));
  ASSERT_TRUE(target);
  // Item ids follow the order of the resolved keys, so index 1 is episode "2".
  EXPECT_EQ(target->item_ids, std::vector<std::int64_t>{all->item_ids[1]});
  // Three keys were requested over the two calls, yet there are two items: the second call added
  // only an interest.
  EXPECT_EQ(integer("SELECT count(*) FROM download_item"), 2);
  EXPECT_EQ(integer("SELECT count(*) FROM download_interest WHERE item_id=? AND active=1", all->item_ids[1]), 2);
}

}  // namespace
}  // namespace keldo::downloads::test
