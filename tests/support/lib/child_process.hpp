// Running the project's programs from tests: one run to completion with its output captured, or a program kept
// running in the background (a fake site) whose lines are read as it prints them.
//
// Environment changes apply to the child only. A background program gets a pipe as standard input, closed when
// the handle goes (fake_sites --stop-on-stdin-eof then stops even if the test dies); the handle also sends
// SIGTERM and reaps it.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldo::test {

// NAME=VALUE to set, or NAME alone (no value) to remove from the child's environment.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The test's own environment with `changes` applied, as NAME=VALUE entries.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes);
// The strings as the NULL-terminated array exec and posix_spawn take (views into `strings`).
std::vector<char*> c_strings(std::vector<std::string>& strings);

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env = {});

class BackgroundProgram {
 public:
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<EnvChange>& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of standard output without its newline; nothing at end of output.
  std::optional<std::string> read_line();
  // The same, or nothing once `timeout` passed without a whole line.
  std::optional<std::string> read_line_for(std::chrono::milliseconds timeout);
  // One line to its standard input; false once the program stopped reading.
  bool write_line(std::string_view line);
  // Ends its standard input.
  void close_input();
  // Sends SIGTERM and waits for the program's end: its exit code, -1 when a signal ended it. What it printed
  // before stays readable.
  int terminate();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
};

// The build's folder of test tools (tests/support), where fake_sites and the other tools are: below
// KELDO_BIN_DIR when CTest set it, else below the build folder the test program was compiled for.
inline std::filesystem::path test_tools_dir() {
  if (const char* dir = std::getenv("KELDO_BIN_DIR"); dir != nullptr && *dir != '\0')
    return std::filesystem::path(dir) / "tests" / "support";
#ifdef KELDO_BINARY_DIR
  return std::filesystem::path(KELDO_BINARY_DIR) / "tests" / "support";
#else
  return std::filesystem::current_path();
#endif
}

}  // namespace keldo::test
