// The running program's own file, as the kernel names it.
//
// Linux gives it through /proc/self/exe: the path the program was started from, symbolic links resolved, even
// when it was started through a relative name. Thread-safe; nothing is cached, so a program moved while it runs
// sees the path it was started from (the kernel keeps that name).
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace keldo::platform {

// The absolute path of the running executable; the system's error when /proc gives none.
base::Result<std::filesystem::path> current_executable_path();

}  // namespace keldo::platform
