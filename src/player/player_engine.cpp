#include "player/player_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "catalogue/episode_keys.hpp"
#include "player/media_file.hpp"

namespace keldo::player {

namespace fs = std::filesystem;
using records::PlayerPhase;

namespace {

constexpr const char* kResumeRecoveryText =
    "Ripresa non confermata: il punto salvato è conservato. Puoi riprovare o ricominciare.";
constexpr const char* kNeedDuration = "Attendi una durata disponibile prima di configurare i salti.";

base::Error user_error(std::string text) { return base::Error{text, text}; }

bool is_playing_or_paused(PlayerPhase p) { return p == PlayerPhase::playing || p == PlayerPhase::paused; }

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

base::Result<void> PlayerEngine::start_libvlc() {
  const auto unavailable = [](std::string reason, std::string detail) {
    return std::unexpected(base::Error{std::move(detail), "player_unavailable: " + std::move(reason)});
  };
  LibVlcRuntime runtime;
  if (options_.runtime) {
    runtime = *options_.runtime;
  } else {
    fs::path dir = options_.program_dir;
    if (dir.empty()) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec || !exe.is_absolute()) {
        return unavailable("percorso del runtime non valido", "the running program's path is unknown");
      }
      dir = exe.parent_path();
    }
    runtime = choose_libvlc_runtime(dir);
  }
  if (!api_) {
    if (auto present = check_libvlc_runtime(runtime); !present) {
      return unavailable("runtime del player non presente in questa installazione", present.error().internal);
    }
    auto loaded = load_libvlc(runtime);
    if (!loaded) return unavailable("runtime del player non caricabile", loaded.error().internal);
    api_ = std::move(*loaded);
  }
  if (instance_ == nullptr) {
    instance_ = new_libvlc_instance(*api_, runtime, options_.libvlc_arguments);
    if (instance_ == nullptr) return unavailable("il motore del player non si è avviato", "libvlc_new failed");
  }
  return {};
}

// libVLC's local parse of one media, begun at construction on libVLC's own thread. libVLC says at once that the
// parse ended; each wait between two reads of the status ends then, or after the poll interval, whichever comes
// first. libVLC calls its listeners under the lock that detaching takes, so nothing here is reached once
// `detach` returned; it must run before the media is released.
class ParseWatch {
 public:
  ParseWatch(const LibVlcApi& api, libvlc_media_t* media, std::chrono::milliseconds parse_timeout,
             base::SteadyTime now)
      : api_(api), media_(media), started_(now) {
    events_ = api.libvlc_media_event_manager != nullptr ? api.libvlc_media_event_manager(media) : nullptr;
    if (events_ != nullptr && api.libvlc_event_attach(events_, libvlc_MediaParsedChanged, on_parsed, this) != 0) {
      events_ = nullptr;
    }
    api.libvlc_media_parse_with_options(media, libvlc_media_parse_local, static_cast<int>(parse_timeout.count()));
  }
  ~ParseWatch() { detach(); }
  ParseWatch(const ParseWatch&) = delete;
  ParseWatch& operator=(const ParseWatch&) = delete;

  void detach() {
    if (events_ != nullptr) api_.libvlc_event_detach(events_, libvlc_MediaParsedChanged, on_parsed, this);
    events_ = nullptr;
  }
  base::SteadyTime started() const { return started_; }
  int status() {
    {
      std::lock_guard lock(mutex_);
      told_ = false;
    }
    return static_cast<int>(api_.libvlc_media_get_parsed_status(media_));
  }
  // Until libVLC tells of a change since the last `status`, or `until` on `clock`.
  void wait(const base::Clock& clock, base::SteadyTime until) {
    std::unique_lock lock(mutex_);
    while (!told_ && clock.steady_now() < until) clock.wait_until(changed_, lock, until);
  }

 private:
  static void on_parsed(const libvlc_event_t*, void* data) {
    auto* self = static_cast<ParseWatch*>(data);
    std::lock_guard lock(self->mutex_);
    self->told_ = true;
    self->changed_.notify_all();
  }

  const LibVlcApi& api_;
  libvlc_media_t* media_;
  base::SteadyTime started_;
  libvlc_event_manager_t* events_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool told_ = false;
};

base::Result<int> PlayerEngine::wait_media_parsed(ParseWatch& parse, const Liveness& liveness) {
  const auto deadline = parse.started() + options_.parse_wait_limit;
  int status = 0;
  while (options_.clock->steady_now() < deadline) {
    if (!liveness()) return std::unexpected(user_error(kSelectionSuperseded));
    status = parse.status();
    if (status != 0) return status;
    parse.wait(*options_.clock, options_.clock->steady_now() + options_.parse_poll);
  }
  return status;
}

