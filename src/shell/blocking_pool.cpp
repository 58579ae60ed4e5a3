/*
 * Runs queued tasks on detached threads, with one mutex guarding the queue, both worker counts and
 * the stop flag. `spawn` queues a task and wakes or starts a worker; `worker_loop` takes tasks
 * from the front and runs them with the mutex released. The destructor sets the flag and waits
 * until the last worker signs off.
 */
#include "shell/blocking_pool.hpp"

#include <cstdio>
#include <exception>

#include "base/thread.hpp"

namespace keldo::shell {

BlockingPool::BlockingPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return workers_ == 0; });
}

bool BlockingPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // The queue already holds the new task, and a woken worker stays in `idle_` until it has the
  // lock again. With 1 idle worker, a first task gives 1 >= 1 and wakes it; a second before it
  // runs gives 1 >= 2 and goes on to start another.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return true;
  }
  if (workers_ < max_workers_) {
    ++workers_;
    try {
      // Workers are detached and counted: the destructor waits for the count to reach zero, so no worker
      // outlives the pool's state.
      std::thread([this] {
        base::set_current_thread_name("kel-do-blocking");
        worker_loop();
      }).detach();
    } catch (const std::system_error&) {
      --workers_;  // the queued task waits for a running worker
    }
  }
  wake_.notify_one();
  return true;
}

std::size_t BlockingPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // Looked at only when the queue is empty, so tasks queued before the stop still run.
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kel-do-blocking: task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kel-do-blocking: task failed\n");
    }
    lock.lock();
  }
  // Signalled under the lock, so the destructor cannot wake and destroy the condition variable
  // before this call is done.
  if (--workers_ == 0) all_done_.notify_all();
}

}  // namespace keldo::shell
