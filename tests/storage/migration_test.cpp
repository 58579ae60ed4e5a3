// Databases that earlier releases left, schema versions 0 to 7, opened by this release: what the migration
// carries over, what it adds, and that a failure anywhere leaves the file exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string setting(Connection& c, const char* key) {
  auto got = get_setting(c, key);
  EXPECT_TRUE(got) << key;
  if (!got || !*got) return "<none>";
  return **got;
}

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

SchemaVersion version_on_disk(const fs::path& path) {
  Connection c = raw_connection(path);
  auto v = read_schema_version(c);
  EXPECT_TRUE(v);
  return v ? *v : SchemaVersion::unsupported();
}

class Legacy : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { forget_verified_databases(); }
  TempDir dir;
  fs::path db_path() const { return dir.path() / "kel-do.sqlite3"; }
  fs::path root() const { return dir.path() / "root"; }
};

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
  EXPECT_EQ(setting(c, "observation.presence_counter.v1"), "3");
  // Episode numbers are text with a real sort value; the orphan of a removed series is gone.
  EXPECT_EQ(rows(c, "SELECT anime_url, typeof(episode_number), episode_number, episode_sort_value FROM episodes "
                    "ORDER BY anime_url, episode_sort_value"),
            "https://a.example/a,text,1,1.0;https://a.example/a,text,3,3.0;https://a.example/b,text,2,2.0;");
  EXPECT_EQ(rows(c, "SELECT count(*) FROM local_series_watchlist"), "3;");

  if (from <= 4) {
    // The rebuilt episodes table assigns new ids; the progress rows gain the legacy edition.
    EXPECT_EQ(rows(c, "SELECT count(*) FROM episodes WHERE id IN (10, 11, 12)"), "0;");
    EXPECT_EQ(rows(c, "SELECT anime_url, episode_number, edition_id, position_seconds, duration_seconds, watched "
                      "FROM playback_progress"),
              "https://a.example/a,1,legacy-unverified,12.5,1400.0,0;");
    EXPECT_EQ(rows(c, "SELECT DISTINCT state FROM local_series_watchlist"), "planned;");
    EXPECT_EQ(rows(c, "SELECT count(*) FROM local_series_watchlist WHERE updated_at GLOB "
                      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
              "3;");
  } else {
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
  EXPECT_EQ(snap.path.parent_path(), root() / "backups" / database_identity(opened->path()));
  const std::string name = snap.path.filename().string();
  EXPECT_TRUE(name.starts_with("schema-v" + std::to_string(from) + "-") && name.ends_with(".sqlite3")) << name;
  EXPECT_TRUE(verify_snapshot(snap.path, from));
  EXPECT_TRUE(version_on_disk(snap.path).is(from));
}

INSTANTIATE_TEST_SUITE_P(EveryOldVersion, Legacy, ::testing::Range(0, 8));

struct FailedOpen {
  std::string text;
  std::string before;
  std::string after;
};

// Opens a fixture that has been tampered with and reports the failure text and the file before and after.
class BrokenLegacy : public ::testing::Test {
 protected:
  void SetUp() override { forget_verified_databases(); }
  FailedOpen open_failing() {
    FailedOpen out;
    out.before = file_bytes(db_path());
    auto opened = open_database(db_path(), root());
    EXPECT_FALSE(opened);
    if (!opened) out.text = opened.error().internal;
    out.after = file_bytes(db_path());
    EXPECT_FALSE(fs::exists(migration_lock_path(fs::canonical(db_path()))));
    return out;
  }
  TempDir dir;
  fs::path db_path() const { return dir.path() / "kel-do.sqlite3"; }
  fs::path root() const { return dir.path() / "root"; }
};

TEST_F(BrokenLegacy, DanglingObservationReferenceRollsBackAndKeepsTheSnapshot) {
  build_legacy_database(db_path(), 6);
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("INSERT INTO observation_event VALUES (2, 1, 99, 0)"));
  }
  const FailedOpen failed = open_failing();
  EXPECT_EQ(failed.text, "Invalid observation reference");
  EXPECT_EQ(failed.before, failed.after);
  EXPECT_TRUE(version_on_disk(db_path()).is(6));
  // The snapshot was taken before the migration started and stays.
  const fs::path folder = root() / "backups" / database_identity(fs::canonical(db_path()));
  ASSERT_TRUE(fs::exists(folder));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(BrokenLegacy, DanglingDownloadInterestRollsBack) {
  build_legacy_database(db_path(), 7);
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("INSERT INTO download_interest VALUES ('req-1', 99, 1)"));
  }
  const FailedOpen failed = open_failing();
  EXPECT_EQ(failed.text, "Invalid download queue reference");
  EXPECT_EQ(failed.before, failed.after);
  EXPECT_TRUE(version_on_disk(db_path()).is(7));
}

