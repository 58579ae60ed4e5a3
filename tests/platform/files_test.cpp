#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace keldo::platform;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kel-do-files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

using AtomicReplace = TempDir;
using CreateNew = TempDir;
using Directories = TempDir;
using FileFacts = TempDir;

}  // namespace

TEST_F(AtomicReplace, WritesNewAndReplacesOldLeavingNoTemporaryFile) {
  const fs::path target = dir_ / "window.json";
  ASSERT_TRUE(replace_file_atomically(target, "first"));
  EXPECT_EQ(*read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(replace_file_atomically(target, std::string(100000, 'x')));
  EXPECT_EQ(read_file(target)->size(), 100000u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicReplace, FailureKeepsTheOldFileAndRemovesTheTemporary) {
  // A folder standing at the target makes the rename fail after the temporary was written.
  const fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  fs::create_directory(target / "child");
  auto r = replace_file_atomically(target, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().internal.find("os error"), std::string::npos) << r.error().internal;
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicReplace, MissingFolderIsAnError) {
  EXPECT_FALSE(replace_file_atomically(dir_ / "absent" / "f", "x"));
}

TEST_F(CreateNew, RefusesAnExistingFileAndNeverTruncatesIt) {
  const fs::path p = dir_ / "log.jsonl";
  {
    auto fd = create_new_file(p);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), "kept"));
  }
  EXPECT_EQ(mode_of(p), 0600u);
  auto again = create_new_file(p);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().internal.find("os error 17"), std::string::npos) << again.error().internal;
  EXPECT_EQ(*read_file(p), "kept");
  // A dangling link is not followed either.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_FALSE(create_new_file(dir_ / "link"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(Directories, CreatesAncestorsAcceptsExistingAndRefusesAFileInTheWay) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(ensure_directories(deep));
  { auto fd = create_new_file(dir_ / "file"); }
  EXPECT_FALSE(ensure_directories(dir_ / "file"));
  EXPECT_FALSE(ensure_directories(dir_ / "file" / "below"));
}

TEST_F(FileFacts, IdentityFollowsTheFileNotTheName) {
  { auto fd = create_new_file(dir_ / "one"); }
  auto first = file_identity(dir_ / "one");
  ASSERT_TRUE(first);
  fs::rename(dir_ / "one", dir_ / "two");
  EXPECT_EQ(*file_identity(dir_ / "two"), *first);
  { auto fd = create_new_file(dir_ / "one"); }
  EXPECT_NE(file_identity(dir_ / "one")->inode, first->inode);
  EXPECT_EQ(*volume_of(dir_ / "one"), first->device);
  EXPECT_FALSE(file_identity(dir_ / "absent"));
}

TEST_F(FileFacts, FreeSpaceOfAnExistingFolder) {
  auto space = free_space(dir_);
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(free_space(dir_ / "absent"));
}
