// Databases that earlier releases left, schema versions 0 to 7, opened by this release: what the migration
// carries over, what it adds, and that a failure anywhere leaves the file exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "legacy_fixtures.hpp"
#include "storage/database.hpp"
#include "storage/identity.hpp"
#include "storage/migration.hpp"
#include "storage/migration_lock.hpp"
#include "storage/schema_version.hpp"
#include "storage/settings.hpp"
#include "storage/snapshot.hpp"
#include "storage/verify.hpp"
#include "storage_test_util.hpp"

namespace keldo::storage {
namespace {

namespace fs = std::filesystem;
using test::build_legacy_database;
using test::raw_connection;
using test::TempDir;

std::string setting(Connection& c, const char* key) {
  auto got = get_setting(c, key);
  EXPECT_TRUE(got) << key;
  if (!got || !*got) return "<none>";
  return **got;
}

// Flattens a result into one string for comparison: commas between columns, a semicolon after each
// row, NULL as a word. A row holding 1 and an empty text reads "1,;", and a query without rows
// gives "".
std::string rows(Connection& c, const char* sql) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  std::string out;
  while (stmt && *stmt->step()) {
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) out += ",";
      out += stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i);
    }
    out += ";";
  }
  return out;
}

// Opens the file afresh, so the answer comes from what was committed to disk and not from the
// connection under test. A failed read is recorded as a test failure and still yields a value to
// return.
SchemaVersion version_on_disk(const fs::path& path) {
  Connection c = raw_connection(path);
  auto v = read_schema_version(c);
  EXPECT_TRUE(v);
  return v ? *v : SchemaVersion::unsupported();
}

// The parameter is the schema version the fixture starts from.
class Legacy : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { forget_verified_databases(); }
  TempDir dir;
  fs::path db_path() const { return dir.path() / "kel-do.sqlite3"; }
  // This directory is not created by the fixture, so whatever turns up in it was made by the open.
  // The database itself lies outside it.
  fs::path root() const { return dir.path() / "root"; }
};

