/*
 * Exercises the file helpers against a real file system: atomic replacement, exclusive creation,
 * folder creation, file identity and free space. Each test works in a fresh folder that TempDir
 * makes beforehand and removes afterwards, so counting that folder's entries reveals leftovers.
 * Failures are checked through the error's internal text, which carries the operation, the path
 * and the Linux errno number.
 */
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
    // mkdtemp overwrites the six X's in place, so it needs a writable string; dir_ takes the path
    // only once the folder exists.
    std::string pattern = (fs::temp_directory_path() / "kel-do-files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first because remove_all needs them to list and empty the folder. The
    // error_code overloads keep a failed clean-up from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Counts direct children only, so 1 after a replacement means the target stands alone; a
  // leftover temporary beside it would make 2.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  fs::path dir_;
};

// The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky. A failed
// stat is recorded and yields 0.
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
  // The child shows afterwards that the folder was left whole. It lies one level down, so
  // entries() still gives 1.
  fs::create_directory(target / "child");
  auto r = replace_file_atomically(target, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().internal.find("os error"), std::string::npos) << r.error().internal;
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicReplace, MissingFolderIsAnError) {
  auto r = replace_file_atomically(dir_ / "absent" / "f", "x");
  ASSERT_FALSE(r);
  // The temporary's name is unguessable; the folder and the reason are not.
  const std::string& text = r.error().internal;
  EXPECT_TRUE(text.starts_with("Could not create file " + (dir_ / "absent").string() + "/")) << text;
  EXPECT_TRUE(text.ends_with(": No such file or directory (os error 2)")) << text;
}

TEST_F(CreateNew, RefusesAnExistingFileAndNeverTruncatesIt) {
  const fs::path p = dir_ / "log.jsonl";
  {
    // The block ends fd's lifetime, so the second attempt meets a finished file holding "kept".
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
  // The link's target does not exist, so following the link would create "elsewhere"; the last
  // check rules that out.
  auto through_link = create_new_file(dir_ / "link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().internal,
            "Could not create file " + (dir_ / "link").string() + ": File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(Directories, CreatesAncestorsAcceptsExistingAndRefusesAFileInTheWay) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(ensure_directories(deep));
  { auto fd = create_new_file(dir_ / "file"); }
  // A file at the path itself gives errno 17, while a file standing as an ancestor gives errno 20.
  const struct {
    fs::path path;
    std::string reason;
  } refused[] = {{dir_ / "file", "File exists (os error 17)"}, {dir_ / "file" / "below", "Not a directory (os error 20)"}};
  for (const auto& c : refused) {
    auto made = ensure_directories(c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().internal, "Could not create folder " + c.path.string() + ": " + c.reason);
  }
}

TEST_F(FileFacts, IdentityFollowsTheFileNotTheName) {
  { auto fd = create_new_file(dir_ / "one"); }
  auto first = file_identity(dir_ / "one");
  ASSERT_TRUE(first);
  fs::rename(dir_ / "one", dir_ / "two");
  EXPECT_EQ(*file_identity(dir_ / "two"), *first);
  { auto fd = create_new_file(dir_ / "one"); }
  // "two" still holds the first inode here, so the file system cannot hand the same number to the
  // new "one".
  EXPECT_NE(file_identity(dir_ / "one")->inode, first->inode);
  EXPECT_EQ(*volume_of(dir_ / "one"), first->device);
  auto absent = file_identity(dir_ / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().internal,
            "Could not read identity of " + (dir_ / "absent").string() + ": No such file or directory (os error 2)");
}

TEST_F(FileFacts, FreeSpaceOfAnExistingFolder) {
  auto space = free_space(dir_);
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  auto absent = free_space(dir_ / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().internal,
            "Could not read free space of " + (dir_ / "absent").string() + ": No such file or directory (os error 2)");
}
