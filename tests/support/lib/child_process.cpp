/*
 * Starts other programs for tests, either run to the end with their output collected or kept in
 * the background and spoken to line by line. The first kind goes through the shared program
 * runner; the second is spawned here with two pipes. Both ways of reading a line share one buffer,
 * so they can be mixed freely. A value of -1 marks a closed descriptor or an absent process, and
 * no lock guards this state.
 */
#include "child_process.hpp"

#include "program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace keldo::test {

// Starts from this process's own environment. A change with a value sets or replaces the name, one
// without removes it.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Cuts at the first equals sign, so "A=b=c" gives A the value "b=c".
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the list is
// used. The null at the end is how the exec family finds its length.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

namespace {

// Spawns with the given descriptors as 0, 1 and 2 (-1: /dev/null).
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::vector<EnvChange>& env, int in, int out, int err, const std::vector<int>& close_in_child) {
  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[3] = {in, out, err};
  // dup2 gives the child copies without the close-on-exec flag, so they survive the exec while the
  // flagged originals vanish.
  for (int fd = 0; fd < 3; ++fd) {
    if (targets[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, targets[fd], fd);
    else posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  // posix_spawn returns its error number directly, so any value but 0 is a failure.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A signal may interrupt the wait, which is then repeated. A child ended by a signal gives -1, not
// an exit code.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env) {
  RunOptions options;
  for (const auto& [name, value] : env) options.environment[name] = value;
  RunResult run = run_program(program.string(), args, options);
  // Statuses from 128 up are folded into -1: 127 stays 127, 139 becomes -1.
  return ProgramResult{run.exit_status >= 128 ? -1 : run.exit_status, std::move(run.standard_output),
                       std::move(run.standard_error)};
}

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const std::vector<EnvChange>& env) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end of
  // its own input would never see that input end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  pid_ = spawn(program, args, env, in_pipe[0], out_pipe[1], STDERR_FILENO, {});
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent has closed its copies of the child's ends by now. Had it kept the output's write
  // end, reading would never reach the end after the child exits.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
}

BackgroundProgram::~BackgroundProgram() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Collects the child so that no zombie remains. The wait has no time limit, so the child must
    // end on SIGTERM.
    wait_exit(pid_);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

int BackgroundProgram::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const int code = wait_exit(pid_);
  // Stops the destructor from signalling a process id that the system may have given to another
  // process.
  pid_ = -1;
  return code;
}

std::optional<std::string> BackgroundProgram::read_line() {
  while (true) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // One read can bring several lines: from "a\nb\n" this call returns "a" and leaves "b\n" for
      // the next.
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    char chunk[1024];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      // At the end of output, text without a final newline still counts as one last line.
      if (buffer_.empty()) return std::nullopt;
      std::string rest = std::move(buffer_);
      buffer_.clear();
      return rest;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> BackgroundProgram::read_line_for(std::chrono::milliseconds timeout) {
  // One deadline covers all the reads, so a program that sends a few bytes at a time cannot
  // stretch the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find('\n') == std::string::npos && stdout_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On a timeout, a partial line stays in the buffer for a later call.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // Cannot block here: either a whole line is buffered or the output is closed.
  return read_line();
}

bool BackgroundProgram::write_line(std::string_view line) {
  if (stdin_fd_ < 0) return false;
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  // A pipe may accept only part of the text, so each pass continues after the bytes already
  // written.
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The child sees the end of its input once this end is closed; write_line returns false from then
// on.
void BackgroundProgram::close_input() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

}  // namespace keldo::test
