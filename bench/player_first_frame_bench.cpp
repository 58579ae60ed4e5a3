// The built-in player's wait for its first picture, beside a bare libVLC program of our own.
//
// Ours: the main window "main" with its video surface, the player host and the player commands, exactly as
// kel-do-desktop starts them; the clock runs from `player_open` (the library resolution, the file's edition hash
// begun beside it, the media parse, the resume point's session) through the play action the page sends next, to
// libVLC's Vout event. Bare: the least a program could do for the same picture — its own X11 window, libVLC with the same
// nine options, the same clip, play, the same Vout event. Both load libVLC before their clock starts and make
// their libVLC instance after it.
//
// Each run is a fresh process on each side (the first open in a process is the cold one: libVLC's instance is
// new), followed by a second open in that process (warm). Ours runs twice a round: a first play of a file the
// library has no edition for (it hashes it), and a file whose edition the library keeps (one Kel-Do downloaded,
// or played before). Each file size is played with its pages in the cache and with its pages dropped
// (posix_fadvise DONTNEED) before every process; the order of the three sides turns each run, all on one
// private Xvfb. Reported: medians, both ratios, and the edition hash of the same clip timed alone in the same
// process beside the first play's wait (the first play hashes beside playback, so it may well be the longer).
// Options: --runs N (5 a case), --clip-seconds S (60), --clip-bitrate B (4M: ffmpeg's -b:v), --sizes LIST
// (30,300,1000: MB; the clip repeated without re-encoding up to each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "child_process.hpp"
#include "commands/dispatch.hpp"
#include "commands/states.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/video_surface_gtk.hpp"
#include "headless_desktop.hpp"
#include "platform/gio/open_with_default_app.hpp"
#include "player/libvlc_api.hpp"
#include "player/player_commands.hpp"
#include "player/player_host.hpp"
#include "player/player_session.hpp"
#include "shell/library_jobs.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"
#include "timing_reporter.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUrl = "https://www.animeworld.so/play/cielo-di-vetro.Ab12";
constexpr const char* kAudioOff = "--aout=dummy";

// The first Vout event with a video output since the last `arm`.
class FirstFrame {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    seen_.reset();
  }
  void seen() {
    std::lock_guard lock(mutex_);
    if (!seen_) seen_ = Clock::now();
    changed_.notify_all();
  }
  std::optional<Clock::time_point> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen_.has_value(); });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> seen_;
};

FirstFrame g_frame;
double g_opened_ms = 0;  // the last player_open's answer, from its start
decltype(&::libvlc_event_attach) g_attach = nullptr;

void on_vout(const libvlc_event_t* event, void*) {
  if (event->u.media_player_vout.new_count > 0) g_frame.seen();
}

// The engine's own attach, plus the same Vout event for the clock.
int attach_with_clock(libvlc_event_manager_t* manager, libvlc_event_type_t type, libvlc_callback_t callback,
                      void* data) {
  const int attached = g_attach(manager, type, callback, data);
  if (type == libvlc_MediaPlayerVout) g_attach(manager, type, on_vout, nullptr);
  return attached;
}

