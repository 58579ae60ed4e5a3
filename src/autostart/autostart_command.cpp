#include "autostart/autostart_command.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace keldo::autostart {

std::string run_command(std::string_view path) { return fmt::format("\"{}\" {}", path, kStartInTray); }

std::string exec_value(std::string_view path) {
  // First the quoting rule of the command line, then the escapes of a string value, in that order: a `$` becomes
  // `\$` and then `\\$`.
  std::string quoted;
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string value = "\"";
  for (const char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value.push_back(c);
    }
  }
  value += "\" ";
  value += kStartInTray;
  return value;
}

std::string autostart_entry_text(std::string_view path) {
  return fmt::format("[Desktop Entry]\nType=Application\nName=Kel-Do\nExec={}\nTerminal=false\n", exec_value(path));
}

base::Result<std::string> validate_executable_path(std::string_view path) {
  const bool usable = path.starts_with('/') && !path.ends_with('/') && base::is_valid_utf8(path) &&
                      path.find_first_of(std::string_view("\"\0\r\n%=", 7)) == std::string_view::npos;
  if (!usable) return std::unexpected(base::text_error("Percorso eseguibile non valido"));
  return autostart_entry_text(path);
}

base::Result<std::string> autostart_command_checked(std::string_view path) {
  auto text = validate_executable_path(path);
  if (!text) return text;
  if (base::utf16_length(run_command(path)) > kCommandLimit) {
    return std::unexpected(base::text_error("Comando avvio all'accesso troppo lungo"));
  }
  return text;
}

std::string desktop_path_in(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && !path.ends_with('/')) path.push_back('/');
  path += kDesktopProgramName;
  return path;
}

}  // namespace keldo::autostart
