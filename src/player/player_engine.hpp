// The playback engine: the state the player host thread owns. It holds the libVLC table and instance, the open
// media and media player, the phase machine that libVLC's events drive, the pending resume and seek, tracks,
// rate and volume, the texts shown to the user, and the session (controller, resume point, intervals) of the
// open file. It opens one file at a time, turns queued libVLC events into phases, runs the page's actions and
// builds the `PlayerSnapshot` after every request and poll.
//
// Threading: one engine per host thread, touched only there. libVLC's own threads only append event codes to
// the shared record's queue (`on_libvlc_event`), under its mutex; the open generation there is the one value
// other threads change. Waiting (the media parse, the resume confirmation, seek landing) is measured on the
// injected clock, and every limit is an option, so tests drive it without sleeping.
//
// Texts: everything the user reads is Italian. English internal texts never become the message: an open that
// fails for an internal reason shows "Il file è presente, ma l'apertura non è riuscita." and keeps the English
// text as the snapshot's diagnostic, which the host logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/time.hpp"
#include "metadata/skip_state.hpp"
#include "player/libvlc_api.hpp"
#include "player/playback_session.hpp"
#include "player/player_session.hpp"
#include "records/player_records.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::player {

using records::PlayerSnapshot;

// What the host thread, libVLC's callback and the request senders share.
struct PlayerHostShared {
  std::mutex event_mutex;
  std::vector<std::uint32_t> event_queue;
  std::atomic<std::uint64_t> open_generation{0};
  base::SteadyTime started;
};

// libVLC's callback: appends the event's type code to the shared queue.
void on_libvlc_event(const libvlc_event_t* event, void* shared);

// One episode file the page asked to play, as the player commands resolved it.
struct OpenSelection {
  std::optional<std::uint64_t> client_revision;
  std::uint64_t open_generation = 0;
  std::uint64_t window_generation = 0;
  std::filesystem::path media_path;
  std::string source_url;
  std::string episode_key;
  std::string episode_number;  // as stored for the source
  std::optional<std::string> source_generation;
  // Whether AniSkip knows the file's episode, as the library's resolution found it.
  metadata::FileEligibility eligibility;
  std::filesystem::path database_path;
  std::filesystem::path data_root;
  std::uint32_t surface = 0;  // X11 window of the video surface; 0: none
};

// The host's action kinds, in their fixed order.
enum class HostActionKind : std::uint8_t {
  play, play_current, restart, skip_intro, skip_ending, configure_intervals_both, configure_intervals,
  refresh_aniskip, accept_retained_aniskip, configure_aniskip, accept_aniskip, pause, seek, volume, mute,
  audio_track, subtitle, rate, retry, close, status
};

enum class SkipType { opening, ending };

struct HostAction {
  HostActionKind kind = HostActionKind::status;
  std::string source_url;
  std::string episode_key;
  std::optional<std::uint64_t> client_revision;
  std::string proposal_id;
  records::LocalIntervals intervals;
  std::vector<SkipType> changed_types;
  bool enabled = false;
  std::optional<records::Mapping> mapping;
  std::int64_t ms = 0;
  std::int32_t percent = 0;
  bool on = false;
  std::int32_t id = 0;
  float rate = 1.0f;
};

inline HostAction host_action(HostActionKind kind) {
  HostAction action;
  action.kind = kind;
  return action;
}

// The event codes' effect on the phase.
struct PhaseState {
  records::PlayerPhase phase = records::PlayerPhase::closed;
  bool has_played = false;
  std::optional<std::string> message;
  bool tracks_dirty = false;
};
void apply_libvlc_event(PhaseState& state, std::uint32_t code);

inline bool is_playing_or_paused(records::PlayerPhase p) {
  return p == records::PlayerPhase::playing || p == records::PlayerPhase::paused;
}

// The pause confirmation of a suspension: 1 when the player is known to rest in its phase and progress is saved.
std::uint8_t pause_confirmation(records::PlayerPhase phase, bool state_read, int libvlc_state, bool has_media_player,
                                bool saved);

struct EngineOptions {
  const base::Clock* clock = &base::system_clock();
  // Appended to libVLC's options (tests: "--vout=dummy", "--aout=dummy").
  std::vector<std::string> libvlc_arguments;
  // Where the program lies (the bundled runtime is looked for there); empty: the running program's folder.
  std::filesystem::path program_dir;
  // A runtime to use instead of the one derived from the program's folder.
  std::optional<LibVlcRuntime> runtime;
  // A table to use instead of loading libVLC (tests); with it `instance` names the instance to hand it.
  std::optional<LibVlcApi> api;
  libvlc_instance_t* instance = nullptr;
  // The diagnostics log of the program; without it no file opens ("Diagnostics unavailable").
  std::optional<storage::DiagnosticOperation> diagnostics;
  std::chrono::milliseconds parse_timeout{8000};
  std::chrono::milliseconds parse_wait_limit{10000};
  std::chrono::milliseconds parse_poll{25};
  std::chrono::milliseconds resume_confirm_limit{5000};
  std::chrono::milliseconds seek_landing_limit{2000};
  std::chrono::milliseconds save_interval{5000};
  EditionOptions edition;
  // Told when a progress flush failed at close: (warning counter, session counter).
  std::function<void(std::uint64_t, std::uint64_t)> on_progress_warning;
};

// The log's side of publishing a snapshot: one with a diagnostic is written as phase "player_state", outcome
// "failure", details {phase, diagnostic}.
void log_player_state(const storage::DiagnosticOperation& operation, const PlayerSnapshot& snapshot);