keldo::player::LibVlcRuntime system_runtime() {
  return keldo::player::system_libvlc_runtime(keldo::player::system_libvlc_folder());
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

[[noreturn]] void child_fail(const std::string& why) {
  std::printf("failed %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// The clip's pages out of the cache (they are clean: the file was flushed once made), or all of them in it.
void drop_pages(const fs::path& clip) {
  const int fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) throw std::runtime_error("fadvise");
  ::close(fd);
}

// ---- bare side --------------------------------------------------------------------------------------------

int bare_child(const fs::path& clip) {
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) child_fail("no display");
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 360, 0, 0, BlackPixel(display, 0));
  XMapWindow(display, window);
  XSync(display, False);
  const auto runtime = system_runtime();
  auto api = keldo::player::load_libvlc(runtime);
  if (!api) child_fail(api.error().internal);

  libvlc_instance_t* instance = nullptr;
  const auto open_once = [&]() -> double {
    g_frame.arm();
    const auto start = Clock::now();
    if (instance == nullptr) instance = keldo::player::new_libvlc_instance(*api, runtime, {kAudioOff});
    if (instance == nullptr) child_fail("libvlc_new");
    libvlc_media_t* media = api->libvlc_media_new_path(instance, clip.c_str());
    libvlc_media_player_t* player = api->libvlc_media_player_new_from_media(media);
    api->libvlc_media_player_set_xwindow(player, static_cast<std::uint32_t>(window));
    api->libvlc_event_attach(api->libvlc_media_player_event_manager(player), libvlc_MediaPlayerVout, on_vout,
                             nullptr);
    api->libvlc_media_player_play(player);
    const auto frame = g_frame.wait(std::chrono::seconds(30));
    if (!frame) child_fail("no picture");
    api->libvlc_media_player_stop(player);
    api->libvlc_media_player_release(player);
    api->libvlc_media_release(media);
    return ms_between(start, *frame);
  };
  const double cold = open_once();
  const double warm = open_once();
  std::printf("cold %.3f warm %.3f\n", cold, warm);
  std::fflush(stdout);
  std::_Exit(0);
}

// ---- our side ---------------------------------------------------------------------------------------------

// Answers of the commands the run sends.
class ReplyWait final : public keldo::shell::ReplySink {
 public:
  void resolve(json::Value value) override { promise_.set_value({true, json::write_compact(value)}); }
  void reject(std::string text) override { promise_.set_value({false, std::move(text)}); }
  std::future<std::pair<bool, std::string>> future() { return promise_.get_future(); }

 private:
  std::promise<std::pair<bool, std::string>> promise_;
};

