// The settings store, the counter rule and the transaction rules that every writer of the database follows;
// and the snapshot files taken before a migration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "legacy_fixtures.hpp"
#include "storage/database.hpp"
#include "storage/identity.hpp"
#include "storage/settings.hpp"
#include "storage/snapshot.hpp"
#include "storage_test_util.hpp"

namespace keldo::storage {
namespace {

namespace fs = std::filesystem;
using test::build_legacy_database;
using test::raw_connection;
using test::TempDir;

// A fresh database seeds this key with "0", so the first advance gives 1 without any rule for a
// missing row.
constexpr const char* kCounter = "observation.presence_counter.v1";

// Keeps a temporary database for one test. dir stands before db because open() needs it during
// construction and because the database must be closed before its folder goes.
struct Store {
  TempDir dir;
  CacheDatabase db;
  Store() : db(open()) {}
  CacheDatabase open() {
    auto opened = open_database(dir.path() / "kel-do.sqlite3", dir.path() / "root");
    EXPECT_TRUE(opened) << opened.error().internal;
    return std::move(*opened);
  }
};

TEST(Settings, GetPutDelete) {
  Store s;
  // The call succeeds although the key is absent: failure of the query and absence of the row are
  // told apart by the result and the optional inside it.
  auto missing = get_setting(s.db, "library.root_path.v1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);  // none, not an empty text

  ASSERT_TRUE(put_setting(s.db, "library.root_path.v1", "/a"));
  ASSERT_TRUE(put_setting(s.db, "library.root_path.v1", "/b"));
  EXPECT_EQ(**get_setting(s.db, "library.root_path.v1"), "/b");
  // Reading back "/b" would not rule out a leftover "/a" row; the count shows that the second put
  // replaced the first.
  EXPECT_EQ(s.db.connection().query_int64("SELECT count(*) FROM settings WHERE key = 'library.root_path.v1'")
                ->value_or(0),
            1);
  // An empty text is a stored value, so it must come back as a present optional and not as a
  // missing key.
  ASSERT_TRUE(put_setting(s.db, "library.custom.v1.empty", ""));
  EXPECT_EQ(**get_setting(s.db, "library.custom.v1.empty"), "");

  ASSERT_TRUE(delete_setting(s.db, "library.root_path.v1"));
  EXPECT_FALSE(*get_setting(s.db, "library.root_path.v1"));
  EXPECT_TRUE(delete_setting(s.db, "library.root_path.v1"));  // deleting a missing key succeeds
}

TEST(Settings, ValueStoredAsAnythingButTextIsAnError) {
  Store s;
  // SQLite does not convert a blob to suit a column's type, so the literal stays a blob in the
  // value column.
  ASSERT_TRUE(s.db.connection().exec("INSERT INTO settings VALUES ('k', X'00ff')"));
  auto got = get_setting(s.db, "k");
  ASSERT_FALSE(got);
  // The message carries the column's position and name, so it also depends on value being the
  // first column of the reader's query.
  EXPECT_EQ(got.error().internal, "Invalid column type Blob at index: 0, name: value");
}

TEST(Settings, JoinTheCallersTransaction) {
  Store s;
  {
    // put_setting runs on the same connection and opens no transaction that would outlive this
    // one, so both writes stand or fall with tx.
    auto tx = s.db.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(put_setting(s.db, "a.v1", "1"));
    ASSERT_TRUE(put_setting(s.db, "b.v1", "2"));
    // Dropped without commit: neither write remains.
  }
  EXPECT_FALSE(*get_setting(s.db, "a.v1"));
  EXPECT_FALSE(*get_setting(s.db, "b.v1"));
  {
    auto tx = s.db.begin_immediate();
    ASSERT_TRUE(put_setting(s.db, "a.v1", "1"));
    // A failing second statement: the caller returns early and the first write goes with the transaction.
    ASSERT_FALSE(s.db.connection().execute("INSERT INTO settings (key, value) VALUES ('b.v1', ?)", null_value));
  }
  EXPECT_FALSE(*get_setting(s.db, "a.v1"));
}

TEST(Counters, ParseSigned64BitDecimalText) {
  // A case sets either value or error. The loop chooses its branch by value, so error may stay
  // null for the texts that parse.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* error;
  };
  // A sign and leading zeros are accepted; blanks and fractions are not. The limits are exact:
  // 9223372036854775807 parses, and one more gives the "too large" text, with a mirrored pair at
  // the negative end.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+7", 7, nullptr},
      {"-3", -3, nullptr},
      {"007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1.0", std::nullopt, "invalid digit found in string"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_i64(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().internal, c.error) << c.text;
    }
  }
}

TEST(Counters, AdvanceUntilExhaustedAndThenChangeNothing) {
  Store s;
  Connection& c = s.db.connection();
  {
    // Both steps share one transaction, so the second call must see the uncommitted 1 of the first
    // to reach 2.
    auto tx = s.db.begin_immediate();
    EXPECT_EQ(*advance_setting_counter(c, kCounter, "Presence token exhausted"), 1);
    EXPECT_EQ(*advance_setting_counter(c, kCounter, "Presence token exhausted"), 2);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(**get_setting(s.db, kCounter), "2");

  // One below the largest signed 64-bit value: the next advance still fits and gives INT64_MAX,
  // the one after has nowhere to go.
  ASSERT_TRUE(put_setting(s.db, kCounter, "9223372036854775806"));
  EXPECT_EQ(*advance_setting_counter(c, kCounter, "Presence token exhausted"), INT64_MAX);
  // The last argument is the error text for exhaustion, which lets each counter report in its own
  // words. The stored number stays at the maximum and does not wrap.
  auto exhausted = advance_setting_counter(c, kCounter, "Presence token exhausted");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().internal, "Presence token exhausted");
  EXPECT_EQ(**get_setting(s.db, kCounter), "9223372036854775807");

  // A value that is no number gives the parser's own message, not the exhaustion text, and the row
  // is left as found instead of being restarted from zero.
  ASSERT_TRUE(put_setting(s.db, kCounter, "many"));
  auto unreadable = advance_setting_counter(c, kCounter, "Presence token exhausted");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().internal, "invalid digit found in string");
  EXPECT_EQ(**get_setting(s.db, kCounter), "many");
}

