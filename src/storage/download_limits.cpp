/*
 * Converts the four limits between their stored text and a checked record, and derives the caps
 * for a running coordinator. Both reading and saving pass through `validate_download_settings`, so
 * an out-of-range record is neither returned nor stored.
 */
#include "storage/download_limits.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {

namespace {
std::unexpected<base::Error> invalid() { return std::unexpected(base::text_error(kInvalidDownloadLimits)); }
bool within(std::uint64_t value, std::uint64_t high) { return value >= 1 && value <= high; }
}  // namespace

// Filled by position, so the values must follow the field order of the record.
DownloadSettings default_download_settings() { return DownloadSettings{3, 4, 8, 12}; }

// Each limit is checked alone, from 1 to its maximum: 16 per host with a total of 4 passes, and
// the caps below reconcile them.
Result<void> validate_download_settings(const DownloadSettings& s) {
  if (!within(s.max_parallel_episodes, 8) || !within(s.max_connections_per_file, 16) ||
      !within(s.max_connections_per_host, 16) || !within(s.max_total_connections, 24)) {
    return invalid();
  }
  return {};
}

Result<DownloadSettings> read_download_settings(const std::optional<std::string>& stored) {
  if (!stored || base::trim(*stored).empty()) return default_download_settings();
  auto parsed = records::deserialize_download_settings(*stored);
  // The parser's own error is replaced by the fixed text.
  if (!parsed) return invalid();
  if (auto valid = validate_download_settings(*parsed); !valid) return std::unexpected(valid.error());
  return *parsed;
}

Result<std::string> download_settings_json(const DownloadSettings& settings) {
  if (auto valid = validate_download_settings(settings); !valid) return std::unexpected(valid.error());
  return records::serialize_download_settings(settings);
}

Result<DownloadSettings> read_download_limits(Connection& connection) {
  auto stored = get_setting(connection, kDownloadLimitsKey);
  if (!stored) return std::unexpected(stored.error());
  return read_download_settings(*stored);
}

Result<void> store_download_limits(Connection& connection, const DownloadSettings& settings) {
  // Validation comes before the transaction, so a refused record never takes the write lock.
  auto text = download_settings_json(settings);
  if (!text) return std::unexpected(text.error());
  auto tx = WriteScope::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  if (auto put = put_setting(connection, kDownloadLimitsKey, *text); !put) return put;
  return tx->commit();
}

// The total is lowered first because the host cap depends on it: 16 per host and 20 in total give
// 12 and 12.
ConnectionCaps coordinator_connection_caps(const DownloadSettings& settings) {
  const std::uint64_t total = std::min(settings.max_total_connections, kCoordinatorConnectionCap);
  return ConnectionCaps{std::min(settings.max_parallel_episodes, kCoordinatorParallelCap),
                        std::min(settings.max_connections_per_host, total), total};
}

}  // namespace keldo::storage
