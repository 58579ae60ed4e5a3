// The shell's one pool for blocking work: library commands, dialogs that wait for the user, player requests.
//
// A task goes to an idle worker; when none is idle a new worker starts, up to `max_workers`; beyond that tasks
// queue in order. Workers that stay idle for `idle_timeout` end, so the pool shrinks back after a burst. It
// grows on demand because some tasks wait without limit (a folder dialog, a player request) and must never
// starve the others. Threads are named "kel-do-blocking". A task that throws is caught and reported to
// standard error; the worker goes on. Destruction stops taking tasks, runs what is queued and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keldo::shell {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_workers = 64,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the task; false once the pool is shutting down (the task is dropped).
  bool spawn(std::function<void()> task);

  std::size_t worker_count() const;
  std::size_t max_workers() const { return max_workers_; }

 private:
  void worker_loop();

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace keldo::shell
