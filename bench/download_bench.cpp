// kel-do download beside curl and aria2c, side by side in one run: one loopback https media server (test CA)
// serving 256 MiB files made on the fly (nothing to cache, the same for every tool), every output in the current
// folder's file system (run it from the build folder).
//
// (1) One episode on one connection: `kel-do download` from request to published file, and its transfer from the
//     media request to the end of the run (proof and publication included), beside `curl -o`. Bar: 0.5x curl.
// (2) Three episodes of one series, kel-do with 3 parallel episodes, 4 per host, 4 in total, beside
//     `aria2c -x4 -s4 -j3 --file-allocation=none` on the same files: wall time until all three are complete.
//     Bar: kel-do no slower.
// Each peer is timed once more followed by `sync` of its own files and their folder, since kel-do's files (and
// their names) are on the device when it ends; a plain `sync` would also time what other programs left to write.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fstream>

#include "base/json.hpp"
#include "loopback_server.hpp"
#include "media_server.hpp"
#include "program_runner.hpp"
#include "loopback_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = 256ull * 1024 * 1024;
constexpr const char* kSite = "www.animeworld.so";
constexpr const char* kCdn = "cdn.animeworld.so";

// KELDO_BENCH_KEL_DO names another kel-do build to time (an earlier one, to compare two builds side by side).
std::string kel_do() {
  const char* other = std::getenv("KELDO_BENCH_KEL_DO");
  return other != nullptr && *other != '\0' ? other : KELDO_KEL_DO;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

  std::string add_series(const std::string& slug, int episodes, std::uint64_t seed) {
    site.route(kSite, "/play/" + slug, keldo::test::ScriptedResponse::ok(series_page(slug, episodes)));
    for (int e = 1; e <= episodes; ++e) {
      const std::string n = std::to_string(e);
      const std::string path = "/" + slug + "/" + n + ".mp4";
      site.route(kSite, "/play/" + slug + "/" + n,
                 keldo::test::ScriptedResponse::ok("<a id=customDownloadButton href=/dl/" + slug + "/" + n + ">x</a>"));
      site.route(kSite, "/dl/" + slug + "/" + n,
                 keldo::test::ScriptedResponse::ok("<a href='https://" + std::string(kCdn) + path + "'>Scarica</a>"));
      media.add_generated(kCdn, path, kBytes, seed + e);
      media.add_generated("127.0.0.1", path, kBytes, seed + e);  // the peers ask by address
    }
    return std::string("https://") + kSite + "/play/" + slug;
  }
  std::string peer_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(media.port()) + path;
  }

  keldo::test::RunOptions kel_do_options(const fs::path& root) const {
    keldo::test::RunOptions o;
    o.environment["KEL_DO_DATA_ROOT"] = (root / "root").string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (root / "logs").string();
    o.environment["KEL_DO_NET_CONNECT_TO"] = media.connect_to_entry(kCdn) + "," + site.connect_to_entry();
    o.environment["KEL_DO_NET_CA_FILE"] = ca.string();
    return o;
  }
  // A data root with the series read and the library folder chosen; the limits given as settings.
  bool prepare(const fs::path& root, const std::string& url, const std::map<std::string, std::string>& limits) {
    fs::create_directories(root / "library");
    const auto o = kel_do_options(root);
    if (keldo::test::run_program(kel_do(), {"add", url}, o).exit_status != 0) return false;
    if (keldo::test::run_program(kel_do(), {"settings", "download_path", (root / "library").string()}, o)
            .exit_status != 0)
      return false;
    for (const auto& [k, v] : limits)
      if (keldo::test::run_program(kel_do(), {"settings", k, v}, o).exit_status != 0) return false;
    return true;
  }
};

int run_shell(const std::string& command) { return std::system(command.c_str()); }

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

// Each step of the attempt in seconds, those of the transfer loop as a share of the body's time; the slowest of
// the transfer and the slowest after the body (proof, publication) named.
void print_steps(const keldo::base::json::Value& attempt, double body_seconds) {
  const auto* steps = attempt.find("step_us")->as_object();
  std::string slowest_body, slowest_after;
  double most_body = -1, most_after = -1;
  std::printf("    steps of the attempt:");
  for (const auto& [name, value] : steps->members()) {
    const double s = static_cast<double>(value.as_i64().value_or(0)) / 1e6;
    const bool after = name == "proof" || name == "publish";
    if (after) {
      std::printf(" %s %.2f s (after the body)", name.c_str(), s);
    } else {
      std::printf(" %s %.2f s (%.0f%%)", name.c_str(), s, 100 * s / body_seconds);
    }
    auto& most = after ? most_after : most_body;
    if (s > most) {
      most = s;
      (after ? slowest_after : slowest_body) = name;
    }
  }
  std::printf("\n    slowest step of the transfer: %s; after the body: %s; %lld reads, %lld checkpoints\n",
              slowest_body.c_str(), slowest_after.c_str(),
              static_cast<long long>(attempt.find("reads")->as_i64().value_or(0)),
              static_cast<long long>(attempt.find("checkpoints")->as_i64().value_or(0)));
}

