/*
 * Checks how terminal settings are derived from an environment, and how status text, colours, the
 * banner and the failure line follow from those settings. The environment is a plain struct filled
 * in by each test, so the results do not depend on the terminal or variables of the machine. Some
 * tests pass it through read_terminal_settings, while others set a width class or a
 * TerminalSettings directly to reach one form. Higher width classes mean narrower consoles, and
 * class 4 leaves status text unwrapped. The tests share no state.
 */
#include "cli/terminal.hpp"

#include <gtest/gtest.h>

using namespace keldo::cli;

namespace {

// This is the baseline in which colour is on: both streams are terminals and a theme is set. Tests
// change one field of their own copy.
TerminalEnvironment console_env() {
  TerminalEnvironment env;
  env.stdout_is_terminal = env.stderr_is_terminal = true;
  env.console_width = 100;
  env.theme = "dark";
  return env;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(TerminalSettings, WidthClassBoundaries) {
  // Both sides of each limit are tested: class 0 starts at 64 columns, class 1 at 44, class 2 at
  // 28 and class 3 at 14.
  const std::pair<unsigned, int> cases[] = {{64, 0}, {63, 1}, {44, 1}, {43, 2}, {28, 2},
                                            {27, 3}, {14, 3}, {13, 4}, {1, 4}, {500, 0}};
  for (auto [cols, cls] : cases) EXPECT_EQ(width_class_for(cols), cls) << cols;
  TerminalEnvironment env;
  EXPECT_EQ(read_terminal_settings(env).width_class, 0) << "an unreadable width counts as 80 columns";
}

TEST(TerminalSettings, ColourNeedsConsoleThemeAndEscapes) {
  struct Case {
    const char* what;
    void (*tweak)(TerminalEnvironment&);
    bool colour;
  };
  // Colour needs every condition at once, so one change is enough to turn it off. NO_COLOR counts
  // even when empty, NO_ANSI only as "true" or "1", and the theme must be spelled in lower case.
  const Case cases[] = {
      {"dark console", [](TerminalEnvironment&) {}, true},
      {"theme unset", [](TerminalEnvironment& e) { e.theme.reset(); }, false},
      {"theme Dark", [](TerminalEnvironment& e) { e.theme = "Dark"; }, false},
      {"theme light", [](TerminalEnvironment& e) { e.theme = "light"; }, true},
      {"NO_COLOR empty", [](TerminalEnvironment& e) { e.no_color = ""; }, false},
      {"TERM dumb", [](TerminalEnvironment& e) { e.term = "dumb"; }, false},
      {"TERM xterm", [](TerminalEnvironment& e) { e.term = "xterm"; }, true},
      {"NO_ANSI true", [](TerminalEnvironment& e) { e.no_ansi = "true"; }, false},
      {"NO_ANSI 1", [](TerminalEnvironment& e) { e.no_ansi = "1"; }, false},
      {"NO_ANSI yes", [](TerminalEnvironment& e) { e.no_ansi = "yes"; }, true},
      {"stdout redirected", [](TerminalEnvironment& e) { e.stdout_is_terminal = false; }, false},
      {"stderr redirected", [](TerminalEnvironment& e) { e.stderr_is_terminal = false; }, false},
  };
  for (const auto& c : cases) {
    auto env = console_env();
    c.tweak(env);
    EXPECT_EQ(read_terminal_settings(env).colour, c.colour) << c.what;
  }
}

TEST(TerminalSettings, AsciiFlagOnlyForExactWords) {
  // The first entry names std::pair, which fixes the element type for the bare braces after it.
  for (auto [value, expected] : {std::pair{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}}) {
    auto env = console_env();
    env.ascii = value;
    EXPECT_EQ(read_terminal_settings(env).ascii, expected) << value;
  }
}

TEST(StatusLayout, WrapsByWidthClass) {
  // The text is 28 characters long, so it stays whole in class 2 but has to break in class 3.
  const std::string done = "COMPLETO · comando concluso.";
  EXPECT_EQ(format_status_label(done, 0), Lines{done});
  EXPECT_EQ(format_status_label(done, 2), Lines{done});
  EXPECT_EQ(format_status_label(done, 4), Lines{done});
  EXPECT_EQ(format_status_label(done, 3), (Lines{"COMPLETO · comando", "concluso."}));

  const std::string err = "ERRORE · operazione non completata. Consulta la diagnostica locale.";
  EXPECT_EQ(format_status_label(err, 0), (Lines{"ERRORE · operazione non completata. Consulta la diagnostica", "locale."}));
  // The first line has 44 characters, and adding " la" would make it 47.
  EXPECT_EQ(format_status_label(err, 1), (Lines{"ERRORE · operazione non completata. Consulta", "la diagnostica locale."}));
  // Both classes break alike because "diagnostica" would stretch either 23-character line to 35.
  const Lines narrow{"ERRORE · operazione non", "completata. Consulta la", "diagnostica locale."};
  EXPECT_EQ(format_status_label(err, 2), narrow);
  EXPECT_EQ(format_status_label(err, 3), narrow);
  EXPECT_EQ(format_status_label(err, 4), Lines{err});
}

TEST(StatusLayout, LinesSpacesAndLongWords) {
  EXPECT_EQ(format_status_label("", 0), Lines{});
  // A carriage return goes with its line feed, and a final line feed does not open another line.
  // An empty line in the middle is kept.
  EXPECT_EQ(format_status_label("a\r\nb\n", 0), (Lines{"a", "b"}));
  EXPECT_EQ(format_status_label("a\n\nb", 0), (Lines{"a", "", "b"}));
  EXPECT_EQ(format_status_label("   \nb", 0), (Lines{"b"})) << "a line of only spaces gives nothing";
  // Wrapping rebuilds a line from its words, which reduces a run of spaces to one. Class 4 returns
  // the line as written.
  EXPECT_EQ(format_status_label("a    b", 0), (Lines{"a b"}));
  EXPECT_EQ(format_status_label("a    b", 4), (Lines{"a    b"}));
  // A long word is never split here: joining "ab" or "cd" to its 30 characters would take 33, so
  // each gets its own line.
  const std::string word(30, 'x');
  EXPECT_EQ(format_status_label("ab " + word + " cd", 2), (Lines{"ab", word, "cd"}));
}

TEST(Colour, EscapesPerLineAndAsciiFallback) {
  auto s = read_terminal_settings(console_env());
  // The sequence sets a 24-bit foreground colour as red, green and blue, and the reset after the
  // text keeps it from spreading.
  EXPECT_EQ(write_colour(s, "navigation", "x"), "\x1b[38;2;111;209;210mx\x1b[0m");
  // An unknown role gets a colour of its own instead of failing, and empty text gets no escapes at
  // all.
  EXPECT_EQ(write_colour(s, "unknown", "x"), "\x1b[38;2;201;189;169mx\x1b[0m");
  EXPECT_EQ(write_colour(s, "error", ""), "");
  s.theme = TerminalTheme::light;
  EXPECT_EQ(write_colour(s, "title", "x"), "\x1b[38;2;47;38;30mx\x1b[0m");
  s.colour = false;
  s.ascii = true;
  // With colour off no escapes are written, and the ASCII flag turns the middle dot into a hyphen.
  EXPECT_EQ(write_colour(s, "title", "COMPLETO · comando concluso."), "COMPLETO - comando concluso.");
}

TEST(Banner, FormsByClassAndAsciiFlag) {
  TerminalSettings s;
  s.width_class = 1;
  s.ascii = true;
  // Rows are joined by CR LF with none after the last. This box is 44 columns wide and the next
  // one 28, the smallest widths of classes 1 and 2.
  EXPECT_EQ(select_banner(s),
            "+- K/D - CINETECA -------------------------+\r\n"
            "| KEL-DO - bobine e episodi                |\r\n"
            "| archivio di visioni animate              |\r\n"
            "+------------------------------------------+");
  s.width_class = 2;
  s.ascii = false;
  EXPECT_EQ(select_banner(s), "╭─ K/D ────────────────────╮\r\n│ KEL-DO · visioni animate │\r\n╰──────────────────────────╯");
  for (int cls : {3, 4}) {
    s.width_class = cls;
    EXPECT_EQ(select_banner(s), "");
  }
}

TEST(FailureLines, PlainWithoutConsole) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  TerminalSettings s;
  render_error_lines(s, f);
  // The stream must be closed before buf and len are read, since open_memstream brings them up to
  // date on a flush or close. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len), "Operazione fallita. Consulta la diagnostica locale.\n");
  free(buf);
}
