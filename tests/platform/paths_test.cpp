/*
 * Checks how the user data folder and the private temporary folder are picked from environment
 * variables, file kind, mode and owner. The tests make their own folders, point the variables at
 * them through EnvGuard, and look at the outcome on disk. private_temp_dir gives the same folder
 * for the whole process, so the tests that change the environment call make_private_temp_dir,
 * which chooses again at each call.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace keldo::platform;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // The old value is saved before the change, and nullopt stands for a variable that was not set,
  // both in the argument and in the saved copy.
  void set(const char* name, std::optional<std::string> value) {
    saved_.emplace_back(name, env_var(name));
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    // Restoring runs backwards so that a name set twice ends at its first value: after setting A
    // and then B, the saved entries are the original and A, and the original is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// mkdtemp replaces the six X characters inside the string itself, so the pattern must be writable
// and holds the real path afterwards. The parent folder follows TMPDIR, so a test has to call this
// before it changes that variable.
fs::path make_temp(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

}  // namespace

TEST(UserDataDir, XdgDataHomeOnlyWhenAbsolute) {
  // A relative or empty value counts as unset, and the default under HOME is used.
  struct Case {
    std::optional<std::string> xdg;
    std::string expected;
  } cases[] = {{"/srv/xdg", "/srv/xdg"},
               {"relative/xdg", "/home/tester/.local/share"},
               {"", "/home/tester/.local/share"},
               {std::nullopt, "/home/tester/.local/share"}};
  for (const auto& c : cases) {
    // A guard for each case, so the environment is back to its start before the next one.
    EnvGuard env;
    env.set("HOME", "/home/tester");
    env.set("XDG_DATA_HOME", c.xdg);
    auto dir = user_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected) << c.xdg.value_or("<unset>");
  }
}

TEST(PrivateTempDir, IsOwnedByUsAndClosedToOthers) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error().internal;
  // lstat does not follow links, so a link to a good folder would fail the directory check below.
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*private_temp_dir(), *dir);  // one folder per process
}

TEST(CheckPrivateDir, RefusesWiderModesLinksAndFiles) {
  const fs::path root = make_temp("kel-do-private-test");
  const fs::path open_dir = root / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  // The same folder is refused at 0755 and accepted at 0700, so the mode alone decides here.
  EXPECT_FALSE(check_private_dir(open_dir));
  ::chmod(open_dir.c_str(), 0700);
  EXPECT_TRUE(check_private_dir(open_dir));
  // The link leads to the folder just accepted, so its refusal comes from being a link.
  fs::create_directory_symlink(open_dir, root / "link");
  EXPECT_FALSE(check_private_dir(root / "link"));
  { std::FILE* f = std::fopen((root / "file").c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(check_private_dir(root / "file"));
  fs::remove_all(root);
}

TEST(PrivateTempDir, OneFolderPerUserInTheRuntimeElseTheTempFolder) {
  const fs::path runtime = make_temp("kel-do-runtime-test");
  const fs::path tmp = make_temp("kel-do-tmp-test");
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime.string());
  env.set("TMPDIR", tmp.string());
  ::chmod(runtime.c_str(), 0700);
  auto in_runtime = make_private_temp_dir();
  ASSERT_TRUE(in_runtime) << in_runtime.error().internal;
  EXPECT_EQ(*in_runtime, runtime / "kel-do");
  EXPECT_EQ(*make_private_temp_dir(), *in_runtime);  // the same folder in every run

  // A runtime folder open to others is passed over for the user's folder in the temp folder.
  ::chmod(runtime.c_str(), 0755);
  const fs::path per_user = tmp / ("kel-do-" + std::to_string(::geteuid()));
  auto first = make_private_temp_dir();
  ASSERT_TRUE(first) << first.error().internal;
  EXPECT_EQ(*first, per_user);
  EXPECT_EQ(*make_private_temp_dir(), per_user);

  // Ours with a wider mode is narrowed and kept.
  ::chmod(per_user.c_str(), 0777);
  auto narrowed = make_private_temp_dir();
  ASSERT_TRUE(narrowed) << narrowed.error().internal;
  EXPECT_EQ(*narrowed, per_user);
  struct stat st{};
  ASSERT_EQ(::lstat(per_user.c_str(), &st), 0);
  // The wider mask also covers the set-id and sticky bits, which must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::remove_all(runtime);
  fs::remove_all(tmp);
}

TEST(PrivateTempDir, APlantedLinkFileOrOtherUsersFolderIsNeverUsed) {
  const fs::path tmp = make_temp("kel-do-tmp-test");
  // The link's target is made private, so it would pass the check by itself and only the link
  // gives a reason to refuse.
  const fs::path elsewhere = make_temp("kel-do-elsewhere-test");
  ::chmod(elsewhere.c_str(), 0700);
  EnvGuard env;
  // Without a runtime folder, the per-user name in the temp folder is the one stable place left to
  // try.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", tmp.string());
  const fs::path per_user = tmp / ("kel-do-" + std::to_string(::geteuid()));
  enum Planted { link, file, other_users };
  std::vector<Planted> planted{link, file};
  if (::geteuid() == 0) planted.push_back(other_users);  // only root can give a folder away
  for (const Planted kind : planted) {
    // Clears what the previous round planted. For a link this removes the link and leaves its
    // target alone.
    fs::remove_all(per_user);
    if (kind == link) {
      fs::create_directory_symlink(elsewhere, per_user);
    } else if (kind == file) {
      std::FILE* f = std::fopen(per_user.c_str(), "w");
      std::fclose(f);
    } else {
      fs::create_directory(per_user);
      ::chmod(per_user.c_str(), 0700);
      // The mode is already 0700, so the foreign owner is the only thing wrong with this folder.
      ASSERT_EQ(::chown(per_user.c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(stable_private_dir()) << kind;
    // With no fallback allowed, the occupied name is an error; the calls below use the default and
    // get a fresh folder instead.
    EXPECT_FALSE(make_private_temp_dir(PrivateDirFallback::none)) << kind;
    // The fallback is a fresh folder, a new one each time: never a name fixed in advance.
    auto first = make_private_temp_dir();
    auto second = make_private_temp_dir();
    ASSERT_TRUE(first && second) << kind;
    EXPECT_EQ(first->parent_path(), tmp);
    // The dash after the user id sets these names apart from the stable one: for user 1000 they go
    // on after "-1000-", while the stable name ends in "-1000".
    EXPECT_TRUE(first->filename().string().starts_with("kel-do-" + std::to_string(::geteuid()) + "-"));
    EXPECT_NE(*first, *second);
    EXPECT_NE(*first, per_user);
    EXPECT_TRUE(check_private_dir(*first));
  }
  fs::remove_all(tmp);
  fs::remove_all(elsewhere);
}
