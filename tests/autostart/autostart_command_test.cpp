/*
 * Pins down the text side of autostart: which program paths are accepted, how a path is quoted and
 * escaped into the Exec line, the full entry text, the length limit and the program path derived
 * from a folder. The functions are compared with literal strings, so a change of a single byte in
 * the entry format shows up here.
 */
#include "autostart/autostart_command.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace keldo::autostart;

namespace {

// A path of `units` UTF-16 units whose run command has 18 more (two quotes, a blank and the switch).
std::string path_for_command_of(std::size_t units, std::string_view tail = "") {
  std::string path = "/opt/";
  // The one tail used here outside ASCII has four UTF-8 bytes but two UTF-16 units; other tails
  // are counted by bytes, which is right for ASCII alone.
  const std::size_t tail_units = tail == "\xF0\x9F\x8E\xAC" ? 2 : tail.size();
  // For 260 units without a tail this adds 260 - 18 - 5 = 237 letters, a path of 242. The
  // arithmetic is unsigned, so fewer than 23 units plus the tail would wrap round.
  path.append(units - 18 - path.size() - tail_units, 'k');
  path += tail;
  return path;
}

TEST(AutostartCommand, ExecutablePathRules) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // Blanks, apostrophes and valid UTF-8 pass. A line break would split the entry, and a percent
  // sign starts a field code in an Exec line. The NUL row gives its length because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"/opt/Kel-Do/kel-do-desktop", true},
      {"/a", true},
      {"/home/anna/Programmi con spazi/l'app/kel-do-desktop", true},
      {"/opt/\xC3\xA0nime/kel-do-desktop", true},
      {"", false},
      {"/", false},
      {"/opt/Kel-Do/", false},
      {"opt/kel-do-desktop", false},
      {"./kel-do-desktop", false},
      {"/opt/\"quoted\"/kel-do-desktop", false},
      {std::string("/opt/nul\0/kel-do-desktop", 23), false},
      {"/opt/line\n/kel-do-desktop", false},
      {"/opt/return\r/kel-do-desktop", false},
      {"/opt/100%/kel-do-desktop", false},
      {"/opt/a=b/kel-do-desktop", false},
      {"/opt/\xFF/kel-do-desktop", false},
  };
  for (const auto& c : cases) {
    auto text = validate_executable_path(c.path);
    EXPECT_EQ(text.has_value(), c.accepted) << c.path;
    if (!text) {
      EXPECT_EQ(text.error().text(), "Percorso eseguibile non valido") << c.path;
    }
  }
}

TEST(AutostartCommand, ExecValueQuotesThenEscapesTheString) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // Quoting puts a backslash before a dollar, backtick or backslash, then string escaping doubles
  // each backslash: one backslash in the path becomes two, then four. A tab needs the second step
  // alone.
  const Case cases[] = {
      {"/opt/a b", R"("/opt/a b" --start-in-tray)"},
      {"/opt/a$b", R"("/opt/a\\$b" --start-in-tray)"},
      {"/opt/a`b", R"("/opt/a\\`b" --start-in-tray)"},
      {"/opt/a\\b", R"("/opt/a\\\\b" --start-in-tray)"},
      {"/opt/a\tb", R"("/opt/a\tb" --start-in-tray)"},
      {"/opt/a'b", R"("/opt/a'b" --start-in-tray)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.exec) << c.path;
}

TEST(AutostartCommand, EntryIsExactlyFiveLines) {
  EXPECT_EQ(*validate_executable_path("/opt/Kel-Do/kel-do-desktop"),
            "[Desktop Entry]\nType=Application\nName=Kel-Do\nExec=\"/opt/Kel-Do/kel-do-desktop\" "
            "--start-in-tray\nTerminal=false\n");
  // The unescaped command is what the limit measures: 6 characters of path plus 18 make 24.
  EXPECT_EQ(run_command("/opt/x"), "\"/opt/x\" --start-in-tray");
}

TEST(AutostartCommand, LengthLimitCountsUtf16UnitsOfTheCommand) {
  struct Case {
    std::string path;
    bool within;
  };
  // The 260-unit row with the four-byte character is 262 bytes long, so counting bytes would
  // refuse it; its 261-unit partner has 260 code points, so counting those would accept it.
  const Case cases[] = {
      {path_for_command_of(260), true},
      {path_for_command_of(261), false},
      // A code point outside the Basic Multilingual Plane takes two units, however many bytes it has.
      {path_for_command_of(260, "\xF0\x9F\x8E\xAC"), true},
      {path_for_command_of(261, "\xF0\x9F\x8E\xAC"), false},
  };
  for (const auto& c : cases) {
    auto checked = autostart_command_checked(c.path);
    EXPECT_EQ(checked.has_value(), c.within) << c.path.size();
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "Comando avvio all'accesso troppo lungo");
    }
    // The plain check has no limit.
    EXPECT_TRUE(validate_executable_path(c.path).has_value());
  }
  EXPECT_EQ(autostart_command_checked("relative").error().text(), "Percorso eseguibile non valido");
}

TEST(AutostartCommand, DesktopProgramOfAFolder) {
  EXPECT_EQ(desktop_path_in("/opt/Kel-Do"), "/opt/Kel-Do/kel-do-desktop");
  EXPECT_EQ(desktop_path_in("/opt/Kel-Do/"), "/opt/Kel-Do/kel-do-desktop");
  EXPECT_EQ(desktop_path_in("/"), "/kel-do-desktop");
  // An empty folder gives a relative name, which validate_executable_path refuses.
  EXPECT_EQ(desktop_path_in(""), "kel-do-desktop");
}

}  // namespace