// One body serves the eight starting versions: checks that hold for all come first, version 0
// leaves early because it has no library rows, and the rest branches on what the fixture of that
// version contains.
TEST_P(Legacy, MigratesToVersion8KeepingRowsAndSettings) {
  const int from = GetParam();
  build_legacy_database(db_path(), from);
  auto opened = open_database(db_path(), root());
  ASSERT_TRUE(opened) << opened.error().internal;
  Connection& c = opened->connection();

  EXPECT_EQ(setting(c, "schema_version"), "8");
  EXPECT_EQ(setting(c, "download_path"), "vx-downloads");
  EXPECT_EQ(setting(c, "output_container"), "mp4");
  EXPECT_EQ(setting(c, "compression_mode"), "off");
  EXPECT_EQ(rows(c, "SELECT singleton, last_source FROM download_scheduler"), "1,;");
  EXPECT_EQ(rows(c, "SELECT count(*) FROM sqlite_master WHERE name = 'manual_episode_watch'"), "0;");
  EXPECT_FALSE(fs::exists(migration_lock_path(opened->path())));

  // Version 0 has a settings table without a version row and is filled like a new database:
  // max_threads gets the default 16 and the presence counter starts at 0. No snapshot is taken,
  // and not even the backups folder appears.
  if (from == 0) {
    EXPECT_EQ(setting(c, "max_threads"), "16");
    EXPECT_EQ(setting(c, "observation.presence_counter.v1"), "0");
    EXPECT_EQ(rows(c, "SELECT count(*) FROM anime_urls"), "0;");
    EXPECT_FALSE(opened->snapshot());
    EXPECT_FALSE(fs::exists(root() / "backups"));
    return;
  }

  // An existing setting is never reseeded.
  EXPECT_EQ(setting(c, "max_threads"), "4");
  // Sources are numbered in binary order of their address, whatever order they were added in.
  EXPECT_EQ(rows(c, "SELECT url, presence_token, request_seq, cover_seq, observation_attempt FROM anime_urls "
                    "ORDER BY presence_token"),
            "https://a.example/a,1,0,0,0;https://a.example/b,2,0,0,0;https://a.example/c,3,0,0,0;");
  // The counter equals the highest token: three sources, so 3. Versions 6 and 7 bring these
  // numbers with them, while for older files the migration assigns them.
  EXPECT_EQ(setting(c, "observation.presence_counter.v1"), "3");
  // Episode numbers are text with a real sort value; the orphan of a removed series is gone.
  EXPECT_EQ(rows(c, "SELECT anime_url, typeof(episode_number), episode_number, episode_sort_value FROM episodes "
                    "ORDER BY anime_url, episode_sort_value"),
            "https://a.example/a,text,1,1.0;https://a.example/a,text,3,3.0;https://a.example/b,text,2,2.0;");
  // Up to version 4 the migration makes one row per library series; from version 5 on the three
  // rows come from the fixture.
  EXPECT_EQ(rows(c, "SELECT count(*) FROM local_series_watchlist"), "3;");

  if (from <= 4) {
    // The rebuilt episodes table assigns new ids; the progress rows gain the legacy edition.
    EXPECT_EQ(rows(c, "SELECT count(*) FROM episodes WHERE id IN (10, 11, 12)"), "0;");
    // The duration was inserted as the integer 1400 and reads back as 1400.0 because the column is
    // REAL.
    EXPECT_EQ(rows(c, "SELECT anime_url, episode_number, edition_id, position_seconds, duration_seconds, watched "
                      "FROM playback_progress"),
              "https://a.example/a,1,legacy-unverified,12.5,1400.0,0;");
    EXPECT_EQ(rows(c, "SELECT DISTINCT state FROM local_series_watchlist"), "planned;");
    // The time is set while the migration runs, so only its shape can be checked: milliseconds and
    // a final Z, as in 2024-03-03T00:00:00.000Z.
    EXPECT_EQ(rows(c, "SELECT count(*) FROM local_series_watchlist WHERE updated_at GLOB "
                      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
              "3;");
  } else {
    // From version 5 on the episodes table is already in the new shape, so rows keep their ids and
    // existing watchlist states are not reset to 'planned'.
    EXPECT_EQ(rows(c, "SELECT id FROM episodes ORDER BY id"), "10;11;12;");
    EXPECT_EQ(rows(c, "SELECT state FROM local_series_watchlist WHERE source_url = 'https://a.example/b'"),
              "watching;");
  }
  if (from >= 6) {
    EXPECT_EQ(rows(c, "SELECT id, source_id, key_id FROM observation_event"), "1,1,1;");
  }
  if (from == 7) {
    EXPECT_EQ(rows(c, "SELECT request_id, item_id, active FROM download_interest"), "req-1,1,1;");
  }

  // The snapshot holds the database as it was, under backups/IDENTITY.
  ASSERT_TRUE(opened->snapshot());
  const DatabaseSnapshot& snap = *opened->snapshot();
  EXPECT_EQ(snap.version, from);
  // The folder name is derived from the path the opened database reports, which may differ in
  // spelling from db_path(); the failure test below resolves the path with fs::canonical for the
  // same purpose.
  EXPECT_EQ(snap.path.parent_path(), root() / "backups" / database_identity(opened->path()));
  const std::string name = snap.path.filename().string();
  // Only the two ends of the name are fixed; the middle is left open on purpose of the check,
  // which needs just the version and the suffix.
  EXPECT_TRUE(name.starts_with("schema-v" + std::to_string(from) + "-") && name.ends_with(".sqlite3")) << name;
  EXPECT_TRUE(verify_snapshot(snap.path, from));
  EXPECT_TRUE(version_on_disk(snap.path).is(from));
}

// Range excludes its upper end, so this runs versions 0 to 7. A new schema version needs the end
// raised along with a fixture.
INSTANTIATE_TEST_SUITE_P(EveryOldVersion, Legacy, ::testing::Range(0, 8));

// A fixture with one planted fault: the open fails with the fault's text, the file keeps every byte, the lock
// is gone, and a snapshot taken before the migration started stays on disk.
TEST(BrokenLegacy, EveryFailureRollsTheWholeMigrationBack) {
  // The fixture to build, the SQL that damages it, and the exact internal error text the open must
  // return.
  struct Case {
    int version;
    const char* tamper;
    const char* text;
  };
  // The fixtures hold tokens 1, 2 and 3 with counter 3. A counter of 2 is therefore below the
  // highest token, setting all tokens to 1 makes duplicates, and 99 names a key or item that does
  // not exist. The dangling rows can be planted because raw_connection does not enforce foreign
  // keys.
  const Case cases[] = {
      {6, "INSERT INTO observation_event VALUES (2, 1, 99, 0)", "Invalid observation reference"},
      {7, "INSERT INTO download_interest VALUES ('req-1', 99, 1)", "Invalid download queue reference"},
      {6, "UPDATE settings SET value = '2' WHERE key = 'observation.presence_counter.v1'",
       "Invalid observation presence counter"},
      {6, "UPDATE settings SET value = '-1' WHERE key = 'observation.presence_counter.v1'",
       "Invalid observation presence counter"},
      {7, "UPDATE anime_urls SET presence_token = 1", "Invalid observation presence counter"},
      {6, "UPDATE anime_urls SET presence_token = 0 WHERE url = 'https://a.example/c'",
       "Invalid observation presence counter"},
      {6, "UPDATE anime_urls SET cover_seq = -1 WHERE url = 'https://a.example/c'",
       "Invalid observation presence counter"},
      {6, "UPDATE anime_urls SET request_seq = -1 WHERE url = 'https://a.example/c'",
       "Invalid observation presence counter"},
      {6, "UPDATE anime_urls SET observation_attempt = 2 WHERE url = 'https://a.example/c'",
       "Invalid observation presence counter"},
      {6, "DELETE FROM settings WHERE key = 'observation.presence_counter.v1'", kNoRowsText},
      {7, "UPDATE settings SET value = 'three' WHERE key = 'observation.presence_counter.v1'",
       "invalid digit found in string"},
      // The base stage runs (it rebuilds episodes and adds the watchlist) before the observation stage meets a
      // table it must create; nothing of either stage remains.
      {4, "CREATE TABLE observation_source (id INTEGER PRIMARY KEY)", "table observation_source already exists"},
      {5, "CREATE TABLE follow_key (x)", "table follow_key already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tamper);
    forget_verified_databases();
    TempDir dir;
    const fs::path path = dir.path() / "kel-do.sqlite3";
    build_legacy_database(path, c.version);
    // The connection is a temporary that ends with this statement, so it is gone before the bytes
    // are read. They are taken after the tampering, which makes the damaged file the state to be
    // preserved.
    ASSERT_TRUE(raw_connection(path).exec(c.tamper));
    const std::string before = test::file_bytes(path);
    auto opened = open_database(path, dir.path() / "root");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().internal, c.text);
    // Compared before version_on_disk opens another connection to the same file.
    EXPECT_EQ(test::file_bytes(path), before);
    EXPECT_TRUE(version_on_disk(path).is(c.version));
    EXPECT_FALSE(fs::exists(migration_lock_path(fs::canonical(path))));
    const fs::path folder = dir.path() / "root" / "backups" / database_identity(fs::canonical(path));
    // Must be an assertion that stops the test, since a directory_iterator on a missing folder
    // throws.
    ASSERT_TRUE(fs::exists(folder));
    // Exactly one entry: the snapshot, with no second file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

TEST(BrokenLegacy, UnreadableVersionIsRefusedUntouched) {
  struct Case {
    const char* value_sql;
    const char* text;
  };
  // The version must match as exact text: '08' and '8 ' would both convert to the number 8 and are
  // still refused. X'37' is the same byte as the text '7', but a blob is rejected for its type
  // before its content counts.
  const Case cases[] = {
      {"'9'", "Unsupported cache schema version"},  {"'0'", "Unsupported cache schema version"},
      {"'10'", "Unsupported cache schema version"}, {"'08'", "Unsupported cache schema version"},
      {"''", "Unsupported cache schema version"},   {"'8 '", "Unsupported cache schema version"},
      {"X'37'", "Invalid column type Blob at index: 0, name: value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_sql);
    TempDir dir;
    const fs::path path = dir.path() / "kel-do.sqlite3";
    build_legacy_database(path, 7);
    // value_sql is a complete SQL literal with its own quotes, which is what lets one case supply
    // a blob instead of text.
    const std::string tamper = std::string("UPDATE settings SET value = ") + c.value_sql +
                               " WHERE key = 'schema_version'";
    ASSERT_TRUE(raw_connection(path).exec(tamper.c_str()));
    const std::string before = test::file_bytes(path);
    auto opened = open_database(path, dir.path() / "root");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().internal, c.text);
    EXPECT_EQ(test::file_bytes(path), before);
    // The refusal comes before anything is written for the data root, so unlike the failures above
    // it leaves no snapshot.
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
  }
}

TEST(MigrationEntry, ObservationStageRequiresVersion5) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite3";
  build_legacy_database(path, 5);
  Connection c = raw_connection(path);
  // The tables have the version 5 shape but the row now says 4. The call below is told to start
  // from 5, so the error shows that the stage reads the stored version itself.
  ASSERT_TRUE(c.exec("UPDATE settings SET value = '4' WHERE key = 'schema_version'"));
  auto migrated = migrate_schema(c, 5);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().internal, "Observation migration requires schema v5");
  // The failed call must end its own transaction, or the caller's connection would stay stuck
  // inside it.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(setting(c, "schema_version"), "4");
}

TEST(Verification, VersionOutsideTheExpectedRangeIsIncomplete) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite3";
  build_legacy_database(path, 7);
  Connection c = raw_connection(path);
  // A version 7 file passes the check for 6 as well, so that check accepts a later version. The
  // check for 8 refuses it because the migration to 8 has not run.
  EXPECT_TRUE(verify_schema_v6(c));
  EXPECT_TRUE(verify_schema_v7(c));
  auto v8 = verify_schema_v8(c);
  ASSERT_FALSE(v8);
  EXPECT_EQ(v8.error().internal, "Cache schema migration did not complete");
  // A missing column is SQLite's own prepare error.
  ASSERT_TRUE(c.exec("ALTER TABLE download_scheduler RENAME COLUMN last_source TO previous_source"));
  auto v7 = verify_schema_v7(c);
  ASSERT_FALSE(v7);
  EXPECT_EQ(v7.error().internal, "no such column: last_source");
}

TEST(Verification, CollectsDeclaredColumnTypes) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite3";
  // Version 2 has the old episodes table, where the number is declared INTEGER and no sort column
  // exists yet.
  build_legacy_database(path, 2);
  Connection c = raw_connection(path);
  auto columns = collect_table_columns(c, "episodes");
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->at("episode_number"), "INTEGER");
  EXPECT_FALSE(columns->contains("episode_sort_value"));
  // An unknown table is not an error but an empty map, so callers cannot take success as proof
  // that the table exists.
  auto none = collect_table_columns(c, "no_such_table");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace keldo::storage
