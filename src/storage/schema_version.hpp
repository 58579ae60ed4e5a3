// The schema version of a library database, as its `settings` row "schema_version" records it.
//
// 0 means no schema yet (no settings table or no row); 1 to 8 are the versions this release knows; anything
// else ("0", "9", "08", "10", "") is unsupported and the database is refused untouched.
#pragma once

#include "storage/sqlite.hpp"

namespace keldo::storage {

struct SchemaVersion {
  int number = 0;  // 0..8 when supported
  bool supported = true;

  static SchemaVersion unsupported() { return SchemaVersion{-1, false}; }
  static SchemaVersion of(int n) { return SchemaVersion{n, true}; }
  bool is(int n) const { return supported && number == n; }
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

inline constexpr const char* kUnsupportedSchemaText = "Unsupported cache schema version";

// Reads the version; SQLite errors, and a value not stored as text, are errors.
Result<SchemaVersion> read_schema_version(Connection& connection);

// Nothing for a supported version, else "Unsupported cache schema version".
Result<void> reject_unsupported_schema(SchemaVersion version);

inline constexpr const char* kForeignDatabaseText = "Database file is not a Kel-Do library";
inline constexpr const char* kForeignDatabaseUserText = "Il file non è una libreria Kel-Do";

// Version 0 covers a new file, an empty one and the oldest libraries (which kept no version), but also any
// other program's SQLite file: a table or view whose name is none of the library's own, of any version, marks a
// file that is not ours and must not be migrated into. Reads only.
Result<void> reject_foreign_database(Connection& connection);

}  // namespace keldo::storage
