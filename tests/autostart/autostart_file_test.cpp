// The switch over the real entry file, checked against the desktop session's own launcher (GLib's `gio launch`).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "autostart/autostart_change.hpp"
#include "autostart/autostart_command.hpp"
#include "child_process.hpp"
#include "temp_dir.hpp"

using namespace keldo::autostart;
namespace fs = std::filesystem;

namespace {

constexpr const char* kGio = "/usr/bin/gio";

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program at `path` that writes its argument count and arguments, one a line, into the FIFO named by
// KELDO_RECORD_FIFO.
void place_recorder(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$KELDO_RECORD_FIFO\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Launches the entry the way the session does at login and returns what the program received.
std::string launch_and_record(const fs::path& entry, const fs::path& fifo) {
  if (::mkfifo(fifo.c_str(), 0600) != 0) return "no fifo";
  // Open the reading end first, so the recorder's write never waits for us.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "no fifo";
  const auto run = keldo::test::run_program(kGio, {"launch", entry.string()}, {{"KELDO_RECORD_FIFO", fifo.string()}});
  std::string received;
  if (run.exit_code == 0) {
    // A bound for a launcher that never starts the program, not a pace: the read returns as soon as it wrote.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  } else {
    received = "gio failed: " + run.err;
  }
  ::close(fd);
  return received;
}

TEST(AutostartOnTheSession, LauncherStartsThePathWithTheSwitchAlone) {
  ASSERT_TRUE(fs::exists(kGio)) << "GLib's gio tool is missing (libglib2.0-bin)";
  const char* names[] = {"con spazio", "dollaro$HOME", "apice`id`", "barra\\n", "l'apostrofo", "tab\tulato",
                         "tutti $ ` \\ ' \t insieme"};
  for (const char* name : names) {
    keldo::test::TempDir dir;
    const fs::path program = dir.path() / "install" / name / "kel-do-desktop";
    place_recorder(program);
    AutostartFileStore store(keldo::platform::AutostartEntry(dir.path() / "autostart" / "kel-do.desktop"));
    auto status = apply_autostart_change(store, program.string(), true);
    ASSERT_TRUE(status.has_value()) << name << ": " << status.error().text();
    EXPECT_EQ(*status, AutostartStatus::on);
    EXPECT_EQ(launch_and_record(dir.path() / "autostart" / "kel-do.desktop", dir.path() / "record"),
              "1\n--start-in-tray\n")
        << name;
  }
}

TEST(AutostartOnTheSession, CommandOfTheLimitAndOneUnitMore) {
  keldo::test::TempDir dir;
  // Folder names take the rest, so the command reaches exactly the length asked for.
  auto program_for_command_of = [&](std::size_t units) {
    const std::string base = (dir.path() / "install").string() + "/";
    const std::size_t fill = units - 18 - base.size() - std::string("/kel-do-desktop").size();
    return fs::path(base + std::string(fill / 2, 'a') + "/" + std::string(fill - fill / 2 - 1, 'b') +
                    "/kel-do-desktop");
  };
  const fs::path entry = dir.path() / "autostart" / "kel-do.desktop";
  AutostartFileStore store{keldo::platform::AutostartEntry(entry)};

  const fs::path at_limit = program_for_command_of(260);
  ASSERT_EQ(run_command(at_limit.string()).size(), 260u);
  place_recorder(at_limit);
  ASSERT_EQ(apply_autostart_change(store, at_limit.string(), true), AutostartStatus::on);
  EXPECT_EQ(launch_and_record(entry, dir.path() / "record"), "1\n--start-in-tray\n");
  ASSERT_EQ(apply_autostart_change(store, at_limit.string(), false), AutostartStatus::off);
  EXPECT_FALSE(fs::exists(entry));

  const fs::path over = program_for_command_of(261);
  ASSERT_EQ(run_command(over.string()).size(), 261u);
  auto refused = apply_autostart_change(store, over.string(), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Comando avvio all'accesso troppo lungo");
  EXPECT_FALSE(fs::exists(entry));

  // One left by an earlier build reads as unsupported and can still be removed.
  std::ofstream(entry, std::ios::binary) << autostart_entry_text(over.string());
  EXPECT_EQ(classify_run_value(store, over.string()), AutostartStatus::unsupported);
  EXPECT_EQ(apply_autostart_change(store, over.string(), false), AutostartStatus::off);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(AutostartOnTheSession, HandEditedEntryStaysByteForByte) {
  keldo::test::TempDir dir;
  const std::string program = "/opt/Kel-Do/kel-do-desktop";
  const fs::path entry = dir.path() / "autostart" / "kel-do.desktop";
  fs::create_directories(entry.parent_path());
  const std::string edited = autostart_entry_text(program) + "Hidden=true\n";
  std::ofstream(entry, std::ios::binary) << edited;
  const auto before = fs::last_write_time(entry);

  AutostartFileStore store{keldo::platform::AutostartEntry(entry)};
  EXPECT_EQ(classify_run_value(store, program), AutostartStatus::foreign);
  for (const bool enable : {true, false}) {
    auto result = apply_autostart_change(store, program, enable);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Avvio all'accesso modificato esternamente: nessuna modifica eseguita");
  }
  EXPECT_EQ(bytes_of(entry), edited);
  EXPECT_EQ(fs::last_write_time(entry), before);
}

}  // namespace
