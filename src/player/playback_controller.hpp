// The playback controller: the player's memory of one opened file. It knows which `EpisodeIdentity` is active,
// where playback was last seen, which seek or skip is pending and whether playback really got there, the user's
// player preferences and the file's locally kept skip intervals, and it writes resume points back.
//
// One controller per opened file, created at open and dropped at close; it keeps its own database connection
// for the whole file and never touches the network (every diagnostics line it writes says so). Player host
// thread only. Every operation that names an identity first checks that it is the active one; a failed check or
// an invalid number changes nothing and returns its English text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "records/player_records.hpp"
#include "records/skip_records.hpp"
#include "storage/database.hpp"
#include "storage/diagnostics.hpp"
#include "storage/player_store.hpp"

namespace keldo::player {

using records::EpisodeIdentity;
using records::EpisodeTimeline;
using records::SegmentKind;

enum class SeekOrigin { user_seek, skip };

struct PendingSeek {
  SeekOrigin origin = SeekOrigin::user_seek;
  double position_seconds = 0;
  double segment_start = 0;
  double segment_end = 0;
  SegmentKind kind = SegmentKind::Unknown;
  std::uint64_t sequence = 0;
  double target_seconds = 0;
};

enum class SkipRefusal { AutomaticDisabled, NoVerifiedSegment, NotCrossingSegment, SeekPending };
std::string_view skip_refusal_name(SkipRefusal refusal);

struct SeekTo {
  bool automatic = false;
  double target_seconds = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const SeekTo&, const SeekTo&) = default;
};
using SkipDecision = std::variant<SeekTo, SkipRefusal>;

enum class SeekObservation { no_pending, stale, rejected, committed };

class PlaybackController {
 public:
  PlaybackController(storage::CacheDatabase database, storage::DiagnosticOperation diagnostics,
                     storage::PlayerPreferences preferences)
      : database(std::move(database)), diagnostics(std::move(diagnostics)), preferences(preferences) {}

  std::optional<double> last_observed_seconds;
  std::optional<PendingSeek> pending_seek;
  std::optional<EpisodeIdentity> active_identity;
  std::uint64_t sequence = 0;
  storage::CacheDatabase database;
  storage::DiagnosticOperation diagnostics;
  storage::PlayerPreferences preferences;

  // Logs a phase of this controller; "network": "not_used" is added to the details.
  void log_phase(std::string_view phase, std::string_view outcome, base::json::Object details) const;
  // The next sequence number: after the maximum it goes on at 1, never 0.
  std::uint64_t raise_sequence();
};

// Opens the database, reads the preferences and writes them back in canonical form when a row is missing or
// differs. Any failure is returned and no controller is made.
base::Result<PlaybackController> player_controller_open(const std::filesystem::path& database_path,
                                                        const std::filesystem::path& data_root,
                                                        storage::DiagnosticOperation diagnostics);

base::Result<void> player_open_identity(PlaybackController& controller, const EpisodeIdentity& identity);
base::Result<void> require_active_identity(const PlaybackController& controller, const EpisodeIdentity& identity);
base::Result<records::PlaybackProgress> load_episode_progress(PlaybackController& controller,
                                                              const EpisodeIdentity& identity);

// "player_local_timeline.v2:" + hex SHA-256 of the identity's compact JSON.
std::string local_timeline_key(const EpisodeIdentity& identity);
base::Result<std::optional<EpisodeTimeline>> read_local_intervals(PlaybackController& controller,
                                                                  const EpisodeIdentity& identity);
// "Invalid explicit local skip intervals" unless the timeline is this edition's, verified, and holds only
// verified local openings and endings inside the duration.
base::Result<void> check_local_intervals(const EpisodeIdentity& identity, const EpisodeTimeline& timeline);
base::Result<void> save_local_intervals(PlaybackController& controller, const EpisodeIdentity& identity,
                                        const EpisodeTimeline& timeline);

base::Result<records::PlaybackProgress> player_progress_save(PlaybackController& controller,
                                                             const EpisodeIdentity& identity,
                                                             double position_seconds, bool duration_known,
                                                             double duration_seconds, bool watched);

base::Result<void> observe_timeline_position(PlaybackController& controller, const EpisodeIdentity& identity,
                                             double duration_seconds, double position_seconds);

// The page's seek: pending another seek it is refused (SeekPending); otherwise the target, clamped into the
// duration, becomes the pending user seek.
base::Result<SkipDecision> player_seek_decision(PlaybackController& controller, const EpisodeIdentity& identity,
                                                double target_seconds, double duration_seconds);
// What the engine observed after a seek: committed when the position lies within 0.1 s of
// [target, target + advancement]; rejected otherwise. Either way the pending seek ends.
base::Result<SeekObservation> player_seek(PlaybackController& controller, const EpisodeIdentity& identity,
                                          std::uint64_t sequence, double observed_seconds,
                                          double advancement_seconds);

// Whether outside lookups may still store what they found: the preference is on and the revocation epoch is
// the one captured when they started (both absent counts as equal).
base::Result<bool> metadata_lookup_epoch_current(const std::optional<std::string>& captured_epoch,
                                                 storage::Connection& connection);

// "Playback duration must be finite and positive".
base::Result<double> check_duration(double duration_seconds);
// "Playback position must be finite"; raised to 0, lowered to the duration when one is given.
base::Result<double> check_position(double position_seconds, std::optional<double> duration_seconds);

}  // namespace keldo::player
