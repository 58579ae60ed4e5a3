/*
 * Opens files through open_with_default_app in a forked child whose desktop environment is built
 * from a temporary folder, then checks what the handler received or which refusal came back. The
 * child sends "ok", or "err:" followed by the text and the log, through a pipe, and the parent
 * turns these bytes back into an Outcome. In the success case the handler is a shell script that
 * writes a report file, and the parent polls for that file because the handler's end is not tied
 * to the child's.
 */
#include "platform/gio/open_with_default_app.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace keldo::platform {
namespace {

namespace fs = std::filesystem;
using keldo::test::TempDir;

// GIO reads the XDG folders once per process, so each case runs in a child with its own environment: private
// data and configuration folders (no system handler can answer), no GIO modules, no session bus.
struct Outcome {
  bool ok = false;
  // The error's text, or the raw bytes when the child sent neither form, such as an empty text
  // after a crash.
  std::string text;
  std::string log;
};

Outcome open_in_child(const TempDir& home, const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe", ""};
  const pid_t pid = ::fork();
  // The child changes only its own copy of the environment. It leaves through _exit, so the copied
  // destructors, exit handlers and remaining tests of the parent do not run a second time.
  if (pid == 0) {
    ::close(fds[0]);
    // The system's type database stays readable (when installed), its applications do not.
    std::error_code ec;
    fs::create_directories(home.path() / "system", ec);
    if (fs::exists("/usr/share/mime/mime.cache")) fs::create_symlink("/usr/share/mime", home.path() / "system" / "mime", ec);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home.path() / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home.path() / "system-config").c_str(), 1);
    ::setenv("GIO_MODULE_DIR", (home.path() / "modules").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::unsetenv("DISPLAY");
    auto result = open_with_default_app(file);
    // The first line feed separates the text from the log, so the text itself must be a single
    // line.
    const std::string out =
        result ? std::string("ok") : "err:" + result.error().text() + '\n' + result.error().internal;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends when every write end is closed, which is why the parent closed its own copy
  // first. The wait comes after the reading, because a child blocked on a full pipe would never
  // exit.
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == "ok") return {true, "", ""};
  if (!got.starts_with("err:")) return {false, got, ""};
  const auto cut = got.find('\n');
  // For "err:No app\nlog" the cut is at 10: six characters from index 4 give "No app", and the
  // rest from 11 gives "log".
  return {false, got.substr(4, cut - 4), got.substr(cut + 1)};
}

// Waits for the handler's report: the handler runs on its own after GIO started it.
std::string wait_for(const fs::path& report) {
  // Waits 10 seconds at most, 1000 rounds of 10 ms. A report that never comes reads as an empty
  // string, so the caller's comparison fails instead of hanging.
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(report);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenWithDefaultApp, FileNameReachesTheHandlerAsOneArgument) {
  TempDir home;
  const fs::path report = home.path() / "report";
  const fs::path handler = home.path() / "handler.sh";
  {
    std::ofstream script(handler);
    // The script writes the argument count and the first argument to a .tmp file and then renames
    // it, so wait_for cannot see a report that is only half written.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << report.string() << ".tmp'\nmv '" << report.string()
           << ".tmp' '" << report.string() << "'\n";
  }
  fs::permissions(handler, fs::perms::owner_all);
  fs::create_directories(home.path() / "data" / "applications");
  {
    std::ofstream desktop(home.path() / "data" / "applications" / "keldo-test-player.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Test player\nExec=" << handler.string()
            << " %f\nMimeType=application/octet-stream;text/plain;video/mp4;\n";
  }
  fs::create_directories(home.path() / "config");
  {
    std::ofstream mime(home.path() / "config" / "mimeapps.list");
    mime << "[Default Applications]\napplication/octet-stream=keldo-test-player.desktop\n"
            "text/plain=keldo-test-player.desktop\nvideo/mp4=keldo-test-player.desktop\n";
  }
  // Spaces, quotes and a command substitution in one name: a shell that parsed it again would
  // split or change it, and the report would no longer be "1" and the exact path.
  const fs::path file = home.path() / "a \"b\" $(c).mp4";
  std::ofstream(file) << "not really a video";

  const auto outcome = open_in_child(home, file);
  ASSERT_TRUE(outcome.ok) << outcome.log;
  EXPECT_EQ(wait_for(report), "1\n" + file.string() + "\n");
  EXPECT_FALSE(fs::exists(home.path() / "c"));
}

TEST(OpenWithDefaultApp, NoHandlerIsAClearRefusal) {
  TempDir home;
  const fs::path file = home.path() / "episodio.mp4";
  std::ofstream(file) << "x";
  const auto outcome = open_in_child(home, file);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, kNoDefaultAppText);
}

}  // namespace
}  // namespace keldo::platform
