// What the follow commands read of the follow scheduler: whether the desktop program holds a started one
// whose stop was not requested, or nothing when its slot cannot be read ("Controllo non disponibile"). The
// desktop shell installs it with the scheduler; without one the replies carry "runtimeRunning": false.
#pragma once

#include <functional>
#include <optional>

namespace keldo::commands {

using FollowRuntimeProbe = std::function<std::optional<bool>()>;

void set_follow_runtime_probe(FollowRuntimeProbe probe);

}  // namespace keldo::commands
