/*
 * Decides from a database's own contents whether the library may use it. The version comes from
 * the settings table, the ownership test from the names in sqlite_master, and neither writes
 * anything. `read_schema_version` reports an unknown version as a value, not an error;
 * `reject_unsupported_schema` turns that value into the refusal.
 */
#include "storage/schema_version.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "storage/settings.hpp"

namespace keldo::storage {

Result<SchemaVersion> read_schema_version(Connection& connection) {
  // A new file has no settings table, and preparing the query in `get_setting` would fail there
  // instead of giving version 0.
  auto has_settings =
      connection.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='settings')");
  if (!has_settings) return std::unexpected(has_settings.error());
  if (has_settings->value_or(0) == 0) return SchemaVersion::of(0);
  auto value = get_setting(connection, "schema_version");
  if (!value) return std::unexpected(value.error());
  if (!*value) return SchemaVersion::of(0);
  const std::string& text = **value;
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '8') return SchemaVersion::of(text[0] - '0');
  return SchemaVersion::unsupported();
}

// A table added to the schema must be added to this list as well, or libraries that hold it are
// refused as foreign.
Result<void> reject_foreign_database(Connection& connection) {
  // Every table any version of the library has made; the oldest libraries hold the first five only.
  static constexpr std::array<std::string_view, 21> kOwnTables = {
      "anime", "anime_urls", "episodes", "playback_progress", "settings",
      "local_series_watchlist", "manual_episode_watch",
      "observation_source", "observation_key", "observation_collision", "observation_event", "observation_ack",
      "observation_ack_item",
      "download_request", "download_item", "download_interest", "download_attempt", "download_scheduler",
      "follow_source", "follow_key", "follow_outbox"};
  // SQLite's own tables (sqlite_sequence of an AUTOINCREMENT column, sqlite_stat1 of ANALYZE) come with any file.
  auto stmt = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND substr(name,1,7)<>'sqlite_'");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Reached when no name was foreign, which includes a database with no tables at all.
    if (!*row) return {};
    const std::string name = stmt->column_text(0);
    // One unknown name is enough, even beside the library's own tables.
    if (std::find(kOwnTables.begin(), kOwnTables.end(), name) == kOwnTables.end()) {
      return base::fail_user(kForeignDatabaseUserText, kForeignDatabaseText);
    }
  }
}

Result<void> reject_unsupported_schema(SchemaVersion version) {
  if (!version.supported) return base::fail(kUnsupportedSchemaText);
  return {};
}

}  // namespace keldo::storage
