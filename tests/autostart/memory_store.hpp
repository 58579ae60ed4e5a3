// A start-at-login store in memory, with hooks for another writer that acts between the caller's read and the
// locked re-read, or right after our write.
#pragma once

#include <functional>
#include <optional>

#include "autostart/run_value_store.hpp"

namespace keldo::test {

class MemoryRunValueStore final : public autostart::RunValueStore {
 public:
  autostart::RunValue value;
  std::optional<base::Error> read_failure;
  int reads = 0;
  int writes = 0;
  // Runs inside the replace, before the value is compared (someone else changed the entry meanwhile).
  std::function<void(autostart::RunValue&)> before_locked_read;
  // Runs once the replace has written (someone else changed the entry at once).
  std::function<void(autostart::RunValue&)> after_write;

  base::Result<autostart::RunValue> read_run_entry() override {
    ++reads;
    if (read_failure) return std::unexpected(*read_failure);
    return value;
  }

  base::Result<bool> write_run_entry(const autostart::RunValue& expected,
                                     const autostart::RunValue& replacement) override {
    if (before_locked_read) before_locked_read(value);
    if (value != expected) return false;
    ++writes;
    value = replacement;
    if (after_write) after_write(value);
    return true;
  }
};

}  // namespace keldo::test
