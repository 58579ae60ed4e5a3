#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace keldo::platform {

namespace fs = std::filesystem;

void lower_current_thread_priority() {
  // On Linux both settings apply to the one thread named by its id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
  // The best-effort class (2) at its lowest level (7); the idle class would wait for good behind a busy disk.
  constexpr int kWhoProcess = 1, kClassBestEffort = 2, kLowest = 7, kClassShift = 13;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), (kClassBestEffort << kClassShift) | kLowest);
}

void harden_console_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // One call marks every descriptor, however high the limit (asking each one of a limit of 20000 took a tenth
  // of the program's start); a kernel without it gets the walk below.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int top = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 1024;
  for (int fd = 3; fd < top; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string ExitStatus::text() const {
  return signalled ? fmt::format("signal: {}", code) : fmt::format("exit code: {}", code);
}

ChildProcess::~ChildProcess() { reap_in_background(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : standard_input(std::move(other.standard_input)),
      standard_output(std::move(other.standard_output)),
      standard_error(std::move(other.standard_error)),
      pid_(other.pid_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap_in_background();
    standard_input = std::move(other.standard_input);
    standard_output = std::move(other.standard_output);
    standard_error = std::move(other.standard_error);
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

base::Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return base::fail("child process was already waited for");
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error("Could not wait for process", std::to_string(pid_), errno));
  pid_ = -1;
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

void ChildProcess::reap_in_background() {
  // Our pipe ends close first, so a child blocked on writing to us sees a broken pipe instead of waiting forever.
  standard_input = UniqueFd();
  standard_output = UniqueFd();
  standard_error = UniqueFd();
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread could be made: reap now if it already ended; a later exit leaves a zombie until we exit.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

base::Result<ChildProcess> spawn_process(const fs::path& program, const std::vector<std::string>& arguments,
                                         const SpawnOptions& options) {
  const std::string name = program.filename().string();
  SpawnActions spawn;
  // Child ends of the pipes; closed in the parent once the child has them.
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  const StreamSetup setups[3] = {options.standard_input, options.standard_output, options.standard_error};
  for (int fd = 0; fd < 3; ++fd) {
    switch (setups[fd]) {
      case StreamSetup::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_error("Could not create a pipe for", name, errno));
        // Standard input: the child reads end 0; output streams: the child writes end 1.
        const int child = fd == 0 ? ends[0] : ends[1];
        const int parent = fd == 0 ? ends[1] : ends[0];
        child_ends[fd] = UniqueFd(child);
        parent_ends[fd] = UniqueFd(parent);
        // dup2 onto the standard number clears close-on-exec for the child's copy only.
        posix_spawn_file_actions_adddup2(&spawn.actions, child, fd);
        break;
      }
      case StreamSetup::null:
        posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamSetup::inherit: break;
    }
  }
  if (options.close_other_descriptors) posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&spawn.attributes, flags);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The child starts with the default disposition of the signals we change (SIGPIPE above all).
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&spawn.attributes, &empty);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(arguments.size() + 1);
  argv_storage.push_back(program.string());
  for (const auto& a : arguments) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    env_storage = *options.environment;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), env);
  if (rc != 0) return std::unexpected(os_error("Could not start", name, rc));

  ChildProcess child;
  child.pid_ = pid;
  child.standard_input = std::move(parent_ends[0]);
  child.standard_output = std::move(parent_ends[1]);
  child.standard_error = std::move(parent_ends[2]);
  return child;
}


}  // namespace keldo::platform