std::pair<bool, std::string> invoke(keldo::shell::Shell& shell, std::string name, json::Value args) {
  auto sink = std::make_shared<ReplyWait>();
  auto answer = sink->future();
  shell.post([&shell, sink, name = std::move(name), args = std::move(args)] {
    keldo::shell::Invocation invocation;
    invocation.label = std::string(keldo::shell::kMainWindowLabel);
    invocation.name = name;
    invocation.args = args;
    invocation.responder = keldo::shell::Responder(sink);
    if (!keldo::commands::invoke_command(shell, invocation)) sink->reject("unhandled " + name);
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) child_fail(name + " never answered");
  return answer.get();
}

json::Value with_generation(json::Object object) {
  object.push_back("playbackGeneration", std::string("0"));
  return json::Value(std::move(object));
}

json::Value action(const char* record) {
  json::Object o;
  o.push_back("action", *json::parse(record));
  return with_generation(std::move(o));
}

// What the page does on Riproduci: open the episode, then play it; the time to the first picture.
double open_and_play(keldo::shell::Shell& shell) {
  g_frame.arm();
  const auto start = Clock::now();
  json::Object open;
  open.push_back("url", std::string(kUrl));
  open.push_back("episodeNumber", std::string("01"));  // the canonical key, as the page sends it
  open.push_back("clientRevision", std::uint64_t{1});
  auto opened = invoke(shell, "player_open", with_generation(std::move(open)));
  if (!opened.first) child_fail("player_open: " + opened.second);
  g_opened_ms = ms_between(start, Clock::now());
  auto played = invoke(shell, "player_action", action(R"({"kind":"play"})"));
  if (!played.first) child_fail("play: " + played.second);
  const auto frame = g_frame.wait(std::chrono::seconds(30));
  if (!frame) child_fail("no picture");
  return ms_between(start, *frame);
}

// `hash`: "-" (not timed), "hash" or "hash-cold" (the clip's pages dropped first).
void run_ours(keldo::shell::Shell& shell, fs::path clip, std::string hash_mode) {
  json::Object stage;
  stage.push_back("x", 0.0);
  stage.push_back("y", 0.0);
  stage.push_back("w", 640.0);
  stage.push_back("h", 360.0);
  stage.push_back("visible", true);
  if (auto placed = invoke(shell, "player_set_stage", with_generation(std::move(stage))); !placed.first)
    child_fail("player_set_stage: " + placed.second);
  keldo::player::clear_edition_cache();
  const double cold = open_and_play(shell);
  const double cold_opened = g_opened_ms;
  if (auto closed = invoke(shell, "player_action", action(R"({"kind":"close"})")); !closed.first)
    child_fail("close: " + closed.second);
  const double warm = open_and_play(shell);
  // The edition hash of the same file alone, as the open runs it when the cache misses.
  double hash = 0;
  if (hash_mode != "-") {
    if (hash_mode == "hash-cold") drop_pages(clip);
    const auto start = Clock::now();
    auto edition = keldo::player::identify_edition(clip, kUrl, "1", [] { return true; });
    if (!edition) child_fail(edition.error().internal);
    hash = ms_between(start, Clock::now());
  }
  std::printf("cold %.3f warm %.3f hash %.3f opened %.3f\n", cold, warm, hash, cold_opened);
  std::fflush(stdout);
  std::_Exit(0);
}

int ours_child(const fs::path& clip, std::string hash_mode) {
  keldo::desktop::prepare_toolkit("keldo_bench_player_first_frame");
  auto startup = keldo::storage::open_diagnostics("desktop", "desktop_startup");
  if (!startup) child_fail(startup.error().internal);
  const auto runtime = system_runtime();
  auto api = keldo::player::load_libvlc(runtime);
  if (!api) child_fail(api.error().internal);
  g_attach = api->libvlc_event_attach;
  api->libvlc_event_attach = attach_with_clock;

  static keldo::shell::AppContext context = keldo::shell::build_app_context(keldo::shell::AssetTable{});
  context.main_window.page = "";
  context.main_window.visible = true;
  keldo::desktop::ShellCallbacks callbacks;
  keldo::player::PlayerHostOptions options;
  options.engine.api = *api;
  options.engine.runtime = runtime;
  options.engine.libvlc_arguments = {kAudioOff};
  callbacks.setup = [startup = *startup, options, clip,
                     hash_mode](keldo::shell::Shell& shell) -> keldo::base::Result<void> {
    auto jobs = shell.states().get<keldo::shell::LibraryJobs>();
    auto state = keldo::player::start_player_host(&shell, startup, jobs ? jobs->gate : nullptr, options,
                                                  keldo::desktop::make_gtk_video_surface(shell));
    shell.states().manage(state);
    keldo::player::install_player_commands();
    std::thread(run_ours, std::ref(shell), clip, hash_mode).detach();
    return {};
  };
  auto ran = keldo::desktop::run_shell(
      context, std::move(callbacks), {},
      keldo::commands::desktop_state_registrations(*startup, keldo::platform::open_with_default_app));
  child_fail(ran ? std::string("shell ended") : ran.error().internal);
}

// ---- the parent -------------------------------------------------------------------------------------------

struct Sample {
  double cold = 0;
  double warm = 0;
  double hash = 0;
  double opened = 0;  // ours: until player_open answered
};

// A data root whose library holds one series with the clip as its episode 1; with `edition`, the library keeps
// it for the clip as it is now, as the publication of a download records it.
void make_data_root(const fs::path& root, const fs::path& library, const fs::path& clip,
                    const std::string& edition) {
  auto db = keldo::storage::open_library_database(root);
  if (!db) throw std::runtime_error(db.error().internal);
  if (!keldo::storage::put_setting(db->connection(), keldo::storage::kLibraryRootPathKey, library.string()) ||
      !keldo::storage::insert_library_sources(db->connection(), std::vector<std::string>{kUrl}))
    throw std::runtime_error("library settings");
  std::vector<keldo::storage::EpisodeRecord> episodes{{"1", 1, "Episodio 1", std::string(kUrl) + "/ep-1"}};
  auto tx = db->begin_immediate();
  if (!tx || !keldo::storage::save_scraped_series(
                 db->connection(),
                 keldo::storage::new_anime_metadata("Cielo di Vetro", "in corso", "sub ita", kUrl, episodes), kUrl,
                 std::nullopt, {}) ||
      !tx->commit())
    throw std::runtime_error("library series");
  if (edition.empty()) return;
  struct stat st {};
  if (::stat(clip.c_str(), &st) != 0) throw std::runtime_error("clip stamp");
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  if (!keldo::storage::remember_file_edition(
          db->connection(), fs::canonical(clip).string(),
          keldo::storage::file_edition_stamp(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                             static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)),
          edition))
    throw std::runtime_error("kept edition");
}

