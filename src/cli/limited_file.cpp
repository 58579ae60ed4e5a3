#include "cli/limited_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.hpp"

namespace keldo::cli {
namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error system_error(std::string_view what) {
  return base::Error{std::string(what) + ": " + std::strerror(errno), std::nullopt};
}

}  // namespace

base::Result<std::string> read_limited_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer; the type check follows on the
  // descriptor, so the file checked is the file read.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(system_error("Unable to open the file"));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(system_error("Unable to read the file's size"));
  if (!S_ISREG(st.st_mode)) return base::fail("Not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kLimitedFileBytes) return base::fail("Fixture exceeds 4 MiB");

  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  for (;;) {
    // A file that grew after the size check is read only up to one byte past the limit.
    if (filled == text.size()) {
      if (text.size() > kLimitedFileBytes) return base::fail("Fixture exceeds 4 MiB");
      text.resize(std::min<size_t>(text.size() + 65536, kLimitedFileBytes + 1));
    }
    const ssize_t n = ::read(file.fd, text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("Unable to read the file"));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  if (text.size() > kLimitedFileBytes) return base::fail("Fixture exceeds 4 MiB");
  if (!base::json::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace keldo::cli
