// Runs one of the project's programs as a child process and collects what it wrote, for tests that check the
// real binary's streams and exit status. With `terminal` set, standard output and standard error are two
// separate pseudo-terminals of the given size, so the program sees consoles while the test still tells the
// streams apart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keldo::test {

struct RunOptions {
  bool terminal = false;
  unsigned short columns = 80;
  unsigned short rows = 24;
  // Variables set (or, with a value of nullopt, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::string standard_input;
};

struct RunResult {
  int exit_status = -1;  // the exit status, or 128 + signal number
  std::string standard_output;
  std::string standard_error;
};

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const RunOptions& options = {});

}  // namespace keldo::test