void load_pages(const fs::path& clip) {
  std::ifstream in(clip, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
}
void flush_file(const fs::path& clip) {
  const int fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync");
  ::close(fd);
}

Sample run_child(const std::string& self, const char* side, const fs::path& clip,
                 const std::vector<keldo::test::EnvChange>& env, std::string hash_mode = "-") {
  keldo::test::BackgroundProgram child(self, {side, clip.string(), hash_mode}, env);
  std::optional<std::string> line;
  for (int i = 0; i < 90 && !line; ++i) line = child.read_line_for(std::chrono::seconds(1));
  Sample sample;
  if (!line || std::sscanf(line->c_str(), "cold %lf warm %lf hash %lf opened %lf", &sample.cold, &sample.warm,
                            &sample.hash, &sample.opened) < 2)
    throw std::runtime_error(std::string(side) + ": " + (line ? *line : "no answer"));
  return sample;
}

// One file size with its pages cached or dropped: the samples of each side.
struct Case {
  std::string name;
  double megabytes = 0;
  bool dropped = false;
  std::vector<Sample> first, kept, bare;  // ours hashing, ours with the edition kept, bare libVLC
};

void replay(benchmark::State& state, const std::vector<Sample>* samples, bool cold) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Sample& s = (*samples)[i++ % samples->size()];
    state.SetIterationTime((cold ? s.cold : s.warm) / 1000.0);
  }
}