void PlayerEngine::fail_open(const base::Error& error) {
  phase_.phase = PlayerPhase::error_open;
  phase_.has_played = false;
  // Only Italian texts are the user's; an internal one is kept for the diagnostics log.
  phase_.message = error.user ? *error.user : std::string(kOpenFailed);
  if (!error.user || error.internal != *error.user) diagnostic_ = error.internal;
}

base::Result<void> PlayerEngine::open_media(const OpenSelection& selection) {
  auto opened = open_steps(selection);
  if (!opened) fail_open(opened.error());
  return opened;
}

void PlayerEngine::end_session() {
  (void)poll();
  warn_progress_not_saved();
  release_media();
  session_.reset();
  // Late lookup results and notices of the ended file carry the old counter and are dropped.
  ++session_counter_;
  title_slot_ = {};
  title_lookup_pending_ = false;
  aniskip_running_ = false;
  selection_.reset();
  phase_ = PhaseState{};
  diagnostic_.reset();
  pending_skip_message_.reset();
  skip_message_.reset();
  progress_error_.reset();
  audio_tracks_.clear();
  subtitle_tracks_.clear();
  duration_known_ = false;
  duration_ms_ = 0;
  resume_pending_ = false;
  resume_timer_.reset();
  resume_recovery_ = false;
  pending_seek_.reset();
}

base::Result<void> PlayerEngine::open_steps(const OpenSelection& selection) {
  // The previous file's progress is written before its session goes, as a close does.
  end_session();

  const std::uint64_t generation = selection.open_generation;
  const Liveness liveness = [this, generation] { return shared_.open_generation.load() == generation; };
  auto path = check_media_path(selection.media_path.string());
  // The file is identified (hashed on a miss) while libVLC starts; its failures are told in their turn below,
  // and an open that ends before stops the hash.
  EditionOptions edition_options = options_.edition;
  edition_options.database_path = selection.database_path;
  edition_options.data_root = selection.data_root;
  auto edition = path ? begin_edition(selection.media_path, selection.source_url, selection.episode_number, liveness,
                                      edition_options)
                      : base::Result<EditionJob>(EditionJob{});
  if (auto started = start_libvlc(); !started) return started;
  if (!path) return std::unexpected(path.error());
  if (auto written = refuse_file_being_written(selection.media_path); !written) return written;

  media_ = api_->libvlc_media_new_path(instance_, path->c_str());
  if (media_ == nullptr) return std::unexpected(user_error("Impossibile aprire l'episodio."));
  if (!edition) {
    release_media();
    return std::unexpected(edition.error());
  }

  // libVLC parses on its own thread while the file is identified and its resume state is read.
  std::optional<PlayerSession> session;
  ParseWatch parse(*api_, media_, options_.parse_timeout, options_.clock->steady_now());
  auto prepared = finish_selection_media(
      *edition, liveness, [&] { return wait_media_parsed(parse, liveness); },
      [&](const records::EpisodeIdentity& identity) -> base::Result<void> {
        if (!options_.diagnostics) return base::fail("Diagnostics unavailable");
        auto opened = open_player_session(selection.database_path, selection.data_root,
                                          storage::begin_diagnostic_operation(*options_.diagnostics, "player"),
                                          identity);
        if (!opened) {
          return std::unexpected(base::Error{opened.error().internal,
                                             "Il punto di ripresa non è disponibile. Consulta la diagnostica locale."});
        }
        opened->save_interval = options_.save_interval;
        if (auto skip = metadata::load_file_skip_state(selection.data_root, identity, opened->local,
                                                       selection.eligibility, selection.source_generation)) {
          opened->skip_state.emplace(std::move(*skip));
        } else {
          // The file still plays; its interval actions answer that the suggestions are unavailable.
          storage::log_diagnostic_failure(opened->controller.diagnostics, "player_skip_state", skip.error());
        }
        session.emplace(std::move(*opened));
        return {};
      });
  parse.detach();
  if (!prepared) {
    release_media();
    return std::unexpected(prepared.error());
  }
  if (!liveness()) {
    release_media();
    return std::unexpected(user_error(kSelectionSuperseded));
  }
  if (prepared->parse_status != libvlc_media_parsed_status_done) {
    release_media();
    return std::unexpected(base::Error{"media parse ended with status " + std::to_string(prepared->parse_status),
                                       kOpenFailed});
  }

  player_ = api_->libvlc_media_player_new_from_media(media_);
  if (player_ == nullptr) {
    release_media();
    return std::unexpected(user_error("Il motore non ha creato il lettore."));
  }
  if (selection.surface != 0) api_->libvlc_media_player_set_xwindow(player_, selection.surface);
  api_->libvlc_video_set_key_input(player_, 0);
  api_->libvlc_video_set_mouse_input(player_, 0);
  api_->libvlc_audio_set_volume(player_, volume_);
  api_->libvlc_audio_set_mute(player_, muted_ ? 1 : 0);
  events_ = api_->libvlc_media_player_event_manager(player_);
  if (events_ != nullptr) {
    for (auto code : followed_libvlc_events()) api_->libvlc_event_attach(events_, code, on_libvlc_event, &shared_);
  }
  const auto parsed_duration = api_->libvlc_media_get_duration(media_);
  if (parsed_duration > 0) {
    duration_known_ = true;
    duration_ms_ = parsed_duration;
  }
  session_ = std::move(*session);
  selection_ = selection;
  phase_.phase = PlayerPhase::ready;
  phase_.has_played = false;
  phase_.tracks_dirty = true;
  return {};
}

