// The library's managed state on the desktop side: the background gate, shared with the player host and the
// tray. The download coordinator, scan and follow slots join it with the commands that use them.
#pragma once

#include <memory>

#include "shell/background_gate.hpp"

namespace keldo::shell {

struct LibraryJobs {
  std::shared_ptr<BackgroundGate> gate = std::make_shared<BackgroundGate>();
};

}  // namespace keldo::shell
