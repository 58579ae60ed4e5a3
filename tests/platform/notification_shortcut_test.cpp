/*
 * Checks how a desktop entry's Exec value is split into words, and how the entry is stamped with
 * the application's identity. Install lays out a program and an entry path in a temporary folder;
 * a test writes the entry, calls configure, then compares the outcome and the file's bytes.
 * Refusals must leave the entry as it was, while a success changes two keys of the main group and
 * nothing else.
 */
#include "platform/notification_shortcut.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/files.hpp"
#include "temp_dir.hpp"

using namespace keldo;
namespace fs = std::filesystem;

namespace {

// An unreadable file becomes a marker text, so a comparison fails with a visible difference
// instead of dereferencing an empty result.
std::string slurp(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : "<unreadable>";
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the bytes are
// on file before the next step. Existing content is truncated.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A program of its own in the test folder, the one the entry has to start.
struct Install {
  // dir must stay declared first: members are initialised in declaration order, and both paths
  // below are built from dir.path().
  test::TempDir dir;
  fs::path program = dir.path() / "bin" / "kel-do-desktop";
  fs::path entry = dir.path() / "applications" / "local.keldo.desk.vx.desktop";
  Install() {
    write(program, "#!/bin/sh\n");
    // A newly written file has no execute bit, so it is added here to make the script a runnable
    // program.
    fs::permissions(program, fs::perms::owner_all);
  }
  // Without an argument the search path is "/nowhere", which keeps the outcome independent of the
  // PATH of the machine running the tests.
  base::Result<void> configure(std::optional<std::string> search_path = std::nullopt) {
    return platform::configure_notification_shortcut({entry, program, search_path.value_or("/nowhere")});
  }
};

std::string text_of(const base::Result<void>& r) { return r ? "ok" : r.error().text(); }

}  // namespace

TEST(ExecValue, SplitsByTheDesktopEntryQuotingRules) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string value;
    std::optional<Words> words;
  } cases[] = {
      {"kel-do-desktop", Words{"kel-do-desktop"}},
      {"  /opt/kel-do/kel-do-desktop   %U ", Words{"/opt/kel-do/kel-do-desktop", "%U"}},
      {R"("/opt/Kel Do/kel-do-desktop" --start-in-tray)", Words{"/opt/Kel Do/kel-do-desktop", "--start-in-tray"}},
      // The string escape first (\\ to \), then the quoting's own (\" \$ \` \\).
      {R"("/opt/a\\"b\\$c\\`d\\\\e")", Words{"/opt/a\"b$c`d\\e"}},
      {R"(/opt/Kel\sDo/x)", Words{"/opt/Kel", "Do/x"}},
      // A literal percent sign is a field code of its own; the others are left to the launcher.
      {R"("/opt/100%% x/kel-do-desktop" %U %%u)", Words{"/opt/100% x/kel-do-desktop", "%U", "%u"}},
      {R"("/opt/x)", std::nullopt},
      {R"(/opt/"x")", std::nullopt},
      {R"("/opt/x"y)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // Escapes are undone before the split, so an unquoted \s turns into a separating space and
  // /opt/Kel\sDo/x gives two words. Quotes have to enclose a whole argument: an unclosed quote, or
  // text touching a quoted part on either side, yields nullopt, as does a value with no words. %%u
  // becomes %u and is not read again as a field code.
  for (const Case& c : cases) EXPECT_EQ(platform::split_exec_value(c.value), c.words) << c.value;
}