bool PlayerEngine::reopen() {
  if (!selection_) return false;
  const OpenSelection selection = *selection_;
  return open_media(selection).has_value();
}

void PlayerEngine::play() {
  if (phase_.phase == PlayerPhase::ready) {
    std::int64_t target = resume_pending_ ? resume_target_ms_ : (session_ ? session_->resume_ms : 0);
    if (!session_ || target < 1) {
      resume_pending_ = false;
      resume_timer_.reset();
    } else {
      resume_pending_ = true;
      resume_target_ms_ = target;
      resume_timer_ = options_.clock->steady_now();
    }
    phase_.phase = PlayerPhase::opening;
    if (api_->libvlc_media_player_play(player_) != 0) {
      phase_.phase = phase_.has_played ? PlayerPhase::error_playback : PlayerPhase::error_open;
      phase_.message = "Il motore non è riuscito ad avviare la riproduzione.";
    }
  } else if (phase_.phase == PlayerPhase::paused) {
    api_->libvlc_media_player_set_pause(player_, 0);
  }
}

void PlayerEngine::seek_engine(std::uint64_t sequence, std::int64_t target_ms) {
  if (player_ == nullptr) return;
  api_->libvlc_media_player_set_time(player_, target_ms);
  pending_seek_ = EnginePendingSeek{target_ms, sequence, options_.clock->steady_now()};
}

bool PlayerEngine::flush_progress() {
  if (!session_) return true;
  if (auto saved = flush_session_progress(*session_); !saved) {
    progress_error_ = kProgressNotSaved;
    return false;
  }
  return true;
}

void PlayerEngine::warn_progress_not_saved() {
  if (flush_progress()) return;
  ++warning_counter_;
  if (options_.on_progress_warning) options_.on_progress_warning(warning_counter_, session_counter_);
}

void PlayerEngine::refresh_intervals() {
  if (!session_) return;
  if (!session_->skip_state) {
    session_->opening = session_->local.opening;
    session_->ending = session_->local.ending;
    return;
  }
  const std::int64_t duration = duration_known_ ? duration_ms_ : 0;
  const auto in_force = metadata::effective_skip_intervals(*session_->skip_state, duration);
  session_->opening = in_force.opening;
  session_->ending = in_force.ending;
  const auto labels = metadata::interval_origin_labels(*session_->skip_state, duration);
  session_->origins = {origin_of_label(labels[0]), origin_of_label(labels[1])};
}

bool PlayerEngine::save_engine_progress(bool force) {
  refresh_intervals();
  bool changed = false;
  auto* state = session_ && session_->skip_state ? &*session_->skip_state : nullptr;
  const std::int64_t duration = duration_known_ ? duration_ms_ : 0;

  if (!force) {
    // Finished title lookups: only this session's count.
    while (auto message = title_results_->try_recv()) {
      if (message->first != session_counter_ || !state) continue;
      title_lookup_pending_ = false;
      if (metadata::current_title_lookup_outcome(*state, message->second, title_epoch_)) changed = true;
    }
    // The slot decides whether one may start, so a lookup starts again once consent returns.
    if (state && !title_lookup_pending_ && selection_) {
      if (auto epoch = metadata::automatic_lookup_binding(*state, session_counter_, title_slot_)) {
        metadata::TitleLookupJob job;
        job.sequence = session_counter_;
        job.identity = state->identity;
        job.source_url = state->identity.series_id;
        job.episode_text = catalogue::canonical_episode_number(state->identity.episode_id);
        job.database = selection_->database_path;
        job.expected_epoch = *epoch;
        job.expected_generation = state->source_generation;
        job.eligibility = state->eligibility;
        job.results = title_results_;
        job.data_root = selection_->data_root;
        title_epoch_ = *epoch;
        title_lookup_pending_ = true;
        // The worker ends on its own (every request has its time-out); its answer finds the channel.
        metadata::start_title_lookup(std::move(job)).detach();
      }
    }
  }

  const std::int64_t now = std::max<std::int64_t>(base::unix_seconds(options_.clock->wall_now()), 0);
  while (auto notice = aniskip_attempts_->try_recv()) {
    if (notice->open_generation != session_counter_ || !state) continue;
    if (state->pending && *state->pending == notice->query) state->phase = "attempt";
  }
  while (auto message = aniskip_results_->try_recv()) {
    if (message->open_generation != session_counter_ || !session_) continue;
    aniskip_running_ = false;
    if (!state) continue;
    auto applied = metadata::apply_aniskip_lookup_result(*state, message->query, message->outcome, now);
    if (!applied) {
      progress_error_ = metadata::kProposalNotSaved;
    } else if (*applied) {
      changed = true;
    }
  }

  if (!aniskip_running_ && state && selection_) {
    auto query = force ? metadata::request_aniskip_refresh(*state, duration, now)
                       : metadata::prepare_aniskip_lookup(*state, duration, now, false);
    if (query) {
      metadata::AniSkipLookupJob job;
      job.data_root = selection_->data_root;
      job.identity = state->identity;
      job.query = *query;
      job.refresh = force;
      job.open_generation = session_counter_;
      job.results = aniskip_results_;
      job.attempts = aniskip_attempts_;
      aniskip_running_ = true;
      metadata::start_aniskip_lookup(std::move(job)).detach();
    }
  }
  if (changed) refresh_intervals();
  return changed;
}

