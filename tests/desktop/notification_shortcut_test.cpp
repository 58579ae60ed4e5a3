// kel-do-desktop --configure-notification-shortcut on a data home of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "program_runner.hpp"
#include "temp_dir.hpp"

using namespace keldo;
namespace fs = std::filesystem;

namespace {

const fs::path kProgram = KELDO_KEL_DO_DESKTOP;

struct DataHome {
  test::TempDir dir;
  // Built from `dir`, so `dir` has to stay declared above it: members are initialised in
  // declaration order.
  fs::path entry = dir.path() / "share" / "applications" / "local.keldo.desk.vx.desktop";
  void write_entry(const std::string& bytes) {
    fs::create_directories(entry.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before `configure` starts the program.
    std::ofstream(entry, std::ios::binary) << bytes;
  }
  std::string entry_text() const {
    std::ifstream in(entry, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int configure() const {
    test::RunOptions options;
    // Must stay the `share` folder that `entry` is built under, or the program and the checks
    // would look at different files.
    options.environment["XDG_DATA_HOME"] = (dir.path() / "share").string();
    options.environment["DISPLAY"] = std::nullopt;
    return test::run_program(kProgram.string(), {"--configure-notification-shortcut"}, options).exit_status;
  }
};

}  // namespace

TEST(NotificationShortcutSwitch, NeverCreatesTheEntryAndLeavesAnotherProgramsOneAlone) {
  DataHome home;
  EXPECT_EQ(home.configure(), 1);
  EXPECT_FALSE(fs::exists(home.entry));

  // Same Name as the entry in the next test but another Exec, so a match on the name alone would
  // fail here.
  const std::string foreign = "[Desktop Entry]\nName=Kel-Do\nExec=/usr/bin/true\n";
  home.write_entry(foreign);
  EXPECT_EQ(home.configure(), 1);
  EXPECT_EQ(home.entry_text(), foreign);
}

TEST(NotificationShortcutSwitch, ThisProgramThroughALinkedFolderIsStampedAndTwoRunsBothSucceed) {
  DataHome home;
  // The program is run by its `kProgram` path while Exec names it through the link: two spellings
  // of one file, which a plain text comparison would take for different programs.
  fs::create_directory_symlink(kProgram.parent_path(), home.dir.path() / "linked");
  const std::string program = (home.dir.path() / "linked" / kProgram.filename()).string();
  home.write_entry("# Kel-Do\n[Desktop Entry]\nType=Application\nName=Kel-Do\nIcon=kel-do\nExec=\"" + program +
                   "\"\n");
  // The two added keys follow Exec; everything before them, the leading comment line included,
  // must survive byte for byte.
  const std::string stamped = "# Kel-Do\n[Desktop Entry]\nType=Application\nName=Kel-Do\nIcon=kel-do\nExec=\"" +
                              program + "\"\nStartupWMClass=local.keldo.desk.vx\nX-GNOME-UsesNotifications=true\n";
  EXPECT_EQ(home.configure(), 0);
  EXPECT_EQ(home.entry_text(), stamped);
  // This run starts from the stamped entry, so it must succeed without adding either key twice.
  EXPECT_EQ(home.configure(), 0);
  EXPECT_EQ(home.entry_text(), stamped);
}
