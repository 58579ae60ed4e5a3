// Library settings: what a save writes, what it leaves alone, and that a refused save writes nothing.
#include "library/library_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "storage/download_notifications.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"

namespace fs = std::filesystem;
using keldo::library::LibrarySettingsInput;

namespace {

// Each test works in a folder of its own, created empty before it and deleted after it, so no
// setting carries over from one test to the next.
class LibrarySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique, for example
    // keldo-settings-4321-ARefusedSaveChangesNothing, so tests run in parallel processes do not
    // share a database.
    root_ = fs::temp_directory_path() /
            ("keldo-settings-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut short may have left a folder of the same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("KEL_DO_DATA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A key without a row gives nullopt and a stored empty text gives "". The folder test relies on
  // that difference.
  std::optional<std::string> setting(const char* key) {
    auto db = keldo::storage::open_library_database(root_);
    EXPECT_TRUE(db.has_value());
    return keldo::storage::get_setting(db->connection(), key).value_or(std::nullopt);
  }
  // Writes the row directly, past the checks of a save, so tests can plant values such as "not a
  // number".
  void put(const char* key, const char* value) {
    auto db = keldo::storage::open_library_database(root_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(keldo::storage::put_setting(db->connection(), key, value).has_value());
  }

  fs::path root_;
};

TEST_F(LibrarySettingsTest, ScanLinksSurviveOnlyTheSameFolder) {
  LibrarySettingsInput input;
  input.library_path = "/media/anime";
  ASSERT_TRUE(keldo::library::save_library_settings(root_, input).has_value());
  // Planted after the first save, because storing a new folder deletes the links.
  put("library.scan_links.v1", "{}");

  // The blanks and the tab are trimmed before the path is compared with the stored one, so this
  // counts as the same folder and the links stay.
  input.library_path = "  /media/anime \t";
  auto same = keldo::library::save_library_settings(root_, input);
  ASSERT_TRUE(same.has_value()) << same.error().internal;
  EXPECT_EQ(same->saved_library_path, "/media/anime");
  EXPECT_EQ(setting("library.scan_links.v1"), "{}");

  // Links belong to the folder that was scanned, so a different root removes them.
  input.library_path = "/media/other";
  ASSERT_TRUE(keldo::library::save_library_settings(root_, input).has_value());
  EXPECT_EQ(setting("library.scan_links.v1"), std::nullopt);

  put("library.scan_links.v1", "{}");
  // No path clears the choice: the root row remains with an empty text, while the links row is
  // deleted.
  input.library_path = std::nullopt;
  auto cleared = keldo::library::save_library_settings(root_, input);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->saved_library_path, std::nullopt);
  EXPECT_EQ(setting("library.root_path.v1"), "");
  EXPECT_EQ(setting("library.scan_links.v1"), std::nullopt);

  input.library_path = "relative/folder";
  auto refused = keldo::library::save_library_settings(root_, input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().internal, "Library path must be absolute");
}

TEST_F(LibrarySettingsTest, TitlePreferenceEpochMovesOnlyOnAChange) {
  LibrarySettingsInput input;
  // With no epoch stored, the first change of preference writes "1"; saving the same preference
  // again leaves it there.
  input.title_preference = keldo::records::TitlePreference::romaji;
  ASSERT_TRUE(keldo::library::save_library_settings(root_, input).has_value());
  EXPECT_EQ(setting("library.title_preference_epoch.v1"), "1");
  ASSERT_TRUE(keldo::library::save_library_settings(root_, input).has_value());
  EXPECT_EQ(setting("library.title_preference_epoch.v1"), "1");

  // An epoch that cannot be read counts as zero, so the next change writes "1" and the save
  // succeeds.
  put("library.title_preference_epoch.v1", "not a number");
  input.title_preference = keldo::records::TitlePreference::native;
  auto saved = keldo::library::save_library_settings(root_, input);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->title_preference, keldo::records::TitlePreference::native);
  EXPECT_EQ(setting("library.title_preference_epoch.v1"), "1");

  // This is 2^64 - 1, the largest unsigned 64-bit value. One more would wrap to 0 and make a new
  // epoch look older than earlier ones, so the save is refused.
  put("library.title_preference_epoch.v1", "18446744073709551615");
  input.title_preference = keldo::records::TitlePreference::source;
  auto exhausted = keldo::library::save_library_settings(root_, input);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().text(), "Sequenza preferenza titolo esaurita");
}

