/*
 * Keeps small player state as text rows reached through `get_setting` and `put_setting`, with no
 * state held between calls. Progress and latest rows are found by a hash of the ids and also carry
 * those ids inside, so each read checks that the row belongs to the episode or file asked for. A
 * save goes through `save_player_progress`, which validates and builds both keys, and then
 * `write_player_progress`, which updates the two rows in one transaction. Reads of the latest row
 * all end in `latest_entry_of_text`, which picks one edition. File editions are separate rows
 * keyed by path and matched by stamp.
 */
#include "storage/player_store.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {

namespace {

using base::pass;

// Ties a settings key to the member it fills, so reading, saving and comparing loop over one table
// and cannot disagree on which key belongs to which preference.
struct PreferenceSlot {
  const char* key;
  bool PlayerPreferences::*member;
};
// The record's order, which is also the order of every read and write.
constexpr std::array<PreferenceSlot, 3> kSlots{{
    {kAutomaticIntroSkipKey, &PlayerPreferences::automatic_intro_skip},
    {kAutomaticNextEpisodeKey, &PlayerPreferences::automatic_next_episode},
    {kExternalMetadataLookupKey, &PlayerPreferences::external_metadata_lookup},
}};

const char* text_of(bool on) { return on ? "true" : "false"; }

// Trims for the test only. Ids are hashed and stored as given, so " a" and "a" are two different
// ids.
bool is_blank(std::string_view id) { return base::trim(id).empty(); }

}  // namespace

bool preference_text_is_on(const std::optional<std::string>& stored) {
  return stored && base::ascii_iequals(*stored, "true");
}

// An absent row leaves its preference false, and the first failed read ends the call with that
// error. Each slot is a separate read, so a caller that needs the three values from one moment
// must hold a transaction around the call.
Result<PlayerPreferences> read_player_preferences(Connection& connection) {
  PlayerPreferences preferences;
  for (const auto& slot : kSlots) {
    auto stored = get_setting(connection, slot.key);
    if (!stored) return pass(stored);
    preferences.*slot.member = preference_text_is_on(*stored);
  }
  return preferences;
}

Result<void> save_player_preferences(Connection& connection, const PlayerPreferences& preferences) {
  // The consent is read and the epoch raised from it: the write lock comes first, so a competing writer is waited
  // for, and a failure rolls back the epoch together with the preferences.
  auto tx = WriteScope::immediate(connection);
  if (!tx) return pass(tx);
  auto consent = get_setting(connection, kExternalMetadataLookupKey);
  if (!consent) return pass(consent);
  // Only a step from on to off counts. With no stored row the consent reads as off, so a first
  // save with the lookup disabled leaves the epoch alone, as does saving off twice.
  if (preference_text_is_on(*consent) && !preferences.external_metadata_lookup) {
    // The first withdrawal inserts '1'. The next one finds '1', casts it to the integer 1, adds
    // one and stores the text '2'.
    auto raised = connection.execute(
        "INSERT INTO settings (key,value) VALUES (?, '1') "
        "ON CONFLICT(key) DO UPDATE SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT)",
        kRevocationEpochKey);
    if (!raised) return pass(raised);
  }
  for (const auto& slot : kSlots) {
    if (auto put = put_setting(connection, slot.key, text_of(preferences.*slot.member)); !put) return put;
  }
  return tx->commit();
}

Result<bool> player_preferences_differ(Connection& connection, const PlayerPreferences& preferences) {
  for (const auto& slot : kSlots) {
    auto stored = get_setting(connection, slot.key);
    if (!stored) return pass(stored);
    // An absent row counts as a difference even when the preference is false, although it would
    // read back as false. A stored "TRUE" differs from "true" for the same reason: the question is
    // whether the row would change, not its meaning.
    if (!*stored || **stored != text_of(preferences.*slot.member)) return true;
  }
  return false;
}

Result<std::optional<std::string>> read_revocation_epoch(Connection& connection) {
  return get_setting(connection, kRevocationEpochKey);
}

Result<std::string> player_state_key(std::string_view kind, std::string_view series_id, std::string_view episode_id,
                                     std::optional<std::string_view> edition_id) {
  if (is_blank(series_id) || is_blank(episode_id) || (edition_id && is_blank(*edition_id))) {
    return base::fail(kIncompleteIdentity);
  }
  // JSON quoting keeps the boundaries between ids. Joined with bare commas, the ids "a,b" and "c"
  // would give the same text as "a" and "b,c", and two episodes would share a key. Any change to
  // this layout changes every hash, and rows already stored would no longer be found.
  std::string array = "[";
  base::json::append_string(array, kind);
  array += ',';
  base::json::append_string(array, series_id);
  array += ',';
  base::json::append_string(array, episode_id);
  array += ',';
  if (edition_id) {
    base::json::append_string(array, *edition_id);
  } else {
    // Written without quotes, so a missing edition hashes differently from an edition whose id is
    // the text "null".
    array += "null";
  }
  array += ']';
  std::string key = "player.state.v2.";
  key += kind;
  key += '.';
  key += base::sha256_hex(array);
  return key;
}

