// The page's actions on the open file: play, pause, seek, volume, tracks, rate, the skips and the interval and
// AniSkip settings, restart, retry and close.
#include <algorithm>
#include <cmath>

#include "player/player_engine.hpp"

namespace keldo::player {

using records::PlayerPhase;

namespace {

constexpr const char* kNeedDuration = "Attendi una durata disponibile prima di configurare i salti.";
constexpr const char* kNeedEdition = "Attendi la verifica del file prima di configurare i salti.";

}  // namespace

// Acts only in two phases: ready starts libVLC, paused resumes it, and in the others the call does
// nothing. Callers that reopen a file rely on the new open having left the phase at ready.
void PlayerEngine::play() {
  if (phase_.phase == PlayerPhase::ready) {
    // A pending resume wins over the session's own resume point, so a caller can choose the start
    // by setting the pending target first. A target below 1 ms, or no session, means a start
    // without a resume to confirm.
    std::int64_t target = resume_pending_ ? resume_target_ms_ : (session_ ? session_->resume_ms : 0);
    if (!session_ || target < 1) {
      resume_pending_ = false;
      resume_timer_.reset();
    } else {
      resume_pending_ = true;
      resume_target_ms_ = target;
      // The timer runs on the injected clock from the moment play is requested, so the wait for
      // the resume counts libVLC's start too.
      resume_timer_ = options_.clock->steady_now();
    }
    // Set before the call because libVLC only queues its events; they move the phase on when this
    // thread drains them. A nonzero result overwrites it with an error at once.
    phase_.phase = PlayerPhase::opening;
    if (api_->libvlc_media_player_play(player_) != 0) {
      phase_.phase = phase_.has_played ? PlayerPhase::error_playback : PlayerPhase::error_open;
      phase_.message = "Il motore non è riuscito ad avviare la riproduzione.";
    }
  } else if (phase_.phase == PlayerPhase::paused) {
    // The phase stays paused here and changes when libVLC's own event is applied.
    api_->libvlc_media_player_set_pause(player_, 0);
  }
}

// Issues the seek and remembers target, sequence and start time, so that its landing can be
// matched and timed later. A seek still pending is replaced by the new one.
void PlayerEngine::seek_engine(std::uint64_t sequence, std::int64_t target_ms) {
  if (player_ == nullptr) return;
  api_->libvlc_media_player_set_time(player_, target_ms);
  pending_seek_ = EnginePendingSeek{target_ms, sequence, options_.clock->steady_now()};
}

void PlayerEngine::interval_step(const HostAction& action) {
  // The duration is required because validation and the saved timeline are both computed against
  // it.
  if (!session_ || !duration_known_) {
    progress_error_ = kNeedDuration;
    return;
  }
  // Intervals belong to an edition: they are kept and applied once the file's is confirmed.
  if (!session_->edition_confirmed) {
    progress_error_ = kNeedEdition;
    return;
  }
  // The lambda gathers the failures of every step into one result, so the message and the refresh
  // below are handled in one place.
  auto done = [&]() -> base::Result<void> {
    // The skip state is empty when it could not be loaded at open; then manual intervals are
    // refused as well, before anything is written.
    if (!session_->skip_state) return base::fail(metadata::kSuggestionCacheUnavailable);
    auto& state = *session_->skip_state;
    switch (action.kind) {
      case HostActionKind::configure_intervals:
      case HostActionKind::configure_intervals_both: {
        const bool both = action.kind == HostActionKind::configure_intervals_both;
        std::vector<int> kinds;
        // Starts from the session's intervals and replaces only the listed kinds. With only the
        // ending in changed_types, kinds becomes {1} and next.opening keeps its present value.
        records::LocalIntervals next = session_->local;
        for (SkipType t : {SkipType::opening, SkipType::ending}) {
          const bool listed = both || std::find(action.changed_types.begin(), action.changed_types.end(), t) !=
                                          action.changed_types.end();
          if (!listed) continue;
          kinds.push_back(t == SkipType::opening ? 0 : 1);
          (t == SkipType::opening ? next.opening : next.ending) =
              t == SkipType::opening ? action.intervals.opening : action.intervals.ending;
        }
        // The merged pair is checked, so a changed opening is also validated together with the
        // ending that was kept.
        if (auto valid = metadata::validate_skip_intervals(next, duration_ms_); !valid) return valid;
        // The file's own timeline changes only in the kinds the page listed.
        const auto timeline = decision_timeline(session_->identity, duration_ms_, next.opening, next.ending);
        // Saved before the session's copy changes: when the write fails, session_->local still
        // holds the previous intervals.
        if (auto saved = save_local_intervals(session_->controller, session_->identity, timeline); !saved) {
          return saved;
        }
        session_->local = next;
        return metadata::configure_manual_intervals(state, kinds, action.intervals, duration_ms_);
      }
      case HostActionKind::configure_aniskip:
        return metadata::configure_aniskip_mapping(state, action.enabled, action.mapping, duration_ms_);
      case HostActionKind::accept_aniskip:
        return metadata::accept_aniskip_proposal(state, action.proposal_id, duration_ms_);
      case HostActionKind::accept_retained_aniskip:
        return metadata::accept_retained_proposal(state, action.proposal_id, duration_ms_);
      default:
        return {};
    }
  }();
  if (!done) {
    progress_error_ = action.kind == HostActionKind::accept_retained_aniskip
                          ? "Proposta non applicata: dati precedenti conservati."
                          : "Intervalli o abbinamento non validi: dati precedenti conservati.";
    refresh_intervals();
    return;
  }
  // Success clears an earlier progress error, whichever action had set it.
  progress_error_.reset();
  refresh_intervals();
}

void PlayerEngine::dispatch(const HostAction& action) {
  // This copy is the phase before the action. Reopening changes phase_ but not the copy, so
  // branches that reopen return without testing it again.
  const PlayerPhase phase = phase_.phase;
  switch (action.kind) {
    case HostActionKind::play_current: {
      // Both revisions must be present, so two empty ones do not match. The open generation is
      // read from the shared atomic, which other threads change, so a play meant for a superseded
      // open is dropped.
      const bool matches = phase == PlayerPhase::ready && selection_ &&
                           selection_->source_url == action.source_url &&
                           selection_->episode_key == action.episode_key && selection_->client_revision &&
                           action.client_revision && *selection_->client_revision == *action.client_revision &&
                           selection_->open_generation == shared_.open_generation.load();
      if (matches) play();
      return;
    }
    case HostActionKind::play:
    case HostActionKind::seek: {
      // An ended file is opened anew for both play and seek, since play() starts only from ready.
      if (phase == PlayerPhase::ended && selection_) {
        if (!reopen()) return;
        // Runs on the session the reopen created. A failure to clear is ignored and playback still
        // starts.
        if (session_) (void)clear_resume_point(*session_);
        save_forcing_ = true;
        // Tested after the reopen, which forgets the old duration and reads it again. The seek
        // travels as a pending resume that play() picks up; a request for 0 ms makes play() drop
        // it and start without one.
        if (action.kind == HostActionKind::seek && duration_known_) {
          const std::int64_t limit = duration_ms_ > 250 ? duration_ms_ - 250 : 0;
          resume_pending_ = true;
          resume_target_ms_ = std::clamp<std::int64_t>(action.ms, 0, limit);
        } else {
          resume_pending_ = false;
        }
        play();
        return;
      }
      if (action.kind == HostActionKind::play) {
        if (player_ != nullptr) play();
        return;
      }
      if (!seekable() || !is_playing_or_paused(phase) || !session_) return;
      // A seek by the user replaces a resume still being confirmed, even if the controller then
      // decides on no seek.
      resume_pending_ = false;
      resume_timer_.reset();
      resume_recovery_ = false;
      // Keeps the target 250 ms short of the end: a file of 60000 ms allows at most 59750, and one
      // of 250 ms or less allows only 0.
      const std::int64_t limit = duration_ms_ > 250 ? duration_ms_ - 250 : 0;
      const std::int64_t target = std::clamp<std::int64_t>(action.ms, 0, limit);
      // The controller takes seconds and supplies the sequence number; without a SeekTo decision
      // the player is not moved.
      auto decision = player_seek_decision(session_->controller, session_->identity,
                                           static_cast<double>(target) / 1000.0,
                                           static_cast<double>(duration_ms_) / 1000.0);
      if (decision) {
        if (const auto* seek = std::get_if<SeekTo>(&*decision)) {
          api_->libvlc_media_player_set_time(player_, target);
          pending_skip_message_.reset();
          pending_seek_ = EnginePendingSeek{target, seek->sequence, options_.clock->steady_now()};
        }
      }
      return;
    }
    case HostActionKind::pause:
      if (phase == PlayerPhase::playing) api_->libvlc_media_player_set_pause(player_, 1);
      return;
    case HostActionKind::volume:
      // Volume and mute are linked: 0 or less mutes and stores 0, 40 unmutes, 130 is stored as
      // 100. Without a player the values are kept, and the next open applies them.
      muted_ = action.percent < 1;
      volume_ = muted_ ? 0 : std::clamp(action.percent, 0, 100);
      if (player_ != nullptr) {
        api_->libvlc_audio_set_volume(player_, volume_);
        api_->libvlc_audio_set_mute(player_, muted_ ? 1 : 0);
      }
      return;
    case HostActionKind::mute:
      // Leaves volume_ alone, so unmuting returns to the stored volume.
      muted_ = action.on;
      if (player_ != nullptr) api_->libvlc_audio_set_mute(player_, action.on ? 1 : 0);
      return;
    case HostActionKind::audio_track:
    case HostActionKind::subtitle: {
      const bool audio = action.kind == HostActionKind::audio_track;
      const auto& list = audio ? audio_tracks_ : subtitle_tracks_;
      // Only ids from the current track lists reach libVLC; others are ignored silently.
      const bool known = std::any_of(list.begin(), list.end(), [&](const auto& t) { return t.id == action.id; });
      if (!known || player_ == nullptr) return;
      const int result = audio ? api_->libvlc_audio_set_track(player_, action.id)
                               : api_->libvlc_video_set_spu(player_, action.id);
      if (result == 0) phase_.tracks_dirty = true;
      return;
    }
    case HostActionKind::rate: {
      const bool allowed_rate = std::fabs(action.rate - 0.75f) <= 0.001f || std::fabs(action.rate - 1.0f) <= 0.001f ||
                                std::fabs(action.rate - 1.25f) <= 0.001f;
      // The rate call comes last in the condition, so libVLC is not asked unless the file is
      // seekable, playing or paused, and the rate is one of the three allowed.
      if (seekable() && is_playing_or_paused(phase) && allowed_rate &&
          api_->libvlc_media_player_set_rate(player_, action.rate) == 0) {
        const float back = api_->libvlc_media_player_get_rate(player_);
        // libVLC's success is not taken as proof: the rate is read back, and rate_ changes only
        // when it agrees within 0.01. Asking for 1.25 and reading 1.0 leaves rate_ as it was.
        if (std::fabs(back - action.rate) <= 0.01f) {
          rate_ = action.rate;
          phase_.message.reset();
        } else {
          phase_.message = "Questo file non supporta la velocità scelta.";
        }
      } else {
        phase_.message = "Velocità non disponibile per questo file.";
      }
      return;
    }
    case HostActionKind::skip_intro:
    case HostActionKind::skip_ending: {
      if (!is_playing_or_paused(phase) || !session_ || !duration_known_ || player_ == nullptr) return;
      if (api_->libvlc_media_player_is_seekable(player_) == 0) return;
      const bool intro = action.kind == HostActionKind::skip_intro;
      // libVLC reports a negative time when it has none; that counts as the start of the file.
      const std::int64_t now = std::max<std::int64_t>(api_->libvlc_media_player_get_time(player_), 0);
      auto decision = player_manual_skip(session_->controller, session_->identity, session_timeline(*session_),
                                         intro ? SegmentKind::Opening : SegmentKind::Ending, now);
      if (decision) {
        if (const auto* seek = std::get_if<SeekTo>(&*decision)) {
          // Held as pending, not shown yet, because the seek has only been requested; an ordinary
          // seek discards it.
          pending_skip_message_ = intro ? "Intro saltata" : "Outro saltata";
          // Seconds become whole milliseconds by rounding, so 90.5 gives 90500 and a product just
          // under a whole number does not lose one.
          seek_engine(seek->sequence, std::llround(seek->target_seconds * 1000.0));
        }
      }
      return;
    }
    case HostActionKind::configure_intervals:
    case HostActionKind::configure_intervals_both:
    case HostActionKind::configure_aniskip:
    case HostActionKind::accept_aniskip:
      interval_step(action);
      return;
    case HostActionKind::refresh_aniskip: {
      if (session_ && selection_ && selection_->source_url == action.source_url &&
          selection_->episode_key == action.episode_key && selection_->client_revision == action.client_revision &&
          !aniskip_running_) {
        (void)save_engine_progress(true);
      }
      return;
    }
    case HostActionKind::accept_retained_aniskip: {
      const bool matches = selection_ && selection_->source_url == action.source_url &&
                           selection_->episode_key == action.episode_key && action.client_revision &&
                           selection_->client_revision == action.client_revision;
      if (!matches) return;
      if (!session_ || !duration_known_) {
        progress_error_ = "Proposta non disponibile per questo episodio.";
        return;
      }
      interval_step(action);
      return;
    }
    case HostActionKind::restart: {
      if (session_) {
        // If the resume point cannot be cleared, the restart is abandoned and the open file stays
        // as it is.
        if (!clear_resume_point(*session_)) {
          progress_error_ = "Le modifiche al punto di ripresa non sono state salvate.";
          return;
        }
      }
      resume_pending_ = false;
      resume_target_ms_ = 0;
      if (!reopen()) return;
      save_forcing_ = true;
      play();
      return;
    }
    case HostActionKind::retry:
      (void)reopen();
      return;
    case HostActionKind::close:
      end_session();
      // Reset here and not in end_session, which every open also runs, so reopening a file keeps
      // fullscreen.
      fullscreen_ = false;
      return;
    case HostActionKind::status:
      return;
  }
}

}  // namespace keldo::player
