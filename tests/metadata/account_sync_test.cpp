// The fixture account-sync cycle: preview, confirm and cancel against the proposal the page shows, the
// scenario's outcomes, and the plan rules for the local marks.
#include "metadata/account_sync.hpp"

#include <gtest/gtest.h>

namespace keldo::metadata {
namespace {

namespace json = base::json;

// Follows the path one member at a time; those before the last must exist. A last member that is
// absent or not a string gives a fixed text, which then shows up in the failed comparison.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) at = at->find(key);
  return at && at->as_string() ? *at->as_string() : "<none>";
}

// The result refers into the preview, so the preview must outlive it. An unknown name gives a
// static null value, which stays valid after the return.
const json::Value& provider(const json::Value& preview, std::string_view name) {
  for (const auto& p : *preview.find("providers")->as_array())
    if (*p.find("provider")->as_string() == name) return p;
  static const json::Value none;
  return none;
}

TEST(FixtureSync, PreviewConfirmThenAligned) {
  FixtureSyncState state;
  auto first = preview_fixture_sync(state, FixtureScenario::partial_failure);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_at(*first, {"revision"}), "fixture-plan-1");
  EXPECT_EQ(text_at(*first, {"simulation"}), kFixtureNote);
  EXPECT_EQ(text_at(*first, {"scenario"}), "partial_failure");
  const json::Value& mal = provider(*first, "my_anime_list");
  EXPECT_EQ(text_at(mal, {"message"}), kFixtureProposalReady);
  EXPECT_EQ(text_at(mal, {"state"}), "ready");
  // The local count is 3 and the remote one 2, so the plan uploads from 2 to 3. Comparing the
  // whole text also pins the order of the members.
  EXPECT_EQ(json::write_compact(*mal.find("plan")),
            R"({"provider":"my_anime_list","remote_id":"mal:fixture-61990","direction":"local_to_remote",)"
            R"("source_value":3,"effect":{"kind":"upload_prefix","from":2,"to":3,"confirmation_required":true},)"
            R"("reason":"local_prefix_ahead"})");
  EXPECT_EQ(text_at(provider(*first, "ani_list"), {"message"}), kFixtureAniListUnavailable);
  // A provider that is unavailable has a null count, which is not the same as a count of 0.
  EXPECT_TRUE(provider(*first, "ani_list").find("remoteCount")->is_null());
  const std::string token = text_at(mal, {"proposal", "token"});

  // A stale revision is refused and leaves the proposal in place.
  auto stale = confirm_fixture_sync(state, "fixture-plan-0", token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), kFixtureProposalMismatch);
  auto confirmed = confirm_fixture_sync(state, "fixture-plan-1", token);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(text_at(*confirmed, {"state"}), "confirmed");
  EXPECT_EQ(text_at(*confirmed, {"message"}), kFixtureConfirmed);
  // Confirming uses the proposal up: the same revision and token now get the answer that there is
  // no proposal, not that they mismatch.
  auto again = confirm_fixture_sync(state, "fixture-plan-1", token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kFixtureNoProposal);

  // The state remembers the confirmed upload, so the same scenario is now aligned and offers no
  // proposal, though the revision still goes up by one.
  auto second = preview_fixture_sync(state, FixtureScenario::partial_failure);
  ASSERT_TRUE(second);
  EXPECT_EQ(text_at(*second, {"revision"}), "fixture-plan-2");
  EXPECT_EQ(text_at(provider(*second, "my_anime_list"), {"message"}), kFixtureAligned);
  EXPECT_TRUE(provider(*second, "my_anime_list").find("proposal")->is_null());

  // A new scenario starts the simulation over.
  auto ambiguous = preview_fixture_sync(state, FixtureScenario::ambiguous_timeout);
  ASSERT_TRUE(ambiguous);
  const json::Value& p = provider(*ambiguous, "my_anime_list");
  // A proposal exists again although this account was aligned a moment ago. An ambiguous outcome
  // is a successful call whose state asks for a new read, not an error.
  auto outcome = confirm_fixture_sync(state, text_at(*ambiguous, {"revision"}), text_at(p, {"proposal", "token"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(text_at(*outcome, {"state"}), "ambiguous_needs_reread");
  EXPECT_EQ(text_at(*outcome, {"message"}), kFixtureAmbiguous);
}

TEST(FixtureSync, CancelAndReplacedPreview) {
  FixtureSyncState state;
  auto first = preview_fixture_sync(state, FixtureScenario::partial_failure);
  const std::string token = text_at(provider(*first, "my_anime_list"), {"proposal", "token"});
  // The second preview replaces the proposal of the first, so revision 1 is refused even with the
  // token that came with it.
  auto second = preview_fixture_sync(state, FixtureScenario::partial_failure);
  auto old = cancel_fixture_sync(state, "fixture-plan-1", token);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), kFixtureProposalMismatch);
  const std::string token2 = text_at(provider(*second, "my_anime_list"), {"proposal", "token"});
  // Revision and token must both match. The refusal leaves the proposal in place, as the cancel
  // after it succeeds.
  auto wrong_token = cancel_fixture_sync(state, "fixture-plan-2", token2 + "x");
  ASSERT_FALSE(wrong_token);
  auto cancelled = cancel_fixture_sync(state, "fixture-plan-2", token2);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(text_at(*cancelled, {"message"}), kFixtureCancelled);
  EXPECT_EQ(cancel_fixture_sync(state, "fixture-plan-2", token2).error().text(), kFixtureNoProposal);
}

