#include "player/playback_session.hpp"

#include <cmath>
#include <limits>

namespace keldo::player {

std::int64_t resume_point_ms(const records::PlaybackProgress& progress) {
  if (progress.watched || std::isnan(progress.position_seconds)) return 0;
  const double ms = progress.position_seconds * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (ms <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(ms);
}

base::Result<PlayerSession> open_player_session(const std::filesystem::path& database_path,
                                                const std::filesystem::path& data_root,
                                                storage::DiagnosticOperation diagnostics,
                                                const EpisodeIdentity& identity) {
  auto controller = player_controller_open(database_path, data_root, std::move(diagnostics));
  if (!controller) return std::unexpected(controller.error());
  if (auto ok = player_open_identity(*controller, identity); !ok) return std::unexpected(ok.error());
  auto progress = load_episode_progress(*controller, identity);
  if (!progress) return std::unexpected(progress.error());
  auto timeline = read_local_intervals(*controller, identity);
  if (!timeline) return std::unexpected(timeline.error());
  PlayerSession session(std::move(*controller), identity);
  if (*timeline) {
    for (const auto& segment : (*timeline)->segments) {
      const SkipRange range{segment.start_seconds, segment.end_seconds};
      if (segment.kind == SegmentKind::Opening) session.local.opening = range;
      if (segment.kind == SegmentKind::Ending) session.local.ending = range;
    }
  }
  session.opening = session.local.opening;
  session.ending = session.local.ending;
  session.resume_ms = resume_point_ms(*progress);
  session.ended = progress->watched;
  return session;
}

EpisodeTimeline session_timeline(const PlayerSession& session) {
  return decision_timeline(session.identity, session.duration_ms, session.opening, session.ending,
                           session.origins);
}

base::Result<std::optional<SkipDecision>> player_progress_tick(PlayerSession& session, PlayerPhase phase,
                                                               std::int64_t position_ms, bool duration_known,
                                                               std::int64_t duration_ms, std::int64_t clock_ms,
                                                               bool force) {
  if (phase != PlayerPhase::playing && phase != PlayerPhase::paused && phase != PlayerPhase::ended) {
    return std::optional<SkipDecision>();
  }
  if (duration_known && duration_ms > 0) {
    session.duration_ms = duration_ms;
    session.duration_known = true;
  }
  session.last_position_ms = std::max<std::int64_t>(position_ms, 0);
  session.position_known = true;

  const bool first_end = phase == PlayerPhase::ended && !session.ended;
  const std::int64_t elapsed = clock_ms > session.last_save_ms ? clock_ms - session.last_save_ms : 0;
  const bool due = elapsed > session.save_interval.count() - 1;
  session.ended = phase == PlayerPhase::ended;
  if (force || first_end || due) {
    if (auto saved = flush_session_progress(session); !saved) return std::unexpected(saved.error());
    session.last_save_ms = clock_ms;
  }
  if (phase != PlayerPhase::playing || !session.duration_known) return std::optional<SkipDecision>();
  auto decision = player_automatic_skip(session.controller, session.identity, session_timeline(session),
                                        static_cast<double>(session.last_position_ms) / 1000.0);
  if (!decision) return std::unexpected(decision.error());
  return std::optional<SkipDecision>(*decision);
}

base::Result<void> flush_session_progress(PlayerSession& session) {
  if (!session.position_known) return {};
  auto saved = player_progress_save(session.controller, session.identity,
                                    static_cast<double>(session.last_position_ms) / 1000.0, session.duration_known,
                                    static_cast<double>(session.duration_ms) / 1000.0, session.ended);
  if (!saved) return std::unexpected(saved.error());
  session.resume_ms = session.ended ? 0 : session.last_position_ms;
  return {};
}

base::Result<void> clear_resume_point(PlayerSession& session) {
  auto saved = player_progress_save(session.controller, session.identity, 0.0, session.duration_known,
                                    static_cast<double>(session.duration_ms) / 1000.0, false);
  if (!saved) return std::unexpected(saved.error());
  session.resume_ms = 0;
  session.last_position_ms = 0;
  session.ended = false;
  return {};
}

}  // namespace keldo::player