TEST(Counters, MissingRowIsAnErrorOrZeroAsTheCounterSays) {
  Store s;
  Connection& c = s.db.connection();
  // Without a policy argument a missing row is an error, so a lost counter cannot quietly begin
  // again at 1 and hand out used numbers.
  auto missing = advance_setting_counter(c, "manual_episode_watch.revision.v1", "Manual watch revision exhausted");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().internal, kNoRowsText);
  // With is_zero the absent row counts as 0, and the first advance gives 0 + 1 = 1.
  EXPECT_EQ(*advance_setting_counter(c, "manual_episode_watch.revision.v1", "Manual watch revision exhausted",
                                     MissingCounter::is_zero),
            1);
}

TEST(Counters, ConcurrentWritersNeverShareAValue) {
  Store s;
  const fs::path path = s.db.path();
  const fs::path root = s.dir.path() / "root";
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  // One list per thread. Each thread appends to its own entry, and the outer vector is never
  // resized while they run, so no lock is needed.
  std::vector<std::vector<std::int64_t>> taken(kThreads);
  {
    // The inner block makes the jthreads join at its end; the lists are read after that, when no
    // writer is left.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run. What is captured by
      // reference outlives the block.
      threads.emplace_back([&, t] {
        auto db = open_database(path, root);
        // A failed ASSERT returns from this lambda, not from the test. The thread then contributes
        // fewer values and the size check at the end fails as well.
        ASSERT_TRUE(db) << db.error().internal;
        // Locking is what is under test, not durability.
        ASSERT_TRUE(db->connection().exec("PRAGMA synchronous = OFF"));
        for (int i = 0; i < kEach; ++i) {
          // An immediate transaction takes the write lock before the counter is read. With a
          // deferred one, two threads could read the same number before either wrote.
          auto tx = db->begin_immediate();
          ASSERT_TRUE(tx) << tx.error().internal;
          auto next = advance_setting_counter(db->connection(), kCounter, "Presence token exhausted");
          ASSERT_TRUE(next) << next.error().internal;
          ASSERT_TRUE(tx->commit());
          // Recorded after the commit, so a value whose transaction failed is not counted as
          // taken.
          taken[t].push_back(*next);
        }
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& values : taken) all.insert(values.begin(), values.end());
  // 4 threads times 25 advances give 100 values, and a repeated one would shrink the set.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // With 100 distinct values counted up from 0, a maximum of 100 means that no number was skipped
  // either.
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

// ---- Snapshots ------------------------------------------------------------------------------------------------

class Snapshots : public ::testing::Test {
 protected:
  // Builds a version 7 file and connects to it directly instead of through open_database. The path
  // is made canonical last because fs::canonical needs the file to exist.
  void SetUp() override {
    build_legacy_database(db_path(), 7);
    source = raw_connection(db_path());
    canonical = fs::canonical(db_path());
  }
  fs::path db_path() const { return dir.path() / "kel-do.sqlite3"; }
  // The folder name depends on canonical, so this is usable once SetUp has finished.
  fs::path folder() const { return dir.path() / "root" / "backups" / database_identity(canonical); }
  TempDir dir;
  Connection source;
  fs::path canonical;
};

TEST_F(Snapshots, NameCarriesVersionClockAndSequence) {
  base::ManualClock clock(base::WallTime(std::chrono::nanoseconds(1'767'225'600'123'456'789)));
  SnapshotOptions options;
  options.clock = &clock;
  // Any waiting the backup does between attempts returns at once, which keeps the test quick.
  options.backup.sleep = [](std::chrono::milliseconds) {};
  // Asking for a sequence number uses it up, so the snapshot gets the one after it. This holds as
  // long as nothing else draws a number in between.
  const std::uint64_t next = next_storage_sequence() + 1;
  auto snap = snapshot_database(source, canonical, dir.path() / "root", 7, options);
  ASSERT_TRUE(snap) << snap.error().internal;
  // All nanosecond digits of the clock must appear in the name; rounding to seconds or
  // milliseconds would fail here.
  EXPECT_EQ(snap->path, folder() / ("schema-v7-1767225600123456789-" + std::to_string(next) + ".sqlite3"));
  EXPECT_EQ(snap->version, 7);
  EXPECT_TRUE(verify_snapshot(snap->path, 7));
}

TEST_F(Snapshots, TakenNamesAreSkippedUpToThirtyTwo) {
  // The clock stands still, so names made in this test differ in the sequence number alone.
  base::ManualClock clock(base::WallTime(std::chrono::seconds(1'767'225'600)));
  SnapshotOptions options;
  options.clock = &clock;
  ASSERT_TRUE(fs::create_directories(folder()));
  const std::uint64_t next = next_storage_sequence() + 1;
  // Must build the same name as the code under test: 1767225600 seconds become 1767225600000000000
  // nanoseconds.
  auto name = [&](std::uint64_t seq) {
    return folder() / ("schema-v7-1767225600000000000-" + std::to_string(seq) + ".sqlite3");
  };
  // Occupies next up to next + 31 with empty files; each temporary stream closes at the end of its
  // statement. The name next + 32 is free, so an attempt past the 32nd would succeed and fail the
  // test.
  for (std::uint64_t seq = next; seq < next + 32; ++seq) std::ofstream(name(seq)) << "";
  auto exhausted = snapshot_database(source, canonical, dir.path() / "root", 7, options);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().internal, "Unable to allocate an immutable database snapshot name");

  // The failed call has used up its numbers, so a new starting point is drawn. Five names are
  // taken from it and the sixth attempt, later + 5, is the first free one.
  const std::uint64_t later = next_storage_sequence() + 1;
  for (std::uint64_t seq = later; seq < later + 5; ++seq) std::ofstream(name(seq)) << "";
  auto made = snapshot_database(source, canonical, dir.path() / "root", 7, options);
  ASSERT_TRUE(made) << made.error().internal;
  EXPECT_EQ(made->path, name(later + 5));
}

TEST_F(Snapshots, ClockBeforeTheEpochIsAnError) {
  // A negative time since the epoch cannot become the time part of a name, so the call must fail
  // instead of writing a minus sign or a wrapped number.
  base::ManualClock clock(base::WallTime(std::chrono::seconds(-5)));
  SnapshotOptions options;
  options.clock = &clock;
  auto snap = snapshot_database(source, canonical, dir.path() / "root", 7, options);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().internal, "second time provided was later than self");
}

TEST_F(Snapshots, CopyThatDoesNotMatchItsSourceIsDeleted) {
  // Claiming version 6 for a version 7 source: the copy's check fails and the file goes.
  auto snap = snapshot_database(source, canonical, dir.path() / "root", 6);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().internal, "Snapshot schema version does not match its source");
  // is_empty throws for a path that does not exist, so this also shows that the folder itself
  // stays and just the copy is gone.
  EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(Snapshots, VerifyRefusesVersionsItCannotHold) {
  // Both differ from the expected 7, yet the errors differ: 8 is a version the check knows and
  // merely finds mismatched, while 0 is refused as unsupported.
  for (const char* value : {"8", "0"}) {
    ASSERT_TRUE(source.execute("UPDATE settings SET value = ? WHERE key = 'schema_version'", value));
    auto checked = verify_snapshot(db_path(), 7);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().internal, std::string(value) == "8"
                                            ? "Snapshot schema version does not match its source"
                                            : "Snapshot schema version is not supported");
  }
  // Without the row there is no version to compare, and that is reported as unsupported, like 0.
  ASSERT_TRUE(source.exec("DELETE FROM settings WHERE key = 'schema_version'"));
  EXPECT_EQ(verify_snapshot(db_path(), 7).error().internal, "Snapshot schema version is not supported");
}

}  // namespace
}  // namespace keldo::storage
