// Opening the library database of a data root.
#include "storage/library_database.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace keldo::storage