TEST_F(LibrarySettingsTest, SwitchingNotificationsOffDropsPendingNoticesForGood) {
  put("download.notification.pending.7", R"({"series":"S","episode":"1"})");
  LibrarySettingsInput input;
  input.download_notifications_enabled = false;
  auto saved = keldo::library::save_library_settings(root_, input);
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->download_notifications_enabled);
  // The pending notice is deleted and a claimed mark is written under the same number.
  EXPECT_EQ(setting("download.notification.pending.7"), std::nullopt);
  EXPECT_EQ(setting("download.notification.claimed.7"), "1");

  // Switching notifications on again must not bring the dropped notice back.
  input.download_notifications_enabled = true;
  ASSERT_TRUE(keldo::library::save_library_settings(root_, input).has_value());
  EXPECT_EQ(setting("download.notification.pending.7"), std::nullopt);
  EXPECT_EQ(setting("download.notifications.enabled.v1"), "true");
}

TEST_F(LibrarySettingsTest, ARefusedSaveChangesNothing) {
  // Sets the state that each refused save below must leave untouched.
  LibrarySettingsInput first;
  first.library_path = "/media/anime";
  first.download_settings = keldo::records::DownloadSettings{2, 3, 4, 6};
  ASSERT_TRUE(keldo::library::save_library_settings(root_, first).has_value());
  put("library.scan_links.v1", "{}");
  put("download.notification.pending.7", R"({"series":"S","episode":"1"})");
  // Kept as read, so the test compares before and after without fixing the stored format of the
  // limits.
  const auto limits_before = setting("download.limits.v1");

  struct Case {
    const char* name;
    keldo::records::DownloadSettings limits;
    const char* title_epoch;  // a stored epoch that cannot move refuses the save after the other writes
  };
  // The first two rows each differ from {3, 4, 8, 12} in one number. The last row uses that set
  // unchanged, so only its epoch can cause the refusal.
  const Case cases[] = {
      {"total connections above the ceiling", {3, 4, 8, 25}, nullptr},
      {"no parallel episodes", {0, 4, 8, 12}, nullptr},
      {"title sequence exhausted", {3, 4, 8, 12}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The planted epoch stays in the database for later rounds. The row that sets it must remain
    // last, or the rows after it could be refused for the epoch and not for their limits.
    if (c.title_epoch) put("library.title_preference_epoch.v1", c.title_epoch);
    LibrarySettingsInput input;
    // Folder, flags, limits and title preference all differ from what is stored, so a write that
    // slipped through before the refusal would show in one of the checks below.
    input.library_path = "/media/elsewhere";
    input.preferences.external_metadata_lookup = true;
    input.download_notifications_enabled = false;
    input.myanimelist_default_enabled = false;
    input.download_settings = c.limits;
    input.title_preference = keldo::records::TitlePreference::native;
    ASSERT_FALSE(keldo::library::save_library_settings(root_, input).has_value());

    EXPECT_EQ(setting("library.root_path.v1"), "/media/anime");
    EXPECT_EQ(setting("library.scan_links.v1"), "{}");
    EXPECT_EQ(setting("download.notification.pending.7"), R"({"series":"S","episode":"1"})");
    EXPECT_EQ(setting("download.notification.claimed.7"), std::nullopt);
    EXPECT_EQ(setting("download.limits.v1"), limits_before);
    auto read = keldo::library::read_library_settings(root_);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->download_notifications_enabled);
    EXPECT_TRUE(read->myanimelist_default_enabled);
    EXPECT_FALSE(read->preferences.external_metadata_lookup);
    EXPECT_EQ(read->title_preference, keldo::records::TitlePreference::current);
  }
}

TEST_F(LibrarySettingsTest, SuggestedFolderFollowsTheUserVideosFolder) {
  const fs::path config = root_ / "config";
  fs::create_directories(config);
  {
    // The file holds $HOME literally, as such files do, so the lookup has to expand it:
    // /home/someone plus Filmati, then Kel-Do.
    std::FILE* f = std::fopen((config / "user-dirs.dirs").c_str(), "w");
    std::fputs("XDG_VIDEOS_DIR=\"$HOME/Filmati\"\n", f);
    std::fclose(f);
  }
  const char* old_home = std::getenv("HOME");
  // Copied into a string because setenv below may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(keldo::library::default_library_folder(root_), "/home/someone/Filmati/Kel-Do");
  ::setenv("XDG_CONFIG_HOME", (root_ / "nothing").c_str(), 1);
  // With no user-dirs.dirs to read, the suggestion falls back to a library folder inside the data
  // root.
  EXPECT_EQ(keldo::library::default_library_folder(root_), (root_ / "library").string());
  ::unsetenv("XDG_CONFIG_HOME");
  // The environment belongs to the whole process, so later tests would otherwise see the invented
  // home folder.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
