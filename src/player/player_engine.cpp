#include "player/player_engine.hpp"

// The engine's phase machine, its poll and its snapshot. Opening a file and confirming its edition are in
// player_engine_open.cpp, progress and the lookup pump in player_engine_progress.cpp, the page's actions in
// player_engine_actions.cpp.
#include "player/player_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace keldo::player {

using records::PlayerPhase;

namespace {

constexpr const char* kResumeRecoveryText =
    "Ripresa non confermata: il punto salvato è conservato. Puoi riprovare o ricominciare.";

}  // namespace

void on_libvlc_event(const libvlc_event_t* event, void* shared) {
  auto* host = static_cast<PlayerHostShared*>(shared);
  std::lock_guard lock(host->event_mutex);
  host->event_queue.push_back(static_cast<std::uint32_t>(event->type));
}

void apply_libvlc_event(PhaseState& s, std::uint32_t code) {
  if (s.phase == PlayerPhase::closed) return;
  if (s.phase == PlayerPhase::error_open) {
    s.message = kOpenFailed;
    return;
  }
  switch (code) {
    case libvlc_MediaPlayerOpening:
      if (s.phase == PlayerPhase::ready || s.phase == PlayerPhase::ended) s.phase = PlayerPhase::opening;
      break;
    case libvlc_MediaPlayerPlaying:
      s.has_played = true;
      s.phase = PlayerPhase::playing;
      s.tracks_dirty = true;
      break;
    case libvlc_MediaPlayerPaused:
      if (s.phase == PlayerPhase::opening || s.phase == PlayerPhase::playing) s.phase = PlayerPhase::paused;
      break;
    case libvlc_MediaPlayerStopped:
      if (s.phase == PlayerPhase::opening || s.phase == PlayerPhase::playing || s.phase == PlayerPhase::paused) {
        s.phase = PlayerPhase::ready;
      }
      break;
    case libvlc_MediaPlayerEndReached:
      if (s.phase == PlayerPhase::error_playback) break;
      if (!s.has_played) {
        // libVLC ends a file it cannot read without ever playing it; taken as the end, it would be saved as
        // watched.
        s.phase = PlayerPhase::error_open;
        s.message = kOpenFailed;
      } else {
        s.phase = PlayerPhase::ended;
      }
      break;
    case libvlc_MediaPlayerEncounteredError:
      if (s.has_played) {
        s.phase = PlayerPhase::error_playback;
      } else {
        s.phase = PlayerPhase::error_open;
        s.message = kOpenFailed;
      }
      break;
    case libvlc_MediaPlayerLengthChanged:
    case libvlc_MediaPlayerESAdded:
    case libvlc_MediaPlayerESSelected:
      s.tracks_dirty = true;
      break;
    default:
      break;
  }
  if (s.phase == PlayerPhase::error_playback) s.message = kPlaybackStopped;
}

std::uint8_t pause_confirmation(PlayerPhase phase, bool state_read, int state, bool has_media_player, bool saved) {
  if (!saved) return 0;
  switch (phase) {
    case PlayerPhase::closed: return has_media_player ? 0 : 1;
    case PlayerPhase::ready: return state_read && (state == libvlc_NothingSpecial || state == libvlc_Stopped) ? 1 : 0;
    case PlayerPhase::paused: return state_read && state == libvlc_Paused ? 1 : 0;
    case PlayerPhase::ended: return state_read && state == libvlc_Ended ? 1 : 0;
    default: return 0;
  }
}

void log_player_state(const storage::DiagnosticOperation& operation, const PlayerSnapshot& snapshot) {
  if (!snapshot.diagnostic) return;
  base::json::Object details;
  details.set("phase", base::json::Value(std::string(records::player_phase_name(snapshot.phase))));
  details.set("diagnostic", base::json::Value(*snapshot.diagnostic));
  storage::log_diagnostic_phase(operation, "player_state", "failure", std::move(details));
}

PlayerEngine::PlayerEngine(PlayerHostShared& shared, EngineOptions options)
    : shared_(shared), options_(std::move(options)) {
  if (options_.api) {
    api_ = options_.api;
    instance_ = options_.instance;
  }
}

PlayerEngine::~PlayerEngine() {
  release_media();
  if (instance_ != nullptr && api_ && !options_.api) api_->libvlc_release(instance_);
}

