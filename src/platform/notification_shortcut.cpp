/*
 * Edits a desktop entry in memory as a list of lines and writes it back. The configure function
 * finds the file, splits its Exec value into words, resolves the first word to a canonical program
 * and compares that with its own program. Only on a match are the two identity keys stamped, the
 * file replaced and then read again to confirm them. Nothing is written before the comparison
 * succeeds, so an earlier failure leaves the entry as it was. The helpers share line indexes, and
 * a group range is valid only until a line is inserted.
 */
#include "platform/notification_shortcut.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace keldo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainGroup = "[Desktop Entry]";
constexpr std::string_view kWindowClassKey = "StartupWMClass";
constexpr std::string_view kUsesNotificationsKey = "X-GNOME-UsesNotifications";

base::Error shortcut_error(std::string text) { return base::text_error(std::move(text)); }
base::Error shortcut_target_error() { return shortcut_error("Target collegamento non valido"); }

// One line of the file with its ending kept, so untouched lines go back byte for byte.
struct Line {
  std::string text;    // without the line feed
  bool ended = false;  // a line feed followed it
};

// Inverse of join_lines: "a\nb" gives an ended "a" and an unended "b", while "a\n" gives one line
// and no blank one after it. Empty input gives no lines.
std::vector<Line> split_lines(std::string_view bytes) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({std::string(bytes), false});
      break;
    }
    lines.push_back({std::string(bytes.substr(0, end)), true});
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out += line.text;
    if (line.ended) out += '\n';
  }
  return out;
}

// The carriage return is stripped at the back only, so headers and values in a file with CRLF
// endings still compare equal.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_group_header(std::string_view line) {
  line = trim(line);
  return line.starts_with('[') && line.ends_with(']');
}

// The key of a "Key=Value" line; nothing for a comment, a blank line or a header.
std::optional<std::string_view> key_of(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
  // The split is at the first equals sign, and a localised key keeps its brackets: "Name[it]=x"
  // has the key "Name[it]", which does not match "Name".
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, eq));
}

// Call this only on a line for which key_of returned a key. Without an equals sign, npos + 1 wraps
// to 0 and the whole line would come back as the value.
std::string_view value_of(std::string_view line) {
  auto eq = line.find('=');
  return trim(line.substr(eq + 1));
}

// The range [first, last) of the main group's lines, the header excluded; nothing when the file has no main group.
std::optional<std::pair<std::size_t, std::size_t>> main_group(const std::vector<Line>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first matching header decides. The range stops at the next header of whatever name, so
    // an Exec line in a later action group is not taken for the program's own.
    if (trim(lines[i].text) != kMainGroup) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !is_group_header(lines[end].text)) ++end;
    return std::make_pair(i + 1, end);
  }
  return std::nullopt;
}

std::optional<std::string> main_group_value(const std::vector<Line>& lines, std::string_view key) {
  auto group = main_group(lines);
  if (!group) return std::nullopt;
  for (std::size_t i = group->first; i < group->second; ++i)
    if (key_of(lines[i].text) == key) return std::string(value_of(lines[i].text));
  return std::nullopt;
}

// The string escapes of a desktop entry value.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so \" and \$ pass through unchanged for the quote
      // handling in split_exec_value.
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// The key set to `value` in the main group: every line of that key replaced, else one line added after the group's
// last key line (or right after its header).
void stamp(std::vector<Line>& lines, std::pair<std::size_t, std::size_t> group, std::string_view key,
           std::string_view value) {
  const std::string line = std::string(key) + "=" + std::string(value);
  bool found = false;
  std::size_t insert_at = group.first;
  for (std::size_t i = group.first; i < group.second; ++i) {
    auto k = key_of(lines[i].text);
    if (!k) continue;
    insert_at = i + 1;
    if (*k != key) continue;
    // A line that ended in a carriage return keeps that ending.
    lines[i].text = line + (lines[i].text.ends_with('\r') ? "\r" : "");
    found = true;
  }
  if (found) return;
  // The line before may be the file's last one without a line feed; it needs one now, or the new
  // key would be glued to its text.
  if (insert_at > 0 && !lines[insert_at - 1].ended) lines[insert_at - 1].ended = true;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), Line{line, true});
}

