// The player's records: its whole visible state (`PlayerSnapshot`, written only, sent to the page), the identity
// of one playable file (`EpisodeIdentity`, whose compact text is the input of the digests that key the player's
// stored rows, so its bytes are fixed), and the resume points kept under the "player.state.v2." settings keys.
//
// Plain data; every function here is stateless.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/aniskip_records.hpp"
#include "records/codec.hpp"
#include "records/skip_records.hpp"

namespace keldo::records {

enum class PlayerPhase { closed, opening, ready, playing, paused, ended, error_open, error_playback };
// The strings pair with the enumerators by position, so a phase added or moved above must be added
// or moved here at the same place. Swapping two strings would still compile, yet "paused" could
// then be sent for a playing state.
KELDO_UNIT_ENUM(PlayerPhase, "closed", "opening", "ready", "playing", "paused", "ended", "error_open",
                "error_playback");

// One selectable track. The type does not say whether it is audio or subtitles; the snapshot list
// that holds it does.
struct PlayerTrack {
  std::int32_t id = 0;
  std::string name;
  bool selected = false;
  friend bool operator==(const PlayerTrack&, const PlayerTrack&) = default;
};
KELDO_RECORD(PlayerTrack, "PlayerTrack", kSkipsExtraKeys,
             field("id", &PlayerTrack::id),
             field("name", &PlayerTrack::name),
             field("selected", &PlayerTrack::selected));

// A default-built snapshot describes a closed player at time 0 with no tracks. Fields that may
// have nothing to report are optional, so "no value" stays distinct from an empty string or zero.
struct PlayerSnapshot {
  PlayerPhase phase = PlayerPhase::closed;
  std::string episode;
  std::optional<std::string> source_url;
  std::optional<std::string> episode_key;
  // Unset is different from revision 0, which is an ordinary value of the type.
  std::optional<std::uint64_t> client_revision;
  // Times in this struct are whole milliseconds, whereas PlaybackProgress holds seconds as a
  // double: a position of 90.5 there corresponds to 90500 here. Convert when moving a value
  // between the two.
  std::int64_t time_ms = 0;
  std::int64_t resume_ms = 0;
  bool completed = false;
  LocalIntervals intervals;
  AniSkipSnapshot aniskip;
  bool skip_intro_available = false;
  bool skip_ending_available = false;
  // Four separate optional texts exist (this one, skip_message, message and diagnostic), so
  // setting or clearing one leaves the others as they were.
  std::optional<std::string> progress_error;
  bool resume_recovery = false;
  std::optional<std::string> skip_message;
  // Absent when there is no duration to give; code that computes a fraction of the length has to
  // check for that, and for zero, before dividing.
  std::optional<std::int64_t> duration_ms;
  bool seekable = false;
  std::int32_t volume = 0;
  bool muted = false;
  float rate = 1.0f;
  bool rate_adjustable = false;
  std::vector<PlayerTrack> audio_tracks;
  std::vector<PlayerTrack> subtitle_tracks;
  bool fullscreen = false;
  std::optional<std::string> message;
  std::optional<std::string> diagnostic;
  // Compares member by member, nested records and track lists included, so a change of time_ms
  // alone makes two snapshots differ. The rate is compared exactly as a float, without a
  // tolerance.
  friend bool operator==(const PlayerSnapshot&, const PlayerSnapshot&) = default;
};
// The keys listed here are what the page receives. A member added to the struct but not to this
// list would still take part in the comparison above without reaching the page.
KELDO_RECORD(PlayerSnapshot, "PlayerSnapshot", kSkipsExtraKeys,
             field("phase", &PlayerSnapshot::phase),
             field("episode", &PlayerSnapshot::episode),
             field("source_url", &PlayerSnapshot::source_url),
             field("episode_key", &PlayerSnapshot::episode_key),
             field("client_revision", &PlayerSnapshot::client_revision),
             field("time_ms", &PlayerSnapshot::time_ms),
             field("resume_ms", &PlayerSnapshot::resume_ms),
             field("completed", &PlayerSnapshot::completed),
             field("intervals", &PlayerSnapshot::intervals),
             field("aniskip", &PlayerSnapshot::aniskip),
             field("skip_intro_available", &PlayerSnapshot::skip_intro_available),
             field("skip_ending_available", &PlayerSnapshot::skip_ending_available),
             field("progress_error", &PlayerSnapshot::progress_error),
             field("resume_recovery", &PlayerSnapshot::resume_recovery),
             field("skip_message", &PlayerSnapshot::skip_message),
             field("duration_ms", &PlayerSnapshot::duration_ms),
             field("seekable", &PlayerSnapshot::seekable),
             field("volume", &PlayerSnapshot::volume),
             field("muted", &PlayerSnapshot::muted),
             field("rate", &PlayerSnapshot::rate),
             field("rate_adjustable", &PlayerSnapshot::rate_adjustable),
             field("audio_tracks", &PlayerSnapshot::audio_tracks),
             field("subtitle_tracks", &PlayerSnapshot::subtitle_tracks),
             field("fullscreen", &PlayerSnapshot::fullscreen),
             field("message", &PlayerSnapshot::message),
             field("diagnostic", &PlayerSnapshot::diagnostic));

// Three separate ids, so two editions of one episode are two identities: they share series_id and
// episode_id and differ in edition_id.
struct EpisodeIdentity {
  std::string series_id;
  std::string episode_id;
  std::string edition_id;
  friend bool operator==(const EpisodeIdentity&, const EpisodeIdentity&) = default;
};
// Renaming, adding or reordering a field can change the compact text and with it the digests,
// after which rows stored under the old keys would no longer be found.
KELDO_RECORD(EpisodeIdentity, "EpisodeIdentity", kSkipsExtraKeys,
             field("series_id", &EpisodeIdentity::series_id),
             field("episode_id", &EpisodeIdentity::episode_id),
             field("edition_id", &EpisodeIdentity::edition_id));

// How far one file was watched. It carries no identity of its own: V2Progress puts one beside it,
// and V2ProgressIndex supplies it through the map key.
struct PlaybackProgress {
  double position_seconds = 0.0;
  // Absent when no duration is recorded, so a position can be stored without one.
  std::optional<double> duration_seconds;
  // Stored separately from the position; nothing in this type derives it, so changing
  // position_seconds leaves it as it was.
  bool watched = false;
  std::optional<std::string> updated_at;
  friend bool operator==(const PlaybackProgress&, const PlaybackProgress&) = default;
};
KELDO_RECORD(PlaybackProgress, "PlaybackProgress", kSkipsExtraKeys,
             field("position_seconds", &PlaybackProgress::position_seconds),
             field("duration_seconds", &PlaybackProgress::duration_seconds),
             field("watched", &PlaybackProgress::watched),
             field("updated_at", &PlaybackProgress::updated_at));

// One resume point that names its own file, so a reader can compare the stored identity with the
// one it asked for.
struct V2Progress {
  EpisodeIdentity identity;
  PlaybackProgress progress;
  friend bool operator==(const V2Progress&, const V2Progress&) = default;
};
// Strictness covers the two keys at this level. The nested identity and progress are declared with
// kSkipsExtraKeys, so an extra key is refused beside "progress" but skipped inside it.
KELDO_RECORD(V2Progress, "V2Progress", kStrict,
             field("identity", &V2Progress::identity),
             field("progress", &V2Progress::progress));

// The resume points of all recorded editions of one episode. Series and episode are stated once,
// and each map key completes them to a full identity.
struct V2ProgressIndex {
  std::string series_id;
  std::string episode_id;
  // Keys are unique, so an edition has at most one entry, and byte order is not numeric order:
  // "10" comes before "2".
  std::map<std::string, PlaybackProgress> editions;  // keyed by edition id, written in byte order of the keys
  friend bool operator==(const V2ProgressIndex&, const V2ProgressIndex&) = default;
};
// Strict at this level, like V2Progress, while the PlaybackProgress values in the map still skip
// extra keys.
KELDO_RECORD(V2ProgressIndex, "V2ProgressIndex", kStrict,
             field("series_id", &V2ProgressIndex::series_id),
             field("episode_id", &V2ProgressIndex::episode_id),
             field("editions", &V2ProgressIndex::editions));

std::string serialize_player_snapshot(const PlayerSnapshot& v);
// Appends to a growing buffer (the event writers reuse one).
void serialize_player_snapshot(std::string& out, const PlayerSnapshot& v);
// Gives the bare name, such as "paused", without the quotes of a JSON string.
std::string_view player_phase_name(PlayerPhase phase);
std::string serialize_player_track(const PlayerTrack& v);
std::string serialize_episode_identity(const EpisodeIdentity& v);

}  // namespace keldo::records
