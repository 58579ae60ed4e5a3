// How much CPU kel-do-desktop's web process spends on a round of view switches and scrolls, beside the bare
// WebKitGTK peer page of the start benchmark driven by the same input.
//
// The library and the session are the start benchmark's: 50 series of 12 episodes, 20 with a cover, a private
// Xvfb (1600 x 1000) with openbox, a private session bus with a tray watcher; the first series' first episode is
// a clip made with ffmpeg. Each run starts one program, waits for its ready line, maximizes its window and lets
// it settle; then the round sends real input with xdotool: a click on the first card (the series opens), Tab and
// Return (its first episode plays), a click on "Esci dal player", one on "Libreria" in the sidebar (the library
// again), three wheel clicks down, three up. Every step gets the same window of time; the CPU time (user + system, from
// /proc/<pid>/stat) of the program's WebKitWebProcess descendants is read every 100 ms. Per step the bench prints
// the median CPU time and the cores still busy in the last second of the window (a view that keeps a core busy
// after it has drawn shows there). Runs alternate, each round starting with the other program; medians compared
// (the target: at most 2 times the peer). The load average is printed with the figures.
//
// Options: --runs N (5), --window MS (3000, each step's time), --series N (50), --covers N (20), --shots DIR
// (a screenshot after each step of the first desktop run), --hold S (the first desktop run prints its web
// processes' ids and waits S seconds before its round, for a profiler to attach), --desktop PATH (another build
// of kel-do-desktop, to compare before and after a change), --screen WxH (1600x1000), --theme light (the round in
// the light theme, chosen with "Chiaro" at the foot of the sidebar), --peer-sandbox 1 (the peer's web process in WebKit's
// sandbox too, as kel-do-desktop runs its own), --env NAME=VALUE (repeatable; given to both programs, e.g. to try
// a WebKit setting).
#include <dirent.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "desktop_bench_kit.hpp"
#include "fake_tray_host.hpp"
#include "headless_desktop.hpp"
#include "loopback_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using keldo::bench::median;
using keldo::test::EnvChange;

namespace {

const std::string kMainTitle = "Kel-Do \xC2\xB7 Cineteca";

// ----- CPU time of a process tree --------------------------------------------------------------------------------

struct Stat {
  pid_t parent = 0;
  std::string name;
  double seconds = 0;  // user + system
};

std::optional<Stat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name sits in parentheses and may hold blanks: the fields after it are counted from its last ')'.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Stat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // From the state (field 3): ppid is field 4, utime 14, stime 15.
  if (fields.size() < 13) return std::nullopt;
  stat.parent = static_cast<pid_t>(std::atol(fields[1].c_str()));
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  stat.seconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
  return stat;
}

struct TreeTime {
  double web = 0;      // the WebKitWebProcess descendants
  double program = 0;  // the program's own process
  std::vector<pid_t> web_pids;
};

TreeTime tree_time(pid_t root) {
  std::map<pid_t, Stat> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      if (auto stat = read_stat(pid)) all.emplace(pid, *stat);
    }
    ::closedir(proc);
  }
  const auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      if (pid == root) return true;
      auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.parent;
    }
    return false;
  };
  TreeTime time;
  for (const auto& [pid, stat] : all) {
    if (pid == root) time.program = stat.seconds;
    // The kernel keeps 15 characters of a name: "WebKitWebProces".
    else if (stat.name.starts_with("WebKitWebProces") && descends(stat.parent)) {
      time.web += stat.seconds;
      time.web_pids.push_back(pid);
    }
  }
  return time;
}

std::vector<pid_t> web_processes(pid_t root) { return tree_time(root).web_pids; }

// ----- the round -------------------------------------------------------------------------------------------------

struct Step {
  const char* name;
  // xdotool's words; "{w}" stands for the window's id, "{x:P}" / "{y:P}" for P per cent of its width / height,
  // "{b:N}" / "{r:N}" for N pixels from its bottom / right edge.
  std::vector<std::string> words;
};

