// The shell of the test tools that run the program's page commands without a window (desktop_invoke,
// page_host): the event loop is the thread that calls `run`, and it ends once the input has ended and every
// answer counted with `begin_answer` has been given. Windows, pages and script evaluation are absent; emitted
// events go to `on_emit`. Header-only: the tools that include it link the shell layer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "shell/shell.hpp"

namespace keldo::test {

class LoopShell final : public shell::Shell {
 public:
  std::function<void(std::string_view, const base::json::Value&)> on_emit;

  bool on_event_loop() const override { return std::this_thread::get_id() == loop_thread_; }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  shell::Window* window(std::string_view) override { return nullptr; }
  base::Result<shell::Window*> create_window(const shell::WindowOptions&) override {
    return base::fail("this test tool has no windows");
  }
  void destroy_window(std::string_view) override {}
  void emit(std::string_view event, const base::json::Value& payload, std::optional<std::string>) override {
    if (on_emit) on_emit(event, payload);
  }
  base::Result<void> eval(std::string_view, std::string) override { return base::fail("this test tool has no pages"); }
  shell::ManagedStates& states() override { return states_; }
  shell::BlockingPool& blocking_pool() override { return pool_; }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_status_ = status;
    wake_.notify_all();
  }

  void begin_answer() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  void end_answer() {
    std::lock_guard lock(mutex_);
    --outstanding_;
    wake_.notify_all();
  }
  void end_input() {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    wake_.notify_all();
  }

  int run() {
    loop_thread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !tasks_.empty() || exit_status_ || (input_ended_ && outstanding_ == 0); });
      if (tasks_.empty()) return exit_status_.value_or(0);
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::thread::id loop_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t outstanding_ = 0;
  bool input_ended_ = false;
  std::optional<int> exit_status_;
  shell::ManagedStates states_;
  shell::BlockingPool pool_;
};

}  // namespace keldo::test
