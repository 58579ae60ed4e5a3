// kel-do download beside curl and aria2c, side by side in one run: one loopback https media server (test CA)
// serving files made on the fly (nothing to cache, the same bytes for every tool), every output in the current
// folder's file system (run it from the build folder). Each case runs `KELDO_BENCH_ROUNDS` rounds (default 5),
// the two sides alternated (kel-do first in even rounds, the peer first in odd ones), and reports the ratio of
// the medians, kel-do ÷ peer (above 1 is slower), with the bar it should meet:
//
// (1) One 256 MiB episode, request to published file, beside `curl -o` and beside curl followed by `sync` of its
//     file and folder (kel-do's files and names are on the device when it ends). Bar: <= 1.2 x curl + sync.
//     The attempt's steps (from the diagnostic log) are split into those on its critical path (the loop's checks,
//     its waits for the body and for a checkpoint, its writes, the proof and the publication) and those beside it
//     on other threads (digest, flush, read-back, ledger commit); the slowest of the first is named. Peak memory
//     beside curl's. Bar: <= 1.5 x.
//     The same episode over one connection (connections_per_file 1) beside curl + sync, for comparison.
// (2) One 1 GiB episode beside curl + sync: the ratio must grow no worse than linearly (<= the 256 MiB one + 0.1),
//     and the peak memory not with the length.
// (3) Three 256 MiB episodes of one series (3 at once) beside `aria2c -j3 -Z` with `-x1` and with `-x4 -s4`
//     (without -Z aria2c takes the addresses as mirrors of one file). Bar: <= 1.0 x each.
// (4) One 256 MiB episode from a host that paces each connection (16 MiB/s, as media hosts do) beside
//     `aria2c -x4 -s4`. Bar: <= 1.1 x.
// The machine's load is printed before and after: on a shared machine every figure moves with it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "media_server.hpp"
#include "program_runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kEpisode = 256 * kMiB;
constexpr std::uint64_t kLong = 1024 * kMiB;
constexpr std::uint64_t kPaced = 16 * kMiB;  // bytes a second, each connection of the pacing host
constexpr const char* kSite = "www.animeworld.so";
constexpr const char* kCdn = "cdn.animeworld.so";
constexpr const char* kPacingCdn = "slow.animeworld.so";

// KELDO_BENCH_KEL_DO names another kel-do build to time (an earlier one, to compare two builds side by side).
std::string kel_do() {
  const char* other = std::getenv("KELDO_BENCH_KEL_DO");
  return other != nullptr && *other != '\0' ? other : KELDO_KEL_DO;
}