PlayerSnapshot PlayerEngine::poll() {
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

void PlayerEngine::interval_step(const HostAction& action) {
  if (!session_ || !duration_known_) {
    progress_error_ = kNeedDuration;
    return;
  }
  auto done = [&]() -> base::Result<void> {
    if (!session_->skip_state) return base::fail(metadata::kSuggestionCacheUnavailable);
    auto& state = *session_->skip_state;
    switch (action.kind) {
      case HostActionKind::configure_intervals:
      case HostActionKind::configure_intervals_both: {
        const bool both = action.kind == HostActionKind::configure_intervals_both;
        std::vector<int> kinds;
        records::LocalIntervals next = session_->local;
        for (SkipType t : {SkipType::opening, SkipType::ending}) {
          const bool listed = both || std::find(action.changed_types.begin(), action.changed_types.end(), t) !=
                                          action.changed_types.end();
          if (!listed) continue;
          kinds.push_back(t == SkipType::opening ? 0 : 1);
          (t == SkipType::opening ? next.opening : next.ending) =
              t == SkipType::opening ? action.intervals.opening : action.intervals.ending;
        }
        if (auto valid = metadata::validate_skip_intervals(next, duration_ms_); !valid) return valid;
        // The file's own timeline changes only in the kinds the page listed.
        const auto timeline = decision_timeline(session_->identity, duration_ms_, next.opening, next.ending);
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
  progress_error_.reset();
  refresh_intervals();
}

void PlayerEngine::dispatch(const HostAction& action) {
  const PlayerPhase phase = phase_.phase;
  switch (action.kind) {
    case HostActionKind::play_current: {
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
      if (phase == PlayerPhase::ended && selection_) {
        if (!reopen()) return;
        if (session_) (void)clear_resume_point(*session_);
        save_forcing_ = true;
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
      resume_pending_ = false;
      resume_timer_.reset();
      resume_recovery_ = false;
      const std::int64_t limit = duration_ms_ > 250 ? duration_ms_ - 250 : 0;
      const std::int64_t target = std::clamp<std::int64_t>(action.ms, 0, limit);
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
      muted_ = action.percent < 1;
      volume_ = muted_ ? 0 : std::clamp(action.percent, 0, 100);
      if (player_ != nullptr) {
        api_->libvlc_audio_set_volume(player_, volume_);
        api_->libvlc_audio_set_mute(player_, muted_ ? 1 : 0);
      }
      return;
    case HostActionKind::mute:
      muted_ = action.on;
      if (player_ != nullptr) api_->libvlc_audio_set_mute(player_, action.on ? 1 : 0);
      return;
    case HostActionKind::audio_track:
    case HostActionKind::subtitle: {
      const bool audio = action.kind == HostActionKind::audio_track;
      const auto& list = audio ? audio_tracks_ : subtitle_tracks_;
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
      if (seekable() && is_playing_or_paused(phase) && allowed_rate &&
          api_->libvlc_media_player_set_rate(player_, action.rate) == 0) {
        const float back = api_->libvlc_media_player_get_rate(player_);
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
      const std::int64_t now = std::max<std::int64_t>(api_->libvlc_media_player_get_time(player_), 0);
      auto decision = player_manual_skip(session_->controller, session_->identity, session_timeline(*session_),
                                         intro ? SegmentKind::Opening : SegmentKind::Ending, now);
      if (decision) {
        if (const auto* seek = std::get_if<SeekTo>(&*decision)) {
          pending_skip_message_ = intro ? "Intro saltata" : "Outro saltata";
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
      fullscreen_ = false;
      return;
    case HostActionKind::status:
      return;
  }
}

}  // namespace keldo::player
