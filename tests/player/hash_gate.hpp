// Holds an edition hash where its worker reaches the hook until the test releases it, or until the worker's
// own liveness ends (the job was dropped). No timing: the test waits for the worker to arrive, then decides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "player/player_session.hpp"

namespace keldo::player::test {

class HashGate {
 public:
  void hold(const Liveness& wanted) {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    // The liveness has no way to wake us, so it is asked again now and then.
    while (!released_ && wanted()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    left_ = true;
    changed_.notify_all();
  }
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool left() {
    std::lock_guard lock(mutex_);
    return left_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
  bool left_ = false;
};

// Engine options whose edition hashes stop at `gate`.
inline EditionOptions held_by(const std::shared_ptr<HashGate>& gate, EditionOptions options = {}) {
  options.before_hash = [gate](const Liveness& wanted) { gate->hold(wanted); };
  return options;
}

}  // namespace keldo::player::test
