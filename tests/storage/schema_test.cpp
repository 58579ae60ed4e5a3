// The version 8 schema of a fresh database, against the checked-in golden list, and the constraints that
// the rest of the system relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage_test_util.hpp"

namespace keldo::storage {
namespace {

using test::TempDir;

// KELDO_SOURCE_DIR comes from the build, so the golden list is found in the source tree whatever
// directory the test binary runs from.
const std::filesystem::path kGolden = std::filesystem::path(KELDO_SOURCE_DIR) / "tests/storage/golden/schema_v8.txt";

std::string dump_schema(Connection& c) {
  // Rowid order follows creation order, so moving one CREATE statement past another changes the
  // dump even if the resulting tables are the same.
  auto stmt = c.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  EXPECT_TRUE(stmt);
  std::string out;
  while (*stmt->step()) {
    // One line per object, four fields joined by bars. The sql field is null for the indexes
    // SQLite makes itself for UNIQUE and PRIMARY KEY constraints; the word NULL keeps those
    // visible in the list instead of leaving an empty last field.
    out += stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2) + "|" +
           (stmt->column_is_null(3) ? std::string("NULL") : stmt->column_text(3)) + "\n";
  }
  return out;
}

// A throwaway database made through the real open path. The order of the members matters: open()
// reads dir while db is being initialised, so dir has to be declared first, and in reverse order
// db closes its file before the directory object is destroyed.
struct FreshDatabase {
  TempDir dir;
  CacheDatabase db;
  FreshDatabase() : db(open()) {}
  CacheDatabase open() {
    auto opened = open_database(dir.path() / "kel-do.sqlite3", dir.path() / "root");
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // touched on a successful open.
    EXPECT_TRUE(opened) << opened.error().internal;
    // The constraints are under test, not durability: no flush per statement.
    if (opened) {
      EXPECT_TRUE(opened->connection().exec("PRAGMA synchronous = OFF"));
    }
    return std::move(*opened);
  }
  Connection& c() { return db.connection(); }
};

TEST(Schema, FreshDatabaseMatchesGoldenList) {
  FreshDatabase fresh;
  const std::string actual = dump_schema(fresh.c());
  std::ifstream in(kGolden);
  ASSERT_TRUE(in) << "missing " << kGolden;
  std::stringstream expected;
  // The comparison is byte for byte, so spacing inside the CREATE texts and the newline after the
  // last line count too.
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "regenerate only with a schema change:\n" << actual;
}

TEST(Schema, FreshDatabaseHoldsTheSeededRows) {
  FreshDatabase fresh;
  Connection& c = fresh.c();
  // The first entry spells out std::pair so that the element type can be deduced for the bare
  // braces after it.
  for (auto [key, value] : {std::pair{"schema_version", "8"}, {"observation.presence_counter.v1", "0"},
                            {"max_threads", "16"}, {"download_path", "vx-downloads"},
                            {"output_container", "mp4"}, {"compression_mode", "off"}}) {
    auto got = get_setting(c, key);
    // Two layers: the outer result says whether the query worked, the inner optional whether the
    // row exists. Both are needed before the double dereference below.
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ(**got, value) << key;
  }
  // Six matches the six keys checked above, so a newly seeded key fails here until it is added to
  // the list. The fallback of -1 cannot be mistaken for a real count.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM settings")->value_or(-1), 6);
  auto row = c.prepare("SELECT singleton, last_source FROM download_scheduler");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(row->column_int64(0), 1);
  EXPECT_EQ(row->column_text(1), "");
  // This table is left out of a fresh schema on purpose of the check: ensure_manual_episode_watch
  // makes it later, as the last test of this file shows.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_master WHERE name='manual_episode_watch'")->value_or(-1), 0);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM sqlite_master WHERE type IN ('trigger','view')")->value_or(-1), 0);
}

TEST(Schema, ForeignKeysAreEnforcedOnEveryOpen) {
  FreshDatabase fresh;
  // No anime row exists, so the address has no parent. SQLite leaves foreign keys off unless a
  // connection turns them on, so this refusal shows that opening the database did so.
  auto orphan = fresh.c().execute("INSERT INTO episodes (anime_url, episode_number, episode_sort_value, title, "
                                  "direct_url) VALUES ('https://x/none','1',1.0,'t','u')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().internal, "FOREIGN KEY constraint failed");
  auto dangling = fresh.c().execute("INSERT INTO download_interest VALUES ('nope', 99, 1)");
  EXPECT_FALSE(dangling);
}

TEST(Schema, AtMostOneUnfinishedDownloadItemPerEpisode) {
  FreshDatabase fresh;
  Connection& c = fresh.c();
  const char* insert =
      "INSERT INTO download_item (source_url, presence, episode_key, state, created_at) VALUES (?,?,?,?,0)";
  // Each of these words must occupy the episode: a row in, say, 'paused' blocks a new 'queued' row
  // with the same source, presence and episode key.
  for (const char* unfinished : {"queued", "running", "cancelling", "paused", "interrupted", "verify"}) {
    ASSERT_TRUE(c.exec("DELETE FROM download_item"));
    ASSERT_TRUE(c.execute(insert, "https://s/a", 1, "01", unfinished));
    auto second = c.execute(insert, "https://s/a", 1, "01", "queued");
    ASSERT_FALSE(second) << unfinished;
    // The message names the columns of the violated index. The state is not among them; it decides
    // whether a row takes part in the rule at all.
    EXPECT_EQ(second.error().internal,
              "UNIQUE constraint failed: download_item.presence, download_item.source_url, download_item.episode_key");
  }
  for (const char* finished : {"completed", "cancelled", "failed"}) {
    ASSERT_TRUE(c.exec("DELETE FROM download_item"));
    ASSERT_TRUE(c.execute(insert, "https://s/a", 1, "01", finished));
    // A finished row does not hold the place, so the same episode can be queued again beside it.
    EXPECT_TRUE(c.execute(insert, "https://s/a", 1, "01", "queued")) << finished;
  }
  // Another presence or another episode is another identity.
  EXPECT_TRUE(c.execute(insert, "https://s/a", 2, "01", "queued"));
  // The last loop pass left a 'failed' and a 'queued' row for presence 1, episode 01, so this
  // insert succeeds beside an unfinished row that differs in the episode key alone.
  EXPECT_TRUE(c.execute(insert, "https://s/a", 1, "02", "queued"));
  // Ids are never reused.
  const auto last = c.query_int64("SELECT max(id) FROM download_item")->value_or(0);
  // With the table empty, a plain rowid would start again from 1. Getting last + 1 below shows
  // that the highest id ever used is remembered apart from the rows.
  ASSERT_TRUE(c.exec("DELETE FROM download_item"));
  ASSERT_TRUE(c.execute(insert, "https://s/a", 1, "01", "queued"));
  EXPECT_EQ(c.last_insert_rowid(), last + 1);
}

TEST(Schema, ObservationAckChecksLengthsAndCounts) {
  FreshDatabase fresh;
  Connection& c = fresh.c();
  // Gives the source_id 1 fixed in the statement below a row to refer to.
  ASSERT_TRUE(c.exec("INSERT INTO observation_source (id, source_url, key_rule, baseline_final_url) "
                     "VALUES (1, 'https://s/a', 1, 'https://s/a')"));
  const char* insert =
      "INSERT INTO observation_ack (request_id, source_id, presence_token, revision, item_count) VALUES (?,1,1,0,?)";
  // Lengths on both sides of the accepted 16 bytes. Item count 1 is accepted further down, so the
  // two refusals with it come from the length.
  const std::vector<std::uint8_t> b15(15, 1), b16(16, 2), b17(17, 3);
  EXPECT_FALSE(c.execute(insert, Blob(b15), 1));
  EXPECT_FALSE(c.execute(insert, Blob(b17), 1));
  // Here the length is right and the count is at fault: 0 is refused, 1 is the smallest count
  // accepted.
  EXPECT_FALSE(c.execute(insert, Blob(b16), 0));
  EXPECT_TRUE(c.execute(insert, Blob(b16), 1));
  // A different item count does not make it a new row; the request id alone must be unique.
  auto twice = c.execute(insert, Blob(b16), 2);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().internal, "UNIQUE constraint failed: observation_ack.request_id");
}

TEST(Schema, CheckedValueSetsRejectOtherWords) {
  FreshDatabase fresh;
  Connection& c = fresh.c();
  EXPECT_FALSE(c.execute("INSERT INTO settings (key, value) VALUES ('k', ?)", null_value));
  // No column list is given, so the number of values has to match the table for the refusal to
  // come from the checked word.
  EXPECT_FALSE(c.exec("INSERT INTO anime VALUES ('u','t','concluso','ita',NULL)"));
  EXPECT_FALSE(c.exec("INSERT INTO anime VALUES ('u','t','finito','eng',NULL)"));
  EXPECT_FALSE(c.exec("INSERT INTO local_series_watchlist VALUES ('u','paused','x')"));
  // The seeded row has singleton 1. Using 2 avoids a clash with it, so the refusal shows that no
  // second row may exist under another number.
  EXPECT_FALSE(c.exec("INSERT INTO download_scheduler VALUES (2,'')"));
  EXPECT_FALSE(c.exec("INSERT INTO follow_source (source_url, presence, mode, enabled, epoch, baseline) "
                      "VALUES ('u',1,'sometimes',1,0,0)"));
  // The same statement with another mode word goes through, which pins the refusal above on
  // 'sometimes'.
  ASSERT_TRUE(c.exec("INSERT INTO follow_source (source_url, presence, mode, enabled, epoch, baseline) "
                     "VALUES ('u',1,'auto',1,0,0)"));
  // last_result was not given, so this reads the column's default. The comparison runs in SQL and
  // yields 1 on a match; a null or missing row falls back to 0 and fails.
  EXPECT_EQ(c.query_int64("SELECT last_result = 'non_iniziato' FROM follow_source")->value_or(0), 1);
}

TEST(Schema, ManualWatchTableIsCreatedOnFirstUse) {
  FreshDatabase fresh;
  Connection& c = fresh.c();
  ASSERT_TRUE(schema::ensure_manual_episode_watch(c));
  ASSERT_TRUE(schema::ensure_manual_episode_watch(c));  // idempotent
  EXPECT_TRUE(c.exec("INSERT INTO manual_episode_watch VALUES ('u','01','watched','t')"));
  // Episode 02 is new, so the row cannot collide with the one before and the word 'seen' is what
  // is refused.
  EXPECT_FALSE(c.exec("INSERT INTO manual_episode_watch VALUES ('u','02','seen','t')"));
  // Reopening still verifies: the extra table is not a schema fault.
  forget_verified_databases();
  // The fixture's connection is still open, so this is a second connection to the same file.
  EXPECT_TRUE(open_database(fresh.db.path(), fresh.dir.path() / "root"));
}

}  // namespace
}  // namespace keldo::storage
