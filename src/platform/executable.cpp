#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.hpp"

namespace keldo::platform {

base::Result<std::filesystem::path> current_executable_path() {
  constexpr const char* kSelf = "/proc/self/exe";
  // readlink does not say how long the name is: grow the buffer until the name fits with room to spare.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelf, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(os_error("Could not read the path of", kSelf, errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace keldo::platform