// Where a run's wall time went, seen from the media server: from the start to the first media request (start-up,
// pages, resolution), the media requests until their last body byte was sent (transfer), and from there to the
// end of the run (for kel-do: the last proofs and publications, and the exit). Each of the three is named.
void print_timeline(const char* who, const keldo::test::MediaServer& media, const std::vector<std::string>& paths,
                    Clock::time_point start, double total) {
  std::optional<Clock::time_point> first, last;
  for (const auto& path : paths)
    for (const auto& r : media.requests_for(path)) {
      if (r.time < start || r.time > start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(total)))
        continue;
      if (!first || r.time < *first) first = r.time;
      if (r.finished && (!last || *r.finished > *last)) last = *r.finished;
    }
  if (!first || !last) return;
  const double before = std::chrono::duration<double>(*first - start).count();
  const double transfer = std::chrono::duration<double>(*last - *first).count();
  const double after = total - before - transfer;
  const char* slowest = before >= transfer && before >= after ? "before the media" : transfer >= after ? "transfer" : "after the last body byte";
  std::printf("    %s: before the first media request %.2f s, media requests to their last body byte %.2f s, "
              "after it %.2f s; slowest: %s\n",
              who, before, transfer, after, slowest);
}

void print_ratio(const char* what, double ours, double peer, const char* bar) {
  std::printf("  %-52s kel-do %7.2f s  peer %7.2f s  peer/kel-do %.2f (bar: %s)\n", what, ours, peer, peer / ours, bar);
}

}  // namespace

int main() {
  Bench b;
  const std::string one = b.add_series("uno.U1", 1, 0);
  const std::string three = b.add_series("tre.T3", 3, 10);

  // (1) one episode on one connection.
  const fs::path r1 = b.work / "one";
  if (!b.prepare(r1, one, {})) {
    std::fprintf(stderr, "could not prepare the one-episode library\n");
    return 1;
  }
  auto start = Clock::now();
  // The diagnostic form: the same download of the one missing episode, with its measurements in the log.
  auto ran = keldo::test::run_program(kel_do(), {"download", "--diagnostic", one, "--episode", "1"},
                                      b.kel_do_options(r1));
  const double ours_whole = seconds_since(start);
  const auto attempt = logged_attempt(r1 / "logs");
  if (ran.exit_status != 0 || !attempt || *attempt->find("outcome")->as_string() != "success") {
    std::fprintf(stderr, "kel-do download failed (exit %d):\n%s\n", ran.exit_status, ran.standard_error.c_str());
    return 1;
  }
  // From the media response's head to the end of the body: every checkpoint and the digest included.
  const double ours_transfer =
      static_cast<double>(attempt->find("body_end_ms")->as_i64().value_or(0) - attempt->find("head_ms")->as_i64().value_or(0)) / 1e3;
  const std::string curl = "curl -s --cacert " + b.ca.string() + " -o " + (b.work / "curl.mp4").string() + " " +
                           b.peer_url("/uno.U1/1.mp4");
  start = Clock::now();
  if (run_shell(curl) != 0) return 1;
  const double curl_time = seconds_since(start);
  fs::remove(b.work / "curl.mp4");
  start = Clock::now();
  if (run_shell(curl + " && sync " + (b.work / "curl.mp4").string() + " " + b.work.string()) != 0) return 1;
  const double curl_sync = seconds_since(start);

  // (2) three episodes of one series.
  const fs::path r3 = b.work / "three";
  if (!b.prepare(r3, three, {{"parallel_episodes", "3"}, {"connections_per_host", "4"}, {"total_connections", "4"}})) {
    std::fprintf(stderr, "could not prepare the three-episode library\n");
    return 1;
  }
  const std::vector<std::string> three_paths{"/tre.T3/1.mp4", "/tre.T3/2.mp4", "/tre.T3/3.mp4"};
  start = Clock::now();
  const auto ours_start = start;
  ran = keldo::test::run_program(kel_do(), {"download", three}, b.kel_do_options(r3));
  const double ours_three = seconds_since(start);
  if (ran.exit_status != 0) return 1;
  std::string aria = "aria2c -q --ca-certificate=" + b.ca.string() +
                     " -x4 -s4 -j3 --file-allocation=none --allow-overwrite=true -d " + (b.work / "aria").string();
  for (int e = 1; e <= 3; ++e) aria += " " + b.peer_url("/tre.T3/" + std::to_string(e) + ".mp4");
  start = Clock::now();
  const auto aria_start = start;
  if (run_shell(aria) != 0) return 1;
  const double aria_time = seconds_since(start);
  fs::remove_all(b.work / "aria");
  start = Clock::now();
  const std::string aria_folder = (b.work / "aria").string();
  if (run_shell(aria + " && sync " + aria_folder + "/* " + aria_folder) != 0) return 1;
  const double aria_sync = seconds_since(start);

  std::printf("download bench, %llu MiB files on one loopback https server\n",
              static_cast<unsigned long long>(kBytes >> 20));
  print_ratio("one episode: transfer (first to last body byte)", ours_transfer, curl_time, ">= 0.50");
  std::printf("    transfer throughput kel-do %.1f MB/s, curl %.1f MB/s: %.2f x curl\n", kBytes / ours_transfer / 1e6,
              kBytes / curl_time / 1e6, curl_time / ours_transfer);
  print_steps(*attempt, ours_transfer);
  print_ratio("one episode: request to published file", ours_whole, curl_time, "report");
  print_ratio("one episode, curl followed by sync of its file", ours_whole, curl_sync, "report");
  print_ratio("three episodes: all complete (aria2c -x4 -s4 -j3)", ours_three, aria_time, ">= 1.00");
  print_timeline("kel-do", b.media, three_paths, ours_start, ours_three);
  print_timeline("aria2c", b.media, three_paths, aria_start, aria_time);
  print_ratio("three episodes, aria2c followed by sync of its files", ours_three, aria_sync, "report");
  return 0;
}
