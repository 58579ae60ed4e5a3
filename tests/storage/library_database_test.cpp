// Opening the library database of a data root.
#include "storage/library_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "storage/data_root.hpp"
#include "storage/settings.hpp"
#include "storage_test_util.hpp"

namespace keldo::storage {
namespace {

TEST(LibraryDatabase, OpensTheRootsDatabaseAndMakesTheLayout) {
  test::TempDir dir;
  const auto root = dir.path() / "Kel-Do";
  auto db = open_library_database(root);
  ASSERT_TRUE(db) << db.error().internal;
  EXPECT_TRUE(std::filesystem::exists(root / "data" / kDatabaseFileName));
  EXPECT_TRUE(std::filesystem::is_directory(root / "maintenance"));
  EXPECT_EQ(*get_setting(db->connection(), "schema_version"), "8");
}

TEST(LibraryDatabase, LayoutErrorsAreReturned) {
  test::TempDir dir;
  const auto blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  auto db = open_library_database(blocked);
  ASSERT_FALSE(db);
  auto layout = ensure_data_layout(blocked);
  ASSERT_FALSE(layout);
  EXPECT_EQ(db.error().internal, layout.error().internal);
}

// Inside a run the steps share one connection, so the write-ahead log made by the first one lives until the run
// ends instead of being removed and made again at every step.
TEST(LibraryRun, StepsBorrowTheRunsIdleConnection) {
  test::TempDir dir;
  const auto root = dir.path() / "Kel-Do";
  const auto wal = root / "data" / (std::string(kDatabaseFileName) + "-wal");
  sqlite3* shared = nullptr;
  {
    const LibraryRun run(root);
    {
      auto first = open_library_database(root);
      ASSERT_TRUE(first) << first.error().internal;
      shared = first->connection().handle();
      ASSERT_TRUE(put_setting(*first, "run.v1", "1"));
    }
    ASSERT_TRUE(std::filesystem::exists(wal));
    auto second = open_library_database(root);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->connection().handle(), shared);
    // Two at once: the second makes its own.
    auto beside = open_library_database(root);
    ASSERT_TRUE(beside);
    EXPECT_NE(beside->connection().handle(), shared);
    EXPECT_EQ(*get_setting(*beside, "run.v1"), "1");
    // Another data root, or other options, make their own as well.
    second = std::move(beside);
    auto other_root = open_library_database(dir.path() / "Other");
    ASSERT_TRUE(other_root);
    EXPECT_NE(other_root->connection().handle(), shared);
    OpenOptions quick;
    quick.busy_timeout = std::chrono::milliseconds(10);
    auto other_options = open_library_database(root, quick);
    ASSERT_TRUE(other_options);
    EXPECT_NE(other_options->connection().handle(), shared);
  }
  // Outside the run every open is its own again, and the last close removed the log.
  EXPECT_FALSE(std::filesystem::exists(wal));
  auto after = open_library_database(root);
  ASSERT_TRUE(after);
  EXPECT_EQ(*get_setting(*after, "run.v1"), "1");
}

TEST(LibraryRun, AConnectionInATransactionIsNotLent) {
  test::TempDir dir;
  const auto root = dir.path() / "Kel-Do";
  const LibraryRun run(root);
  auto first = open_library_database(root);
  ASSERT_TRUE(first);
  sqlite3* shared = first->connection().handle();
  ASSERT_TRUE(first->connection().exec("BEGIN"));
  first = open_library_database(dir.path() / "Elsewhere");  // hands the loan back, still in its transaction
  auto next = open_library_database(root);
  ASSERT_TRUE(next);
  EXPECT_NE(next->connection().handle(), shared);
}

// Progress commits skip the log's flush; the connection's own setting comes back afterwards.
TEST(RelaxedCommits, RestoresTheSettingItFound) {
  test::TempDir dir;
  auto db = open_library_database(dir.path() / "Kel-Do");
  ASSERT_TRUE(db);
  Connection& c = db->connection();
  ASSERT_EQ(c.query_int64("PRAGMA synchronous")->value_or(-1), 2);
  {
    RelaxedCommits progress(c);
    EXPECT_EQ(c.query_int64("PRAGMA synchronous")->value_or(-1), 1);
  }
  EXPECT_EQ(c.query_int64("PRAGMA synchronous")->value_or(-1), 2);
  ASSERT_TRUE(c.exec("PRAGMA synchronous=EXTRA"));
  { RelaxedCommits progress(c); }
  EXPECT_EQ(c.query_int64("PRAGMA synchronous")->value_or(-1), 3);
  ASSERT_TRUE(c.exec("PRAGMA synchronous=OFF"));
  {
    RelaxedCommits progress(c);  // already looser: left as it is
    EXPECT_EQ(c.query_int64("PRAGMA synchronous")->value_or(-1), 0);
  }
  EXPECT_EQ(c.query_int64("PRAGMA synchronous")->value_or(-1), 0);
}

}  // namespace
}  // namespace keldo::storage