TEST(NotificationShortcut, RefusesWhatIsNotThisInstallationsEntryAndLeavesItAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Install&)> arrange;
    // Expected start of the error text, not all of it, so a message may go on with details.
    std::string text;
  } cases[] = {
      {"missing", [](Install&) {}, "Could not inspect the desktop entry"},
      {"a folder", [](Install& i) { fs::create_directories(i.entry); }, "Collegamento Start non valido"},
      {"a link to a good entry",
       [](Install& i) {
         // The linked file would be a valid entry for this very program, so the refusal can only
         // come from the entry being a link.
         write(i.dir.path() / "real.desktop", "[Desktop Entry]\nExec=\"" + i.program.string() + "\"\n");
         fs::create_directories(i.entry.parent_path());
         fs::create_symlink(i.dir.path() / "real.desktop", i.entry);
       },
       "Collegamento Start non valido"},
      {"no Exec", [](Install& i) { write(i.entry, "[Desktop Entry]\nName=Kel-Do\n"); }, "Target collegamento non valido"},
      {"Exec only in another group",
       [](Install& i) { write(i.entry, "[Desktop Entry]\nName=K\n[Desktop Action x]\nExec=" + i.program.string() + "\n"); },
       "Target collegamento non valido"},
      {"broken quoting", [](Install& i) { write(i.entry, "[Desktop Entry]\nExec=\"" + i.program.string() + "\n"); },
       "Target collegamento non valido"},
      {"a program that is not there",
       [](Install& i) { write(i.entry, "[Desktop Entry]\nExec=" + (i.dir.path() / "gone").string() + "\n"); },
       "Target collegamento non valido"},
      {"a bare name not on the path", [](Install& i) { write(i.entry, "[Desktop Entry]\nExec=kel-do-desktop\n"); },
       "Target collegamento non valido"},
      {"another installation",
       [](Install& i) {
         // The other program exists and is executable, so the Exec value resolves and the
         // ownership check is what refuses it, with a message different from that of a missing
         // target.
         fs::path other = i.dir.path() / "other" / "kel-do-desktop";
         write(other, "#!/bin/sh\n");
         fs::permissions(other, fs::perms::owner_all);
         write(i.entry, "# mine\n[Desktop Entry]\nExec=" + other.string() + " %U\n");
       },
       "Il collegamento non appartiene a questa installazione"},
  };
  for (const Case& c : cases) {
    Install install;
    c.arrange(install);
    // symlink_status looks at the link itself, so the link case counts as existing whatever it
    // points to. Content is captured for regular files alone; for the folder and link cases before
    // stays empty and the byte comparison is skipped.
    const bool existed = fs::exists(fs::symlink_status(install.entry));
    const std::string before = existed && fs::is_regular_file(fs::symlink_status(install.entry)) ? slurp(install.entry) : "";
    auto got = install.configure();
    EXPECT_TRUE(text_of(got).starts_with(c.text)) << c.name << ": " << text_of(got);
    EXPECT_EQ(fs::exists(fs::symlink_status(install.entry)), existed) << c.name << ": nothing is ever created";
    if (!before.empty()) {
      EXPECT_EQ(slurp(install.entry), before) << c.name;
    }
  }
}

TEST(NotificationShortcut, StampsTheIdentityKeepingEveryOtherLineAndTheMode) {
  Install install;
  // The text mixes a comment, a localised name, an old StartupWMClass, a second group with its own
  // StartupWMClass, and a last line without a newline, so that damage to any of them shows.
  const std::string original =
      "# Written by the installer\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kel-Do\n"
      "Name[it]=Kel-Do \xC2\xB7 Cineteca\n"
      "StartupWMClass=old\n"
      "Exec=\"" + install.program.string() + "\" %U\n"
      "\n"
      "[Desktop Action nuova]\n"
      "Name=Nuova finestra\n"
      "StartupWMClass=untouched\n"
      "Exec=" + install.program.string();
  write(install.entry, original);
  ::chmod(install.entry.c_str(), 0644);

  ASSERT_EQ(text_of(install.configure()), "ok");
  // The existing StartupWMClass is replaced where it stands, and the absent key goes in after the
  // group's last line, before the blank one. The second group keeps its value, and the file still
  // ends without a newline.
  const std::string expected =
      "# Written by the installer\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kel-Do\n"
      "Name[it]=Kel-Do \xC2\xB7 Cineteca\n"
      "StartupWMClass=local.keldo.desk.vx\n"
      "Exec=\"" + install.program.string() + "\" %U\n"
      "X-GNOME-UsesNotifications=true\n"
      "\n"
      "[Desktop Action nuova]\n"
      "Name=Nuova finestra\n"
      "StartupWMClass=untouched\n"
      "Exec=" + install.program.string();
  EXPECT_EQ(slurp(install.entry), expected);
  struct stat st{};
  ASSERT_EQ(::stat(install.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A second run finds the identity there and writes the same file again.
  ASSERT_EQ(text_of(install.configure()), "ok");
  EXPECT_EQ(slurp(install.entry), expected);
}

TEST(NotificationShortcut, TheProgramIsFoundOnThePathOrThroughALinkedFolder) {
  Install install;
  write(install.entry, "[Desktop Entry]\nExec=kel-do-desktop --start-in-tray");
  // The first folder of the search path holds no such program, so the lookup has to go on to the
  // second.
  EXPECT_EQ(text_of(install.configure("/nowhere:" + install.program.parent_path().string())), "ok");
  // The Exec line had no newline at its end; one is added before the new keys, which would
  // otherwise run into the command.
  EXPECT_EQ(slurp(install.entry),
            "[Desktop Entry]\nExec=kel-do-desktop --start-in-tray\nStartupWMClass=local.keldo.desk.vx\n"
            "X-GNOME-UsesNotifications=true\n");

  Install linked;
  // The entry and the installation spell the same program differently, so comparing path texts
  // would refuse it; links in the folders have to be resolved. A link at the entry itself is still
  // refused.
  fs::create_directory_symlink(linked.program.parent_path(), linked.dir.path() / "via-link");
  write(linked.entry, "[Desktop Entry]\nExec=" + (linked.dir.path() / "via-link" / "kel-do-desktop").string() + "\n");
  EXPECT_EQ(text_of(linked.configure()), "ok");
}
