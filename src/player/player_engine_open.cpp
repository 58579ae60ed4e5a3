// Opening a file: libVLC's start, the media parse, the file's identification and the session of its resume point;
// and, when the file had to be hashed, the confirmation of its edition while it already plays.
#include <condition_variable>
#include <filesystem>

#include "player/media_file.hpp"
#include "player/player_engine.hpp"

namespace keldo::player {

namespace fs = std::filesystem;
using records::PlayerPhase;

namespace {

base::Error user_error(std::string text) { return base::Error{text, text}; }

constexpr const char* kResumeUnavailable = "Il punto di ripresa non è disponibile. Consulta la diagnostica locale.";

}  // namespace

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
  // A hash still running stops within one chunk; what the session held waits for an edition that never comes.
  pending_edition_.reset();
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

  // A hash already done (a small file, read while libVLC started) is taken now: one session, as for a known file.
  if (edition->hashing()) {
    if (auto done = take_edition(*edition, false); done && !*done) {
      release_media();
      return std::unexpected(done->error());
    }
  }

  // libVLC parses on its own thread while the file is identified and its resume state is read.
  std::optional<PlayerSession> session;
  ParseWatch parse(*api_, media_, options_.parse_timeout, options_.clock->steady_now());
  const auto parse_step = [&] { return wait_media_parsed(parse, liveness); };
  base::Result<int> parsed = [&]() -> base::Result<int> {
    if (edition->hashing()) {
      // Playback does not wait for the hash: it starts from the episode's latest resume point, and the edition is
      // confirmed beside it (`settle_edition`).
      auto opened = open_unconfirmed(selection, *edition);
      if (!opened) return std::unexpected(opened.error());
      session.emplace(std::move(*opened));
      return parse_while_hashing(*edition, liveness, parse_step);
    }
    auto prepared = finish_selection_media(*edition, liveness, parse_step,
                                           [&](const records::EpisodeIdentity& identity) -> base::Result<void> {
                                             auto opened = open_session(selection, identity);
                                             if (!opened) return std::unexpected(opened.error());
                                             session.emplace(std::move(*opened));
                                             return {};
                                           });
    if (!prepared) return std::unexpected(prepared.error());
    return prepared->parse_status;
  }();
  parse.detach();
  if (!parsed) {
    release_media();
    return std::unexpected(parsed.error());
  }
  if (!liveness()) {
    release_media();
    return std::unexpected(user_error(kSelectionSuperseded));
  }
  if (*parsed != libvlc_media_parsed_status_done) {
    release_media();
    return std::unexpected(base::Error{"media parse ended with status " + std::to_string(*parsed), kOpenFailed});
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
  if (edition->hashing()) pending_edition_.emplace(std::move(*edition));
  selection_ = selection;
  phase_.phase = PlayerPhase::ready;
  phase_.has_played = false;
  phase_.tracks_dirty = true;
  return {};
}

bool PlayerEngine::reopen() {
  if (!selection_) return false;
  // What the session holds is written under the confirmed edition before it goes, and the new open finds it.
  if (!settle_edition(true)) return false;
  const OpenSelection selection = *selection_;
  return open_media(selection).has_value();
}


base::Result<PlayerSession> PlayerEngine::open_session(const OpenSelection& selection,
                                                       const records::EpisodeIdentity& identity) {
  if (!options_.diagnostics) return base::fail("Diagnostics unavailable");
  auto opened = open_player_session(selection.database_path, selection.data_root,
                                    storage::begin_diagnostic_operation(*options_.diagnostics, "player"), identity);
  if (!opened) return std::unexpected(base::Error{opened.error().internal, kResumeUnavailable});
  opened->save_interval = options_.save_interval;
  if (auto skip = metadata::load_file_skip_state(selection.data_root, identity, opened->local, selection.eligibility,
                                                 selection.source_generation)) {
    opened->skip_state.emplace(std::move(*skip));
  } else {
    // The file still plays; its interval actions answer that the suggestions are unavailable.
    storage::log_diagnostic_failure(opened->controller.diagnostics, "player_skip_state", skip.error());
  }
  return opened;
}

base::Result<PlayerSession> PlayerEngine::open_unconfirmed(const OpenSelection& selection, const EditionJob& job) {
  if (!options_.diagnostics) return base::fail("Diagnostics unavailable");
  auto opened = open_unconfirmed_session(selection.database_path, selection.data_root,
                                         storage::begin_diagnostic_operation(*options_.diagnostics, "player"),
                                         job.series_id(), job.episode_id());
  if (!opened) return std::unexpected(base::Error{opened.error().internal, kResumeUnavailable});
  opened->save_interval = options_.save_interval;
  return opened;
}

bool PlayerEngine::settle_edition(bool wait) {
  if (!pending_edition_) return true;
  auto outcome = take_edition(*pending_edition_, wait);
  if (!outcome) return true;
  pending_edition_.reset();
  if (*outcome && session_ && selection_) {
    auto confirmed = open_session(*selection_, **outcome);
    if (confirmed) {
      const bool begun = phase_.phase != PlayerPhase::ready || resume_pending_ || session_->position_known;
      std::string resumed = "other_edition";
      if (session_->identity == **outcome) resumed = "matched";
      if (session_->identity.edition_id == kUnconfirmedEdition) resumed = "none";
      carry_unconfirmed_playback(*session_, *confirmed, begun);
      base::json::Object details;
      details.set("resume_point", base::json::Value(std::move(resumed)));
      confirmed->controller.log_phase("player_edition_confirmed", "success", std::move(details));
      session_ = std::move(*confirmed);
      refresh_intervals();
      if (session_->progress_held) (void)flush_progress();
      return true;
    }
    outcome = base::Result<records::EpisodeIdentity>(std::unexpected(confirmed.error()));
  }
  if (*outcome) return true;
  // The bytes that play are not the file that was hashed, or could not be read: playback stops, and what it
  // held is dropped, since no edition can be named for it.
  session_.reset();
  release_media();
  resume_pending_ = false;
  resume_timer_.reset();
  resume_recovery_ = false;
  pending_seek_.reset();
  fail_open(outcome->error());
  return false;
}

}  // namespace keldo::player
