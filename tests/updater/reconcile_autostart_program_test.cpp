// kel-do-update-helper --reconcile-autostart as the installer runs it: a copy of the real helper in the new
// installation's "maintenance" folder, the old installation recorded in InstallDir, the user's start-at-login entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "autostart/autostart_command.hpp"
#include "program_runner.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Lays out a private tree: the helper under new/maintenance, the user's settings under config. No
// argument or environment variable names the new installation, so the entry for "new" expected
// below can only follow from where the helper copy lies.
class ReconcileAutostartProgram : public ::testing::Test {
 protected:
  ReconcileAutostartProgram() {
    // copy_file creates no folders, so the parent has to exist first.
    fs::create_directories(helper().parent_path());
    fs::copy_file(KELDO_UPDATE_HELPER, helper());
    // Sets exactly read, write and execute for the owner, whatever mode the copy came with, so
    // that it can be started.
    fs::permissions(helper(), fs::perms::owner_all);
  }

  fs::path helper() const { return dir.path() / "new" / "maintenance" / "kel-do-update-helper"; }
  fs::path entry() const { return dir.path() / "config" / "autostart" / "kel-do.desktop"; }
  fs::path install_dir() const { return dir.path() / "config" / "kel-do" / "InstallDir"; }
  // Built with the product's own function, so entries are compared byte for byte. The desktop
  // program itself is never put in either folder; only its path matters.
  std::string entry_of(const std::string& installation) const {
    return keldo::autostart::autostart_entry_text((dir.path() / installation / "kel-do-desktop").string());
  }

  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // An absent file gives nullopt and an empty one gives "", so a removed entry can't be mistaken
  // for an emptied one.
  static std::optional<std::string> read(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // XDG_CONFIG_HOME leads the helper to the files that entry() and install_dir() name. Every run,
  // refused or not, must print nothing and create neither the log nor the data folder, which
  // leaves the exit status as the only sign of a refusal.
  keldo::test::RunResult run(const std::vector<std::string>& args) {
    keldo::test::RunOptions o;
    o.environment["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
    o.environment["KEL_DO_DATA_ROOT"] = (dir.path() / "root").string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (dir.path() / "logs").string();
    auto r = keldo::test::run_program(helper().string(), args, o);
    EXPECT_EQ(r.standard_output, "");
    EXPECT_EQ(r.standard_error, "");
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
    return r;
  }

  keldo::test::TempDir dir;
};

TEST_F(ReconcileAutostartProgram, GuiMovesTheOldEntryAndCliRemovesIt) {
  write(install_dir(), (dir.path() / "old").string() + "\n");
  write(entry(), entry_of("old"));
  EXPECT_EQ(run({"--reconcile-autostart", "gui"}).exit_status, 0);
  EXPECT_EQ(read(entry()), entry_of("new"));

  // The gui run has moved the entry, so the old one is put back. InstallDir is not written again:
  // the cli run still needs the old path recorded there, since without it the entry would be left
  // alone.
  write(entry(), entry_of("old"));
  EXPECT_EQ(run({"--reconcile-autostart", "cli"}).exit_status, 0);
  EXPECT_EQ(read(entry()), std::nullopt);
}

TEST_F(ReconcileAutostartProgram, RefusalsAreSilentAndTouchNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // InstallDir bytes; none: no file
    std::vector<std::string> args;
    int exit_status;
  };
  const std::string old = (dir.path() / "old").string() + "\n";
  // Each entry belongs to the old installation and would be moved or removed if the run went
  // ahead. A missing InstallDir is no error, as nothing was recorded, but an empty or unterminated
  // one is.
  const Case cases[] = {
      {"profile in capitals", old, {"--reconcile-autostart", "GUI"}, 1},
      {"an extra argument", old, {"--reconcile-autostart", "gui", "extra"}, 1},
      {"empty InstallDir", std::string("\n"), {"--reconcile-autostart", "gui"}, 1},
      {"InstallDir without its line feed", (dir.path() / "old").string(), {"--reconcile-autostart", "cli"}, 1},
      {"no InstallDir", std::nullopt, {"--reconcile-autostart", "cli"}, 0},
  };
  for (const auto& c : cases) {
    // Clears the record of the row before, which the row without InstallDir depends on. Removing a
    // file that isn't there just returns false.
    fs::remove(install_dir());
    if (c.recorded) write(install_dir(), *c.recorded);
    write(entry(), entry_of("old"));
    EXPECT_EQ(run(c.args).exit_status, c.exit_status) << c.name;
    EXPECT_EQ(read(entry()), entry_of("old")) << c.name;
  }
}

}  // namespace
