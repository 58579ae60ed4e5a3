// The library view's commands, as far as the program's start uses them.
#pragma once

#include <future>

#include "shell/shell.hpp"

namespace keldo::commands {

// Reads the library snapshot on the shell's blocking pool while the page is still loading, so that the page's
// first `library_snapshot` finds it read. That command takes it only while no other connection has written the
// library database since the read began; otherwise it reads again. Any failure here leaves the command to read as
// it always does. The future is ready once the read is over (invalid when nothing was started).
std::shared_future<void> prefetch_library_snapshot(shell::Shell& shell);

}  // namespace keldo::commands
