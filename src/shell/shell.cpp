/*
 * Gets work onto the event loop from any thread and builds the scripts that carry events to the
 * pages. Both run helpers call the task directly when already on the loop; for post_and_wait this
 * is essential, as the loop would otherwise wait for itself.
 */
#include "shell/shell.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace keldo::shell {

void Shell::run_or_post(std::function<void()> task) {
  if (on_event_loop()) {
    task();
  } else {
    post(std::move(task));
  }
}

base::Result<void> Shell::post_and_wait(std::function<void()> task, base::SteadyTime deadline,
                                        const base::Clock& clock) {
  if (on_event_loop()) {
    task();
    return {};
  }
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false;
    bool done = false;
    bool abandoned = false;
  };
  // Shared with the posted closure, which may still be queued after a time-out has ended this
  // call.
  auto meeting = std::make_shared<Rendezvous>();
  post([meeting, task = std::move(task)] {
    {
      std::lock_guard lock(meeting->mutex);
      // Both flags change under the mutex, so either the task starts or the waiter abandons it,
      // never both.
      if (meeting->abandoned) return;
      meeting->started = true;
    }
    // Runs unlocked, so the waiter can still wake at its deadline and see that the task has
    // started.
    task();
    std::lock_guard lock(meeting->mutex);
    meeting->done = true;
    meeting->done_cv.notify_all();
  });
  std::unique_lock lock(meeting->mutex);
  while (!meeting->done) {
    if (clock.steady_now() >= deadline) {
      // A task that already started is allowed to finish: it owns window state that must not be left half done.
      if (!meeting->started) {
        meeting->abandoned = true;
        return base::fail("the event loop did not run the task before its deadline");
      }
      meeting->done_cv.wait(lock, [&] { return meeting->done; });
      break;
    }
    clock.wait_until(meeting->done_cv, lock, deadline);
  }
  return {};
}

std::string script_without_value(std::string_view script) {
  std::string out(script);
  // The newline keeps a trailing line comment in the script from swallowing the added statement.
  out += "\n;undefined";
  return out;
}

std::string event_dispatch_script(std::string_view event, const base::json::Value& payload) {
  std::string script = "window.__KELDO__&&window.__KELDO__.__dispatch(";
  base::json::append_string(script, event);
  script += ",";
  base::json::append_compact(script, payload);
  script += ")";
  return script_without_value(script);
}

}  // namespace keldo::shell