bool is_complete_identity(const EpisodeIdentity& identity) {
  return !is_blank(identity.series_id) && !is_blank(identity.episode_id) && !is_blank(identity.edition_id);
}

namespace {

Result<std::string> progress_key_of(const EpisodeIdentity& identity) {
  return player_state_key("progress", identity.series_id, identity.episode_id, identity.edition_id);
}
// Leaves the edition out, so all editions of an episode lead to the same row.
Result<std::string> latest_key_of(std::string_view series_id, std::string_view episode_id) {
  return player_state_key("latest", series_id, episode_id, std::nullopt);
}

}  // namespace

Result<PlaybackProgress> read_player_progress(Connection& connection, const EpisodeIdentity& identity) {
  auto key = progress_key_of(identity);
  if (!key) return pass(key);
  auto stored = get_setting(connection, *key);
  if (!stored) return pass(stored);
  if (!*stored) return PlaybackProgress{};
  auto saved = records::read<records::V2Progress>(**stored);
  if (!saved) return pass(saved);
  // The key is only a hash, so the identity inside the row is compared too. A mismatch is an error
  // rather than a resume point taken from another file.
  if (saved->identity != identity) return base::fail(kInvalidProgressIdentity);
  return saved->progress;
}

Result<PlaybackProgress> save_player_progress(Connection& connection, const EpisodeIdentity& identity,
                                              double position_seconds, std::optional<double> duration_seconds,
                                              bool watched, const base::Clock& clock) {
  // Non-finite numbers are refused before the clamp below, where NaN would fail the `> 0` test and
  // be saved as position 0.
  if (!is_complete_identity(identity) || !std::isfinite(position_seconds) ||
      (duration_seconds && !std::isfinite(*duration_seconds))) {
    return base::fail(kInvalidProgress);
  }
  PlaybackProgress progress{position_seconds > 0 ? position_seconds : 0.0, duration_seconds, watched,
                            base::local_timestamp_text(clock.wall_now())};
  const std::string text = records::write(records::V2Progress{identity, progress});
  auto progress_key = progress_key_of(identity);
  if (!progress_key) return pass(progress_key);
  auto latest_key = latest_key_of(identity.series_id, identity.episode_id);
  if (!latest_key) return pass(latest_key);
  if (auto written = write_player_progress(connection, *progress_key, *latest_key, identity, progress, text);
      !written) {
    return pass(written);
  }
  return progress;
}

// The keys are not recomputed here, and `progress_text` is stored as it comes while `progress`
// goes into the index. The caller must therefore derive both keys from `identity` and the text
// from the same identity and progress, or the two rows will disagree.
Result<void> write_player_progress(Connection& connection, std::string_view progress_key,
                                   std::string_view latest_key, const EpisodeIdentity& identity,
                                   const PlaybackProgress& progress, std::string_view progress_text) {
  // Immediate from the first read, so two editions saved at once cannot both start from the same index.
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto stored = get_setting(connection, progress_key);
  if (!stored) return pass(stored);
  // The old row is read only to confirm whose it is; its position and time are not compared with
  // the new ones. A row that cannot be parsed stops the save instead of being overwritten.
  if (*stored) {
    auto saved = records::read<records::V2Progress>(**stored);
    if (!saved) return pass(saved);
    if (saved->identity != identity) return base::fail(kProgressKeyConflict);
  }
  // Starting value for an episode with no latest row yet; a stored index replaces it below.
  records::V2ProgressIndex index{identity.series_id, identity.episode_id, {}};
  auto latest = get_setting(connection, latest_key);
  if (!latest) return pass(latest);
  if (*latest) {
    auto read = records::read<records::V2ProgressIndex>(**latest);
    if (!read) return pass(read);
    if (read->series_id != identity.series_id || read->episode_id != identity.episode_id) {
      return base::fail(kProgressIndexConflict);
    }
    index = std::move(*read);
  }
  // Adds or replaces this edition alone. If the index holds a and b and b is saved, a keeps its
  // old entry.
  index.editions[identity.edition_id] = progress;
  if (auto put = put_setting(connection, progress_key, progress_text); !put) return put;
  if (auto put = put_setting(connection, latest_key, records::write(index)); !put) return put;
  return tx->commit();
}

