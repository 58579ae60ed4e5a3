/*
 * Carries one file's playback from its resume point to its progress writes. Both open functions
 * build a controller, activate an identity and turn its stored progress into the resume point;
 * they differ in whether the edition is confirmed. player_progress_tick then takes in positions,
 * writes through flush_session_progress when a write is due and asks for an automatic skip. Under
 * an unconfirmed edition a flush only marks the progress as held, and carry_unconfirmed_playback
 * copies that state into the confirmed session for its caller to flush.
 */
#include "player/playback_session.hpp"

#include <cmath>
#include <limits>

namespace keldo::player {

std::int64_t resume_point_ms(const records::PlaybackProgress& progress) {
  // NaN has to be caught here: it would fail both range tests below, and converting it to an
  // integer is undefined.
  if (progress.watched || std::isnan(progress.position_seconds)) return 0;
  const double ms = progress.position_seconds * 1000.0;
  // As a double the largest int64 rounds up to 2^63, which no longer fits, so equality must
  // saturate as well. Within range the fraction is cut off: 1.2345 s gives 1234 ms.
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (ms <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(ms);
}

namespace {

// The controller made active for `identity`, with the stored progress of that identity as the resume point.
base::Result<PlayerSession> session_at_resume_point(PlaybackController controller, const EpisodeIdentity& identity) {
  // Must come first, because load_episode_progress refuses an identity that is not active.
  if (auto ok = player_open_identity(controller, identity); !ok) return std::unexpected(ok.error());
  auto progress = load_episode_progress(controller, identity);
  if (!progress) return std::unexpected(progress.error());
  PlayerSession session(std::move(controller), identity);
  session.resume_ms = resume_point_ms(*progress);
  // A watched file starts as ended, so an ended phase on the very first tick does not count as a
  // first end and forces no write.
  session.ended = progress->watched;
  return session;
}

}  // namespace

base::Result<PlayerSession> open_player_session(const std::filesystem::path& database_path,
                                                const std::filesystem::path& data_root,
                                                storage::DiagnosticOperation diagnostics,
                                                const EpisodeIdentity& identity) {
  auto controller = player_controller_open(database_path, data_root, std::move(diagnostics));
  if (!controller) return std::unexpected(controller.error());
  auto session = session_at_resume_point(std::move(*controller), identity);
  if (!session) return session;
  auto timeline = read_local_intervals(session->controller, identity);
  if (!timeline) return std::unexpected(timeline.error());
  // Without a stored timeline both local intervals stay empty. Segments are taken in list order
  // and a later one of the same kind replaces the earlier.
  if (*timeline) {
    for (const auto& segment : (*timeline)->segments) {
      const SkipRange range{segment.start_seconds, segment.end_seconds};
      if (segment.kind == SegmentKind::Opening) session->local.opening = range;
      if (segment.kind == SegmentKind::Ending) session->local.ending = range;
    }
  }
  // The intervals in force start as copies of the local ones, which matches the default Local
  // origins of a new session.
  session->opening = session->local.opening;
  session->ending = session->local.ending;
  return session;
}

base::Result<PlayerSession> open_unconfirmed_session(const std::filesystem::path& database_path,
                                                     const std::filesystem::path& data_root,
                                                     storage::DiagnosticOperation diagnostics,
                                                     const std::string& series_id, const std::string& episode_id) {
  auto controller = player_controller_open(database_path, data_root, std::move(diagnostics));
  if (!controller) return std::unexpected(controller.error());
  // Read before the controller is moved into the session, since it needs the controller's
  // connection.
  auto latest = storage::read_latest_progress_edition(controller->database.connection(), series_id, episode_id);
  if (!latest) return std::unexpected(latest.error());
  auto session = session_at_resume_point(std::move(*controller),
                                         EpisodeIdentity{series_id, episode_id, latest->value_or(kUnconfirmedEdition)});
  if (session) session->edition_confirmed = false;
  return session;
}

void carry_unconfirmed_playback(PlayerSession& from, PlayerSession& to, bool begun) {
  // With 600000 ms here and 300000 ms stored for a different confirmed edition, playback that has
  // not begun keeps 300000, while playback under way carries 600000 over.
  if (from.identity == to.identity || begun) {
    to.resume_ms = from.resume_ms;
    to.ended = from.ended;
  }
  to.duration_known = from.duration_known;
  to.duration_ms = from.duration_ms;
  to.last_save_ms = from.last_save_ms;
  to.last_position_ms = from.last_position_ms;
  to.position_known = from.position_known;
  to.progress_held = from.progress_held;
  to.save_interval = from.save_interval;
  // A seek issued before the confirmation is still observed by the engine against its sequence.
  to.controller.pending_seek = from.controller.pending_seek;
  to.controller.last_observed_seconds = from.controller.last_observed_seconds;
  // Goes together with the pending seek: if that is number 7, the next seek must get 8. Left at 0,
  // the counter could later give 7 to another seek.
  to.controller.sequence = from.controller.sequence;
}

EpisodeTimeline session_timeline(const PlayerSession& session) {
  return decision_timeline(session.identity, session.duration_ms, session.opening, session.ending,
                           session.origins);
}

base::Result<std::optional<SkipDecision>> player_progress_tick(PlayerSession& session, PlayerPhase phase,
                                                               std::int64_t position_ms, bool duration_known,
                                                               std::int64_t duration_ms, std::int64_t clock_ms,
                                                               bool force) {
  // In other phases the session is left untouched, so a position reported then cannot replace the
  // last one from real playback.
  if (phase != PlayerPhase::playing && phase != PlayerPhase::paused && phase != PlayerPhase::ended) {
    return std::optional<SkipDecision>();
  }
  // A tick without a usable duration keeps the one learned earlier.
  if (duration_known && duration_ms > 0) {
    session.duration_ms = duration_ms;
    session.duration_known = true;
  }
  session.last_position_ms = std::max<std::int64_t>(position_ms, 0);
  session.position_known = true;

  // Taken before session.ended is updated below, or the change to ended could not be seen. That
  // update in turn precedes the flush, which stores the flag as watched.
  const bool first_end = phase == PlayerPhase::ended && !session.ended;
  // A clock that stands still or runs backwards counts as no time elapsed. With the last save at
  // 10000 and an interval of 5000, 14999 is not yet due and 15000 is.
  const std::int64_t elapsed = clock_ms > session.last_save_ms ? clock_ms - session.last_save_ms : 0;
  const bool due = elapsed > session.save_interval.count() - 1;
  session.ended = phase == PlayerPhase::ended;
  if (force || first_end || due) {
    if (auto saved = flush_session_progress(session); !saved) return std::unexpected(saved.error());
    // Moved on only after a successful flush, so a periodic write that failed is still due at the
    // next tick.
    session.last_save_ms = clock_ms;
  }
  // Paused and ended ticks may save but never ask for a skip, and without a duration there is no
  // timeline to decide on.
  if (phase != PlayerPhase::playing || !session.duration_known) return std::optional<SkipDecision>();
  auto decision = player_automatic_skip(session.controller, session.identity, session_timeline(session),
                                        static_cast<double>(session.last_position_ms) / 1000.0);
  if (!decision) return std::unexpected(decision.error());
  return std::optional<SkipDecision>(*decision);
}

base::Result<void> flush_session_progress(PlayerSession& session) {
  // Before the first position arrives last_position_ms is merely its initial 0; writing it would
  // overwrite a stored resume point.
  if (!session.position_known) return {};
  if (!session.edition_confirmed) {
    // Written once the edition is known, under it; a guess is never written.
    session.progress_held = true;
    session.resume_ms = session.ended ? 0 : session.last_position_ms;
    return {};
  }
  auto saved = player_progress_save(session.controller, session.identity,
                                    static_cast<double>(session.last_position_ms) / 1000.0, session.duration_known,
                                    static_cast<double>(session.duration_ms) / 1000.0, session.ended);
  if (!saved) return std::unexpected(saved.error());
  // Set after the save succeeded, so the resume point in memory does not run ahead of the stored
  // one when a write fails.
  session.resume_ms = session.ended ? 0 : session.last_position_ms;
  session.progress_held = false;
  return {};
}

base::Result<void> clear_resume_point(PlayerSession& session) {
  // Nothing is written yet, but the position is marked as known so that a later flush does not
  // return early and stores the 0 set below.
  if (!session.edition_confirmed) {
    session.progress_held = true;
    session.position_known = true;
  } else {
    // The final false stores the episode as not watched. On failure the function returns before
    // the fields below change, so the session keeps its old resume point.
    auto saved = player_progress_save(session.controller, session.identity, 0.0, session.duration_known,
                                      static_cast<double>(session.duration_ms) / 1000.0, false);
    if (!saved) return std::unexpected(saved.error());
  }
  session.resume_ms = 0;
  session.last_position_ms = 0;
  session.ended = false;
  return {};
}

}  // namespace keldo::player
