/*
 * Checks where the data root lies and which folders are made under it. The root comes from
 * KEL_DO_DATA_ROOT or, when that is unset, from the user's data folder, and database_path then
 * creates the layout below a given root. The fixture gives each test a folder of its own and puts
 * the environment back afterwards, because the variables are shared by the whole process.
 */
#include "storage/data_root.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace keldo::storage;

namespace {

class DataRootEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KEL_DO_DATA_ROOT", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // The value is copied, since the pointer from getenv may not survive a later setenv. An
      // unset variable is kept apart from an empty one, because data_root treats the two
      // differently.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
    // name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kel-do-root-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Also runs after a failed assertion in a test, so changed variables do not leak into the next
  // one.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path dir_;
};

using DataRoot = DataRootEnv;
using DataLayout = DataRootEnv;

}  // namespace

TEST_F(DataRoot, VariableMustBePosixAbsoluteAndIsUsedAsGiven) {
  struct Case {
    const char* value;
    std::optional<std::string> root;
  } cases[] = {
      {"", std::nullopt},  // set but empty: refused, no fallback to the default
      {"relative/root", std::nullopt},
      {"C:\\x", std::nullopt},  // a Windows drive path is relative here
      {"C:x", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\host\\share\\x", std::nullopt},
      {"/srv/kel-do", "/srv/kel-do"},
      {"/srv/../srv/./kel-do/", "/srv/../srv/./kel-do/"},  // neither normalised nor canonicalised
  };
  for (const auto& c : cases) {
    setenv("KEL_DO_DATA_ROOT", c.value, 1);
    auto root = data_root();
    if (c.root) {
      ASSERT_TRUE(root) << c.value;
      EXPECT_EQ(root->string(), *c.root);
    } else {
      ASSERT_FALSE(root) << c.value;
      EXPECT_EQ(root.error().internal, "KEL_DO_DATA_ROOT must be an absolute path");
    }
  }
  // Working out the root only yields a path and creates nothing on disk.
  EXPECT_FALSE(fs::exists("/srv/kel-do"));
}

TEST_F(DataRoot, DefaultIsKelDoInTheUserDataFolder) {
  unsetenv("KEL_DO_DATA_ROOT");
  setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(*data_root(), dir_ / "xdg" / "Kel-Do");
  // With XDG_DATA_HOME gone, the path is built from HOME and .local/share.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(*data_root(), dir_ / ".local" / "share" / "Kel-Do");
  EXPECT_FALSE(fs::exists(dir_ / ".local"));
}

TEST_F(DataLayout, DatabasePathCreatesTheFourFoldersButNotTheFile) {
  const fs::path root = dir_ / "fresh" / "root";
  auto path = database_path(root);
  ASSERT_TRUE(path) << path.error().internal;
  EXPECT_EQ(*path, root / "data" / "kel-do.sqlite3");
  EXPECT_FALSE(fs::exists(*path));
  for (const char* name : {"data", "logs", "backups", "maintenance"}) EXPECT_TRUE(fs::is_directory(root / name));
  // The metadata folder is only named here, not created with the other four.
  EXPECT_FALSE(fs::exists(metadata_dir(root)));
  EXPECT_EQ(metadata_dir(root), root / "data" / "metadata");
  EXPECT_TRUE(database_path(root));  // existing folders are fine
}

TEST_F(DataLayout, FirstFailureStopsTheSequence) {
  // A plain file will take the name "backups". The folders are made in the order data, logs,
  // backups, maintenance, so the first two exist after the failure and the last does not.
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  { std::FILE* f = std::fopen((root / "backups").c_str(), "w"); std::fclose(f); }
  auto path = database_path(root);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().internal.find("backups"), std::string::npos) << path.error().internal;
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  EXPECT_FALSE(fs::exists(root / "maintenance"));
  // The obstacle is still there, so asking for the layout directly fails as well.
  EXPECT_FALSE(ensure_data_layout(root));
}