std::vector<Step> round_steps() {
  // The first card's picture sits there in both themes at both screen sizes; the first Tab of the series page
  // reaches "Riproduci episodio 1" when its file is present; "Esci dal player" is at the right of the player's bar.
  return {
      {"open the first series", {"mousemove", "--window", "{w}", "280", "380", "click", "1"}},
      {"play its first episode", {"key", "Tab", "Return"}},
      {"leave the player", {"mousemove", "--window", "{w}", "{r:88}", "34", "click", "1"}},
      {"back to the library", {"mousemove", "--window", "{w}", "70", "115", "click", "1"}},
      {"3 wheel clicks down", {"mousemove", "--window", "{w}", "{x:60}", "{y:60}", "click", "--repeat", "3", "--delay", "150", "5"}},
      {"3 wheel clicks up", {"mousemove", "--window", "{w}", "{x:60}", "{y:60}", "click", "--repeat", "3", "--delay", "150", "4"}},
  };
}

std::vector<std::string> expand(const std::vector<std::string>& words, const keldo::test::X11Window& window) {
  std::vector<std::string> out;
  for (const auto& word : words) {
    if (word == "{w}") out.push_back(std::to_string(window.id));
    else if (word.starts_with("{x:")) out.push_back(std::to_string(window.width * std::atoi(word.c_str() + 3) / 100));
    else if (word.starts_with("{y:")) out.push_back(std::to_string(window.height * std::atoi(word.c_str() + 3) / 100));
    else if (word.starts_with("{b:")) out.push_back(std::to_string(window.height - std::atoi(word.c_str() + 3)));
    else if (word.starts_with("{r:")) out.push_back(std::to_string(window.width - std::atoi(word.c_str() + 3)));
    else out.push_back(word);
  }
  return out;
}

struct StepFigures {
  double cpu = 0;   // core-seconds of the web process over the step's window
  double tail = 0;  // cores busy in its last second
  double program = 0;
};

struct RoundFigures {
  double idle = 0;  // cores busy while nothing happens, before the round
  std::vector<StepFigures> steps;
  double total() const {
    double sum = 0;
    for (const auto& s : steps) sum += s.cpu;
    return sum;
  }
};

bool log_holds(const fs::path& logs, const std::string& marker) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (line.find(marker) != std::string::npos && line.find("\"event\":\"complete\"") != std::string::npos)
        return true;
  }
  return false;
}

