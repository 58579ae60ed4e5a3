// The client side of the maintenance protocol: one run of kel-do-update-helper for one action, shared by
// kel-do's `update` command and the desktop's update commands.
//
// A run is three steps, usable apart:
//   1. `helper_executable_path` finds the helper: "maintenance/kel-do-update-helper" beside the running program,
//      else "kel-do-update-helper" beside it.
//   2. `run_helper_exchange` starts it with "--json-lines" (posix_spawn, three pipes), writes the one request line,
//      closes its input, then reads its standard output and standard error together (poll) until both end, and
//      waits for it without a time-out. Each progress event goes to the caller's callback as it arrives, on the
//      calling thread; the last response read is kept. At most 4096 bytes of standard error are kept, the rest is
//      drained so a chatty helper never blocks on a full pipe. A malformed line ends the run at once with its
//      error; the helper's pipes are closed and a detached waiter reaps it.
//   3. `judge_helper_run` turns what was read into the action's result (the health confirmation judges its
//      mark_healthy run the same way: only a confirmed install or restore can end without a response).
//
// The runner keeps no state and blocks its thread for the whole run (no time-out unless the caller sets one in
// `ExchangeLimits`: a download may take long). It never prints; the caller shows progress as it likes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "updater/protocol.hpp"

namespace keldo::updater {

inline constexpr const char* kHelperFileName = "kel-do-update-helper";

struct ExchangeLimits {
  std::size_t line_bytes = 32768;    // an event line, its line end not counted
  std::size_t kept_error_bytes = 4096;
  // Unset: no bound (a download may take long). Set: when the helper's streams are still open at the bound,
  // the helper is killed and reaped and the run fails with "maintenance helper did not answer in time".
  std::optional<std::chrono::milliseconds> answer_within;
};

// What one helper run left: its last response, the kept start of its error stream, how it ended.
struct HelperRun {
  std::optional<UpdateResponse> response;
  std::string error_bytes;
  platform::ExitStatus status;
};

// `program_dir` is the running program's folder unless a caller names another.
base::Result<std::filesystem::path> helper_executable_path(std::optional<std::filesystem::path> program_dir = {});

base::Result<HelperRun> run_helper_exchange(const std::filesystem::path& helper, HelperAction action,
                                            const std::function<void(const UpdateProgress&)>& on_progress,
                                            ExchangeLimits limits = {});

// A response with exit 0 is the result; a response with another exit is a rejection; no response after a
// confirmed install or restore with exit 0 means the setup took over (a made-up dispatching response); any
// other run without a response fails with the helper's redacted error text or its exit status.
base::Result<UpdateResponse> judge_helper_run(HelperAction action, const HelperRun& run);

}  // namespace keldo::updater
