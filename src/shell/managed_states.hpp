// Managed states: one shared value per type, registered once at start and read by the commands and threads
// that need it.
//
// `manage` keeps the first value of a type and drops any later one (it reports whether it kept the new value),
// so a late registration can never replace a state other threads already hold. `get` hands out a shared
// reference, which stays valid even while the process ends. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace keldo::shell {

class ManagedStates {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (inserted) order_.push_back(it->first);
    return inserted;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The registered types in registration order (start-up checks and tests read it).
  std::vector<std::type_index> registration_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::vector<std::type_index> order_;
};

}  // namespace keldo::shell
