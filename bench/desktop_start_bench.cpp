// How long kel-do-desktop takes from its process start to the interactive library view, beside the least a
// WebKitGTK program can do.
//
// The library holds 50 series of 12 episodes, 20 of them with a cover, added by kel-do itself from a loopback
// catalogue. kel-do-desktop runs on it with the session a user has (a display with openbox, a session bus with a
// tray watcher); its start counts until the diagnostics log holds the completed "desktop_library_snapshot" line,
// which the page asks for when it first shows the library. The peer is a program of our own (this binary with
// --peer DIR): one window, one page served from a custom scheme, one script message posted on load, which it
// writes as a line to its own log. Both logs are watched with inotify, on the same Xvfb; the runs alternate, ten
// of each, and the medians are compared (the target: at most 1.15 times the peer, 1.2 from 1000 series). The log lines of the desktop's
// start are timed as they appear, and the three longest steps between two of them are printed.
//
// Options: --runs N (10), --series N (50), --episodes N (12), --covers N (20), --trace 1 (print every desktop
// run's log lines with the time each appeared), --peer-sandbox 1 (the peer's web process in WebKit's sandbox too,
// as kel-do-desktop runs its own).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "child_process.hpp"
#include "desktop_bench_kit.hpp"
#include "e2e/e2e_support.hpp"
#include "fake_tray_host.hpp"
#include "headless_desktop.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using keldo::test::EnvChange;

namespace {

// ----- runs ------------------------------------------------------------------------------------------------------

struct Run {
  double seconds = 0;
  // Each log line's operation (or phase) with the time it appeared, from the process start.
  std::vector<std::pair<std::string, double>> lines;
};

std::string label_of(const std::string& line) {
  auto v = keldo::base::json::parse(line);
  if (!v) return "?";
  auto text = [&](const char* key) {
    const auto* m = v->find(key);
    return m && m->is_string() ? *m->as_string() : std::string();
  };
  // A phase line is named by its phase; the lines of an operation (start, complete, failure) by the operation.
  const std::string event = text("event");
  return event == "phase" ? text("phase") + " phase" : text("operation") + " " + event;
}

// Starts the program, then reads the log folder as inotify reports writes, until a line holds `marker`.
std::optional<Run> timed_start(const fs::path& program, const std::vector<std::string>& args,
                               const std::vector<EnvChange>& env, const fs::path& logs, const std::string& marker,
                               const fs::path& output) {
  fs::remove_all(logs);
  fs::create_directories(logs);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, logs.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) < 0) return {};
  const auto started = Clock::now();
  auto process = std::make_unique<keldo::test::DesktopProcess>(program, args, env, output);
  Run run;
  std::map<fs::path, std::size_t> read;  // bytes of each file already split into lines
  bool found = false;
  const auto deadline = started + std::chrono::seconds(90);
  while (!found && Clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    const double now = std::chrono::duration<double>(Clock::now() - started).count();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t& done = read[entry.path()];
      for (std::size_t end; (end = bytes.find('\n', done)) != std::string::npos; done = end + 1) {
        const std::string line = bytes.substr(done, end - done);
        run.lines.emplace_back(label_of(line), now);
        if (line.find(marker) != std::string::npos && line.find("\"event\":\"complete\"") != std::string::npos) {
          run.seconds = now;
          found = true;
        }
      }
    }
    if (process->wait_exit(std::chrono::milliseconds(0))) break;
  }
  ::close(watch);
  // An orderly end where the program takes one, so the next start finds the instance free.
  process->terminate();
  if (!process->wait_exit(std::chrono::seconds(20))) std::fprintf(stderr, "a run did not end on SIGTERM\n");
  if (!found) {
    std::fprintf(stderr, "no \"%s\" line: %s\n", marker.c_str(), process->standard_error().c_str());
    return {};
  }
  return run;
}

using keldo::bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) return keldo::bench::run_peer(argv[2], argc == 4);
  int runs = 10, series = 50, episodes = 12, covers = 20, trace = 0, peer_sandbox = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--runs") runs = value;
    else if (option == "--series") series = value;
    else if (option == "--episodes") episodes = value;
    else if (option == "--covers") covers = value;
    else if (option == "--trace") trace = value;
    else if (option == "--peer-sandbox") peer_sandbox = value;
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--series N] [--episodes N] [--covers N] [--trace 1] [--peer-sandbox 1]\n", argv[0]);
      return 2;
    }
  }
  if (runs < 1) return 2;
  char pattern[] = "/tmp/keldo-desktop-start-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path self = fs::canonical("/proc/self/exe");

  int status = 1;
  {
    keldo::test::LoopbackServer site;
    const std::string urls = keldo::bench::route_library(site, series, episodes, covers);
    keldo::test::HeadlessDisplay display({.window_manager = true, .width = 1280, .height = 800});
    keldo::test::PrivateBus bus;
    if (!display.error().empty() || bus.address().empty()) {
      std::fprintf(stderr, "no private session: %s\n", display.error().c_str());
      return 1;
    }
    keldo::test::FakeTrayHost watcher(bus.address());
    const fs::path logs = dir / "logs";
    auto env = display.environment(keldo::bench::session_changes(dir, site, bus.address()));
    if (!keldo::bench::make_library(KELDO_KEL_DO, urls, dir / "library", env)) return 1;

    std::vector<std::string> peer_args = {"--peer", logs.string()};
    if (peer_sandbox) peer_args.push_back("sandbox");
    std::vector<double> ours, peer;
    std::map<std::string, std::vector<double>> steps;  // "from -> to": durations
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
      // Alternated, and each round starts with the other one, so neither always runs on a warmer machine.
      for (int turn = 0; turn < 2 && !failed; ++turn) {
        const bool desktop = (turn == 0) == (r % 2 == 0);
        std::optional<Run> run =
            desktop ? timed_start(KELDO_KEL_DO_DESKTOP, {}, env, logs, "\"operation\":\"desktop_library_snapshot\"",
                                  dir / "out")
                    : timed_start(self, peer_args, env, logs, "\"operation\":\"peer_ready\"", dir / "out");
        if (!run) {
          failed = true;
          break;
        }
        (desktop ? ours : peer).push_back(run->seconds);
        if (desktop) {
          std::string previous = "process start";
          double at = 0;
          for (const auto& [label, seen] : run->lines) {
            if (trace) std::printf("  %7.1f ms  %s\n", seen * 1e3, label.c_str());
            steps[previous + " -> " + label].push_back(seen - at);
            previous = label;
            at = seen;
          }
        }
      }
    }
    if (!failed) {
      const double a = median(ours), b = median(peer);
      std::printf("start to the interactive library (%d series x %d episodes, %d covers), median of %d:\n", series,
                  episodes, covers, runs);
      std::printf("  kel-do-desktop %.0f ms, WebKitGTK peer %.0f ms, ratio %.2f (target %.2f)\n", a * 1e3, b * 1e3,
                  a / b, series >= 1000 ? 1.2 : 1.15);
      std::vector<std::pair<double, std::string>> longest;
      for (const auto& [name, durations] : steps) longest.emplace_back(median(durations), name);
      std::sort(longest.rbegin(), longest.rend());
      std::printf("  longest steps of the desktop's start (median):\n");
      for (std::size_t i = 0; i < longest.size() && i < 3; ++i)
        std::printf("    %6.0f ms  %s\n", longest[i].first * 1e3, longest[i].second.c_str());
      status = 0;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
