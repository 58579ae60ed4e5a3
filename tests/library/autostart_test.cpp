/*
 * Takes the autostart switch through off, on, foreign and unknown, using a real entry file in a
 * temp folder. Each test creates its TempDir before its ConfigHome, so the environment variable is
 * restored before the folder object is destroyed. The expected file content is built from the
 * command line the library itself reports.
 */
#include "library/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "autostart/autostart_command.hpp"
#include "platform/executable.hpp"
#include "temp_dir.hpp"

using namespace keldo::library;
namespace fs = std::filesystem;

namespace {

// Points the user's configuration folder at a temp folder for the test's duration.
class ConfigHome {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // variable leaves saved_ empty, so the destructor unsets it instead of storing an empty value.
  explicit ConfigHome(const fs::path& dir) {
    if (const char* saved = std::getenv("XDG_CONFIG_HOME")) saved_ = saved;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigHome() {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LibraryAutostart, SwitchesTheRunningProgramsEntry) {
  keldo::test::TempDir dir;
  ConfigHome home(dir.path());
  const fs::path entry = dir.path() / "autostart" / "kel-do.desktop";
  const auto self = autostart_command_line();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(fs::path(*self), *keldo::platform::current_executable_path());

  EXPECT_EQ(autostart_status(), AutostartStatus::off);
  ASSERT_EQ(autostart_set(true), AutostartStatus::on);
  std::ifstream in(entry, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), keldo::autostart::autostart_entry_text(*self));
  EXPECT_EQ(autostart_status(), AutostartStatus::on);
  // Switching off removes the entry file instead of marking it disabled.
  ASSERT_EQ(autostart_set(false), AutostartStatus::off);
  EXPECT_FALSE(fs::exists(entry));

  // Another program's entry is reported and kept.
  std::ofstream(entry, std::ios::binary) << keldo::autostart::autostart_entry_text("/usr/bin/altro");
  EXPECT_EQ(autostart_status(), AutostartStatus::foreign);
  auto refused = autostart_set(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Avvio all'accesso modificato esternamente: nessuna modifica eseguita");
  EXPECT_EQ(autostart_status(), AutostartStatus::foreign);
}

TEST(LibraryAutostart, UnreadableEntryIsUnknown) {
  keldo::test::TempDir dir;
  ConfigHome home(dir.path());
  // A folder in the entry's place exists but cannot be read as a file. Switching is then refused,
  // even to off.
  fs::create_directories(dir.path() / "autostart" / "kel-do.desktop");
  EXPECT_EQ(autostart_status(), AutostartStatus::unknown);
  EXPECT_EQ(autostart_set(false).error().text(), "Stato avvio all'accesso non disponibile");
}

}  // namespace
