/*
 * Starts a program with its three standard streams redirected, feeds it the given input and
 * gathers both outputs until they close. Pipes and pseudo-terminals share one pair type, so the
 * same code launches and reads in either mode. The parent first drops its copies of the child's
 * ends, then polls both outputs together, and reaps the child only after both have ended.
 */
#include "program_runner.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace keldo::test {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec leaves the program only the copies made by dup2 on 0, 1 and 2. Without it the
  // child would inherit the write end of its own input and never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {fds[0], fds[1]};
}

Pipe make_terminal(unsigned short columns, unsigned short rows) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  // Raw output: the test reads exactly the bytes written, with no "\n" to "\r\n" translation.
  struct termios mode {};
  if (::tcgetattr(slave, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The master takes the reading place and the slave the writing place, matching a pipe's
  // direction.
  return {master, slave};
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const RunOptions& options) {
  Pipe in = make_pipe();
  Pipe out = options.terminal ? make_terminal(options.columns, options.rows) : make_pipe();
  Pipe err = options.terminal ? make_terminal(options.columns, options.rows) : make_pipe();

  std::vector<EnvChange> changes(options.environment.begin(), options.environment.end());
  std::vector<std::string> env = child_environment(changes);
  std::vector<char*> envp;
  // These pointers refer into the strings of `env`, which must stay unchanged until the exec. The
  // lists are built before the fork, so the child needs no allocation.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A new session detaches the child from the test's own controlling terminal.
    if (options.terminal) ::setsid();
    ::dup2(in.read_end, 0);
    ::dup2(out.write_end, 1);
    ::dup2(err.write_end, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in.read_end);
  ::close(out.write_end);
  ::close(err.write_end);
  if (!options.standard_input.empty()) {
    (void)!::write(in.write_end, options.standard_input.data(), options.standard_input.size());
  }
  ::close(in.write_end);

  RunResult result;
  struct Stream {
    int fd;
    std::string* sink;
  } streams[2] = {{out.read_end, &result.standard_output}, {err.read_end, &result.standard_error}};
  int open_streams = 2;
  while (open_streams > 0) {
    pollfd fds[2];
    int n = 0;
    Stream* order[2];
    for (auto& s : streams) {
      // Closed streams are left out, so `order` maps a poll slot back to its stream: once standard
      // output ends, slot 0 is standard error.
      if (s.fd < 0) continue;
      fds[n] = {s.fd, POLLIN, 0};
      order[n++] = &s;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up may arrive without readable data; the read then returns 0 or an error and
      // retires the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(order[i]->fd, buffer, sizeof buffer);
      if (got > 0) {
        order[i]->sink->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pseudo-terminal's master reports EIO once the child's last slave descriptor is gone.
        ::close(order[i]->fd);
        order[i]->fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 yields 137; a failed exec yields 127.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace keldo::test
