// Child processes: how they end, what they inherit, and that none is left unreaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"

using namespace keldo::platform;

namespace {

ExitStatus run_shell(const std::string& script, const SpawnOptions& options = {}) {
  auto child = spawn_process("/bin/sh", {"-c", script}, options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().internal);
  if (!child) return {};
  child->standard_input = UniqueFd();
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  return status.value_or(ExitStatus{});
}

TEST(SpawnProcess, ExitCodesAndSignalsReadAsTheirText) {
  struct Case {
    const char* script;
    bool signalled;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", false, 0, "exit code: 0"},
      {"exit 7", false, 7, "exit code: 7"},
      {"kill -9 $$", true, 9, "signal: 9"},
      {"kill -15 $$", true, 15, "signal: 15"},
  };
  for (const Case& c : cases) {
    const ExitStatus status = run_shell(c.script);
    EXPECT_EQ(status.signalled, c.signalled) << c.script;
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(status.text(), c.text) << c.script;
  }
  auto missing = spawn_process("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().internal.find("program"), std::string::npos);
}

TEST(SpawnProcess, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor this process left inheritable.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(leaked);
  EXPECT_EQ(run_shell(probe).code, 1);
  SpawnOptions inherit;
  inherit.close_other_descriptors = false;
  EXPECT_EQ(run_shell(probe, inherit).code, 0);
  ::close(leaked);

  // Streams on /dev/null and a session of its own, as an installer is started.
  SpawnOptions detached;
  detached.standard_input = detached.standard_output = detached.standard_error = StreamSetup::null;
  detached.new_session = true;
  const std::string checks =
      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && "
      "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] && [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]";
  EXPECT_EQ(run_shell(checks, detached).code, 0);
  EXPECT_NE(run_shell("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]").code, 0);
}

TEST(HardenedProcess, EveryInheritedDescriptorIsClosedOnExecAndABrokenPipeIsNotFatal) {
  // One just above the standard streams and one at the top of what the limit allows.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 3);
  const int high = ::dup2(low, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20) - 1));
  ASSERT_GT(high, low);
  for (int fd : {low, high}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  harden_console_process();
  for (int fd : {low, high}) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  struct sigaction pipe_action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
  ::close(low);
  ::close(high);
}

TEST(SpawnProcess, ADroppedChildIsReapedInTheBackground) {
  pid_t pid = -1;
  {
    auto child = spawn_process("/bin/sh", {"-c", "exec cat"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Dropping the handle closes the pipes (cat sees the end of its input) and hands the child to a waiter.
  }
  // An unreaped child stays in /proc as a zombie; only a wait removes it.
  bool reaped = false;
  for (int i = 0; i < 2000 && !reaped; ++i) {
    reaped = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(reaped);
}

}  // namespace