std::int64_t PlayerEngine::now_ms_since_start() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->steady_now() - shared_.started)
      .count();
}

void PlayerEngine::release_media() {
  if (player_ != nullptr) {
    if (events_ != nullptr) {
      for (auto code : followed_libvlc_events()) api_->libvlc_event_detach(events_, code, on_libvlc_event, &shared_);
    }
    api_->libvlc_media_player_stop(player_);
    api_->libvlc_media_player_release(player_);
    player_ = nullptr;
    events_ = nullptr;
  }
  if (media_ != nullptr) {
    api_->libvlc_media_release(media_);
    media_ = nullptr;
  }
  // Events of the released player must not reach the next file.
  std::lock_guard lock(shared_.event_mutex);
  shared_.event_queue.clear();
}

std::optional<int> PlayerEngine::libvlc_state() const {
  if (player_ == nullptr) return std::nullopt;
  return static_cast<int>(api_->libvlc_media_player_get_state(player_));
}

bool PlayerEngine::seekable() const {
  return player_ != nullptr && duration_known_ && api_->libvlc_media_player_is_seekable(player_) != 0;
}

PlayerSnapshot PlayerEngine::poll() {
  // 0. The edition, once its hash is done: the session of the confirmed edition takes over (or playback stops).
  (void)settle_edition(false);

  // 1. Queued libVLC events, in order.
  std::vector<std::uint32_t> events;
  {
    std::lock_guard lock(shared_.event_mutex);
    events.swap(shared_.event_queue);
  }
  const PlayerPhase before_events = phase_.phase;
  for (auto code : events) apply_libvlc_event(phase_, code);

  // 2. The resume point is applied once playback runs.
  if (phase_.phase == PlayerPhase::playing && resume_pending_ && player_ != nullptr && seekable()) {
    api_->libvlc_media_player_set_time(player_, resume_target_ms_);
    resume_pending_ = false;
  }

  // 3. Tracks.
  if (phase_.tracks_dirty && player_ != nullptr) {
    auto audio = collect_track_descriptions(*api_, api_->libvlc_audio_get_track_description(player_));
    auto spu = collect_track_descriptions(*api_, api_->libvlc_video_get_spu_description(player_));
    audio_tracks_ = collect_audio_tracks(audio, api_->libvlc_audio_get_track(player_));
    subtitle_tracks_ = collect_subtitle_tracks(spu, api_->libvlc_video_get_spu(player_));
    phase_.tracks_dirty = false;
  }

  // 4. Time and length.
  const auto read_time = [this] {
    if (player_ == nullptr) return std::int64_t{0};
    const auto length = api_->libvlc_media_player_get_length(player_);
    if (length > 0) {
      duration_known_ = true;
      duration_ms_ = length;
    }
    return std::max<std::int64_t>(api_->libvlc_media_player_get_time(player_), 0);
  };
  std::int64_t time = read_time();
  if (phase_.phase == PlayerPhase::ended && before_events != PlayerPhase::ended && !duration_known_ &&
      time == 0) {
    // libVLC "plays" a file it cannot read to its end at once, without a length or a position; taken as the
    // end, it would be saved as watched.
    phase_.phase = PlayerPhase::error_open;
    phase_.has_played = false;
    phase_.message = kOpenFailed;
  }
  if (session_ && duration_known_) {
    session_->duration_known = true;
    session_->duration_ms = duration_ms_;
  }

  // 5. The lookup pump.
  if (save_engine_progress(false)) {
    time = read_time();
    if (session_ && duration_known_) {
      if (!observe_timeline_position(session_->controller, session_->identity,
                                     static_cast<double>(duration_ms_) / 1000.0, static_cast<double>(time) / 1000.0)) {
        progress_error_ = "Proposta non salvata; dati precedenti conservati.";
      }
    }
  }

  const auto now = options_.clock->steady_now();
  // 6. Resume confirmation.
  bool resume_confirmed = false;
  if (resume_timer_) {
    if (is_playing_or_paused(phase_.phase) && std::llabs(time - resume_target_ms_) <= 1000) {
      resume_timer_.reset();
      resume_recovery_ = false;
      resume_confirmed = true;
    } else if (phase_.phase == PlayerPhase::playing && now - *resume_timer_ > options_.resume_confirm_limit) {
      resume_recovery_ = true;
      api_->libvlc_media_player_set_pause(player_, 1);
    }
  }

  // 7. Pending seek.
  bool seek_landed = false;
  bool force_save = false;
  if (pending_seek_) {
    const double since = std::chrono::duration<double>(now - pending_seek_->issued).count();
    const double tolerance =
        phase_.phase == PlayerPhase::playing ? static_cast<double>(rate_) * std::min(since, 2.0) * 1000.0 : 0.0;
    const double t = static_cast<double>(time);
    const double target = static_cast<double>(pending_seek_->target_ms);
    const bool within = t >= target - 100 && t <= target + tolerance + 100;
    if (within || now - pending_seek_->issued > options_.seek_landing_limit) {
      seek_landed = true;
      bool confirmed = false;
      if (session_) {
        auto observed = player_seek(session_->controller, session_->identity, pending_seek_->sequence, t / 1000.0,
                                    std::min(tolerance / 1000.0, 5.0));
        confirmed = observed && *observed == SeekObservation::committed;
      }
      if (confirmed && pending_skip_message_) {
        skip_message_ = std::move(pending_skip_message_);
        force_save = true;
      }
      pending_skip_message_.reset();
      pending_seek_.reset();
    }
  }

  // 8. Periodic progress and the automatic skip.
  if (!resume_pending_ && !resume_timer_ && session_) {
    const bool force = force_save || seek_landed || resume_confirmed || save_forcing_ ||
                       (phase_.phase == PlayerPhase::paused && previous_phase_ != PlayerPhase::paused);
    auto tick = player_progress_tick(*session_, phase_.phase, time, duration_known_, duration_ms_,
                                     now_ms_since_start(), force);
    if (!tick) {
      progress_error_ = kProgressNotSaved;
    } else if (*tick) {
      if (const auto* seek = std::get_if<SeekTo>(&**tick)) {
        pending_skip_message_ = "Intervallo saltato";
        seek_engine(seek->sequence, std::llround(seek->target_seconds * 1000.0));
      }
    }
  }

  // 9.
  if (is_playing_or_paused(phase_.phase) && !resume_pending_) save_forcing_ = false;
  previous_phase_ = phase_.phase;
  return assemble(time);
}

