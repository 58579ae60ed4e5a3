/*
 * Keeps the playback state of one active identity and the rows stored under it.
 * player_controller_open builds the controller from the database; player_open_identity must then
 * name an identity, because loads, saves, observations and seeks return an error for a different
 * one. A seek takes two calls: player_seek_decision records a pending target under a fresh
 * sequence number, and player_seek settles it against the position reported with that number. Seek
 * targets and saved positions pass through check_position before they are stored. Failures travel
 * back as base::Result errors, so a caller must test the result before going on.
 */
#include "player/playback_controller.hpp"

#include <cmath>
#include <limits>

#include "base/digest.hpp"
#include "records/codec.hpp"
#include "storage/settings.hpp"
#include "storage/sqlite.hpp"

namespace keldo::player {

namespace json = base::json;

std::string_view skip_refusal_name(SkipRefusal refusal) {
  // The switch has no default, so a compiler can warn when a new enumerator lacks a name here; the
  // return after it covers a value outside the listed ones.
  switch (refusal) {
    case SkipRefusal::AutomaticDisabled: return "AutomaticDisabled";
    case SkipRefusal::NoVerifiedSegment: return "NoVerifiedSegment";
    case SkipRefusal::NotCrossingSegment: return "NotCrossingSegment";
    case SkipRefusal::SeekPending: return "SeekPending";
  }
  return "SeekPending";
}

void PlaybackController::log_phase(std::string_view phase, std::string_view outcome, json::Object details) const {
  // Added here rather than by the callers, so a new phase cannot leave it out. The details are
  // taken by value because they gain this key before being moved on.
  details.set("network", json::Value(std::string("not_used")));
  storage::log_diagnostic_phase(diagnostics, phase, outcome, std::move(details));
}

std::uint64_t PlaybackController::raise_sequence() {
  // The maximum is tested before adding, since an unsigned increment would wrap to 0, the value a
  // freshly opened identity starts from. The first seek after an open gets 1, and
  // 18446744073709551615 is followed by 1.
  sequence = sequence == std::numeric_limits<std::uint64_t>::max() ? 1 : sequence + 1;
  return sequence;
}

namespace {
json::Object details(std::initializer_list<std::pair<const char*, const char*>> items) {
  json::Object out;
  for (const auto& [k, v] : items) out.set(k, json::Value(std::string(v)));
  return out;
}
}  // namespace

base::Result<double> check_duration(double duration_seconds) {
  // The finite test is needed beside the sign test: NaN <= 0 is false, so NaN would otherwise
  // pass, and so would positive infinity.
  if (!std::isfinite(duration_seconds) || duration_seconds <= 0) {
    return base::fail("Playback duration must be finite and positive");
  }
  return duration_seconds;
}

base::Result<double> check_position(double position_seconds, std::optional<double> duration_seconds) {
  // NaN and the infinities are refused before clamping, because min and max give no meaningful
  // bound for NaN. With a duration of 1440, -3 becomes 0 and 1500 becomes 1440; with no duration
  // 1500 stays as it is.
  if (!std::isfinite(position_seconds)) return base::fail("Playback position must be finite");
  double p = std::max(position_seconds, 0.0);
  if (duration_seconds) p = std::min(p, *duration_seconds);
  return p;
}

base::Result<PlaybackController> player_controller_open(const std::filesystem::path& database_path,
                                                        const std::filesystem::path& data_root,
                                                        storage::DiagnosticOperation diagnostics) {
  auto database = storage::open_database(database_path, data_root);
  if (!database) return std::unexpected(database.error());
  auto preferences = storage::read_player_preferences(database->connection());
  if (!preferences) return std::unexpected(preferences.error());
  // This first comparison runs before the write scope is taken, so an open whose rows already
  // match skips the scope altogether.
  auto differ = storage::player_preferences_differ(database->connection(), *preferences);
  if (!differ) return std::unexpected(differ.error());
  if (*differ) {
    // The rows are written back under the write lock, taken first with the busy timeout and read again inside it
    // (a new library has no rows yet, so its first open always writes): what another connection committed
    // meanwhile is written back as it now stands, never over it with what was read before.
    auto scope = storage::WriteScope::immediate(database->connection());
    if (!scope) return std::unexpected(scope.error());
    preferences = storage::read_player_preferences(database->connection());
    if (!preferences) return std::unexpected(preferences.error());
    differ = storage::player_preferences_differ(database->connection(), *preferences);
    if (!differ) return std::unexpected(differ.error());
    // Another connection may have written matching rows between the first comparison and the lock;
    // then nothing is saved and the commit closes a scope without changes.
    if (*differ) {
      if (auto saved = storage::save_player_preferences(database->connection(), *preferences); !saved) {
        return std::unexpected(saved.error());
      }
    }
    if (auto committed = scope->commit(); !committed) return std::unexpected(committed.error());
  }
  // The preferences are the ones read inside the write scope when that branch ran, otherwise the
  // first reading. The scope has ended with its block by now, before the database is moved into
  // the controller.
  PlaybackController controller(std::move(*database), std::move(diagnostics), *preferences);
  controller.log_phase("player_controller_open", "success",
                       details({{"player_identity_scope", "series_episode_edition"},
                                {"preferences_storage", "local_sqlite"}}));
  return controller;
}

namespace {
// Shared by opening and by the active-identity check, so an incomplete identity gets this text and
// not the one about an inactive session.
base::Result<void> require_complete(const EpisodeIdentity& identity) {
  if (!storage::is_complete_identity(identity)) return base::fail("Incomplete series, episode, or edition identity");
  return {};
}
}  // namespace

base::Result<void> player_open_identity(PlaybackController& controller, const EpisodeIdentity& identity) {
  // Tested before any field changes: a refused identity leaves the previous session active, with
  // its pending seek intact.
  if (auto ok = require_complete(identity); !ok) return ok;
  controller.active_identity = identity;
  // The observed position and the pending seek belong to the earlier opening, so they are dropped
  // even when the same identity is opened again. Sequence numbers restart too, and therefore tell
  // seeks apart only within one opening.
  controller.last_observed_seconds.reset();
  controller.pending_seek.reset();
  controller.sequence = 0;
  controller.log_phase("player_open_identity", "success",
                       details({{"identity", "series_episode_edition"}, {"state", "reset"}}));
  return {};
}

base::Result<void> require_active_identity(const PlaybackController& controller, const EpisodeIdentity& identity) {
  if (auto ok = require_complete(identity); !ok) return ok;
  // Fails as well before the first player_open_identity, when no identity is active. The identity
  // is compared as a whole, so a matching episode alone is not enough.
  if (!controller.active_identity || *controller.active_identity != identity) {
    return base::fail("Playback identity is not the active session");
  }
  return {};
}

base::Result<records::PlaybackProgress> load_episode_progress(PlaybackController& controller,
                                                              const EpisodeIdentity& identity) {
  if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
  return storage::read_player_progress(controller.database.connection(), identity);
}

std::string local_timeline_key(const EpisodeIdentity& identity) {
  // Hashing gives a key of fixed length, 25 characters of prefix and 64 of hex, whatever the ids
  // contain. Changing the prefix or the serialized form of an identity would make timelines
  // already stored unreachable.
  return "player_local_timeline.v2:" + base::sha256_hex(records::serialize_episode_identity(identity));
}

base::Result<std::optional<EpisodeTimeline>> read_local_intervals(PlaybackController& controller,
                                                                  const EpisodeIdentity& identity) {
  if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
  auto stored = storage::get_setting(controller.database.connection(), local_timeline_key(identity));
  if (!stored) return std::unexpected(stored.error());
  // No stored setting is a normal result, an empty optional, and stays distinct from the error
  // returned for text that cannot be parsed.
  if (!*stored) return std::optional<EpisodeTimeline>();
  auto timeline = records::read<EpisodeTimeline>(**stored);
  if (!timeline) return std::unexpected(timeline.error());
  return std::optional<EpisodeTimeline>(std::move(*timeline));
}

base::Result<void> check_local_intervals(const EpisodeIdentity& identity, const EpisodeTimeline& timeline) {
  // One text serves all the refusals below, so a caller learns that the timeline was refused but
  // not which rule it broke.
  const auto invalid = [] { return base::fail("Invalid explicit local skip intervals"); };
  if (!storage::is_complete_identity(identity)) return invalid();
  if (timeline.metadata_edition_id != identity.edition_id) return invalid();
  const double d = timeline.duration_seconds;
  if (!std::isfinite(d) || d <= 0 || !timeline.edition_verified || !timeline.offset_verified) return invalid();
  // An empty segment list passes. Several segments of one kind pass too; open_player_session then
  // uses the last of them.
  for (const auto& s : timeline.segments) {
    if (s.kind != SegmentKind::Opening && s.kind != SegmentKind::Ending) return invalid();
    if (s.origin != records::SegmentOrigin::Local || s.verification != records::SegmentVerification::Verified) {
      return invalid();
    }
    // The start must lie strictly before the end, while the end may equal the duration. With a
    // duration of 1440, 60 to 150 and 1380 to 1440 pass, but 90 to 90 and 1400 to 1441 are
    // refused.
    if (!std::isfinite(s.start_seconds) || !std::isfinite(s.end_seconds) || s.start_seconds < 0 ||
        !(s.start_seconds < s.end_seconds) || s.end_seconds > d) {
      return invalid();
    }
  }
  return {};
}

base::Result<void> save_local_intervals(PlaybackController& controller, const EpisodeIdentity& identity,
                                        const EpisodeTimeline& timeline) {
  if (auto ok = require_active_identity(controller, identity); !ok) return ok;
  // Runs before serializing, so a refused timeline leaves the stored one in place.
  if (auto ok = check_local_intervals(identity, timeline); !ok) return ok;
  auto text = records::write_text(timeline);
  if (!text) return std::unexpected(text.error());
  return storage::put_setting(controller.database.connection(), local_timeline_key(identity), *text);
}

base::Result<records::PlaybackProgress> player_progress_save(PlaybackController& controller,
                                                             const EpisodeIdentity& identity,
                                                             double position_seconds, bool duration_known,
                                                             double duration_seconds, bool watched) {
  // The lambda gathers the early returns into one result, so success and failure are each logged
  // at a single place below.
  auto saved = [&]() -> base::Result<records::PlaybackProgress> {
    if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
    std::optional<double> duration;
    // The duration is checked first because it becomes the upper bound of the position. When it is
    // not known, duration_seconds is ignored whatever its value, and the position is only raised
    // to 0.
    if (duration_known) {
      auto d = check_duration(duration_seconds);
      if (!d) return std::unexpected(d.error());
      duration = *d;
    }
    auto position = check_position(position_seconds, duration);
    if (!position) return std::unexpected(position.error());
    return storage::save_player_progress(controller.database.connection(), identity, *position, duration, watched);
  }();
  if (saved) {
    controller.log_phase("player_progress_save", "success",
                         details({{"identity", "series_episode_edition"}, {"position_state", "validated"}}));
  } else {
    storage::log_diagnostic_failure(controller.diagnostics, "player_progress_save", saved.error());
  }
  return saved;
}

base::Result<void> observe_timeline_position(PlaybackController& controller, const EpisodeIdentity& identity,
                                             double duration_seconds, double position_seconds) {
  if (auto ok = require_active_identity(controller, identity); !ok) return ok;
  auto d = check_duration(duration_seconds);
  if (!d) return std::unexpected(d.error());
  auto p = check_position(position_seconds, *d);
  if (!p) return std::unexpected(p.error());
  // Assigned after both numbers have passed, so a bad reading keeps the previous observation. A
  // position beyond the duration is stored as the duration.
  controller.last_observed_seconds = *p;
  return {};
}

base::Result<SkipDecision> player_seek_decision(PlaybackController& controller, const EpisodeIdentity& identity,
                                                double target_seconds, double duration_seconds) {
  if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
  // Comes before the number checks and is a decision, not an error: while a seek is pending, even
  // an invalid target gets SeekPending.
  if (controller.pending_seek) return SkipDecision(SkipRefusal::SeekPending);
  auto d = check_duration(duration_seconds);
  if (!d) return std::unexpected(d.error());
  auto target = check_position(target_seconds, *d);
  if (!target) return std::unexpected(target.error());
  // Raised once the request can no longer fail, so refused requests use up no number.
  const std::uint64_t sequence = controller.raise_sequence();
  PendingSeek pending;
  pending.origin = SeekOrigin::user_seek;
  pending.sequence = sequence;
  pending.target_seconds = *target;
  controller.pending_seek = pending;
  // The caller must hand this sequence back to player_seek, which uses it to recognise the seek.
  // The target is the clamped one, which may differ from what was asked.
  return SkipDecision(SeekTo{false, *target, sequence});
}

base::Result<SeekObservation> player_seek(PlaybackController& controller, const EpisodeIdentity& identity,
                                          std::uint64_t sequence, double observed_seconds,
                                          double advancement_seconds) {
  if (auto ok = require_active_identity(controller, identity); !ok) return std::unexpected(ok.error());
  // The advancement widens the accepted window past the target, so its limit of 5 seconds also
  // limits how far beyond the target a position can still count as reached.
  if (!std::isfinite(advancement_seconds) || advancement_seconds < 0 || advancement_seconds > 5) {
    return base::fail("Invalid seek observation advancement");
  }
  // These answers and the error for a non-finite position leave the pending seek untouched. A late
  // report for an older sequence therefore cannot settle the newer seek.
  if (!controller.pending_seek) return SeekObservation::no_pending;
  if (controller.pending_seek->sequence != sequence) return SeekObservation::stale;
  if (!std::isfinite(observed_seconds)) return base::fail("Playback position must be finite");
  const double observed = std::max(observed_seconds, 0.0);
  const double target = controller.pending_seek->target_seconds;
  // From here the seek is settled whichever way the comparison goes, which lets the next one be
  // accepted. The target was copied out first because the reset destroys it.
  controller.pending_seek.reset();
  controller.last_observed_seconds = observed;
  // The bounds are compared in whole microseconds, so that "0.1 s short" is inside
  // even where the binary fractions of the two readings disagree in their last bit.
  const auto micros = [](double s) { return std::llround(s * 1e6); };
  // With a target of 90 and an advancement of 2, positions from 89.9 to 92.1 commit; 89.5 and 92.5
  // are rejected.
  const bool reached = micros(observed) >= micros(target - 0.1) &&
                       micros(observed) <= micros(target + advancement_seconds + 0.1);
  // The outcome is "success" for a rejected seek too: it says the observation was handled, and the
  // decision field tells how it ended.
  controller.log_phase("player_seek", "success",
                       details({{"decision", reached ? "committed_after_observed_position"
                                                     : "rejected_position_not_reached"}}));
  return reached ? SeekObservation::committed : SeekObservation::rejected;
}

base::Result<bool> metadata_lookup_epoch_current(const std::optional<std::string>& captured_epoch,
                                                 storage::Connection& connection) {
  // Read from the database at the time of the call, not from a controller's copy, so a preference
  // switched off during a lookup is seen here.
  auto preferences = storage::read_player_preferences(connection);
  if (!preferences) return std::unexpected(preferences.error());
  if (!preferences->external_metadata_lookup) return false;
  auto stored = storage::read_revocation_epoch(connection);
  if (!stored) return std::unexpected(stored.error());
  // Optionals compare by presence first: an epoch that was absent at capture and exists now makes
  // the result false.
  return *stored == captured_epoch;
}

}  // namespace keldo::player
