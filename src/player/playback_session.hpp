// The player session: the controller of one open file plus what playback of that file keeps beside it (the
// intervals in force, the duration, the resume point, the last position and when progress was last written).
//
// Owned by the engine on the player host thread; nothing here is shared. Progress is written by the periodic
// tick (every 5 s of playback, at the first end, and when the engine forces it) and by the flushes the host
// runs before pause, seek, close and a new open; a failed write leaves the stored point as it was and is tried
// again at the next trigger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "metadata/skip_state.hpp"
#include "player/playback_controller.hpp"
#include "player/skip_decisions.hpp"
#include "records/player_records.hpp"

namespace keldo::player {

using records::LocalIntervals;
using records::PlayerPhase;

struct PlayerSession {
  PlayerSession(PlaybackController controller, EpisodeIdentity identity)
      : controller(std::move(controller)), identity(std::move(identity)) {}

  PlaybackController controller;
  EpisodeIdentity identity;
  // The file's locally kept intervals (the last opening and ending of its stored local timeline).
  LocalIntervals local;
  // The intervals in force and the segment origin of each.
  std::optional<SkipRange> opening;
  std::optional<SkipRange> ending;
  std::array<SegmentOrigin, 2> origins{SegmentOrigin::Local, SegmentOrigin::Local};
  bool duration_known = false;
  std::int64_t duration_ms = 0;
  std::int64_t resume_ms = 0;
  std::int64_t last_save_ms = 0;
  std::int64_t last_position_ms = 0;
  bool ended = false;
  bool position_known = false;
  // The file's skip intervals and AniSkip state; absent when it could not be loaded (interval actions then fail).
  std::optional<metadata::SkipIntervalState> skip_state;
  // How long the progress tick waits between two writes.
  std::chrono::milliseconds save_interval{5000};
  // False while the file's edition is still being hashed: the identity is then only the edition of the episode's
  // latest resume point (or `kUnconfirmedEdition`), so nothing is written under it and no interval applies.
  bool edition_confirmed = true;
  // A write came while the edition was unconfirmed; the position it would have stored waits in this session.
  bool progress_held = false;
};

// The edition of a session opened before its file's edition was known, for an episode never saved before.
inline constexpr const char* kUnconfirmedEdition = "unconfirmed";

// Opens the controller, makes the identity active, reads the stored progress and the local intervals, and sets
// the resume point (0 for a watched file).
base::Result<PlayerSession> open_player_session(const std::filesystem::path& database_path,
                                                const std::filesystem::path& data_root,
                                                storage::DiagnosticOperation diagnostics,
                                                const EpisodeIdentity& identity);

// The session of a file whose edition is still being hashed: it resumes from the episode's latest resume point of
// any edition (the identity takes that edition, or `kUnconfirmedEdition` for an episode never saved), writes
// nothing and applies no interval until the session of the confirmed edition takes its place.
base::Result<PlayerSession> open_unconfirmed_session(const std::filesystem::path& database_path,
                                                     const std::filesystem::path& data_root,
                                                     storage::DiagnosticOperation diagnostics,
                                                     const std::string& series_id, const std::string& episode_id);

// What playback did under an unconfirmed session, moved into the session of the confirmed edition: the position,
// the duration, the end, the pending seek, and any held write (the caller flushes it). The resume point moves
// too unless the edition differs and playback has not begun (`begun` false): then the confirmed edition's own
// stored point stands.
void carry_unconfirmed_playback(PlayerSession& from, PlayerSession& to, bool begun);

// The resume point stored for a file: 0 when watched or not a number, else the position in milliseconds
// (saturated).
std::int64_t resume_point_ms(const records::PlaybackProgress& progress);

// The timeline of the intervals in force at the session's duration.
EpisodeTimeline session_timeline(const PlayerSession& session);

// One tick of the engine's poll. Writes progress when forced, at the first end or after the save interval;
// then, while playing with a known duration, asks for the automatic skip. A failed write is the error.
base::Result<std::optional<SkipDecision>> player_progress_tick(PlayerSession& session, PlayerPhase phase,
                                                               std::int64_t position_ms, bool duration_known,
                                                               std::int64_t duration_ms, std::int64_t clock_ms,
                                                               bool force);

// Writes the last position (when one is known); the resume point follows it (0 once ended).
base::Result<void> flush_session_progress(PlayerSession& session);

// Forgets where playback stopped: the stored point becomes 0, not watched.
base::Result<void> clear_resume_point(PlayerSession& session);

}  // namespace keldo::player