namespace {

// The edition and resume point of the episode's latest row; none for an episode never saved.
Result<std::optional<std::pair<std::string, PlaybackProgress>>> latest_entry_of_text(std::string_view series_id,
                                                                                     std::string_view episode_id,
                                                                                     std::string_view stored) {
  auto index = records::read<records::V2ProgressIndex>(stored);
  if (!index) return pass(index);
  if (index->series_id != series_id || index->episode_id != episode_id) return base::fail(kInvalidProgressIndex);
  // Editions come in ascending id order, so a strictly later time is needed to replace the one held.
  const std::pair<const std::string, PlaybackProgress>* best = nullptr;
  for (const auto& entry : index->editions) {
    // With a at 10:00, b at 10:05 and c at 10:05, b replaces a and c does not replace b, so the
    // result is b.
    if (!best || entry.second.updated_at > best->second.updated_at) best = &entry;
  }
  if (!best) return std::optional<std::pair<std::string, PlaybackProgress>>{};
  // `best` points into the local `index`, so the pair is copied out before the function returns.
  return std::optional<std::pair<std::string, PlaybackProgress>>{*best};
}

Result<std::optional<std::pair<std::string, PlaybackProgress>>> read_latest_entry(Connection& connection,
                                                                                  std::string_view series_id,
                                                                                  std::string_view episode_id) {
  auto key = latest_key_of(series_id, episode_id);
  if (!key) return pass(key);
  auto stored = get_setting(connection, *key);
  if (!stored) return pass(stored);
  if (!*stored) return std::optional<std::pair<std::string, PlaybackProgress>>{};
  return latest_entry_of_text(series_id, episode_id, **stored);
}

}  // namespace

Result<std::optional<PlaybackProgress>> read_latest_progress(Connection& connection, std::string_view series_id,
                                                             std::string_view episode_id) {
  auto entry = read_latest_entry(connection, series_id, episode_id);
  if (!entry) return pass(entry);
  if (!*entry) return std::optional<PlaybackProgress>{};
  return std::optional<PlaybackProgress>{std::move((*entry)->second)};
}

// Reads the row afresh rather than sharing a result with `read_latest_progress`. Calling both
// outside one transaction can pair the edition of one save with the position of another.
Result<std::optional<std::string>> read_latest_progress_edition(Connection& connection, std::string_view series_id,
                                                                std::string_view episode_id) {
  auto entry = read_latest_entry(connection, series_id, episode_id);
  if (!entry) return pass(entry);
  if (!*entry) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*entry)->first)};
}

// Builds no key, so blank ids are not refused here as they are by the readers above; they are only
// compared with the ids in the text.
Result<std::optional<PlaybackProgress>> latest_progress_from_text(std::string_view series_id,
                                                                  std::string_view episode_id,
                                                                  std::string_view stored) {
  auto entry = latest_entry_of_text(series_id, episode_id, stored);
  if (!entry) return pass(entry);
  if (!*entry) return std::optional<PlaybackProgress>{};
  return std::optional<PlaybackProgress>{std::move((*entry)->second)};
}

Result<std::optional<ManualWatchState>> episode_viewing_state(Connection& connection, std::string_view address,
                                                              std::string_view episode_key,
                                                              const ManualWatchMark* mark) {
  // A mark settles the answer without touching the database, so address and key are checked only
  // when there is none.
  if (mark) return std::optional<ManualWatchState>{mark->state};
  auto latest = read_latest_progress(connection, address, episode_key);
  if (!latest) return pass(latest);
  return viewing_state_of_progress(*latest);
}

std::optional<ManualWatchState> viewing_state_of_progress(const std::optional<PlaybackProgress>& latest) {
  if (!latest) return std::nullopt;
  // Tested before the position, so a watched episode saved at position 0 is still watched.
  // Unwatched at 0 gives none, the same as an episode never saved.
  if (latest->watched) return ManualWatchState::watched;
  if (latest->position_seconds > 0) return ManualWatchState::watching;
  return std::nullopt;
}

namespace {

// The path's bytes are hashed as given, so two spellings of one file's path have separate rows.
std::string file_edition_key(std::string_view path) {
  return kFileEditionPrefix + base::sha256_hex(path);
}

}  // namespace

// Five decimal numbers parted by single spaces: 1, 2, 300, 4 and 5 give "1 2 300 4 5". The text
// holds no line feed, which the stored row relies on, and changing its form would make every
// remembered edition miss.
std::string file_edition_stamp(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modified_ns,
                               std::int64_t changed_ns) {
  return fmt::format("{} {} {} {} {}", device, inode, size, modified_ns, changed_ns);
}

Result<std::optional<std::string>> recall_file_edition(Connection& connection, std::string_view path,
                                                       std::string_view stamp) {
  auto stored = get_setting(connection, file_edition_key(path));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<std::string>{};
  // The stamp, a line feed, the edition: anything else (another stamp, a damaged row) is no answer.
  const std::string_view text = **stored;
  // For "1 2 300 4 5" followed by a line feed and "abc", the split is at 11 and the edition is
  // "abc". With nothing after the line feed, split + 1 equals the size and there is no answer.
  const auto split = text.find('\n');
  if (split == std::string_view::npos || text.substr(0, split) != stamp || split + 1 == text.size()) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::string(text.substr(split + 1))};
}

Result<void> remember_file_edition(Connection& connection, std::string_view path, std::string_view stamp,
                                   std::string_view edition_id) {
  // The stamp must not contain a line feed, because recall cuts at the first one and would then
  // compare a shortened stamp. An empty `edition_id` is stored but never recalled.
  std::string value(stamp);
  value += '\n';
  value += edition_id;
  return put_setting(connection, file_edition_key(path), value);
}

}  // namespace keldo::storage
