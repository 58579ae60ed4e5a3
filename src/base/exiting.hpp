// The process-wide exiting flag: raised once by a program's exit path; long work (refreshes, page fetches,
// transfers) tests it between steps and stops with its own "Uscita in corso" text.
#pragma once

#include <atomic>

namespace keldo::base {

std::atomic<bool>& exiting_flag();
inline bool is_exiting() { return exiting_flag().load(std::memory_order_acquire); }
inline void raise_exiting() { exiting_flag().store(true, std::memory_order_release); }

}  // namespace keldo::base
