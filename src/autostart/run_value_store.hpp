// Where the start-at-login value lives, behind two operations, so the status, change and reconcile logic runs
// unchanged over the user's real entry file and over a store in memory.
//
// `read_run_entry` gives the value's text, none when there is no entry, or a failure text. `write_run_entry`
// replaces the value only when it still equals `expected` (none equals only none) and says whether it wrote;
// the comparison and the write happen under one lock, so a change that lands after the caller's read is never
// overwritten. A store is used from one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/user_values.hpp"

namespace keldo::autostart {

using RunValue = std::optional<std::string>;

class RunValueStore {
 public:
  virtual ~RunValueStore() = default;
  virtual base::Result<RunValue> read_run_entry() = 0;
  virtual base::Result<bool> write_run_entry(const RunValue& expected, const RunValue& replacement) = 0;
};

// The entry file of the desktop session.
class AutostartFileStore final : public RunValueStore {
 public:
  explicit AutostartFileStore(platform::AutostartEntry entry) : entry_(std::move(entry)) {}
  base::Result<RunValue> read_run_entry() override { return entry_.read(); }
  base::Result<bool> write_run_entry(const RunValue& expected, const RunValue& replacement) override {
    return entry_.replace_if_equal(expected, replacement);
  }

 private:
  platform::AutostartEntry entry_;
};

}  // namespace keldo::autostart
