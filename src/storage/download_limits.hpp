// The user's four transfer limits, kept as one record under the setting `download.limits.v1`.
//
// No row, or a value that is blank, means the defaults (3, 4, 8, 12). Any other value must read as the record
// and lie in range, else every reader fails with "Limiti download non validi"; saving refuses an invalid
// record with the same text and leaves the row alone. A total of 13 to 24 connections is valid and kept, but a
// running coordinator never opens more than 12; one host never holds more than the lower of its own cap and
// the total cap. Pure functions, except the two that take a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/download_records.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

using records::DownloadSettings;

inline constexpr const char* kDownloadLimitsKey = "download.limits.v1";
inline constexpr const char* kInvalidDownloadLimits = "Limiti download non validi";
// The most connections a running coordinator opens in total, whatever is stored.
inline constexpr std::uint64_t kCoordinatorConnectionCap = 12;
inline constexpr std::uint64_t kCoordinatorParallelCap = 8;

DownloadSettings default_download_settings();
Result<void> validate_download_settings(const DownloadSettings& settings);
// Defaults for no text or a blank one; otherwise the record, validated.
Result<DownloadSettings> read_download_settings(const std::optional<std::string>& stored);
// Validates, then writes the compact stored form.
Result<std::string> download_settings_json(const DownloadSettings& settings);

// The settings row read and handed to `read_download_settings`.
Result<DownloadSettings> read_download_limits(Connection& connection);
// Validates and stores the record in one immediate transaction.
Result<void> store_download_limits(Connection& connection, const DownloadSettings& settings);

// The caps a running coordinator applies: the total capped at 12, the parallel limit at 8, and the per-host cap
// never above the total one.
struct ConnectionCaps {
  std::uint64_t parallel_episodes = 0;
  std::uint64_t per_host = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ConnectionCaps&, const ConnectionCaps&) = default;
};
ConnectionCaps coordinator_connection_caps(const DownloadSettings& settings);

}  // namespace keldo::storage
