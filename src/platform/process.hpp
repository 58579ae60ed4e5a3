// Child processes: starting a program with its standard streams on pipes or on /dev/null, waiting for it, and
// the process-wide hardening the console programs apply at start.
//
// `spawn_process` uses posix_spawn, never a shell: the program path and the arguments reach the child exactly as
// given. The parent's ends of the pipes are close-on-exec, so a second child started later never inherits them
// (a helper whose output pipe leaked into another process would keep its reader waiting forever). The child
// gets only its three standard streams unless the caller lets the rest be inherited.
//
// A `ChildProcess` that is dropped before it was waited for is reaped by a detached waiter thread, so no
// zombie stays behind whatever path the caller's code took. Functions are thread-safe; one ChildProcess
// belongs to one caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"

namespace keldo::platform {

// Ignores SIGPIPE (a closed reader makes a write fail instead of killing the process) and marks every inherited
// descriptor above the standard three close-on-exec, so nothing the parent left open reaches our own children.
void harden_console_process();

// Puts the calling thread behind the others for the processor (the lowest nice value) and for the disk (the
// lowest best-effort I/O priority), for work that runs beside what the user waits for: it still takes whatever
// is left over, so it ends, only later. Best effort: a system that refuses keeps the thread as it was.
void lower_current_thread_priority();

enum class StreamSetup {
  pipe,       // a new pipe; the parent keeps the other end
  null,       // /dev/null
  inherit,    // the parent's own stream
};

struct SpawnOptions {
  StreamSetup standard_input = StreamSetup::pipe;
  StreamSetup standard_output = StreamSetup::pipe;
  StreamSetup standard_error = StreamSetup::pipe;
  // The child starts a session of its own (no controlling terminal, not in the parent's process group).
  bool new_session = false;
  // Every descriptor above the standard three is closed in the child, close-on-exec or not.
  bool close_other_descriptors = true;
  // Entries NAME=VALUE; nullopt inherits the parent's environment.
  std::optional<std::vector<std::string>> environment;
};

// How a child ended.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled

  bool success() const { return !signalled && code == 0; }
  // "exit code: N" or "signal: N".
  std::string text() const;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes (invalid when that stream was not a pipe or was taken).
  UniqueFd standard_input;
  UniqueFd standard_output;
  UniqueFd standard_error;

  // Waits without a bound for the child to end (EINTR retried). Once waited, the process is gone.
  base::Result<ExitStatus> wait();
  // Gives the child to a detached waiter that reaps it whenever it ends; the handle is empty afterwards.
  void reap_in_background();

 private:
  friend base::Result<ChildProcess> spawn_process(const std::filesystem::path&, const std::vector<std::string>&,
                                                 const SpawnOptions&);
  pid_t pid_ = -1;
};

// Starts `program` (a path, not searched in PATH) with `arguments` after the program name. The start failure is
// the system's error, named with the program's file name.
base::Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                         const SpawnOptions& options = {});

}  // namespace keldo::platform