PlayerSnapshot PlayerEngine::assemble(std::int64_t time) {
  PlayerSnapshot s;
  s.phase = phase_.phase;
  if (selection_) {
    s.episode = selection_->episode_number;
    s.source_url = selection_->source_url;
    s.episode_key = selection_->episode_key;
    s.client_revision = selection_->client_revision;
  }
  s.time_ms = phase_.phase == PlayerPhase::ready && session_ ? session_->resume_ms : time;
  if (session_) {
    s.resume_ms = session_->resume_ms;
    s.completed = session_->ended;
    s.intervals = {session_->opening, session_->ending};
    if (is_playing_or_paused(phase_.phase)) {
      s.skip_intro_available = skip_available(duration_known_, duration_ms_, session_->opening, s.time_ms);
      s.skip_ending_available = skip_available(duration_known_, duration_ms_, session_->ending, s.time_ms);
    }
  }
  if (session_ && session_->skip_state) {
    s.aniskip = metadata::aniskip_status_view(*session_->skip_state, duration_known_ ? duration_ms_ : 0);
  } else {
    s.aniskip.recovery = {"unknown", "unknown", "unknown", "unknown", "unknown",
                          "unknown", "unknown", "unknown", "unknown"};
    s.aniskip.mode = "unknown";
    s.aniskip.origin = "unknown";
    s.aniskip.opening_origin = "unknown";
    s.aniskip.ending_origin = "unknown";
    s.aniskip.message = "Cache suggerimenti non disponibile; intervalli manuali conservati.";
  }
  s.progress_error = resume_recovery_ ? std::optional<std::string>(kResumeRecoveryText) : progress_error_;
  s.resume_recovery = resume_recovery_;
  s.skip_message = skip_message_;
  if (duration_known_) s.duration_ms = duration_ms_;
  s.seekable = seekable();
  s.volume = volume_;
  s.muted = muted_;
  s.rate = rate_;
  s.rate_adjustable = s.seekable && is_playing_or_paused(phase_.phase);
  s.audio_tracks = audio_tracks_;
  s.subtitle_tracks = subtitle_tracks_;
  s.fullscreen = fullscreen_;
  s.message = phase_.message;
  s.diagnostic = diagnostic_;
  return s;
}

}  // namespace keldo::player
