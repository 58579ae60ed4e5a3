/*
 * Fills the caller's buffer through repeated getrandom calls, since one call may return fewer
 * bytes than asked or be interrupted by a signal.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace keldo::platform {

base::Result<void> fill_random(std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  // An empty buffer succeeds without a system call.
  while (filled < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("The system random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace keldo::platform