// Needs at least one word, which split_exec_value guarantees on success. The result has its links
// resolved, ready to be compared with another canonical path.
base::Result<fs::path> program_of(const std::vector<std::string>& words, const std::string& search_path) {
  const std::string& program = words.front();
  if (program.empty()) return std::unexpected(shortcut_target_error());
  std::optional<fs::path> found;
  // A word with a slash skips the search path; whether it exists is found out by canonical below.
  if (program.find('/') != std::string::npos) {
    found = fs::path(program);
  } else {
    std::string_view rest = search_path;
    while (!found) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty elements of the search path are skipped, so they do not stand for the current
      // folder.
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / program;
        struct stat st{};
        // The regular file test matters because a folder can pass the X_OK check too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
          found = candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!found) return std::unexpected(shortcut_target_error());
  std::error_code error;
  fs::path canonical = fs::canonical(*found, error);
  if (error) return std::unexpected(shortcut_target_error());
  return canonical;
}

}  // namespace

// "%%" is the field code of a literal percent sign; the other field codes stay as they are.
std::string literal_percents(const std::string& word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    out += word[i];
    // Skipping the second sign keeps pairs apart: "%%%f" becomes "%%f", the first two signs giving
    // one and "%f" staying as it was.
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return out;
}

// Two passes over the text: "/opt/a b/x" in double quotes followed by %U gives the words /opt/a
// b/x and %U. An empty pair of quotes counts as a word, which program_of then refuses when it
// comes first.
std::optional<std::vector<std::string>> split_exec_value(std::string_view value) {
  const std::string text = unescape_value(value);
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Inside quotes a backslash before another character is ordinary text and stays in the
        // word.
        if (c == '\\' && i < text.size() &&
            (text[i] == '"' || text[i] == '`' || text[i] == '$' || text[i] == '\\')) {
          word += text[i++];
          continue;
        }
        word += c;
      }
      if (!closed) return std::nullopt;
      // A quoted word ends at its closing quote.
      if (i < text.size() && text[i] != ' ' && text[i] != '\t') return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
        if (text[i] == '"') return std::nullopt;
        word += text[i++];
      }
    }
    words.push_back(literal_percents(word));
  }
  if (words.empty()) return std::nullopt;
  return words;
}

base::Result<fs::path> notification_shortcut_path() {
  auto data = user_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "applications" / (std::string(kNotificationAppId) + ".desktop");
}

base::Result<void> configure_notification_shortcut(const NotificationShortcutOptions& options) {
  fs::path entry;
  if (options.entry) {
    entry = *options.entry;
  } else {
    auto path = notification_shortcut_path();
    if (!path) return std::unexpected(path.error());
    entry = *path;
  }
  struct stat st{};
  // lstat describes the entry itself instead of what a link points to, which is what lets the next
  // test refuse links.
  if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(os_error("Could not inspect the desktop entry", entry, errno));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::unexpected(shortcut_error("Collegamento Start non valido"));

  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    auto running = current_executable_path();
    if (!running) return std::unexpected(running.error());
    executable = *running;
  }
  std::error_code error;
  // Both sides of the later comparison are canonical, so starting the program through a link does
  // not make it look like a different one.
  fs::path own = fs::canonical(executable, error);
  if (error) return base::fail("the running program cannot be made canonical: " + error.message());

  auto bytes = read_file(entry);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<Line> lines = split_lines(*bytes);
  auto group = main_group(lines);
  if (!group) return std::unexpected(shortcut_target_error());
  auto exec = main_group_value(lines, "Exec");
  if (!exec) return std::unexpected(shortcut_target_error());
  auto words = split_exec_value(*exec);
  if (!words) return std::unexpected(shortcut_target_error());
  // The two default folders apply only when PATH is unset; a PATH set to an empty value stays
  // empty, and a bare program name is then not found.
  std::string search_path = options.search_path ? *options.search_path : env_var("PATH").value_or("/usr/bin:/bin");
  auto target = program_of(*words, search_path);
  if (!target) return std::unexpected(target.error());
  if (*target != own) return std::unexpected(shortcut_error("Il collegamento non appartiene a questa installazione"));

  stamp(lines, *group, kWindowClassKey, kNotificationAppId);
  // The first stamp may have inserted a line, moving the end of the group by one, so the range is
  // worked out again before the second key is placed.
  group = main_group(lines);
  stamp(lines, *group, kUsesNotificationsKey, "true");
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  if (auto written = replace_file_atomically(entry, join_lines(lines), st.st_mode & 07777); !written)
    return std::unexpected(written.error());

  auto again = read_file(entry);
  if (!again) return std::unexpected(again.error());
  std::vector<Line> read_back = split_lines(*again);
  // A key missing from the file reads as nullopt, which differs from the expected text and so
  // fails here as well.
  if (main_group_value(read_back, kWindowClassKey) != kNotificationAppId ||
      main_group_value(read_back, kUsesNotificationsKey) != "true")
    return std::unexpected(shortcut_error("Identità notifiche non verificata sul collegamento"));
  return {};
}

}  // namespace keldo::platform
