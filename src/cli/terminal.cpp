#include "cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

namespace keldo::cli {
namespace {

constexpr std::string_view kMiddleDot = "\xC2\xB7";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool flag_is_true(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }

std::optional<unsigned> width_of(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return std::nullopt;
}

// Code points of a UTF-8 text, each with its byte range; invalid bytes count as one character each.
struct CodePoint {
  UChar32 c;
  size_t begin, end;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back({c, static_cast<size_t>(start), static_cast<size_t>(i)});
  }
  return out;
}

size_t char_count(std::string_view s) { return code_points(s).size(); }

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  for (const auto& cp : code_points(line)) {
    if (cp.c >= 0 && u_isUWhiteSpace(cp.c)) {
      if (!current.empty()) words.push_back(std::move(current)), current.clear();
    } else {
      current.append(line.substr(cp.begin, cp.end - cp.begin));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string palette(TerminalTheme theme, std::string_view style) {
  struct Entry {
    std::string_view style, light, dark;
  };
  static constexpr Entry kPalette[] = {
      {"error", "168;66;50", "241;155;135"},
      {"attention", "121;84;0", "229;193;108"},
      {"navigation", "13;80;83", "111;209;210"},
      {"title", "47;38;30", "247;240;226"},
  };
  std::string_view light = "110;98;87", dark = "201;189;169";
  for (const auto& e : kPalette) {
    if (e.style == style) light = e.light, dark = e.dark;
  }
  return std::string(theme == TerminalTheme::dark ? dark : light);
}

std::string join_crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    if (!out.empty()) out += "\r\n";
    out += l;
  }
  return out;
}

std::string convert_medium_to_ascii(std::string_view banner) {
  std::string out;
  for (const auto& cp : code_points(banner)) {
    switch (cp.c) {
      case 0x256D: case 0x256E: case 0x2570: case 0x256F: out += '+'; break;
      case 0x2500: case 0x00B7: out += '-'; break;
      case 0x2502: out += '|'; break;
      default: out.append(banner.substr(cp.begin, cp.end - cp.begin));
    }
  }
  return out;
}

void write_all(std::FILE* out, std::string_view text) {
  if (!text.empty()) (void)!std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

TerminalEnvironment current_terminal_environment() {
  TerminalEnvironment env;
  env.no_color = env_text("NO_COLOR");
  env.term = env_text("TERM");
  env.theme = env_text("KEL_DO_TERMINAL_THEME");
  env.no_ansi = env_text("KEL_DO_NO_ANSI");
  env.ascii = env_text("KEL_DO_ASCII");
  env.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  env.stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    if (auto w = width_of(fd)) {
      env.console_width = w;
      break;
    }
  }
  return env;
}

int width_class_for(unsigned columns) {
  if (columns > 63) return 0;
  if (columns >= 44) return 1;
  if (columns >= 28) return 2;
  if (columns >= 14) return 3;
  return 4;
}

TerminalSettings read_terminal_settings(const TerminalEnvironment& env) {
  TerminalSettings s;
  s.width_class = width_class_for(env.console_width.value_or(80));
  if (env.theme && is_valid_utf8(*env.theme)) {
    if (*env.theme == "dark") s.theme = TerminalTheme::dark;
    if (*env.theme == "light") s.theme = TerminalTheme::light;
  }
  s.console = env.stdout_is_terminal && env.stderr_is_terminal;
  const bool escapes_allowed = !flag_is_true(env.no_ansi) && !(env.term && *env.term == "dumb");
  s.colour = s.console && escapes_allowed && s.theme != TerminalTheme::none && !env.no_color.has_value();
  s.ascii = flag_is_true(env.ascii);
  return s;
}

std::string ascii_fallback_text(const TerminalSettings& settings, std::string_view text) {
  std::string out(text);
  if (!settings.ascii) return out;
  for (size_t pos = 0; (pos = out.find(kMiddleDot, pos)) != std::string::npos;) {
    out.replace(pos, kMiddleDot.size(), "-");
    pos += 1;
  }
  return out;
}

std::vector<std::string> format_status_label(std::string_view text, int width_class) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }

  std::vector<std::string> out;
  if (width_class == 4) {
    for (auto l : lines) out.emplace_back(l);
    return out;
  }
  static constexpr size_t kLimits[] = {64, 44, 28, 27};
  const size_t limit = kLimits[width_class < 0 || width_class > 3 ? 0 : width_class];
  for (auto line : lines) {
    if (line.empty()) {
      out.emplace_back();
      continue;
    }
    std::string current;
    size_t current_chars = 0;
    for (auto& word : split_words(line)) {
      const size_t word_chars = char_count(word);
      if (current.empty()) {
        current = std::move(word);
        current_chars = word_chars;
      } else if (current_chars + 1 + word_chars <= limit) {
        current += ' ';
        current += word;
        current_chars += 1 + word_chars;
      } else {
        out.push_back(std::move(current));
        current = std::move(word);
        current_chars = word_chars;
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
  }
  return out;
}

std::string write_colour(const TerminalSettings& settings, std::string_view style, std::string_view text) {
  std::string plain = ascii_fallback_text(settings, text);
  if (!settings.colour || plain.empty()) return plain;
  return "\x1b[38;2;" + palette(settings.theme, style) + "m" + plain + "\x1b[0m";
}

std::string select_banner(const TerminalSettings& settings) {
  static const std::string wide_box = join_crlf({
      "╭─ K/D · CINETECA D'ANIMAZIONE ────────────────────────────────╮",
      "│ KEL-DO · bobine, episodi, ritrovamenti                       │",
      "│ archivio di visioni animate                                  │",
      "╰──────────────────────────────────────────────────────────────╯"});
  static const std::string wide_ascii = join_crlf({
      "+-- K/D - CINETECA D'ANIMAZIONE -------------------------------+",
      "| KEL-DO - bobine, episodi, ritrovamenti                       |",
      "| archivio di visioni animate                                  |",
      "+--------------------------------------------------------------+"});
  static const std::string medium_box = join_crlf({
      "╭─ K/D · CINETECA ─────────────────────────╮",
      "│ KEL-DO · bobine e episodi                │",
      "│ archivio di visioni animate              │",
      "╰──────────────────────────────────────────╯"});
  static const std::string narrow_box = join_crlf({
      "╭─ K/D ────────────────────╮",
      "│ KEL-DO · visioni animate │",
      "╰──────────────────────────╯"});
  static const std::string narrow_ascii = join_crlf({
      "+-- K/D -------------------+",
      "| KEL-DO - visioni animate |",
      "+--------------------------+"});
  switch (settings.width_class) {
    case 0: return settings.ascii ? wide_ascii : wide_box;
    case 1: return settings.ascii ? convert_medium_to_ascii(medium_box) : medium_box;
    case 2: return settings.ascii ? narrow_ascii : narrow_box;
    default: return {};
  }
}

void write_status_line(const TerminalSettings& settings, std::string_view style, std::string_view text,
                       std::FILE* out) {
  std::string block;
  for (const auto& line : format_status_label(text, settings.width_class)) {
    block += write_colour(settings, style, line);
    block += '\n';
  }
  flockfile(out);
  write_all(out, block);
  std::fflush(out);
  funlockfile(out);
}

void write_banner(const TerminalSettings& settings, std::FILE* out) {
  const std::string banner = select_banner(settings);
  if (banner.empty()) return;
  write_all(out, write_colour(settings, "title", banner) + "\n");
  std::fflush(out);
}

void render_error_lines(const TerminalSettings& settings, std::FILE* out) {
  if (!settings.console) {
    write_all(out, "Operazione fallita. Consulta la diagnostica locale.\n");
    std::fflush(out);
    return;
  }
  write_status_line(settings, "error", "ERRORE · operazione non completata. Consulta la diagnostica locale.", out);
}

}  // namespace keldo::cli
