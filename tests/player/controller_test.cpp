/*
 * Runs player sessions on a real database in a temporary folder and checks progress saving,
 * resuming, seeking, preferences, lookup consent and local skip intervals. Sessions opened through
 * the fixture share one database and one identity, so what one session saves is seen by the next
 * one opened. Many checks read the stored rows and not the controller's memory. Steps within a
 * test often build on each other, because the last save, a pending seek and the revocation epoch
 * carry over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "player/playback_session.hpp"
#include "storage/data_root.hpp"
#include "storage/settings.hpp"
#include "temp_dir.hpp"

namespace keldo::player {
namespace {

using records::PlayerPhase;

class ControllerTest : public ::testing::Test {
 protected:
  // These members initialise in the order they are declared: root needs dir, and database needs
  // root.
  keldo::test::TempDir dir;
  std::filesystem::path root = dir.path() / "root";
  std::filesystem::path database = *storage::database_path(root);
  EpisodeIdentity identity{"https://example.org/anime/serie", "3", "sha256:" + std::string(64, 'a')};

  PlayerSession open() {
    auto s = open_player_session(database, root, {}, identity);
    EXPECT_TRUE(s) << s.error().internal;
    return std::move(*s);
  }
  // Reads the row again through the session's own connection, so a tick that did not save shows
  // the older values.
  records::PlaybackProgress stored(PlayerSession& s) {
    return *storage::read_player_progress(s.controller.database.connection(), identity);
  }
};

TEST_F(ControllerTest, TickSavesOnlyAfterFiveSecondsOfSessionClock) {
  auto s = open();
  // One call of the tick and the row expected after it. The stored columns describe the database,
  // so they repeat the previous step's values when a tick saves nothing.
  struct Step {
    PlayerPhase phase;
    std::int64_t position_ms;
    std::int64_t clock_ms;
    bool force;
    double stored_seconds;
    bool stored_watched;
  };
  // All steps share one session, so each result depends on the last save before it. The save at
  // 5000 makes 9999 too early by 1 ms. The first end saves at 6100, so 7000 is only 900 ms later
  // and waits, while 11101 is 5001 ms later and saves. Reordering the rows would change these
  // results.
  const Step steps[] = {
      {PlayerPhase::ready, 1000, 9000, true, 0.0, false},     // other phases do nothing
      {PlayerPhase::playing, 3000, 4999, false, 0.0, false},  // 4999 ms after the last save: not yet
      {PlayerPhase::playing, 3500, 5000, false, 3.5, false},  // 5000 ms: saved
      {PlayerPhase::playing, 4000, 9999, false, 3.5, false},
      {PlayerPhase::paused, 4200, 6000, true, 4.2, false},    // forced
      {PlayerPhase::ended, 60000, 6100, false, 60.0, true},  // first end saves at once
      {PlayerPhase::ended, 61000, 7000, false, 60.0, true},   // later ticks in ended wait
      {PlayerPhase::ended, 62000, 11101, false, 62.0, true},
      {PlayerPhase::playing, 5000, 11000, false, 62.0, true},  // a clock behind the last save counts as 0
  };
  for (const auto& step : steps) {
    auto tick = player_progress_tick(s, step.phase, step.position_ms, true, 70000, step.clock_ms, step.force);
    ASSERT_TRUE(tick) << tick.error().internal;
    const auto p = stored(s);
    EXPECT_DOUBLE_EQ(p.position_seconds, step.stored_seconds) << step.clock_ms;
    EXPECT_EQ(p.watched, step.stored_watched) << step.clock_ms;
  }
  EXPECT_EQ(s.resume_ms, 0);  // ended: the resume point went back to the start
}

TEST_F(ControllerTest, ResumePointComesFromTheStoredProgress) {
  {
    auto s = open();
    ASSERT_TRUE(player_progress_save(s.controller, identity, 12.5, true, 60, false));
    // A second session opens while the first is still alive and finds the saved 12.5 seconds as
    // 12500 ms.
    EXPECT_EQ(open().resume_ms, 12500);
    // Saved as ended at 30 seconds, so the next open starts from 0 and not from 30000.
    ASSERT_TRUE(player_progress_save(s.controller, identity, 30, true, 60, true));
  }
  auto reopened = open();
  EXPECT_EQ(reopened.resume_ms, 0);
  EXPECT_TRUE(reopened.ended);
  EXPECT_EQ(resume_point_ms({std::nan(""), std::nullopt, false, std::nullopt}), 0);
  // 1e300 seconds do not fit in a 64-bit count of milliseconds. The result is held at the maximum,
  // because converting such a double directly is undefined in C++.
  EXPECT_EQ(resume_point_ms({1e300, std::nullopt, false, std::nullopt}), std::numeric_limits<std::int64_t>::max());
}

TEST_F(ControllerTest, SaveRefusesBadNumbersAndForeignIdentities) {
  auto s = open();
  // The flag before the duration tells whether a duration is known. With true, a duration of 0 is
  // an error; with false the 0 is ignored, so the next call gets as far as the infinite position.
  EXPECT_EQ(player_progress_save(s.controller, identity, 1, true, 0, false).error().internal,
            "Playback duration must be finite and positive");
  EXPECT_EQ(player_progress_save(s.controller, identity, INFINITY, false, 0, false).error().internal,
            "Playback position must be finite");
  auto other = identity;
  // Only the edition differs, which is enough to make the identity foreign to this session.
  other.edition_id = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(player_progress_save(s.controller, other, 1, false, 0, false).error().internal,
            "Playback identity is not the active session");
  // This identity is both blank and foreign; the message shows that completeness is checked before
  // the match with the session.
  other.edition_id = " ";
  EXPECT_EQ(player_progress_save(s.controller, other, 1, false, 0, false).error().internal,
            "Incomplete series, episode, or edition identity");
  // A position past the duration is kept at the duration.
  auto saved = player_progress_save(s.controller, identity, 99, true, 60, false);
  ASSERT_TRUE(saved);
  EXPECT_DOUBLE_EQ(saved->position_seconds, 60);
  EXPECT_DOUBLE_EQ(stored(s).position_seconds, 60);
}

TEST_F(ControllerTest, SequenceNeverYieldsZero) {
  auto s = open();
  // Raising the largest value would wrap to 0, so the sequence skips on to 1.
  s.controller.sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(s.controller.raise_sequence(), 1u);
  EXPECT_EQ(s.controller.raise_sequence(), 2u);
}

TEST_F(ControllerTest, SeekObservationCommitsWithinATenthOfASecond) {
  auto s = open();
  struct Case {
    double observed;
    double advancement;
    SeekObservation expected;
  };
  // The observation is compared with the target plus the advancement, the playback time that
  // passed since the seek. With target 10 and advancement 1.5 the expected position is 11.5, so
  // 11.6 is just close enough. Without advancement 9.9 and 10.1 still commit, while 9.89 and 10.11
  // are rejected.
  const Case cases[] = {
      {9.9, 0, SeekObservation::committed},   {9.89, 0, SeekObservation::rejected},
      {10.1, 0, SeekObservation::committed},  {10.11, 0, SeekObservation::rejected},
      {11.6, 1.5, SeekObservation::committed}, {-3, 0, SeekObservation::rejected},
  };
  for (const auto& c : cases) {
    auto decision = player_seek_decision(s.controller, identity, 10, 60);
    ASSERT_TRUE(decision);
    const auto seek = std::get<SeekTo>(*decision);
    EXPECT_FALSE(seek.automatic);
    EXPECT_DOUBLE_EQ(seek.target_seconds, 10);
    auto observed = player_seek(s.controller, identity, seek.sequence, c.observed, c.advancement);
    ASSERT_TRUE(observed);
    EXPECT_EQ(*observed, c.expected) << c.observed;
    // A rejection clears the pending seek just as a commit does; otherwise the next round's
    // decision would be refused.
    EXPECT_FALSE(s.controller.pending_seek);
    // An observation below zero is remembered as 0, so -3 leaves 0 here.
    EXPECT_EQ(s.controller.last_observed_seconds, std::max(c.observed, 0.0));
  }
  // This seek is left pending on purpose: the checks below need it to be refused a rival, to
  // survive an error and a stale sequence, and then to commit.
  auto decision = player_seek_decision(s.controller, identity, 99, 60);
  const auto seek = std::get<SeekTo>(*decision);
  EXPECT_DOUBLE_EQ(seek.target_seconds, 60);  // clamped to the duration
  EXPECT_EQ(std::get<SkipRefusal>(*player_seek_decision(s.controller, identity, 5, 60)), SkipRefusal::SeekPending);
  EXPECT_EQ(player_seek(s.controller, identity, seek.sequence, 60, 5.01).error().internal,
            "Invalid seek observation advancement");
  EXPECT_TRUE(s.controller.pending_seek);  // an error is not a rejection: the seek still waits
  // A sequence that is not the pending one changes nothing, so the right one still commits on the
  // next line.
  EXPECT_EQ(*player_seek(s.controller, identity, seek.sequence + 1, 60, 0), SeekObservation::stale);
  EXPECT_EQ(*player_seek(s.controller, identity, seek.sequence, 60, 0), SeekObservation::committed);
  EXPECT_EQ(*player_seek(s.controller, identity, seek.sequence, 60, 0), SeekObservation::no_pending);
}

TEST_F(ControllerTest, OpeningRewritesPreferencesInCanonicalForm) {
  {
    auto db = storage::open_database(database, root);
    ASSERT_TRUE(db);
    // An upper-case value is accepted when read and written back as "true". The next-episode key
    // is never stored here, so its "false" below comes from the opening itself.
    ASSERT_TRUE(storage::put_setting(db->connection(), storage::kAutomaticIntroSkipKey, "TRUE"));
  }
  auto s = open();
  EXPECT_TRUE(s.controller.preferences.automatic_intro_skip);
  EXPECT_FALSE(s.controller.preferences.external_metadata_lookup);
  EXPECT_EQ(*storage::get_setting(s.controller.database.connection(), storage::kAutomaticIntroSkipKey), "true");
  EXPECT_EQ(*storage::get_setting(s.controller.database.connection(), storage::kAutomaticNextEpisodeKey), "false");
}

TEST_F(ControllerTest, AnOpenWhileAnotherConnectionWritesWaitsForItAndStillWritesThePreferencesBack) {
  {
    auto db = storage::open_database(database, root);
    ASSERT_TRUE(db);
  }
  // A write of another connection commits while the open is under way; the open's own rows (missing on a new
  // library) are written after it, not refused with SQLite's busy error.
  auto other = storage::open_database(database, root);
  ASSERT_TRUE(other);
  // An immediate transaction takes SQLite's write lock at once, before any row is written, so the
  // open below is sure to meet a busy database.
  auto held = storage::Transaction::immediate(other->connection());
  ASSERT_TRUE(held);
  ASSERT_TRUE(storage::put_setting(other->connection(), "test.other_writer", "1"));
  // The commit has to come from another thread, because the main thread is waiting inside the open
  // at that time.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(held->commit());
  });
  auto s = open_player_session(database, root, {}, identity);
  // Joined before the assertion: a failed ASSERT would otherwise destroy a joinable thread and end
  // the program.
  release.join();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*storage::get_setting(s->controller.database.connection(), storage::kAutomaticNextEpisodeKey), "false");
  EXPECT_EQ(*storage::get_setting(s->controller.database.connection(), "test.other_writer"), "1");
}

TEST_F(ControllerTest, LookupEpochIsCurrentOnlyWhileConsentHoldsAndTheEpochMatches) {
  auto s = open();
  auto& c = s.controller.database.connection();
  // No epoch is stored and none is given, so they match, yet the answer is false because consent
  // comes first.
  EXPECT_FALSE(*metadata_lookup_epoch_current(std::nullopt, c));  // preference off
  ASSERT_TRUE(storage::save_player_preferences(c, {false, false, true}));
  EXPECT_TRUE(*metadata_lookup_epoch_current(std::nullopt, c));  // both absent
  EXPECT_FALSE(*metadata_lookup_epoch_current(std::string("1"), c));
  // The third preference is the consent to lookups. Turning it off is what stores a new epoch, and
  // turning it on again does not bring the old state back.
  ASSERT_TRUE(storage::save_player_preferences(c, {false, false, false}));  // withdrawal raises the epoch
  ASSERT_TRUE(storage::save_player_preferences(c, {false, false, true}));
  const auto epoch = *storage::read_revocation_epoch(c);
  ASSERT_TRUE(epoch);
  EXPECT_TRUE(*metadata_lookup_epoch_current(epoch, c));
  // The absent epoch was current before the withdrawal. A lookup begun then stays outdated even
  // though consent is given again.
  EXPECT_FALSE(*metadata_lookup_epoch_current(std::nullopt, c));
}

TEST_F(ControllerTest, LocalIntervalsAreCheckedThenKeptPerEdition) {
  auto s = open();
  // Builds a timeline that belongs to this edition, with only an opening and a duration of 60
  // seconds, so a case can spoil one thing at a time.
  const auto timeline = [&](double start, double end) {
    return decision_timeline(identity, 60000, SkipRange{start, end}, std::nullopt);
  };
  struct Case {
    EpisodeTimeline t;
    bool ok;
  };
  auto foreign = timeline(1, 2);
  foreign.metadata_edition_id = "sha256:other";
  auto unverified = timeline(1, 2);
  unverified.offset_verified = false;
  auto community = timeline(1, 2);
  community.segments[0].origin = records::SegmentOrigin::Community;
  auto mixed = timeline(1, 2);
  mixed.segments[0].kind = SegmentKind::Mixed;
  // The bounds are inclusive: 0 to 60 covers the whole episode and passes. An empty range, a
  // negative start, an end past the duration and a NaN fail. The last four start from the valid
  // range 1 to 2 and are refused for one changed field each: edition, unverified offset, origin or
  // kind.
  const Case cases[] = {{timeline(0, 60), true},  {timeline(2, 2), false},    {timeline(-1, 2), false},
                        {timeline(1, 60.5), false}, {timeline(1, NAN), false}, {foreign, false},
                        {unverified, false},       {community, false},        {mixed, false}};
  for (const auto& c : cases) {
    auto saved = save_local_intervals(s.controller, identity, c.t);
    EXPECT_EQ(saved.has_value(), c.ok);
    if (!saved) {
      EXPECT_EQ(saved.error().internal, "Invalid explicit local skip intervals");
    }
  }
  // Replaces the range 0 to 60 that the accepted case stored, so an opening that starts at 5 shows
  // the newer row was read.
  ASSERT_TRUE(save_local_intervals(s.controller, identity,
                                   decision_timeline(identity, 60000, SkipRange{5, 20}, SkipRange{50, 58})));
  auto reopened = open();
  ASSERT_TRUE(reopened.opening);
  EXPECT_DOUBLE_EQ(reopened.opening->start_seconds, 5);
  ASSERT_TRUE(reopened.ending);
  EXPECT_DOUBLE_EQ(reopened.ending->end_seconds, 58);
  EXPECT_EQ(local_timeline_key(identity).rfind("player_local_timeline.v2:", 0), 0u);
  // After the prefix come 64 characters, the same length as a SHA-256 digest in hex.
  EXPECT_EQ(local_timeline_key(identity).size(), std::string("player_local_timeline.v2:").size() + 64);
}

}  // namespace
}  // namespace keldo::player
