// A mutex that remembers when a holder left its critical section by an exception, so later holders know the
// guarded state may be half-changed ("broken"). Callers report a broken lock with their own text.
//
// `lock` refuses a broken mutex; `lock_even_if_broken` hands it out anyway for code that can repair the state,
// and `repair` clears the mark. A guard that is dropped during stack unwinding breaks the mutex.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace keldo::base {

struct LockBroken {};

template <class T>
class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) owner_->broken_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the state as not to be trusted, as if this holder had failed inside its critical section.
    void break_lock() const { owner_->broken_ = true; }
    // Clears the mark after the holder put the state right again.
    void repair() const { owner_->broken_ = false; }
    // Whether the state is marked broken (another holder may have failed while this one waited).
    bool broken() const { return owner_->broken_; }
    // The lock itself, for waiting on a condition variable with it (the wait releases and retakes it).
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class BreakableMutex;
    Guard(BreakableMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    BreakableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  BreakableMutex() = default;
  explicit BreakableMutex(T value) : value_(std::move(value)) {}

  std::expected<Guard, LockBroken> lock() {
    std::unique_lock lock(mutex_);
    if (broken_) return std::unexpected(LockBroken{});
    return Guard(this, std::move(lock));
  }

  Guard lock_even_if_broken() { return Guard(this, std::unique_lock(mutex_)); }

  // As `lock`, without waiting: nothing while another holder has the mutex.
  std::optional<std::expected<Guard, LockBroken>> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (broken_) return std::expected<Guard, LockBroken>(std::unexpected(LockBroken{}));
    return std::expected<Guard, LockBroken>(Guard(this, std::move(lock)));
  }

  bool is_broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace keldo::base
