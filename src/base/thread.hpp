// Named threads. Linux keeps at most 15 bytes of a thread's name, so a long name such as
// "kel-do-download-coordinator" is shortened for the system (the "kel-do-" prefix kept, the role cut down by a
// fixed rule) while the full name stays available to the thread itself for logging.
//
// A body that throws does not take the process down: the exception is caught at the top of the thread and
// handed to the caller's handler (or written to standard error when there is none).
#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace keldo::base {

inline constexpr std::size_t kMaxOsThreadNameBytes = 15;

// The name given to the system for `full_name`: unchanged when it fits in 15 bytes; otherwise, for names that
// start with "kel-do-", the prefix plus an 8-byte role: the initials of all role words but the last, a hyphen,
// then the start of the last word (its end when the word is a number, so ids stay apart):
// "kel-do-download-coordinator" → "kel-do-d-coordi", "kel-do-download-123456789" → "kel-do-d-456789".
// Other names are cut at 15 bytes.
std::string os_thread_name(std::string_view full_name);

// Names the calling thread (system name via pthread_setname_np, full name for `current_thread_name`).
// Returns the system name used.
std::string set_current_thread_name(std::string_view full_name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();

using PanicHandler = std::function<void(std::string_view thread_name, std::exception_ptr)>;

// Starts `body` on a new thread named `full_name`. `body` may take a std::stop_token as its first argument.
template <class F>
std::jthread spawn_named_thread(std::string full_name, F&& body, PanicHandler on_panic = {});

namespace detail {
void report_panic(std::string_view thread_name, std::exception_ptr error, const PanicHandler& on_panic);
}

template <class F>
std::jthread spawn_named_thread(std::string full_name, F&& body, PanicHandler on_panic) {
  return std::jthread([name = std::move(full_name), body = std::forward<F>(body),
                       on_panic = std::move(on_panic)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    try {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        body(std::move(stop));
      } else {
        body();
      }
    } catch (...) {
      detail::report_panic(name, std::current_exception(), on_panic);
    }
  });
}

}  // namespace keldo::base
