// The system commands through desktop_invoke: the start-at-login entry in a temporary configuration folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "autostart/autostart_command.hpp"
#include "desktop_invoke_run.hpp"

using namespace keldo;

namespace {

// A missing file reads as an empty string, on which the searches and comparisons below fail.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemInvoke : public ::testing::Test {
 protected:
  // Runs the lines in one go and returns the answers keyed by sequence number, which starts at 1
  // again for each call. Looking up a number that never came gives an empty string, so a missing
  // answer fails its check. The variable keeps the entry out of the user's own autostart folder.
  std::map<std::uint64_t, std::string> invoke(const std::vector<std::string>& lines) {
    return run.invoke(lines, {}, {{"XDG_CONFIG_HOME", config.string()}});
  }
  // The order matters: config is built from the scratch folder of run, and entry from config.
  test::InvokeRun run;
  std::filesystem::path config = run.scratch.path() / "config";
  std::filesystem::path entry = config / "autostart" / "kel-do.desktop";
};

TEST_F(SystemInvoke, TheEntryOfThisProgramIsSwitchedOnAndOff) {
  auto answers = invoke({R"(["windows_autostart_status"])", R"(["windows_autostart_set",{"enabled":true}])",
                         R"(["windows_autostart_status"])"});
  EXPECT_EQ(answers[1], R"({"seq":1,"ok":"off"})");
  EXPECT_EQ(answers[2], R"({"seq":2,"ok":"on"})");
  EXPECT_EQ(answers[3], R"({"seq":3,"ok":"on"})");
  EXPECT_NE(read_file(entry).find("--start-in-tray"), std::string::npos);

  // The entry written by the previous call is still on disk, so this one starts from on. The
  // string "true" and the missing member are both refused: the switch takes a JSON boolean and
  // assumes no default.
  answers = invoke({R"(["windows_autostart_set",{"enabled":false}])", R"(["windows_autostart_set",{"enabled":"true"}])",
                    R"(["windows_autostart_set",{}])"});
  EXPECT_EQ(answers[1], R"({"seq":1,"ok":"off"})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_NE(answers[2].find(R"("err":"invalid args `enabled` for command `windows_autostart_set`: )"), std::string::npos)
      << answers[2];
  EXPECT_NE(answers[3].find(R"("err":"invalid args `enabled` for command `windows_autostart_set`: )"), std::string::npos)
      << answers[3];
}

TEST_F(SystemInvoke, AnotherProgramsEntryIsReportedAndNeverTouched) {
  std::filesystem::create_directories(entry.parent_path());
  // An entry for another program, with an extra line so that even a rewrite of the same entry
  // would show in the byte comparison below.
  const std::string foreign = autostart::autostart_entry_text("/usr/bin/altro") + "# mano dell'utente\n";
  std::ofstream(entry, std::ios::binary) << foreign;
  auto answers = invoke({R"(["windows_autostart_status"])", R"(["windows_autostart_set",{"enabled":true}])",
                         R"(["windows_autostart_set",{"enabled":false}])"});
  EXPECT_EQ(answers[1], R"({"seq":1,"ok":"foreign"})");
  // The refusal itself reaches the page, and the log keeps it under the command's name.
  const std::string refusal = "Avvio all'accesso modificato esternamente: nessuna modifica eseguita";
  EXPECT_NE(answers[2].find(R"("err":")" + refusal + '"'), std::string::npos) << answers[2];
  EXPECT_NE(answers[3].find(R"("err":")" + refusal + '"'), std::string::npos) << answers[3];
  EXPECT_EQ(read_file(entry), foreign);
  std::string log;
  for (const auto& file : std::filesystem::directory_iterator(run.scratch.path() / "logs")) log += read_file(file.path());
  // Two set calls were refused, one to switch on and one to switch off, so two lines must carry
  // both the sentence and the command's name.
  std::size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(refusal) != std::string::npos && line.find("\"desktop_windows_autostart_set\"") != std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

}  // namespace
