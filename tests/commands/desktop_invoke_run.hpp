// Runs desktop_invoke over input lines with a fresh data root and diagnostics folder, and collects its answer
// lines by sequence number (event lines under 0, in order).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

namespace keldo::test {

class InvokeRun {
 public:
  std::map<std::uint64_t, std::string> invoke(const std::vector<std::string>& lines,
                                              const std::vector<std::string>& options = {},
                                              std::vector<EnvChange> env = {}) {
    const auto input = scratch.path() / "input.jsonl";
    {
      std::ofstream out(input, std::ios::binary);
      for (const auto& line : lines) out << line << '\n';
    }
    // A test that built its own library names its data root; the others get the scratch folder's.
    if (std::none_of(env.begin(), env.end(), [](const EnvChange& e) { return e.first == "KEL_DO_DATA_ROOT"; }))
      env.push_back({"KEL_DO_DATA_ROOT", (scratch.path() / "data").string()});
    env.push_back({"KEL_DO_DIAGNOSTICS_DIR", (scratch.path() / "logs").string()});
    env.push_back({"INVOKE_INPUT", input.string()});
    std::vector<std::string> args = {"-c", R"(exec "$0" "$@" < "$INVOKE_INPUT")",
                                     (test_tools_dir() / "desktop_invoke").string()};
    args.insert(args.end(), options.begin(), options.end());
    auto result = run_program("/bin/sh", args, env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::uint64_t, std::string> answers;
    std::size_t start = 0;
    while (start < result.out.size()) {
      std::size_t end = result.out.find('\n', start);
      if (end == std::string::npos) end = result.out.size();
      std::string line = result.out.substr(start, end - start);
      start = end + 1;
      auto parsed = base::json::parse(line);
      if (!parsed) {
        ADD_FAILURE() << "not a JSON line: " << line;
        continue;
      }
      if (const auto* seq = parsed->find("seq")) {
        EXPECT_EQ(answers.count(*seq->as_u64()), 0u) << "answered twice: " << line;
        answers[*seq->as_u64()] = line;
      } else {
        events.push_back(line);
      }
    }
    return answers;
  }

  TempDir scratch;
  std::vector<std::string> events;
};

}  // namespace keldo::test