inline constexpr const char* kOpenFailed = "Il file è presente, ma l'apertura non è riuscita.";
inline constexpr const char* kPlaybackStopped = "La riproduzione si è interrotta.";
inline constexpr const char* kProgressNotSaved =
    "Il punto di ripresa non è stato salvato. Consulta la diagnostica locale.";

class ParseWatch;

class PlayerEngine {
 public:
  PlayerEngine(PlayerHostShared& shared, EngineOptions options);
  ~PlayerEngine();
  PlayerEngine(const PlayerEngine&) = delete;
  PlayerEngine& operator=(const PlayerEngine&) = delete;

  // Opens the file on the surface; on failure the phase is error_open and the message (returned too) says why.
  base::Result<void> open_media(const OpenSelection& selection);
  // Drains libVLC's events, advances resume, seek and progress, and returns the snapshot.
  PlayerSnapshot poll();
  // One page action (the host has checked the generations).
  void dispatch(const HostAction& action);
  // Writes the resume point; false (and the progress error set) when that failed. True without a session.
  bool flush_progress();
  // Flushes and, when that failed, raises the warning.
  void warn_progress_not_saved();
  void set_fullscreen(bool on) { fullscreen_ = on; }
  // Stops and releases the media player and the media.
  void release_media();
  // Confirms the edition of a file that began playing while it was hashed, once the hash is done (with `wait`,
  // after waiting for it): the session of the confirmed edition takes over, with what playback did so far and
  // its held progress written under that edition. False when the hash failed: playback stopped, nothing written.
  bool settle_edition(bool wait);
  bool edition_pending() const { return pending_edition_.has_value(); }

  bool has_media_player() const { return player_ != nullptr; }
  // The media player's libVLC state, when there is one.
  std::optional<int> libvlc_state() const;
  records::PlayerPhase phase() const { return phase_.phase; }
  std::uint64_t session_counter() const { return session_counter_; }
  const std::optional<OpenSelection>& selection() const { return selection_; }
  const PlayerSession* session() const { return session_ ? &*session_ : nullptr; }

 private:
  base::Result<void> open_steps(const OpenSelection& selection);
  // The session of a known edition, with the file's skip state; and the one that waits for the edition.
  base::Result<PlayerSession> open_session(const OpenSelection& selection, const records::EpisodeIdentity& identity);
  base::Result<PlayerSession> open_unconfirmed(const OpenSelection& selection, const EditionJob& job);
  base::Result<void> start_libvlc();
  base::Result<int> wait_media_parsed(ParseWatch& parse, const Liveness& liveness);
  void fail_open(const base::Error& error);
  // Flushes and drops the open file's session and forgets everything about the file (close and a new open).
  void end_session();
  bool reopen();
  void play();
  void seek_engine(std::uint64_t sequence, std::int64_t target_ms);
  bool save_engine_progress(bool force);
  PlayerSnapshot assemble(std::int64_t time_ms);
  bool seekable() const;
  std::int64_t now_ms_since_start() const;
  void interval_step(const HostAction& action);
  void refresh_intervals();

  PlayerHostShared& shared_;
  EngineOptions options_;
  std::optional<LibVlcApi> api_;
  libvlc_instance_t* instance_ = nullptr;
  libvlc_media_t* media_ = nullptr;
  libvlc_media_player_t* player_ = nullptr;
  libvlc_event_manager_t* events_ = nullptr;

  bool duration_known_ = false;
  std::int64_t duration_ms_ = 0;
  PhaseState phase_;
  records::PlayerPhase previous_phase_ = records::PlayerPhase::closed;
  bool resume_pending_ = false;
  std::int64_t resume_target_ms_ = 0;
  std::optional<base::SteadyTime> resume_timer_;
  bool resume_recovery_ = false;
  struct EnginePendingSeek {
    std::int64_t target_ms;
    std::uint64_t sequence;
    base::SteadyTime issued;
  };
  std::optional<EnginePendingSeek> pending_seek_;
  bool save_forcing_ = false;
  std::int32_t volume_ = 100;
  bool muted_ = false;
  float rate_ = 1.0f;
  std::vector<records::PlayerTrack> audio_tracks_;
  std::vector<records::PlayerTrack> subtitle_tracks_;
  std::optional<std::string> progress_error_;
  std::optional<std::string> pending_skip_message_;
  std::optional<std::string> skip_message_;
  std::optional<std::string> diagnostic_;
  std::optional<OpenSelection> selection_;
  std::uint64_t session_counter_ = 0;
  std::uint64_t warning_counter_ = 0;
  bool fullscreen_ = false;
  std::optional<PlayerSession> session_;
  // The hash of the open file's edition, while it runs beside playback; dropping it stops the hash.
  std::optional<EditionJob> pending_edition_;
  // The session's lookups: every job carries the session counter, so a late answer for another file is dropped.
  metadata::TitleLookupSlot title_slot_;
  bool title_lookup_pending_ = false;
  metadata::ConsentEpoch title_epoch_;
  bool aniskip_running_ = false;
  std::shared_ptr<base::Channel<std::pair<std::uint64_t, metadata::FileEligibility>>> title_results_ =
      std::make_shared<base::Channel<std::pair<std::uint64_t, metadata::FileEligibility>>>();
  std::shared_ptr<base::Channel<metadata::AniSkipLookupMessage>> aniskip_results_ =
      std::make_shared<base::Channel<metadata::AniSkipLookupMessage>>();
  std::shared_ptr<base::Channel<metadata::AniSkipAttemptNotice>> aniskip_attempts_ =
      std::make_shared<base::Channel<metadata::AniSkipAttemptNotice>>();
};

}  // namespace keldo::player
