// Checks that a library database really has the shape and soundness a schema version promises.
//
// Each check includes the one before it (version 8 runs the version 7 check, which runs the version 6 check).
// A `full` check reads the whole file (PRAGMA integrity_check, foreign-key checks of the observation and
// download tables, the presence-token invariant); a `shape` check reads the schema version and prepares a
// LIMIT 0 select of every expected column, which costs next to nothing. Opening runs the full check the first
// time it meets a database file in a process and the shape check on later opens (database.hpp).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace keldo::storage {

enum class VerifyDepth { full, shape };

Result<void> verify_schema_v6(Connection& connection, VerifyDepth depth = VerifyDepth::full);
Result<void> verify_schema_v7(Connection& connection, VerifyDepth depth = VerifyDepth::full);
Result<void> verify_schema_v8(Connection& connection, VerifyDepth depth = VerifyDepth::full);

// Column name → declared type, from PRAGMA table_info; an empty map means the table does not exist. The table
// name is bound as a value (pragma_table_info), never spliced into SQL.
Result<std::map<std::string, std::string>> collect_table_columns(Connection& connection, std::string_view table);

inline constexpr const char* kMigrationIncompleteText = "Cache schema migration did not complete";
inline constexpr const char* kIntegrityFailedText = "Cache integrity check failed";
inline constexpr const char* kInvalidObservationReferenceText = "Invalid observation reference";
inline constexpr const char* kInvalidPresenceCounterText = "Invalid observation presence counter";
inline constexpr const char* kInvalidDownloadReferenceText = "Invalid download queue reference";

}  // namespace keldo::storage
