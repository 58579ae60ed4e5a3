// The settings store: text values under dotted, versioned keys in the `settings` table, and the rule every
// counter and sequence of the database follows.
//
// The three operations run on the connection they are given, so they join the caller's open transaction when
// there is one and run in autocommit otherwise. A missing row means "not set"; each reader applies its own
// default. Counters fail at the largest signed 64-bit value with their own text that ends in "exhausted" and
// change nothing; callers run them inside their immediate transaction so that the read and the write are one
// step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace keldo::storage {

class CacheDatabase;

// SELECT value FROM settings WHERE key=?: none when there is no row; a value stored as anything but text is an
// error.
Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key);
// INSERT OR REPLACE: one row per key, holding the last value.
Result<void> put_setting(Connection& connection, std::string_view key, std::string_view value);
// Deleting a missing key succeeds.
Result<void> delete_setting(Connection& connection, std::string_view key);

Result<std::optional<std::string>> get_setting(CacheDatabase& database, std::string_view key);
Result<void> put_setting(CacheDatabase& database, std::string_view key, std::string_view value);
Result<void> delete_setting(CacheDatabase& database, std::string_view key);

// A signed 64-bit decimal integer as the settings store keeps counters: an optional sign, then ASCII digits,
// nothing else. The errors are the integer-parse texts: "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type", "number too small to fit in target type".
Result<std::int64_t> parse_i64(std::string_view text);

inline constexpr std::int64_t kCounterMax = INT64_MAX;

// The value after `current`, or `exhausted_text` (for example "Presence token exhausted") when `current` is
// already the largest signed 64-bit value.
Result<std::int64_t> next_counter_value(std::int64_t current, std::string_view exhausted_text);

enum class MissingCounter {
  error,    // counters the migration creates: a missing row is SQLite's no-row error
  is_zero,  // counters created on first use
};

// Advances the counter kept in the setting `key`: reads it, fails with `exhausted_text` at the largest value,
// writes value + 1 and returns it. Run it inside the caller's immediate transaction.
Result<std::int64_t> advance_setting_counter(Connection& connection, std::string_view key,
                                             std::string_view exhausted_text,
                                             MissingCounter missing = MissingCounter::error);

// SQLite's own text for a query that found no row where one was required.
inline constexpr const char* kNoRowsText = "Query returned no rows";

}  // namespace keldo::storage
