/*
 * Checks when playback may jump over an intro or ending, and why a request is refused. The fixture
 * opens a session under a temporary directory and builds a 600 s episode with an intro at 30–120 s
 * and an ending at 500–580 s. Automatic decisions also depend on the position seen before, so the
 * order of calls on one controller matters. A granted skip stays pending in the controller, and a
 * further decision needs land() to commit it first.
 */
#include <gtest/gtest.h>

#include "player/playback_session.hpp"
#include "storage/data_root.hpp"
#include "temp_dir.hpp"

namespace keldo::player {
namespace {

class SkipDecisionTest : public ::testing::Test {
 protected:
  // Declaration order matters here: root is built from dir, session from root and identity, and c
  // from session. Destruction runs the other way, so the session goes before the directory object.
  keldo::test::TempDir dir;
  std::filesystem::path root = dir.path() / "root";
  EpisodeIdentity identity{"https://example.org/anime/serie", "3", "sha256:" + std::string(64, 'c')};
  // The lambda uses EXPECT_TRUE because ASSERT_TRUE needs a function returning void. The error is
  // read only when the expectation fails.
  PlayerSession session = [&] {
    auto s = open_player_session(*storage::database_path(root), root, {}, identity);
    EXPECT_TRUE(s) << s.error().internal;
    return std::move(*s);
  }();
  PlaybackController& c = session.controller;

