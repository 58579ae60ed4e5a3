// One running copy of the desktop program per user: a lock on a per-user file in the private runtime folder,
// and a Unix socket beside it through which a later start asks the running copy to show its window.
//
// `claim_single_instance` is made before anything else is opened. The owner keeps the returned guard for the
// whole run (the lock goes with the process, so a copy that died leaves nothing behind that blocks the next
// start). A later start connects to the socket and writes one byte, unless it was a start in the tray, which
// leaves the running copy alone. The listener thread polls in 250 ms slices so it notices `stop`; thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace keldo::platform {

class InstanceGuard {
 public:
  InstanceGuard(UniqueFd lock, UniqueFd socket) : lock_(std::move(lock)), socket_(std::move(socket)) {}
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts "kel-do-instance-signal", which calls `on_signal` once for the later starts of this user that asked
  // for the window since its last wake (starts that arrive together make one call).
  base::Result<void> start_listener(std::function<void()> on_signal);
  void stop_listener();
  // For a copy on its way out: later starts are no longer taken (one taken now would be answered by nobody), so
  // they wait for the lock to be free and own the instance then. The lock stays held until the guard goes.
  // Does not wait for the listener thread.
  void stop_accepting();

 private:
  UniqueFd lock_;
  UniqueFd socket_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex listener_mutex_;
  std::thread listener_;
};

struct AnotherCopyRuns {};
using InstanceClaim = std::variant<std::shared_ptr<InstanceGuard>, AnotherCopyRuns>;

// `folder`: where the lock and the socket live; by default the user's own runtime folder ($XDG_RUNTIME_DIR/kel-do,
// else kel-do-<uid> in the temp folder). A folder that is a link, not the user's or open to others fails the
// claim and is never used (the default one, when ours, is narrowed to 0700 first). A later start retries every
// `retry_interval` while the owner's socket is not there or not listening, until `signal_deadline`; when the lock
// comes free meanwhile (the owner was ending), that start is the owner.
base::Result<InstanceClaim> claim_single_instance(bool start_in_tray, std::filesystem::path folder = {},
                                                  std::chrono::milliseconds signal_deadline = std::chrono::seconds(4),
                                                  std::chrono::milliseconds retry_interval = std::chrono::milliseconds(50));

}  // namespace keldo::platform