int rounds() {
  const char* text = std::getenv("KELDO_BENCH_ROUNDS");
  const int n = text ? std::atoi(text) : 5;
  return n > 0 ? n : 5;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Timed {
  double seconds = 0;
  long peak_kib = 0;  // the largest resident size of the process and of the children it waited for
  int status = -1;
};

// Runs the program with the extra environment, its output to `log`, and times it from fork to exit.
Timed timed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const fs::path& log) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    for (const auto& [k, v] : environment) ::setenv(k.c_str(), v.c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Timed t;
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.peak_kib = usage.ru_maxrss;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string series_page(const std::string& slug, int episodes) {
  std::string html = "<html><head><title>Banco Streaming</title></head><body><div class=\"widget info\">"
                     "<h1 id=\"anime-title\" class=\"title\">Banco " + slug + "</h1>"
                     "<dl class=\"meta\"><dt>Stato:</dt><dd>Finito</dd></dl></div><div class=\"widget servers\">"
                     "<div class=\"server active\" data-name=\"9\"><ul class=\"episodes range active\">";
  for (int e = 1; e <= episodes; ++e) {
    const std::string n = std::to_string(e);
    html += "<li class=\"episode\"><a data-episode-num=\"" + n + "\" href=\"/play/" + slug + "/" + n + "\">" + n +
            "</a></li>";
  }
  return html + "</ul></div></div></body></html>";
}

struct Series {
  std::string url;                  // the series page
  std::vector<std::string> paths;   // of its episodes on the media host
};

struct Bench {
  keldo::test::LoopbackServer site;
  keldo::test::MediaServer media;
  fs::path work = fs::absolute("download-bench");
  fs::path ca;

  Bench() {
    fs::remove_all(work);
    fs::create_directories(work);
    ca = keldo::test::test_ca_file();
  }
  ~Bench() { fs::remove_all(work); }

  Series add_series(const std::string& slug, int episodes, std::uint64_t bytes, std::uint64_t seed,
                    const char* host = kCdn, std::optional<std::uint64_t> pace = std::nullopt) {
    Series s;
    site.route(kSite, "/play/" + slug, keldo::test::ScriptedResponse::ok(series_page(slug, episodes)));
    for (int e = 1; e <= episodes; ++e) {
      const std::string n = std::to_string(e);
      const std::string path = "/" + slug + "/" + n + ".mp4";
      site.route(kSite, "/play/" + slug + "/" + n,
                 keldo::test::ScriptedResponse::ok("<a id=customDownloadButton href=/dl/" + slug + "/" + n + ">x</a>"));
      site.route(kSite, "/dl/" + slug + "/" + n,
                 keldo::test::ScriptedResponse::ok("<a href='https://" + std::string(host) + path + "'>Scarica</a>"));
      for (const auto& h : {std::string(host), std::string("127.0.0.1")}) {  // the peers ask by address
        media.add_generated(h, path, bytes, seed + e);
        if (pace) {
          keldo::test::MediaFaults faults;
          faults.bytes_per_second = *pace;
          media.set_faults(h, path, faults);
        }
      }
      s.paths.push_back(path);
    }
    s.url = std::string("https://") + kSite + "/play/" + slug;
    return s;
  }
  std::string peer_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(media.port()) + path;
  }

  std::map<std::string, std::string> kel_do_environment(const fs::path& root) const {
    return {{"KEL_DO_DATA_ROOT", (root / "root").string()},
            {"KEL_DO_DIAGNOSTICS_DIR", (root / "logs").string()},
            {"KEL_DO_NET_CONNECT_TO",
             media.connect_to_entry(kCdn) + "," + media.connect_to_entry(kPacingCdn) + "," + site.connect_to_entry()},
            {"KEL_DO_NET_CA_FILE", ca.string()}};
  }
  // A fresh data root with the series read and the library folder chosen; the limits given as settings.
  bool prepare(const fs::path& root, const std::string& url, const std::map<std::string, std::string>& limits) {
    fs::remove_all(root);
    fs::create_directories(root / "library");
    keldo::test::RunOptions o;
    for (const auto& [k, v] : kel_do_environment(root)) o.environment[k] = v;
    if (keldo::test::run_program(kel_do(), {"add", url}, o).exit_status != 0) return false;
    if (keldo::test::run_program(kel_do(), {"settings", "download_path", (root / "library").string()}, o)
            .exit_status != 0)
      return false;
    for (const auto& [k, v] : limits)
      if (keldo::test::run_program(kel_do(), {"settings", k, v}, o).exit_status != 0) return false;
    return true;
  }
};

// The measurements the diagnostic form logged for its one attempt.
std::optional<keldo::base::json::Value> logged_attempt(const fs::path& logs) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto v = keldo::base::json::parse(line);
      if (!v || !v->find("phase") || !v->find("phase")->as_string() ||
          *v->find("phase")->as_string() != "download_diagnostic")
        continue;
      const auto* attempts = v->find("details")->find("attempts")->as_array();
      if (attempts && !attempts->empty()) return attempts->back();
    }
  }
  return std::nullopt;
}

// The attempt's steps: those the transfer loop waits on (its critical path) and those run beside it.
void print_steps(const keldo::base::json::Value& attempt) {
  const auto* steps = attempt.find("step_us")->as_object();
  const auto head = attempt.find("head_ms")->as_i64().value_or(0);
  const auto end = attempt.find("body_end_ms")->as_i64().value_or(0);
  const auto published = attempt.find("published_ms")->as_i64().value_or(0);
  std::printf("    attempt: media head at %.2f s, body end %.2f s, published %.2f s; %lld reads, %lld checkpoints\n",
              static_cast<double>(head) / 1e3, static_cast<double>(end) / 1e3, static_cast<double>(published) / 1e3,
              static_cast<long long>(attempt.find("reads")->as_i64().value_or(0)),
              static_cast<long long>(attempt.find("checkpoints")->as_i64().value_or(0)));
  const std::vector<std::string> beside{"digest", "flush", "read_back", "commit"};
  std::string slowest;
  double most = -1;
  std::string on_path = "    on the critical path:", off_path = "    beside it, on other threads:";
  for (const auto& [name, value] : steps->members()) {
    const double s = static_cast<double>(value.as_i64().value_or(0)) / 1e6;
    char part[64];
    std::snprintf(part, sizeof part, " %s %.3f s", name.c_str(), s);
    if (std::find(beside.begin(), beside.end(), name) != beside.end()) {
      off_path += part;
      continue;
    }
    on_path += part;
    if (s > most) {
      most = s;
      slowest = name;
    }
  }
  std::printf("%s; slowest: %s\n%s\n", on_path.c_str(), slowest.c_str(), off_path.c_str());
}

