// Two small per-user values kept as files in the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config):
// the desktop program's start-at-login entry, autostart/kel-do.desktop, which the desktop session reads at login,
// and the folder of the last installation, kel-do/InstallDir, which the installer writes.
//
// Each value is the file's whole text, or none when the file (or its folder) is absent. Reading refuses what a
// hand or another program could have left there in place of a value we can trust (see `read_value_file`); the
// texts of those failures are the Italian sentences the user interfaces show.
//
// The entry is changed only by `AutostartEntry::replace_if_equal`: under an exclusive flock on
// autostart/.kel-do.desktop.lock it reads the file again and writes only when it still holds what the caller
// last saw, through a temporary file, fsync, rename and an fsync of the folder (or unlink and fsync). The lock
// orders our own writers (the desktop program's switch, the update helper). A desktop tool that edits the file
// without it cannot be stopped, but whatever it writes differs from our text, so the next read sees it as
// someone else's entry and leaves it alone. No state is kept; every call reads the file afresh. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace keldo::platform {

// Largest value file accepted, in bytes.
inline constexpr std::size_t kValueFileLimit = 65536;

// Reads a value file: none when the file or its folder is absent; "Registro non leggibile" when it cannot be
// opened otherwise; "Valore registro non leggibile" when it is not a regular file or is above 65,536 bytes;
// "Valore registro cambiato" when its size changed between the stat and the read; "Valore registro non valido"
// when it holds a NUL byte or is not UTF-8.
base::Result<std::optional<std::string>> read_value_file(const std::filesystem::path& file);

class AutostartEntry {
 public:
  // The entry of the current user: <configuration folder>/autostart/kel-do.desktop.
  static base::Result<AutostartEntry> for_user();
  // The entry file at another place (tests, other configuration folders); its folder holds the lock file.
  explicit AutostartEntry(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  base::Result<std::optional<std::string>> read() const;

  // Writes `replacement` (none: removes the file) when the file still holds `expected` (none: no file); true
  // when it wrote, false when the present value differed and nothing was touched. Failures: "Transazione registro
  // non disponibile" when the folder or the lock cannot be had, the reader's texts for the re-read, "Modifica
  // avvio all'accesso non riuscita" when the write or removal fails (the file then holds the old value).
  base::Result<bool> replace_if_equal(const std::optional<std::string>& expected,
                                      const std::optional<std::string>& replacement) const;

 private:
  std::filesystem::path file_;
};

// The folder of the previous installation, as the installer recorded it: the folder's UTF-8 path ended by one
// line feed. The helper only reads it.
class InstallDirectoryValue {
 public:
  // <configuration folder>/kel-do/InstallDir of the current user.
  static base::Result<InstallDirectoryValue> for_user();
  explicit InstallDirectoryValue(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  // The folder text without its line feed, or none when nothing is recorded. On top of the value file rules, a
  // text without the final line feed, or with another line feed inside, is "Valore registro non valido"; a lone
  // line feed is the empty text.
  base::Result<std::optional<std::string>> read() const;

 private:
  std::filesystem::path file_;
};

}  // namespace keldo::platform