  EpisodeTimeline timeline(SegmentOrigin opening_origin = SegmentOrigin::Local) {
    // The duration is in milliseconds but the ranges are in seconds. Only the intro's origin
    // varies; the ending stays Local.
    return decision_timeline(identity, 600'000, SkipRange{30, 120}, SkipRange{500, 580},
                             {opening_origin, SegmentOrigin::Local});
  }
  SkipDecision automatic(double position, const EpisodeTimeline& t) {
    // A refusal is an ordinary SkipDecision value, so this expectation fails only when the call
    // itself reports an error.
    auto d = player_automatic_skip(c, identity, t, position);
    EXPECT_TRUE(d) << d.error().internal;
    return *d;
  }
  // What the engine reports once it has landed on the pending target.
  void land() {
    ASSERT_TRUE(c.pending_seek);
    // Sequence and target are taken from the pending seek itself, so the report matches it and
    // must be committed.
    ASSERT_EQ(*player_seek(c, identity, c.pending_seek->sequence, c.pending_seek->target_seconds, 0),
              SeekObservation::committed);
  }
};

TEST_F(SkipDecisionTest, AutomaticSkipFiresOnlyOnTheTickThatCrossesTheIntro) {
  c.preferences.automatic_intro_skip = true;
  const auto t = timeline();
  struct Step {
    double position;
    std::optional<SkipRefusal> refusal;  // none: a seek to the intro's end
    // Without landing, the following step would get SeekPending instead of its own result.
    bool land_after = false;
  };
  // The steps share one controller. The tick from 29.75 to 30.0 enters the range and skips; 60 is
  // inside too, but no position before 30 precedes it directly.
  const Step steps[] = {
      {10, SkipRefusal::NoVerifiedSegment},
      {29.75, SkipRefusal::NoVerifiedSegment},
      {30.0, std::nullopt, true},                 // crossed the start
      {120.0, SkipRefusal::NoVerifiedSegment},    // the end itself lies outside
      {25, SkipRefusal::NoVerifiedSegment},       // the user went back before the intro...
      {30.2, std::nullopt, true},                 // ...and playing on skips it again
      {60, SkipRefusal::NotCrossingSegment},      // a seek into its middle does not
      {60.25, SkipRefusal::NotCrossingSegment},
      {510, SkipRefusal::NoVerifiedSegment},      // endings are never skipped automatically
  };
  for (const auto& step : steps) {
    const auto d = automatic(step.position, t);
    if (step.refusal) {
      // Checked fatally first, since std::get throws when the variant holds the other type.
      ASSERT_TRUE(std::holds_alternative<SkipRefusal>(d)) << step.position;
      EXPECT_EQ(std::get<SkipRefusal>(d), *step.refusal) << step.position;
    } else {
      ASSERT_TRUE(std::holds_alternative<SeekTo>(d)) << step.position;
      EXPECT_TRUE(std::get<SeekTo>(d).automatic);
      EXPECT_DOUBLE_EQ(std::get<SeekTo>(d).target_seconds, 120);
      if (step.land_after) land();
    }
  }
}

TEST_F(SkipDecisionTest, PlaybackStartingInsideTheIntroSkipsAtOnce) {
  c.preferences.automatic_intro_skip = true;
  // A new fixture has observed no position yet, so 45 counts as entering the intro, unlike the
  // move to 60 in the test above.
  const auto d = automatic(45, timeline());
  ASSERT_TRUE(std::holds_alternative<SeekTo>(d));
  // Another decision while that skip is pending is refused.
  EXPECT_EQ(std::get<SkipRefusal>(automatic(46, timeline())), SkipRefusal::SeekPending);
  // 510 s lies inside the ending, so the pending seek alone causes this refusal. Manual positions
  // are in milliseconds, automatic ones in seconds.
  EXPECT_EQ(std::get<SkipRefusal>(*player_manual_skip(c, identity, timeline(), SegmentKind::Ending, 510'000)),
            SkipRefusal::SeekPending);
}

TEST_F(SkipDecisionTest, PreferenceOffRefusesAutomaticSkipEvenInsideALocalIntro) {
  c.preferences.automatic_intro_skip = false;
  // Position 10 would otherwise give NoVerifiedSegment, so the preference outranks the segment
  // lookup.
  for (double p : {10.0, 30.0, 45.0, 510.0}) {
    EXPECT_EQ(std::get<SkipRefusal>(automatic(p, timeline())), SkipRefusal::AutomaticDisabled) << p;
  }
}

TEST_F(SkipDecisionTest, CommunityIntroIsSkippedOnlyByHand) {
  c.preferences.automatic_intro_skip = true;
  for (auto origin : {SegmentOrigin::Community, SegmentOrigin::CommunityInferred}) {
    const auto t = timeline(origin);
    // Forgets the previous pass's position, so both origins are tried as playback starting inside
    // the intro, where a Local one would skip.
    c.last_observed_seconds.reset();
    EXPECT_EQ(std::get<SkipRefusal>(automatic(45, t)), SkipRefusal::NoVerifiedSegment);
    auto manual = player_manual_skip(c, identity, t, SegmentKind::Opening, 45'000);
    ASSERT_TRUE(manual);
    ASSERT_TRUE(std::holds_alternative<SeekTo>(*manual));
    EXPECT_FALSE(std::get<SeekTo>(*manual).automatic);
    land();
  }
  EXPECT_EQ(origin_of_label("community_inferred"), SegmentOrigin::CommunityInferred);
  EXPECT_EQ(origin_of_label("community"), SegmentOrigin::Community);
  EXPECT_EQ(origin_of_label("manual"), SegmentOrigin::Local);
}

TEST_F(SkipDecisionTest, ManualSkipNeedsASegmentAtThePosition) {
  struct Case {
    SegmentKind kind;
    std::int64_t position_ms;
    std::optional<double> target;
  };
  // Ranges include their start and exclude their end: 119'999 ms skips, 120'000 does not. The
  // segment kind must match as well, and -5 is a refusal, not an error.
  const Case cases[] = {
      {SegmentKind::Opening, 30'000, 120},  {SegmentKind::Opening, 119'999, 120},
      {SegmentKind::Opening, 120'000, {}},  {SegmentKind::Ending, 45'000, {}},
      {SegmentKind::Ending, 579'000, 580},  {SegmentKind::Ending, 900'000, {}},  // clamped to the duration
      {SegmentKind::Opening, -5, {}},
  };
  for (const auto& k : cases) {
    auto d = player_manual_skip(c, identity, timeline(), k.kind, k.position_ms);
    ASSERT_TRUE(d);
    if (k.target) {
      ASSERT_TRUE(std::holds_alternative<SeekTo>(*d)) << k.position_ms;
      EXPECT_DOUBLE_EQ(std::get<SeekTo>(*d).target_seconds, *k.target);
      land();
    } else {
      EXPECT_EQ(std::get<SkipRefusal>(*d), SkipRefusal::NoVerifiedSegment) << k.position_ms;
    }
  }
  // A zero duration is an error rather than a refusal, even though 40 s lies inside the intro.
  auto no_duration = decision_timeline(identity, 0, SkipRange{30, 120}, std::nullopt);
  EXPECT_EQ(player_manual_skip(c, identity, no_duration, SegmentKind::Opening, 40'000).error().internal,
            "Playback duration must be finite and positive");
}

TEST_F(SkipDecisionTest, SegmentLookupRefusesATimelineOfAnotherEdition) {
  auto t = timeline();
  EXPECT_TRUE(segment_lookup(identity, t, SegmentKind::Opening, 40));
  t.metadata_edition_id = "sha256:other";
  EXPECT_FALSE(segment_lookup(identity, t, SegmentKind::Opening, 40));
  // Rebuilt so that the unverified segment is the one remaining reason for refusal.
  t = timeline();
  t.segments[0].verification = records::SegmentVerification::Unverified;
  EXPECT_FALSE(segment_lookup(identity, t, SegmentKind::Opening, 40));
  // The episode lasts 100 s but the intro ends at 120 s, so the lookup fails even at 40 s.
  t = decision_timeline(identity, 100'000, SkipRange{30, 120}, std::nullopt);  // ends past the duration
  EXPECT_FALSE(segment_lookup(identity, t, SegmentKind::Opening, 40));
}

TEST(SkipAvailability, FollowsTheIntervalAndThePosition) {
  const SkipRange r{10, 20};
  struct Case {
    bool known;
    std::int64_t duration;
    std::optional<SkipRange> interval;
    std::int64_t position;
    bool expected;
  };
  // In the last five rows 15'000 ms would lie between the interval's bounds, so another condition
  // must refuse: the flag, a zero duration, an end past 19 s, no interval, or reversed bounds.
  const Case cases[] = {
      {true, 60'000, r, 10'000, true},   {true, 60'000, r, 19'999, true},
      {true, 60'000, r, 20'000, false},  {true, 60'000, r, 9'999, false},
      {false, 60'000, r, 15'000, false}, {true, 0, r, 15'000, false},
      {true, 19'000, r, 15'000, false},  {true, 60'000, std::nullopt, 15'000, false},
      {true, 60'000, SkipRange{20, 10}, 15'000, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(skip_available(k.known, k.duration, k.interval, k.position), k.expected) << k.position;
  }
}

}  // namespace
}  // namespace keldo::player