TEST(FixtureSync, BrokenLockIsReported) {
  FixtureSyncState state;
  // No preview has succeeded, so there is no proposal to cancel, and the cancel still reports the
  // state: the lock is checked first.
  state.inner.lock_even_if_broken().break_lock();
  EXPECT_EQ(preview_fixture_sync(state, FixtureScenario::partial_failure).error().text(), kFixtureStateUnavailable);
  EXPECT_EQ(cancel_fixture_sync(state, "a", "b").error().text(), kFixtureStateUnavailable);
}

TEST(FixtureSync, ScenarioWords) {
  EXPECT_EQ(parse_fixture_scenario(json::Value("ambiguous_timeout")), FixtureScenario::ambiguous_timeout);
  // The scenario may come as a plain string or as an object whose key is the word, with a null
  // value.
  EXPECT_EQ(parse_fixture_scenario(*json::parse(R"({"partial_failure":null})")), FixtureScenario::partial_failure);
  EXPECT_EQ(parse_fixture_scenario(json::Value("other")), std::nullopt);
  EXPECT_EQ(parse_fixture_scenario(json::Value(1)), std::nullopt);
}

TEST(PlanWatchingMarks, Rules) {
  using State = LocalWatchMark::State;
  const std::string src = "fixture://s";
  struct Case {
    std::vector<LocalWatchMark> marks;
    std::uint64_t remote;
    PlannedEffect::Kind kind;
    SyncReason reason;
  };
  // The loop maps episodes 1, 2 and 3. Marks 1 and 2 need nothing against a remote count of 2 and
  // are uploaded against 0; mark 1 against 3 is filled in locally. Marks 1 and 3 leave a gap at 2
  // and block the plan, as does a remote count of 4, one more than is mapped.
  const Case cases[] = {
      {{{src, "1", State::watched}, {src, "2", State::watched}}, 2, PlannedEffect::Kind::none,
       SyncReason::already_aligned},
      {{{src, "1", State::watched}, {src, "2", State::watched}}, 0, PlannedEffect::Kind::upload_prefix,
       SyncReason::local_prefix_ahead},
      {{{src, "1", State::watched}}, 3, PlannedEffect::Kind::apply_local_prefix, SyncReason::remote_prefix_ahead},
      {{{src, "1", State::watched}, {src, "3", State::watched}}, 0, PlannedEffect::Kind::blocked,
       SyncReason::episode_number_gap},
      {{{"other", "1", State::watched}}, 0, PlannedEffect::Kind::blocked,
       SyncReason::manual_watch_for_different_source},
      {{{src, "01", State::watched}}, 0, PlannedEffect::Kind::blocked, SyncReason::invalid_episode_number},
      {{{src, "1", State::watched}, {src, "1", State::watched}}, 0, PlannedEffect::Kind::blocked,
       SyncReason::duplicate_manual_watch},
      {{{src, "1", State::watching}}, 0, PlannedEffect::Kind::blocked, SyncReason::watching_state_present},
      {{}, 4, PlannedEffect::Kind::blocked, SyncReason::remote_count_exceeds_mapped_episodes},
  };
  for (const Case& c : cases) {
    const auto got = plan_watching_marks({"mal:1", src, c.marks, {1, 2, 3}, c.remote});
    EXPECT_EQ(got.kind, c.kind) << sync_reason_text(c.reason);
    EXPECT_EQ(got.reason, c.reason) << sync_reason_text(got.reason);
  }
  EXPECT_EQ(plan_watching_marks({" ", src, {}, {1}, 0}).reason, SyncReason::invalid_remote_identity);
  EXPECT_EQ(plan_watching_marks({"mal:1", "", {}, {1}, 0}).reason, SyncReason::missing_local_source);
}

TEST(PlainEpisodeNumber, Rules) {
  EXPECT_EQ(parse_plain_episode_number("12"), 12u);
  EXPECT_EQ(parse_plain_episode_number("4294967295"), 4294967295u);
  // 4294967295 is the largest 32-bit unsigned value; one more is refused and does not wrap to 0. A
  // leading zero, sign or space is refused too, so a number has one spelling.
  for (const char* bad : {"", " 1", "0", "01", "1.5", "+1", "4294967296", "x"})
    EXPECT_EQ(parse_plain_episode_number(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace keldo::metadata