TEST_F(BrokenLegacy, PresenceCounterOutOfStepRollsBack) {
  for (const char* tamper : {"UPDATE settings SET value = '2' WHERE key = 'observation.presence_counter.v1'",
                             "UPDATE settings SET value = '-1' WHERE key = 'observation.presence_counter.v1'",
                             "UPDATE anime_urls SET presence_token = 1",
                             "UPDATE anime_urls SET presence_token = 0 WHERE url = 'https://a.example/c'",
                             "UPDATE anime_urls SET cover_seq = -1 WHERE url = 'https://a.example/c'",
                             "UPDATE anime_urls SET observation_attempt = 2 WHERE url = 'https://a.example/c'"}) {
    fs::remove(db_path());
    build_legacy_database(db_path(), 6);
    {
      Connection c = raw_connection(db_path());
      ASSERT_TRUE(c.exec(tamper));
    }
    const FailedOpen failed = open_failing();
    EXPECT_EQ(failed.text, "Invalid observation presence counter") << tamper;
    EXPECT_EQ(failed.before, failed.after) << tamper;
  }
}

TEST_F(BrokenLegacy, MissingOrUnreadablePresenceCounterIsAnError) {
  build_legacy_database(db_path(), 6);
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("DELETE FROM settings WHERE key = 'observation.presence_counter.v1'"));
  }
  EXPECT_EQ(open_failing().text, kNoRowsText);
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("INSERT INTO settings VALUES ('observation.presence_counter.v1', 'three')"));
  }
  EXPECT_EQ(open_failing().text, "invalid digit found in string");
}

TEST_F(BrokenLegacy, FailureInALaterStageUndoesTheEarlierOnes) {
  // A version 4 file that already has a table the observation stage must create: the base stage runs (it
  // rebuilds episodes and adds the watchlist), then the observation stage fails; nothing of either remains.
  build_legacy_database(db_path(), 4);
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("CREATE TABLE observation_source (id INTEGER PRIMARY KEY)"));
  }
  const FailedOpen failed = open_failing();
  EXPECT_EQ(failed.text, "table observation_source already exists");
  EXPECT_EQ(failed.before, failed.after);
  Connection c = raw_connection(db_path());
  EXPECT_EQ(rows(c, "SELECT type FROM pragma_table_info('episodes') WHERE name = 'episode_number'"), "INTEGER;");
  EXPECT_EQ(rows(c, "SELECT count(*) FROM sqlite_master WHERE name = 'local_series_watchlist'"), "0;");
  EXPECT_EQ(setting(c, "schema_version"), "4");
}

TEST_F(BrokenLegacy, UnsupportedVersionIsRefusedUntouched) {
  for (const char* value : {"9", "0", "10", "08", "", "8 "}) {
    fs::remove(db_path());
    build_legacy_database(db_path(), 7);
    {
      Connection c = raw_connection(db_path());
      ASSERT_TRUE(c.execute("UPDATE settings SET value = ? WHERE key = 'schema_version'", value));
    }
    const FailedOpen failed = open_failing();
    EXPECT_EQ(failed.text, "Unsupported cache schema version") << '"' << value << '"';
    EXPECT_EQ(failed.before, failed.after) << value;
    EXPECT_FALSE(fs::exists(root() / "backups")) << value;
  }
}

TEST_F(BrokenLegacy, SchemaVersionThatIsNotTextIsAnError) {
  build_legacy_database(db_path(), 7);
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("UPDATE settings SET value = X'37' WHERE key = 'schema_version'"));
  }
  EXPECT_EQ(open_failing().text, "Invalid column type Blob at index: 0, name: value");
}

TEST(MigrationEntry, ObservationStageRequiresVersion5) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite3";
  build_legacy_database(path, 5);
  Connection c = raw_connection(path);
  ASSERT_TRUE(c.exec("UPDATE settings SET value = '4' WHERE key = 'schema_version'"));
  auto migrated = migrate_schema(c, 5);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().internal, "Observation migration requires schema v5");
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(setting(c, "schema_version"), "4");
}

TEST(Verification, VersionOutsideTheExpectedRangeIsIncomplete) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite3";
  build_legacy_database(path, 7);
  Connection c = raw_connection(path);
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
  build_legacy_database(path, 2);
  Connection c = raw_connection(path);
  auto columns = collect_table_columns(c, "episodes");
  ASSERT_TRUE(columns);
  EXPECT_EQ(columns->at("episode_number"), "INTEGER");
  EXPECT_FALSE(columns->contains("episode_sort_value"));
  auto none = collect_table_columns(c, "no_such_table");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace keldo::storage