void print_ratio(const char* what, const std::vector<double>& ours, const std::vector<double>& peer,
                 const char* bar) {
  const double o = median(ours), p = median(peer);
  std::printf("  %-58s kel-do %6.2f s  peer %6.2f s  kel-do/peer %.2f (bar: %s)\n", what, o, p, o / p, bar);
}

// One round of a case: kel-do and the peer in the order the round gives, each result kept.
void alternate(int round, const std::function<void()>& ours, const std::function<void()>& peer) {
  if (round % 2 == 0) {
    ours();
    peer();
  } else {
    peer();
    ours();
  }
}

bool failed(const Timed& t, const char* who) {
  if (t.status == 0) return false;
  std::fprintf(stderr, "%s failed (exit %d); see download-bench/*.log\n", who, t.status);
  return true;
}

}  // namespace

int main() {
  Bench b;
  const Series one = b.add_series("uno.U1", 1, kEpisode, 0);
  const Series three = b.add_series("tre.T3", 3, kEpisode, 10);
  const Series longer = b.add_series("lungo.L1", 1, kLong, 20);
  const Series paced = b.add_series("lento.P1", 1, kEpisode, 30, kPacingCdn, kPaced);
  const int n = rounds();
  const fs::path log = b.work / "runs.log";
  const std::string load_before = load();

  std::vector<double> one_ours, one_curl, one_sync, long_ours, long_sync, three_ours, three_x1, three_x4, paced_ours,
      paced_x4, one_single, single_sync;
  long one_peak = 0, long_peak = 0, curl_peak = 0, single_peak = 0;
  std::vector<std::pair<double, keldo::base::json::Value>> attempts;
  const fs::path root = b.work / "kel-do";
  const fs::path out = b.work / "peer";
  auto curl = [&](const std::string& path, bool sync) {
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string file = (out / "episode.mp4").string();
    std::string command = "curl -s --cacert " + b.ca.string() + " -o " + file + " " + b.peer_url(path);
    if (sync) command += " && sync " + file + " " + out.string();
    auto t = timed({"sh", "-c", command}, {}, log);
    fs::remove_all(out);
    return t;
  };
  auto aria = [&](const Series& s, const std::string& connections) {
    fs::remove_all(out);
    std::string command = "aria2c -q --ca-certificate=" + b.ca.string() + " " + connections +
                          " -j3 -Z --file-allocation=none --allow-overwrite=true -d " + out.string();
    for (const auto& path : s.paths) command += " " + b.peer_url(path);
    auto t = timed({"sh", "-c", command}, {}, log);
    fs::remove_all(out);
    return t;
  };
  // kel-do downloading the missing episodes of a fresh library (the diagnostic form for one episode).
  auto ours = [&](const Series& s, const std::map<std::string, std::string>& limits, bool diagnostic) {
    if (!b.prepare(root, s.url, limits)) return Timed{};
    std::vector<std::string> argv{kel_do(), "download"};
    if (diagnostic) argv.insert(argv.end(), {"--diagnostic", s.url, "--episode", "1"});
    else argv.push_back(s.url);
    auto t = timed(argv, b.kel_do_environment(root), log);
    if (diagnostic)
      if (auto attempt = logged_attempt(root / "logs")) attempts.emplace_back(t.seconds, *attempt);
    fs::remove_all(root);
    return t;
  };

  bool ok = true;
  for (int r = 0; r < n && ok; ++r) {
    alternate(
        r,
        [&] {
          auto t = ours(one, {}, true);
          ok = ok && !failed(t, "kel-do (one episode)");
          one_ours.push_back(t.seconds);
          one_peak = std::max(one_peak, t.peak_kib);
        },
        [&] {
          auto t = curl(one.paths[0], false);
          ok = ok && !failed(t, "curl");
          one_curl.push_back(t.seconds);
          curl_peak = std::max(curl_peak, t.peak_kib);
          auto s = curl(one.paths[0], true);
          ok = ok && !failed(s, "curl + sync");
          one_sync.push_back(s.seconds);
        });
    alternate(
        r,
        [&] {
          auto t = ours(one, {{"connections_per_file", "1"}}, false);
          ok = ok && !failed(t, "kel-do (one episode, one connection)");
          one_single.push_back(t.seconds);
          single_peak = std::max(single_peak, t.peak_kib);
        },
        [&] {
          auto s = curl(one.paths[0], true);
          ok = ok && !failed(s, "curl + sync");
          single_sync.push_back(s.seconds);
        });
    alternate(
        r,
        [&] {
          auto t = ours(longer, {}, false);
          ok = ok && !failed(t, "kel-do (1 GiB)");
          long_ours.push_back(t.seconds);
          long_peak = std::max(long_peak, t.peak_kib);
        },
        [&] {
          auto t = curl(longer.paths[0], true);
          ok = ok && !failed(t, "curl + sync (1 GiB)");
          long_sync.push_back(t.seconds);
        });
    alternate(
        r,
        [&] {
          auto t = ours(three, {{"parallel_episodes", "3"}}, false);
          ok = ok && !failed(t, "kel-do (three episodes)");
          three_ours.push_back(t.seconds);
        },
        [&] {
          auto x1 = aria(three, "-x1");
          ok = ok && !failed(x1, "aria2c -x1");
          three_x1.push_back(x1.seconds);
          auto x4 = aria(three, "-x4 -s4");
          ok = ok && !failed(x4, "aria2c -x4 -s4");
          three_x4.push_back(x4.seconds);
        });
    alternate(
        r,
        [&] {
          auto t = ours(paced, {}, false);
          ok = ok && !failed(t, "kel-do (paced host)");
          paced_ours.push_back(t.seconds);
        },
        [&] {
          auto t = aria(paced, "-x4 -s4");
          ok = ok && !failed(t, "aria2c -x4 -s4 (paced host)");
          paced_x4.push_back(t.seconds);
        });
  }
  if (!ok) return 1;

  std::printf("download bench: loopback https, %d rounds alternated, medians; load before %s, after %s\n", n,
              load_before.c_str(), load().c_str());
  print_ratio("one 256 MiB episode, request to published file vs curl -o", one_ours, one_curl, "report");
  print_ratio("the same vs curl -o followed by sync of its file", one_ours, one_sync, "<= 1.2");
  // The steps of the round whose time is the median.
  std::sort(attempts.begin(), attempts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  if (!attempts.empty()) print_steps(attempts[attempts.size() / 2].second);
  std::printf("    peak memory kel-do %ld KiB, curl %ld KiB: %.2f x (bar: <= 1.5)\n", one_peak, curl_peak,
              static_cast<double>(one_peak) / static_cast<double>(curl_peak));
  print_ratio("the same over one connection vs curl -o followed by sync", one_single, single_sync, "report");
  std::printf("    peak memory kel-do %ld KiB over one connection\n", single_peak);
  print_ratio("one 1 GiB episode vs curl -o followed by sync", long_ours, long_sync, "<= the 256 MiB one + 0.1");
  std::printf("    peak memory kel-do %ld KiB at 1 GiB, %ld KiB at 256 MiB\n", long_peak, one_peak);
  print_ratio("three 256 MiB episodes vs aria2c -x1 -j3 -Z", three_ours, three_x1, "<= 1.0");
  print_ratio("three 256 MiB episodes vs aria2c -x4 -s4 -j3 -Z", three_ours, three_x4, "<= 1.0");
  print_ratio("one episode, host pacing each connection vs aria2c -x4 -s4", paced_ours, paced_x4, "<= 1.1");
  std::printf("    (both read the episode over four connections: kel-do in segments, as connections_per_file says)\n");
  return 0;
}