double median(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> values;
  for (const auto& s : samples) values.push_back(s.*field);
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_text() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child-bare") == 0) return bare_child(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--child-ours") == 0)
    return ours_child(argv[2], argv[3]);
  int runs = 5, clip_seconds = 60;
  std::string bitrate = "4M", sizes_text = "30,300,1000";
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--clip-seconds") == 0 && i + 1 < argc) clip_seconds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--clip-bitrate") == 0 && i + 1 < argc) bitrate = argv[++i];
    else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) sizes_text = argv[++i];
    else rest.push_back(argv[i]);
  }
  std::vector<double> sizes;
  {
    std::stringstream list(sizes_text);
    for (std::string item; std::getline(list, item, ',');)
      if (const double mb = std::atof(item.c_str()); mb > 0) sizes.push_back(mb);
  }
  if (sizes.empty()) {
    std::fprintf(stderr, "--sizes: a list of sizes in MB\n");
    return 1;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  keldo::test::TempDir dir;
  keldo::test::HeadlessDisplay display;
  if (!display.error().empty()) {
    std::fprintf(stderr, "no display: %s\n", display.error().c_str());
    return 1;
  }
  const std::string load_before = load_text();
  const fs::path base = dir.path() / "base.mkv";
  auto made = keldo::test::run_program(
      "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24", "-f", "lavfi",
                          "-i", "sine=frequency=440:sample_rate=48000", "-t", std::to_string(clip_seconds), "-c:v",
                          "libx264", "-preset", "ultrafast", "-b:v", bitrate, "-g", "48", "-c:a", "aac", "-f",
                          "matroska", base.string()});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg: %s\n", made.err.c_str());
    return 1;
  }
  const double base_mb = static_cast<double>(fs::file_size(base)) / 1e6;

  std::vector<Case> cases;
  try {
    int root_number = 0;
    for (const double target : sizes) {
      const fs::path library = dir.path() / ("library-" + std::to_string(static_cast<int>(target)));
      const fs::path folder = library / "in_corso" / "sub_ita" / "Cielo di Vetro";
      fs::create_directories(folder);
      // The name the download plan gives the episode (the content is Matroska whatever the name).
      const fs::path clip = folder / "Episodio 1.mp4";
      const int repeats = std::max(0, static_cast<int>(std::ceil(target / base_mb)) - 1);
      auto looped = keldo::test::run_program("/usr/bin/ffmpeg",
                                             {"-v", "error", "-y", "-stream_loop", std::to_string(repeats), "-i",
                                              base.string(), "-c", "copy", "-f", "matroska", clip.string()});
      if (looped.exit_code != 0) throw std::runtime_error("ffmpeg: " + looped.err);
      flush_file(clip);
      auto edition = keldo::player::identify_edition(clip, kUrl, "1", [] { return true; });
      if (!edition) throw std::runtime_error(edition.error().internal);
      const double megabytes = static_cast<double>(fs::file_size(clip)) / 1e6;
      for (const bool dropped : {false, true}) {
        Case c;
        c.megabytes = megabytes;
        c.dropped = dropped;
        c.name = std::to_string(static_cast<int>(std::lround(megabytes))) + "MB/" + (dropped ? "dropped" : "cached");
        for (int run = 0; run < runs; ++run) {
          for (int turn = 0; turn < 3; ++turn) {
            const int side = (run + turn) % 3;
            // A fresh data root for each of our runs: no resume point from the run before.
            const fs::path root = dir.path() / ("root-" + std::to_string(root_number++));
            make_data_root(root, library, clip, side == 1 ? edition->identity.edition_id : std::string());
            const auto env = display.environment({{"KEL_DO_DATA_ROOT", root.string()},
                                                  {"KEL_DO_DIAGNOSTICS_DIR", (dir.path() / "logs").string()}});
            if (dropped) drop_pages(clip);
            else load_pages(clip);
            if (side == 0) c.first.push_back(run_child(self, "--child-ours", clip, env, dropped ? "hash-cold" : "hash"));
            if (side == 1) c.kept.push_back(run_child(self, "--child-ours", clip, env));
            if (side == 2) c.bare.push_back(run_child(self, "--child-bare", clip, env));
            fs::remove_all(root);
          }
        }
        cases.push_back(std::move(c));
      }
      fs::remove(clip);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run failed: %s\n", e.what());
    // The program's own account of it.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "logs", ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("failure") != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    }
    return 1;
  }
  const std::string load_after = load_text();

  for (const Case& c : cases) {
    for (const auto& [label, samples] : {std::pair{"KelDoFirstPlay", &c.first}, std::pair{"KelDoEditionKept", &c.kept},
                                         std::pair{"BareLibVlc", &c.bare}}) {
      benchmark::RegisterBenchmark((std::string(label) + "Cold/" + c.name).c_str(), replay, samples, true)
          ->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("first frame of a 1280x720 clip (%d s at %s, repeated to each size), medians of %d runs a side, "
              "alternated on one Xvfb; load %s before, %s after:\n",
              clip_seconds, bitrate.c_str(), runs, load_before.c_str(), load_after.c_str());
  for (const Case& c : cases) {
    const double bare_cold = median(c.bare, &Sample::cold), bare_warm = median(c.bare, &Sample::warm);
    const double first = median(c.first, &Sample::cold), kept = median(c.kept, &Sample::cold);
    const double hash = median(c.first, &Sample::hash);
    std::printf("  %.0f MB, pages %s:\n", c.megabytes, c.dropped ? "dropped before each process" : "in the cache");
    std::printf("    cold: bare libVLC %.1f ms; kel-do edition kept %.1f ms (%.2fx), first play %.1f ms (%.2fx) "
                "(target <= 1.1)\n",
                bare_cold, kept, kept / bare_cold, first, first / bare_cold);
    std::printf("    warm: bare libVLC %.1f ms; kel-do %.1f ms (%.2fx)\n", bare_warm, median(c.kept, &Sample::warm),
                median(c.kept, &Sample::warm) / bare_warm);
    // The first play hashes beside playback: the hash alone beside the open's answer shows what it no longer waits for.
    std::printf("    hashing the file alone: %.1f ms (%.0f%% of the first play's wait); the first play's open answered "
                "after %.1f ms\n",
                hash, 100.0 * hash / first, median(c.first, &Sample::opened));
  }
  return 0;
}
