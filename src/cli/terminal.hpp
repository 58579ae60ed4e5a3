// Console presentation of kel-do: everything meant for a person at a terminal (banner, status lines, failure
// lines). JSON reports never pass through here; they go to standard output as they are.
//
// `TerminalSettings` is read once at start from the two standard streams and the environment and never changes.
// Writers take the standard-error lock once per status text so its lines are never interleaved.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldo::cli {

enum class TerminalTheme { light = 0, dark = 1, none = 2 };

struct TerminalSettings {
  int width_class = 0;  // 0 to 4, from the console width
  TerminalTheme theme = TerminalTheme::none;
  bool console = false;  // standard output and standard error are both terminals
  bool colour = false;
  bool ascii = false;
};

// What the settings are read from; the real process state by default, a fixed one in tests.
struct TerminalEnvironment {
  std::optional<std::string> no_color;
  std::optional<std::string> term;
  std::optional<std::string> theme;
  std::optional<std::string> no_ansi;
  std::optional<std::string> ascii;
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
  std::optional<unsigned> console_width;  // none when no stream can report it
};

TerminalEnvironment current_terminal_environment();
TerminalSettings read_terminal_settings(const TerminalEnvironment& env);
inline TerminalSettings read_terminal_settings() { return read_terminal_settings(current_terminal_environment()); }

int width_class_for(unsigned columns);

// With the ascii flag every MIDDLE DOT becomes "-".
std::string ascii_fallback_text(const TerminalSettings& settings, std::string_view text);

std::vector<std::string> format_status_label(std::string_view text, int width_class);
std::string write_colour(const TerminalSettings& settings, std::string_view style, std::string_view text);
std::string select_banner(const TerminalSettings& settings);

// Writers; `out` is standard error unless a test passes another stream. Write errors are ignored.
void write_status_line(const TerminalSettings& settings, std::string_view style, std::string_view text,
                       std::FILE* out = stderr);
// Writes the banner (title style, then one line feed) unless it is empty.
void write_banner(const TerminalSettings& settings, std::FILE* out);
void render_error_lines(const TerminalSettings& settings, std::FILE* out = stderr);

}  // namespace keldo::cli
