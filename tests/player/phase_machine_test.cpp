/*
 * Feeds hand-built values straight to the player's phase logic, with no engine and no media
 * involved. apply_libvlc_event changes a PhaseState in place from one libVLC event code, and
 * pause_confirmation turns a phase, a libVLC state reading and two flags into 0 or 1. The tables
 * hold the rules, one row per situation, and each row starts from a fresh value, so the order of
 * rows does not matter.
 */
#include <gtest/gtest.h>

#include "player/player_engine.hpp"

namespace keldo::player {
namespace {

using records::PlayerPhase;
using P = PlayerPhase;

// Several rows expect no change: a late Opening does not pull a playing episode back, Stopped does
// not erase ended, and closed and the error phases keep out later events. has_played picks the
// kind of failure: EndReached from opening with false gives error_open, while from playing with
// true it gives ended.
TEST(PhaseMachine, EventsMovePhasesAsTheTableSays) {
  struct Case {
    P from;
    bool has_played;
    std::uint32_t event;
    P to;
    std::optional<std::string> message;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {P::ready, false, libvlc_MediaPlayerOpening, P::opening, none},
      {P::ended, true, libvlc_MediaPlayerOpening, P::opening, none},
      {P::playing, true, libvlc_MediaPlayerOpening, P::playing, none},
      {P::opening, false, libvlc_MediaPlayerPlaying, P::playing, none},
      {P::paused, true, libvlc_MediaPlayerPlaying, P::playing, none},
      {P::playing, true, libvlc_MediaPlayerPaused, P::paused, none},
      {P::opening, false, libvlc_MediaPlayerPaused, P::paused, none},
      {P::ready, false, libvlc_MediaPlayerPaused, P::ready, none},
      {P::paused, true, libvlc_MediaPlayerStopped, P::ready, none},
      {P::ended, true, libvlc_MediaPlayerStopped, P::ended, none},
      {P::playing, true, libvlc_MediaPlayerEndReached, P::ended, none},
      {P::error_playback, true, libvlc_MediaPlayerEndReached, P::error_playback, kPlaybackStopped},
      {P::opening, false, libvlc_MediaPlayerEndReached, P::error_open, kOpenFailed},  // never played: unreadable
      {P::opening, false, libvlc_MediaPlayerEncounteredError, P::error_open, kOpenFailed},
      {P::playing, true, libvlc_MediaPlayerEncounteredError, P::error_playback, kPlaybackStopped},
      {P::error_open, false, libvlc_MediaPlayerPlaying, P::error_open, kOpenFailed},
      {P::closed, false, libvlc_MediaPlayerPlaying, P::closed, none},
      {P::playing, true, libvlc_MediaPlayerTimeChanged, P::playing, none},
  };
  for (const auto& c : cases) {
    // The message starts empty even in the error rows, so error_open plus Playing expecting
    // kOpenFailed shows that the text is filled in although the phase stays put.
    PhaseState s{c.from, c.has_played, std::nullopt, false};
    apply_libvlc_event(s, c.event);
    EXPECT_EQ(s.phase, c.to) << records::player_phase_name(c.from) << " + " << c.event;
    EXPECT_EQ(s.message, c.message) << records::player_phase_name(c.from) << " + " << c.event;
  }
}

TEST(PhaseMachine, PlayingMarksHasPlayedAndTracksDirty) {
  PhaseState s{P::opening, false, std::nullopt, false};
  apply_libvlc_event(s, libvlc_MediaPlayerPlaying);
  EXPECT_TRUE(s.has_played);
  EXPECT_TRUE(s.tracks_dirty);
  // These events leave the phase alone but can change what the track lists hold, so the flag must
  // rise again during playback.
  for (auto code : {libvlc_MediaPlayerLengthChanged, libvlc_MediaPlayerESAdded, libvlc_MediaPlayerESSelected}) {
    PhaseState t{P::playing, true, std::nullopt, false};
    apply_libvlc_event(t, code);
    EXPECT_TRUE(t.tracks_dirty) << code;
  }
}

// Phase and libVLC state have to agree: playing with libvlc_Paused gives 0, and so does paused
// with libvlc_Playing. The closed phase needs no state reading, but it confirms only when no media
// player is left.
TEST(PauseConfirmation, ConfirmsOnlyAPlayerAtRestWithProgressSaved) {
  struct Case {
    P phase;
    bool state_read;
    int state;
    bool media_player;
    bool saved;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {P::paused, true, libvlc_Paused, true, false, 0},
      {P::closed, false, 0, false, true, 1},
      {P::closed, false, 0, true, true, 0},
      {P::ready, true, libvlc_NothingSpecial, true, true, 1},
      {P::ready, true, libvlc_Stopped, true, true, 1},
      {P::ready, true, libvlc_Playing, true, true, 0},
      {P::ready, false, libvlc_Stopped, true, true, 0},
      {P::paused, true, libvlc_Paused, true, true, 1},
      {P::paused, true, libvlc_Playing, true, true, 0},
      {P::ended, true, libvlc_Ended, true, true, 1},
      {P::playing, true, libvlc_Paused, true, true, 0},
      {P::error_open, true, libvlc_Error, true, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pause_confirmation(c.phase, c.state_read, c.state, c.media_player, c.saved), c.expected)
        << records::player_phase_name(c.phase) << " state " << c.state;
  }
}

}  // namespace
}  // namespace keldo::player
