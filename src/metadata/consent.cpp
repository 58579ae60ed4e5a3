/*
 * Reads the consent flag and the revocation epoch through the storage layer. Capture and recheck
 * go in the same order: the flag first, and the epoch only when the flag is on, with a storage
 * error passed up at either step.
 */
#include "metadata/consent.hpp"

#include "storage/player_store.hpp"

namespace keldo::metadata {

bool optional_text_matches(const std::optional<std::string>& captured, const std::optional<std::string>& stored) {
  if (!captured || !stored) return !captured && !stored;
  return *captured == *stored;
}

Result<bool> metadata_lookup_enabled(storage::Connection& connection) {
  auto preferences = storage::read_player_preferences(connection);
  if (!preferences) return std::unexpected(preferences.error());
  return preferences->external_metadata_lookup;
}

Result<std::optional<ConsentEpoch>> capture_consent_epoch(storage::Connection& connection) {
  auto enabled = metadata_lookup_enabled(connection);
  if (!enabled) return std::unexpected(enabled.error());
  // The two optional layers differ: an empty outer value means the consent is off, while an outer
  // value that holds an empty epoch means it is on with no epoch stored.
  if (!*enabled) return std::optional<ConsentEpoch>{};
  auto epoch = storage::read_revocation_epoch(connection);
  if (!epoch) return std::unexpected(epoch.error());
  return std::optional<ConsentEpoch>{std::move(*epoch)};
}

Result<bool> metadata_lookup_epoch_current(const ConsentEpoch& captured, storage::Connection& connection) {
  auto enabled = metadata_lookup_enabled(connection);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return false;
  auto epoch = storage::read_revocation_epoch(connection);
  if (!epoch) return std::unexpected(epoch.error());
  return optional_text_matches(captured, *epoch);
}

}  // namespace keldo::metadata
