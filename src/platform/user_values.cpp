/*
 * Reads and changes small text files that each hold one per-user value, with "no file" kept apart
 * from "empty file" throughout. Both classes read through `read_value_file`, which turns a system
 * failure or an unacceptable content into one of the fixed sentences below, with the system's
 * error attached as cause where there is one. A change to the login entry takes the lock, reads
 * the file again, compares, and only then writes or removes, so the order of these steps is what
 * makes the comparison hold among writers that use the lock.
 */
#include "platform/user_values.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace keldo::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnreadableStore = "Registro non leggibile";
constexpr const char* kUnreadableValue = "Valore registro non leggibile";
constexpr const char* kChangedValue = "Valore registro cambiato";
constexpr const char* kInvalidValue = "Valore registro non valido";
constexpr const char* kNoTransaction = "Transazione registro non disponibile";
constexpr const char* kWriteFailed = "Modifica avvio all'accesso non riuscita";

std::unexpected<base::Error> value_error(const char* text) { return std::unexpected(base::text_error(text)); }

std::unexpected<base::Error> value_error(const char* text, base::Error cause) {
  return std::unexpected(base::with_cause(base::text_error(text), std::move(cause)));
}

}  // namespace

base::Result<std::optional<std::string>> read_value_file(const fs::path& file) {
  // O_NONBLOCK: a FIFO left in the file's place must not hang the reader; it is refused below as not regular.
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // Copied at once, because later calls may overwrite errno before the error is built.
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    return value_error(kUnreadableStore, os_error("Could not open", file, e));
  }
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return value_error(kUnreadableValue, os_error("Could not inspect", file, errno));
  // Checked on the open descriptor, so the file inspected is the one read. A file of exactly
  // 65,536 bytes still passes.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kValueFileLimit) {
    return value_error(kUnreadableValue);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than announced, so a file that grew since the stat is noticed.
  std::string text(size + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return value_error(kChangedValue, os_error("Could not read", file, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // For an announced size of 10 the buffer holds 11: reading 11 means the file grew, reading 9
  // means it shrank, and both are refused.
  if (got != size) return value_error(kChangedValue);
  text.resize(size);
  // NUL needs its own test because it is valid UTF-8.
  if (text.find('\0') != std::string::npos || !base::is_valid_utf8(text)) return value_error(kInvalidValue);
  return text;
}

base::Result<AutostartEntry> AutostartEntry::for_user() {
  auto config = user_config_dir();
  if (!config) return value_error(kUnreadableStore, config.error());
  return AutostartEntry(*config / "autostart" / "kel-do.desktop");
}

base::Result<std::optional<std::string>> AutostartEntry::read() const { return read_value_file(file_); }

base::Result<bool> AutostartEntry::replace_if_equal(const std::optional<std::string>& expected,
                                                    const std::optional<std::string>& replacement) const {
  const fs::path dir = file_.parent_path();
  if (replacement) {
    if (auto made = ensure_directories(dir); !made) return value_error(kNoTransaction, made.error());
  } else {
    // In a missing folder, expecting no entry gives true and expecting a text gives false.
    struct stat st{};
    // No folder, no entry: there is nothing to remove, and no lock file is made just to find that out.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return !expected.has_value();
  }
  // The lock is a file of its own because the write replaces the entry by rename: a lock on the
  // entry would stay with the old inode, and the next writer would lock a different one.
  const fs::path lock_path = dir / ("." + file_.filename().string() + ".lock");
  const int raw = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return value_error(kNoTransaction, os_error("Could not open lock file", lock_path, errno));
  UniqueFd lock(raw);
  // Waits without a bound for another holder. The lock is then held by `lock` until this function
  // returns, so it covers the read, the comparison and the write.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return value_error(kNoTransaction, os_error("Could not lock", lock_path, errno));
  }

  auto present = read_value_file(file_);
  if (!present) return std::unexpected(present.error());
  // An absent file equals only an absent expectation; an empty file is a present value and differs
  // from none.
  if (*present != expected) return false;

  if (replacement) {
    // The entry names a program path, nothing private: readable like every other desktop entry.
    if (auto written = replace_file_atomically(file_, *replacement, 0644); !written) {
      return value_error(kWriteFailed, written.error());
    }
    return true;
  }
  // Already gone counts as removed: there was no entry to begin with, or something that ignores
  // the lock deleted it after the read.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return value_error(kWriteFailed, os_error("Could not remove", file_, errno));
  }
  if (auto synced = sync_directory(dir); !synced) return value_error(kWriteFailed, synced.error());
  return true;
}

base::Result<InstallDirectoryValue> InstallDirectoryValue::for_user() {
  auto config = user_config_dir();
  if (!config) return value_error(kUnreadableStore, config.error());
  return InstallDirectoryValue(*config / "kel-do" / "InstallDir");
}

base::Result<std::optional<std::string>> InstallDirectoryValue::read() const {
  auto text = read_value_file(file_);
  // A failure and an absent file both pass through unchanged. An empty file goes on and is refused
  // below for lacking the line feed.
  if (!text || !*text) return text;
  std::string& value = **text;
  // The line feed plays the terminator's part: exactly one, at the end.
  if (!value.ends_with('\n')) return value_error(kInvalidValue);
  // `value` refers into `text`, so this shortens the result itself: "/a/b\n" becomes "/a/b", while
  // "/a\nb\n" still holds a line feed and is refused.
  value.pop_back();
  if (value.find('\n') != std::string::npos) return value_error(kInvalidValue);
  return text;
}

}  // namespace keldo::platform
