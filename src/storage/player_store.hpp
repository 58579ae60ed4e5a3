// The player's small state in the settings store: the user's three player preferences, the consent revocation
// epoch, and the resume point of every played file with a per-episode index of the latest ones.
//
// Preferences are the texts "true" and "false"; reading is lenient ("TRUE" reads true) while
// `player_preferences_differ` compares exactly, so a lenient value is rewritten in its canonical form. Saving
// preferences is one immediate transaction (it waits for another writer; a failure keeps nothing and raises no
// epoch). A withdrawal of consent (on, then off) raises the epoch, which outside lookups captured when they
// started and compare before they store anything.
//
// A progress row and its edition's entry in the episode's latest row are always written together, in one
// immediate transaction, so concurrent saves of two editions cannot lose an entry. Every function works on the
// connection it is given; one connection per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "records/player_records.hpp"
#include "storage/sqlite.hpp"
#include "storage/watchlist.hpp"

namespace keldo::storage {

struct PlayerPreferences {
  bool automatic_intro_skip = false;
  bool automatic_next_episode = false;
  bool external_metadata_lookup = false;
  friend bool operator==(const PlayerPreferences&, const PlayerPreferences&) = default;
};

inline constexpr const char* kAutomaticIntroSkipKey = "player.automatic_intro_skip";
inline constexpr const char* kAutomaticNextEpisodeKey = "player.automatic_next_episode";
inline constexpr const char* kExternalMetadataLookupKey = "player.external_metadata_lookup";
inline constexpr const char* kRevocationEpochKey = "player.external_metadata_revocation_epoch.v1";

// True only for "true" in any mix of ASCII case; absent and anything else is false.
bool preference_text_is_on(const std::optional<std::string>& stored);

Result<PlayerPreferences> read_player_preferences(Connection& connection);
Result<void> save_player_preferences(Connection& connection, const PlayerPreferences& preferences);
// Whether saving `preferences` would change a stored row (exact texts).
Result<bool> player_preferences_differ(Connection& connection, const PlayerPreferences& preferences);

// The epoch as stored, none before the first withdrawal of consent.
Result<std::optional<std::string>> read_revocation_epoch(Connection& connection);

// "player.state.v2." + kind + "." + hex SHA-256 of the compact JSON array [kind, series, episode, edition|null].
// Ids are hashed as given; a blank series, episode or given edition id fails with
// "Incomplete player state identity".
Result<std::string> player_state_key(std::string_view kind, std::string_view series_id, std::string_view episode_id,
                                     std::optional<std::string_view> edition_id);

using records::EpisodeIdentity;
using records::PlaybackProgress;

// None of the three ids is empty once trimmed of white space.
bool is_complete_identity(const EpisodeIdentity& identity);

// The resume point of one file; position 0, no duration, not watched when it was never saved.
Result<PlaybackProgress> read_player_progress(Connection& connection, const EpisodeIdentity& identity);
// Saves the resume point of one file (a position below 0 is kept as 0) with the current local time and
// records it in the episode's latest row; returns what was saved.
Result<PlaybackProgress> save_player_progress(Connection& connection, const EpisodeIdentity& identity,
                                              double position_seconds, std::optional<double> duration_seconds,
                                              bool watched, const base::Clock& clock = base::system_clock());
// The transaction of `save_player_progress`: the progress row and the latest row together, or neither.
Result<void> write_player_progress(Connection& connection, std::string_view progress_key,
                                   std::string_view latest_key, const EpisodeIdentity& identity,
                                   const PlaybackProgress& progress, std::string_view progress_text);
// The latest saved resume point of any edition of the episode (greatest `updated_at`, then smallest edition id).
Result<std::optional<PlaybackProgress>> read_latest_progress(Connection& connection, std::string_view series_id,
                                                             std::string_view episode_id);
// The edition of that latest resume point: where the player starts a file whose edition is not yet known.
Result<std::optional<std::string>> read_latest_progress_edition(Connection& connection, std::string_view series_id,
                                                                std::string_view episode_id);
// The same latest resume point, from the stored text of the episode's latest row, for readers that fetch many rows at once.
Result<std::optional<PlaybackProgress>> latest_progress_from_text(std::string_view series_id,
                                                                  std::string_view episode_id,
                                                                  std::string_view stored);

// The episode's viewing state: the mark's state when there is a mark; otherwise watched or watching from the
// latest progress (series id = the source address, episode id = the episode key); else none.
Result<std::optional<ManualWatchState>> episode_viewing_state(Connection& connection, std::string_view address,
                                                              std::string_view episode_key,
                                                              const ManualWatchMark* mark);
// The part of that rule that reads the latest progress alone.
std::optional<ManualWatchState> viewing_state_of_progress(const std::optional<PlaybackProgress>& latest);

// The edition digest of a file as last computed, kept under "player.edition.v1." + hex SHA-256 of the path's
// bytes with the stamp of the file it was computed from (the caller's text: identity, size and times). A later
// run finds it only while the file at the path still has that stamp, so an unchanged file is hashed once.
Result<std::optional<std::string>> recall_file_edition(Connection& connection, std::string_view path,
                                                       std::string_view stamp);
Result<void> remember_file_edition(Connection& connection, std::string_view path, std::string_view stamp,
                                   std::string_view edition_id);
inline constexpr const char* kFileEditionPrefix = "player.edition.v1.";
// The stamp text those two take: the file's device, inode, size, and modification and change times in ns.
std::string file_edition_stamp(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modified_ns,
                               std::int64_t changed_ns);

inline constexpr const char* kIncompleteIdentity = "Incomplete player state identity";
inline constexpr const char* kInvalidProgress = "Invalid player progress";
inline constexpr const char* kInvalidProgressIdentity = "Invalid player progress identity";
inline constexpr const char* kProgressKeyConflict = "Player progress key conflict";
inline constexpr const char* kProgressIndexConflict = "Player progress index conflict";
inline constexpr const char* kInvalidProgressIndex = "Invalid player progress index";

}  // namespace keldo::storage
