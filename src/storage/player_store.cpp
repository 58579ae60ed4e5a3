#include "storage/player_store.hpp"

#include <array>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {

namespace {

template <class T>
std::unexpected<base::Error> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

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

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_blank(std::string_view id) { return base::trim(id).empty(); }

}  // namespace

bool preference_text_is_on(const std::optional<std::string>& stored) {
  return stored && ascii_iequals(*stored, "true");
}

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
  // Deferred as the store has always written these rows: a competing writer makes a step fail with SQLite's
  // busy error, and the transaction object rolls back the epoch together with the preferences.
  auto tx = Transaction::deferred(connection);
  if (!tx) return pass(tx);
  auto consent = get_setting(connection, kExternalMetadataLookupKey);
  if (!consent) return pass(consent);
  if (preference_text_is_on(*consent) && !preferences.external_metadata_lookup) {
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
    array += "null";
  }
  array += ']';
  std::string key = "player.state.v2.";
  key += kind;
  key += '.';
  key += base::sha256_hex(array);
  return key;
}

}  // namespace keldo::storage