std::optional<RoundFigures> timed_round(const fs::path& program, const std::vector<std::string>& args,
                                        const std::vector<EnvChange>& env, const fs::path& logs,
                                        const std::string& marker, const std::string& title,
                                        const std::string& display, std::chrono::milliseconds window,
                                        const fs::path& output, const fs::path& shots, std::chrono::seconds hold, bool light) {
  fs::remove_all(logs);
  fs::create_directories(logs);
  auto process = std::make_unique<keldo::test::DesktopProcess>(program, args, env, output);
  keldo::test::X11Probe probe(display);
  std::optional<keldo::test::X11Window> found;
  const bool ready = keldo::test::wait_until([&] { return log_holds(logs, marker); }, 90s) &&
                     keldo::test::wait_until([&] { return (found = probe.find(title)) && found->viewable; }, 30s);
  std::optional<RoundFigures> figures;
  if (ready) {
    probe.set_maximized(found->id, true);
    keldo::test::wait_until([&] { return (found = probe.find(title)) && found->maximized; }, 10s);
    // The covers arrive and the first paint ends; then a quiet stretch shows what the page costs doing nothing.
    std::this_thread::sleep_for(3s);
    found = probe.find(title);
    if (light) {
      // "Chiaro", at the foot of the sidebar: the page keeps the choice, and the round runs in the light theme.
      keldo::test::run_program("/usr/bin/xdotool", expand({"mousemove", "--window", "{w}", "140", "{b:40}", "click", "1"}, *found), env);
      std::this_thread::sleep_for(3s);
    }
    if (hold.count() > 0) {
      std::printf("web processes of %d:", process->pid());
      for (pid_t pid : web_processes(process->pid())) std::printf(" %d", pid);
      std::printf("; held %lld s\n", static_cast<long long>(hold.count()));
      std::fflush(stdout);
      std::this_thread::sleep_for(hold);
    }
    RoundFigures round;
    const TreeTime before_idle = tree_time(process->pid());
    std::this_thread::sleep_for(2s);
    round.idle = (tree_time(process->pid()).web - before_idle.web) / 2.0;
    const auto steps = round_steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const TreeTime start = tree_time(process->pid());
      const auto started = Clock::now();
      keldo::test::run_program("/usr/bin/xdotool", expand(steps[i].words, *found), env);
      const auto tail_from = started + window - 1s;
      std::optional<TreeTime> at_tail;
      while (Clock::now() < started + window) {
        std::this_thread::sleep_for(100ms);
        if (!at_tail && Clock::now() >= tail_from) at_tail = tree_time(process->pid());
      }
      const TreeTime end = tree_time(process->pid());
      const double tail_seconds =
          std::chrono::duration<double>(Clock::now() - std::max(tail_from, started)).count();
      StepFigures step;
      step.cpu = end.web - start.web;
      step.tail = at_tail ? (end.web - at_tail->web) / tail_seconds : 0;
      step.program = end.program - start.program;
      round.steps.push_back(step);
      if (!shots.empty()) {
        keldo::test::run_program(KELDO_SCREEN_SHOT, {(shots / ("step-" + std::to_string(i + 1) + ".png")).string()},
                                 env);
      }
    }
    figures = round;
  } else {
    std::fprintf(stderr, "%s was never ready: %s\n", program.c_str(), process->standard_error().c_str());
  }
  process->terminate();
  if (!process->wait_exit(20s)) std::fprintf(stderr, "a run did not end on SIGTERM\n");
  return figures;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " / " + five;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) return keldo::bench::run_peer(argv[2], argc == 4);
  int runs = 5, window_ms = 3000, series = 50, covers = 20, peer_sandbox = 0;
  fs::path shots, desktop_program = KELDO_KEL_DO_DESKTOP;
  std::chrono::seconds hold{0};
  int width = 1600, height = 1000;
  bool light = false;
  std::vector<EnvChange> extra;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--runs") runs = std::atoi(value);
    else if (option == "--window") window_ms = std::atoi(value);
    else if (option == "--series") series = std::atoi(value);
    else if (option == "--covers") covers = std::atoi(value);
    else if (option == "--shots") shots = value;
    else if (option == "--desktop") desktop_program = value;
    else if (option == "--theme") light = std::strcmp(value, "light") == 0;
    else if (option == "--screen" && std::sscanf(value, "%dx%d", &width, &height) == 2) {
    }
    else if (option == "--hold") hold = std::chrono::seconds(std::atoi(value));
    else if (option == "--peer-sandbox") peer_sandbox = std::atoi(value);
    else if (option == "--env" && std::strchr(value, '=')) {
      const std::string pair = value;
      extra.emplace_back(pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--window MS] [--series N] [--covers N] [--shots DIR] [--hold S] [--desktop PATH] [--screen WxH] [--theme light] [--peer-sandbox 1] "
                   "[--env NAME=VALUE]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (runs < 1 || window_ms < 1500) return 2;
  if (!shots.empty()) fs::create_directories(shots);
  char pattern[] = "/tmp/keldo-page-cpu-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path self = fs::canonical("/proc/self/exe");
  const auto window = std::chrono::milliseconds(window_ms);

  int status = 1;
  {
    keldo::test::LoopbackServer site;
    const std::string urls = keldo::bench::route_library(site, series, 12, covers);
    keldo::test::HeadlessDisplay display({.window_manager = true, .width = width, .height = height});
    keldo::test::PrivateBus bus;
    if (!display.error().empty() || bus.address().empty()) {
      std::fprintf(stderr, "no private session: %s\n", display.error().c_str());
      return 1;
    }
    keldo::test::FakeTrayHost watcher(bus.address());
    const fs::path logs = dir / "logs";
    std::vector<EnvChange> changes = keldo::bench::session_changes(dir, site, bus.address());
    changes.insert(changes.end(), extra.begin(), extra.end());
    const auto env = display.environment(changes);
    if (!keldo::bench::make_library(KELDO_KEL_DO, urls, dir / "library", env)) return 1;
    // The first series' first episode, a clip the player plays (where the library keeps a finished series).
    const fs::path clip = dir / "library" / "completi" / "sub_ita" / "Serie numero 1" / "Episodio 01.mp4";
    fs::create_directories(clip.parent_path());
    auto made = keldo::test::run_program("/usr/bin/ffmpeg", std::vector<std::string>{"-v", "error", "-y", "-f", "lavfi", "-i",
                                                             "testsrc=size=800x400:rate=10", "-t", "60", "-c:v",
                                                             "libx264", "-preset", "ultrafast", "-g", "10", clip.string()}, env);
    if (made.exit_code != 0) {
      std::fprintf(stderr, "no clip: %s\n", made.err.c_str());
      return 1;
    }

    std::vector<std::string> peer_args = {"--peer", logs.string()};
    if (peer_sandbox) peer_args.push_back("sandbox");
    std::vector<RoundFigures> ours, peer;
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
      for (int turn = 0; turn < 2 && !failed; ++turn) {
        const bool desktop = (turn == 0) == (r % 2 == 0);
        std::optional<RoundFigures> round =
            desktop ? timed_round(desktop_program, {}, env, logs, "\"operation\":\"desktop_library_snapshot\"",
                                  kMainTitle, display.display(), window, dir / "out", ours.empty() ? shots : fs::path(),
                                  ours.empty() ? hold : 0s, light)
                    : timed_round(self, peer_args, env, logs, "\"operation\":\"peer_ready\"", "Peer",
                                  display.display(), window, dir / "out", fs::path(), 0s, light);
        if (!round) {
          failed = true;
          break;
        }
        (desktop ? ours : peer).push_back(*round);
      }
    }
    if (!failed) {
      const auto column = [](const std::vector<RoundFigures>& rounds, auto pick) {
        std::vector<double> values;
        for (const auto& r : rounds) values.push_back(pick(r));
        return median(values);
      };
      const double a = column(ours, [](const RoundFigures& r) { return r.total(); });
      const double b = column(peer, [](const RoundFigures& r) { return r.total(); });
      std::printf("web process CPU for a round of view switches and scrolls (%d series, %d covers, %d ms a step), "
                  "median of %d, load %s:\n",
                  series, covers, window_ms, runs, load_average().c_str());
      std::printf("  kel-do-desktop %.2f core-s, WebKitGTK peer %.2f core-s, ratio %.2f (target 2.00)\n", a, b,
                  b > 0 ? a / b : 0.0);
      std::printf("  idle before the round: kel-do-desktop %.3f cores, peer %.3f cores\n",
                  column(ours, [](const RoundFigures& r) { return r.idle; }),
                  column(peer, [](const RoundFigures& r) { return r.idle; }));
      const auto steps = round_steps();
      std::printf("  %-24s %12s %12s %14s %12s\n", "step", "desktop cpu", "last 1 s", "desktop's own", "peer cpu");
      for (std::size_t i = 0; i < steps.size(); ++i) {
        std::printf("  %-24s %10.2f s %9.2f cr %12.2f s %10.2f s\n", steps[i].name,
                    column(ours, [&](const RoundFigures& r) { return r.steps[i].cpu; }),
                    column(ours, [&](const RoundFigures& r) { return r.steps[i].tail; }),
                    column(ours, [&](const RoundFigures& r) { return r.steps[i].program; }),
                    column(peer, [&](const RoundFigures& r) { return r.steps[i].cpu; }));
      }
      status = 0;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
