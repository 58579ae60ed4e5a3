// A multi-producer channel between threads: any number of senders, one or more receivers, bounded or
// unbounded, closable.
//
// Values arrive in the order they were sent. `close` ends the channel for senders at once; receivers still get
// every value already queued and then `ChannelError::closed`. A bounded channel blocks senders while full (or
// refuses with `try_send`). Time-outs are measured on the injected clock, so tests drive them with a
// ManualClock. Share a channel through std::shared_ptr; every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "base/time.hpp"

namespace keldo::base {

enum class ChannelError { closed, timeout, full };

template <class T>
class Channel {
 public:
  // capacity 0 means unbounded.
  explicit Channel(std::size_t capacity = 0, const Clock& clock = system_clock()) : capacity_(capacity), clock_(clock) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value, waiting for room in a bounded channel; `closed` when the channel is (or becomes) closed.
  std::expected<void, ChannelError> send(T value) {
    std::unique_lock lock(mutex_);
    while (!closed_ && full()) not_full_.wait(lock);
    if (closed_) return std::unexpected(ChannelError::closed);
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return {};
  }

  // Queues the value only if there is room now: `full` or `closed` otherwise.
  std::expected<void, ChannelError> try_send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(ChannelError::closed);
    if (full()) return std::unexpected(ChannelError::full);
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return {};
  }

  // The next value, waiting as long as it takes; `closed` once the channel is closed and drained.
  std::expected<T, ChannelError> recv() {
    std::unique_lock lock(mutex_);
    while (queue_.empty() && !closed_) not_empty_.wait(lock);
    return take(lock);
  }

  // The next value if one is queued now; `timeout` when none is (the channel is still open).
  std::expected<T, ChannelError> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  // The next value, waiting at most `timeout` on the channel's clock.
  std::expected<T, ChannelError> recv_for(std::chrono::nanoseconds timeout) {
    return recv_until(clock_.steady_now() + timeout);
  }

  std::expected<T, ChannelError> recv_until(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    while (queue_.empty() && !closed_ && clock_.steady_now() < deadline) clock_.wait_until(not_empty_, lock, deadline);
    return take(lock);
  }

  // Ends the channel for senders; blocked senders and receivers wake. Idempotent.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  bool full() const { return capacity_ != 0 && queue_.size() >= capacity_; }

  std::expected<T, ChannelError> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::unexpected(closed_ ? ChannelError::closed : ChannelError::timeout);
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace keldo::base
