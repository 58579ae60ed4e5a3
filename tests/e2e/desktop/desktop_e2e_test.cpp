// kel-do-desktop end to end, as a user's session runs it: the real program with its own pages on a private display
// under openbox, a private session bus holding a tray watcher and a notification daemon, the catalogue site and
// its media host played by loopback servers (the media slowed where a transfer must still be running), a library
// filled with kel-do itself. The program is only watched from outside: the windows the display holds, the bus,
// the log, the database, the library folder and exit statuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "child_process.hpp"
#include "diagnostic_events.hpp"
#include "e2e/e2e_support.hpp"
#include "fake_tray_host.hpp"
#include "headless_desktop.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "media_server.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace std::chrono_literals;
using keldo::test::DesktopProcess;
using keldo::test::EnvChange;
using keldo::test::wait_until;

namespace {

constexpr const char* kCdn = "cdn.animeworld.so";
const std::string kMainTitle = "Kel-Do \xC2\xB7 Cineteca";
constexpr std::uint64_t kMiB = 1024 * 1024;
// The attempt makes its bytes durable every 4 MiB: past this much an episode has staged bytes to keep.
constexpr std::uint64_t kCheckpoint = 4 * kMiB;

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    ASSERT_FALSE(bus_.address().empty()) << "no private session bus";
    watcher_ = std::make_unique<keldo::test::FakeTrayHost>(bus_.address());
    ASSERT_TRUE(watcher_->ready());
    notifications_ = std::make_unique<DesktopProcess>(KELDO_FAKE_NOTIFICATIONS, std::vector<std::string>{}, env(),
                                                      dir_.path() / "out");
    ASSERT_TRUE(wait_until([&] { return notifications_->standard_output().find("ready\n") != std::string::npos; },
                           20s));
    probe_ = std::make_unique<keldo::test::X11Probe>(display_.display());
    ASSERT_TRUE(probe_->connected());
    fs::create_directories(library());
    for (const char* xdg : {"cache", "config", "data"}) fs::create_directories(dir_.path() / "xdg" / xdg);
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path library() const { return dir_.path() / "library"; }
  fs::path database() const { return root() / "data" / "kel-do.sqlite3"; }
  fs::path window_file() const { return root() / "window.json"; }

  // What every program of the session sees: the display, the private bus, the data root and the loopback sites;
  // the XDG folders are the session's own, so nothing reaches the developer's home.
  std::vector<EnvChange> env() const {
    const fs::path xdg = dir_.path() / "xdg";
    return display_.environment({{"KEL_DO_DATA_ROOT", root().string()},
                                 {"KEL_DO_DIAGNOSTICS_DIR", logs().string()},
                                 {"KEL_DO_NET_CONNECT_TO", media_.connect_to_entry(kCdn) + "," + site_.connect_to_entry()},
                                 {"KEL_DO_NET_CA_FILE", keldo::test::test_ca_file().string()},
                                 {"KEL_DO_VX_HIDDEN", std::nullopt},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                 {"XDG_CACHE_HOME", (xdg / "cache").string()},
                                 {"XDG_CONFIG_HOME", (xdg / "config").string()},
                                 {"XDG_DATA_HOME", (xdg / "data").string()}});
  }

  // One series on the site: its page, a page per episode with its download button, the media files.
  // With `cover` (a WebP file), the page shows it as the series' cover.
  std::string add_series(const std::string& slug, const std::string& title, const std::vector<std::uint64_t>& sizes,
                         std::uint64_t seed, const fs::path& cover = {}) {
    const std::string host = keldo::test::e2e::kCatalogueHost;
    std::string address;
    if (!cover.empty()) {
      address = "/covers/" + slug + cover.extension().string();
      site_.route(host, address, keldo::test::ScriptedResponse::ok(keldo::test::e2e::read_file(cover), "image/webp"));
    }
    const std::string page = keldo::test::e2e::series_page(
        title, "Finito", keldo::test::e2e::episode_numbers(static_cast<int>(sizes.size())), slug, address);
    site_.route(host, "/play/" + slug, keldo::test::ScriptedResponse::ok(page));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      site_.route(host, "/play/" + slug + "/" + n,
                  keldo::test::ScriptedResponse::ok("<a id=customDownloadButton href=/dl/" + slug + "/" + n + ">x</a>"));
      const std::string media = "/" + slug + "/" + n + ".mp4";
      site_.route(host, "/dl/" + slug + "/" + n,
                  keldo::test::ScriptedResponse::ok("<a href='https://" + std::string(kCdn) + media + "'>Scarica</a>"));
      media_.add_generated(kCdn, media, sizes[i], seed + i);
      served_[media] = {sizes[i], seed + i};
    }
    return "https://" + host + "/play/" + slug;
  }
  void pace(const std::string& media, std::optional<std::uint64_t> bytes_per_second) {
    keldo::test::MediaFaults faults;
    faults.bytes_per_second = bytes_per_second;
    media_.set_faults(kCdn, media, faults);
  }

  keldo::test::ProgramResult kel_do(const std::vector<std::string>& args) {
    return keldo::test::run_program(KELDO_KEL_DO, args, env());
  }
  // A library of these series, downloaded into the session's library folder.
  void fill_library(const std::vector<std::string>& urls) {
    std::string text;
    for (const auto& url : urls) text += url + "\n";
    auto added = kel_do({"add-bulk", text});
    ASSERT_EQ(added.exit_code, 0) << added.err << keldo::test::e2e::logged_failures(logs());
    auto chosen = kel_do({"settings", "download_path", library().string()});
    ASSERT_EQ(chosen.exit_code, 0) << chosen.err << keldo::test::e2e::logged_failures(logs());
  }

  std::string sql(const std::string& statement) const {
    return keldo::test::run_program("/usr/bin/sqlite3", {database().string(), statement}, std::vector<EnvChange>{}).out;
  }
  std::uint64_t number(const std::string& statement) const {
    return std::strtoull(sql(statement).c_str(), nullptr, 10);
  }
  std::string item_state(const std::string& episode) const {
    std::string s = sql("SELECT state FROM download_item WHERE episode_key='" + episode + "'");
    return s.substr(0, s.find('\n'));
  }

  DesktopProcess& start_desktop(std::vector<std::string> args = {}) {
    programs_.push_back(std::make_unique<DesktopProcess>(KELDO_KEL_DO_DESKTOP, args, env(), dir_.path() / "out"));
    return *programs_.back();
  }
  DesktopProcess& start_in_background(const std::vector<std::string>& args) {
    programs_.push_back(std::make_unique<DesktopProcess>(KELDO_KEL_DO, args, env(), dir_.path() / "out"));
    return *programs_.back();
  }
  // A kill -9 of the program alone, as a crash would end it; what it started goes with it once it is reaped.
  static void crash(DesktopProcess& program) {
    ::kill(program.pid(), SIGKILL);
    program.wait_exit(20s);
  }

  std::optional<keldo::test::X11Window> main_window() { return probe_->find(kMainTitle); }
  bool wait_mapped(std::chrono::milliseconds timeout = 60s) {
    return wait_until([&] { auto w = main_window(); return w && w->viewable; }, timeout);
  }
  bool wait_unmapped(std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] { auto w = main_window(); return w && !w->viewable; }, timeout);
  }
  // How many times the log says this operation completed.
  std::size_t completed(const std::string& operation) const {
    std::size_t n = 0;
    for (const auto& e : keldo::test::log_events(logs()))
      if (keldo::test::text_of(e, "operation") == operation && keldo::test::text_of(e, "event") == "complete") ++n;
    return n;
  }
  // The page loaded and showed the library: its readiness call and a library read, both completed.
  bool wait_library_shown(std::size_t before, std::chrono::milliseconds timeout = 60s) {
    return wait_until(
        [&] { return completed("desktop_readiness") > before && completed("desktop_library_snapshot") > before; },
        timeout);
  }
  std::vector<std::string> tray_exit_outcomes() const {
    std::vector<std::string> out;
    for (const auto& e : keldo::test::phase_events(logs()))
      if (keldo::test::text_of(e, "phase") == "tray_exit") out.push_back(keldo::test::text_of(e, "outcome"));
    return out;
  }
  // A panel's click on a menu entry; the menu may still be on its way to the bus, so it is tried for a while.
  bool click(const std::string& label) { return wait_until([&] { return watcher_->click(label); }, 20s); }

  // Every file in the library folder under an episode's name (the program's own staging files left aside).
  std::map<std::string, fs::path> published() const {
    std::map<std::string, fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(library(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && !it->path().filename().string().starts_with(".kel-do-"))
        out[it->path().filename().string()] = it->path();
    }
    return out;
  }
  // Each published file is one the media host served, byte for byte, and its item holds the proof of it.
  void expect_every_file_proven() {
    for (const auto& [name, path] : published()) {
      const std::string bytes = keldo::test::e2e::read_file(path);
      bool served = false;
      for (const auto& [media, file] : served_)
        served = served || (bytes.size() == file.size && bytes == keldo::test::generated_bytes(0, file.size, file.seed));
      EXPECT_TRUE(served) << name << " is not an episode the host served";
      // A published episode's item is completed (the proof goes with the completion) or still holds the proof
      // that names this very file.
      std::string quoted = path.string();
      for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2))
        quoted.insert(at, "'");
      const std::string stem = path.stem().string();
      const std::string episode = std::to_string(std::atoi(stem.substr(stem.find_last_of(' ') + 1).c_str()));
      EXPECT_EQ(sql("SELECT count(*) FROM download_item WHERE (state='completed' AND episode_key='" + episode +
                    "') OR instr(CAST(proof AS TEXT), '" + quoted + "')>0"),
                "1\n")
          << name << " has no item that completed it or holds its proof";
    }
  }
  // The Notify calls the fake daemon received, one line each.
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    std::istringstream in(notifications_->standard_output());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Notify ")) out.push_back(line);
    return out;
  }

  struct Served {
    std::uint64_t size = 0;
    std::uint64_t seed = 0;
  };
  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer site_;
  keldo::test::MediaServer media_;
  std::map<std::string, Served> served_;
  keldo::test::HeadlessDisplay display_{keldo::test::HeadlessOptions{.window_manager = true, .width = 1280, .height = 800}};
  keldo::test::PrivateBus bus_;
  std::unique_ptr<keldo::test::FakeTrayHost> watcher_;
  std::unique_ptr<DesktopProcess> notifications_;
  std::unique_ptr<keldo::test::X11Probe> probe_;
  // Last, so every program is killed and reaped before the bus and the display go.
  std::vector<std::unique_ptr<DesktopProcess>> programs_;
};

// What the screen shows, as a PNG; with KELDO_DESKTOP_SCREENSHOT set the picture is kept there too (the README's).
// The page paints a moment after its library read completed, and its covers after that: shots are taken until
// one holds more than a blank window would (an empty page compresses to a few KiB, a drawn library to tens of
// them) and the next one is the same picture.
void take_screenshot(const fs::path& scratch, std::vector<EnvChange> env) {
  // GTK's and fontconfig's caches outlive the tool's exit: under the sanitizers that is no leak of ours.
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  const fs::path shot = scratch / "desktop.png";
  std::string bytes, previous;
  const bool drawn = wait_until(
      [&] {
        previous = std::move(bytes);
        auto taken = keldo::test::run_program(KELDO_SCREEN_SHOT, {shot.string()}, env);
        bytes = taken.exit_code == 0 ? keldo::test::e2e::read_file(shot) : std::string();
        return bytes.size() > 32 * 1024 && bytes == previous;
      },
      20s);
  ASSERT_TRUE(drawn) << "the window stayed blank";
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  if (const char* keep = std::getenv("KELDO_DESKTOP_SCREENSHOT"); keep != nullptr && *keep != '\0') {
    const fs::path partial = fs::path(std::string(keep) + ".partial");
    fs::copy_file(shot, partial, fs::copy_options::overwrite_existing);
    fs::rename(partial, keep);
  }
}

}  // namespace

TEST_F(DesktopSession, AStartShowsTheLibraryAndTheTrayHidesBringsBackAndEndsIt) {
  const fs::path artwork = fs::path(KELDO_SOURCE_DIR) / "ui" / "artwork";
  fill_library({add_series("cielo.Ab", "Cielo di Vetro", {1000, 1000}, 1, artwork / "kel-do-train-city-v1.webp"),
                add_series("fiume.Cd", "Il Fiume Lento", {1000}, 5),
                add_series("lanterne.Ef", "Lanterne", {1000, 1000, 1000}, 9, artwork / "kel-do-archivist-adult-v1.webp")});
  DesktopProcess& desktop = start_desktop();
  ASSERT_TRUE(wait_mapped()) << desktop.standard_error();
  ASSERT_TRUE(wait_library_shown(0)) << desktop.standard_error();
  auto shown = main_window();
  EXPECT_TRUE(shown->maximized);

  // The tray item is on the bus with its two entries, as a panel reads them.
  std::vector<std::string> labels;
  ASSERT_TRUE(wait_until([&] { return !(labels = watcher_->menu_labels()).empty(); }, 30s)) << desktop.standard_error();
  EXPECT_EQ(labels, (std::vector<std::string>{"Apri Kel-Do", "Esci"}));
  take_screenshot(dir_.path(), env());

  // A close goes to the tray (the page acknowledges) and keeps the geometry; the menu brings the window back.
  probe_->request_close(main_window()->id);
  ASSERT_TRUE(wait_unmapped()) << desktop.standard_error();
  EXPECT_FALSE(desktop.wait_exit(0ms)) << "a close to the tray ends nothing";
  auto saved = json::parse(keldo::test::e2e::read_file(window_file()));
  ASSERT_TRUE(saved) << "window.json is not whole";
  EXPECT_EQ(saved->find("version")->as_i64(), 1);
  EXPECT_EQ(saved->find("maximized")->as_bool(), true);
  ASSERT_TRUE(click("Apri Kel-Do"));
  ASSERT_TRUE(wait_mapped(20s));

  // A second start hands over to the first one, which shows its window again.
  probe_->request_close(main_window()->id);
  ASSERT_TRUE(wait_unmapped());
  DesktopProcess& second = start_desktop();
  EXPECT_EQ(second.wait_exit(30s), 0) << second.standard_error();
  ASSERT_TRUE(wait_mapped(20s));

  ASSERT_TRUE(click("Esci"));
  EXPECT_EQ(desktop.wait_exit(20s), 0) << desktop.standard_error();
  EXPECT_EQ(tray_exit_outcomes(), (std::vector<std::string>{"started", "requested"}));
}

// A three-episode `kel-do download` killed mid-transfer leaves its episodes queued; the desktop's coordinator takes
// them up at start, tells the user through the notification daemon, and "Esci" in the middle of the last transfer
// ends the program quickly and cleanly, leaving that episode to be resumed by the next start on its own, and
// by the one after when that start is killed mid-transfer.
TEST_F(DesktopSession, AKilledDownloadIsTakenUpAtStartAndEsciStopsTheTransferItCanResume) {
  fill_library({add_series("tre.Tt", "Tre Stelle", {24 * kMiB, 24 * kMiB, 24 * kMiB}, 40)});
  ASSERT_EQ(kel_do({"settings", "parallel_episodes", "1"}).exit_code, 0);
  auto media_of = [](const std::string& episode) { return "/tre.Tt/" + episode + ".mp4"; };
  for (const std::string episode : {"1", "2", "3"}) pace(media_of(episode), 4 * kMiB);

  DesktopProcess& download = start_in_background({"download"});
  ASSERT_TRUE(wait_until([&] { return number("SELECT max(received) FROM download_item") >= kCheckpoint; }, 60s))
      << download.standard_error() << keldo::test::e2e::logged_failures(logs());
  crash(download);
  EXPECT_TRUE(published().empty());
  // One episode was in flight, the two others wait in the ledger.
  std::vector<std::string> waiting;
  for (std::string key = sql("SELECT episode_key FROM download_item WHERE state='queued' ORDER BY id"); !key.empty();
       key.erase(0, key.find('\n') + 1))
    waiting.push_back(key.substr(0, key.find('\n')));
  ASSERT_EQ(waiting.size(), 2u) << sql("SELECT * FROM download_item");
  const std::string& finished = waiting[0];
  const std::string& stopped = waiting[1];

  // The desktop runs them side by side: one at full speed, one slow enough to be in flight at the exit.
  ASSERT_EQ(kel_do({"settings", "parallel_episodes", "3"}).exit_code, 0);
  pace(media_of(finished), std::nullopt);
  pace(media_of(stopped), 1 * kMiB);
  const std::size_t asked_before = media_.requests_for(media_of(stopped)).size();
  DesktopProcess& desktop = start_desktop();
  ASSERT_TRUE(wait_mapped()) << desktop.standard_error();
  ASSERT_TRUE(wait_until([&] { return item_state(finished) == "completed"; }, 60s))
      << sql("SELECT * FROM download_item") << keldo::test::e2e::logged_failures(logs());

  // The finished episode reaches the notification daemon, naming the program by its desktop entry.
  std::vector<std::string> shown;
  ASSERT_TRUE(wait_until([&] { return !(shown = notifications()).empty(); }, 20s)) << desktop.standard_error();
  EXPECT_NE(shown[0].find("summary=Tre Stelle body=Episodio " + finished + " pronto "), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("hints=desktop-entry=local.keldo.desk.vx"), std::string::npos) << shown[0];

  // "Esci" while the slow episode is being transferred, past a durable checkpoint of the desktop's own.
  const std::string received = "SELECT received FROM download_item WHERE episode_key='" + stopped + "'";
  ASSERT_TRUE(wait_until(
      [&] {
        return media_.requests_for(media_of(stopped)).size() > asked_before && number(received) >= kCheckpoint &&
               item_state(stopped) == "running";
      },
      30s))
      << sql("SELECT * FROM download_item");
  const std::uint64_t staged_before = number(received);
  ASSERT_TRUE(click("Esci"));
  EXPECT_EQ(desktop.wait_exit(20s), 0) << desktop.standard_error();
  EXPECT_EQ(tray_exit_outcomes(), (std::vector<std::string>{"started", "requested"}));

  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  expect_every_file_proven();
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(item_state(stopped), "interrupted");
  const std::uint64_t staged = number(received);
  EXPECT_GE(staged, staged_before) << "the staged bytes are kept";
  std::string stage = sql("SELECT a.stage_path FROM download_item i JOIN download_attempt a ON a.item_id=i.id AND "
                          "a.attempt=i.attempt WHERE i.episode_key='" + stopped + "'");
  stage = stage.substr(0, stage.find('\n'));
  std::error_code ec;
  EXPECT_GE(fs::file_size(stage, ec), staged) << stage;

  // The next start takes the stopped episode up again with no one asking, and is killed while it streams past a
  // further checkpoint; the start after that finishes it, still from its staged bytes, with no one asking either.
  DesktopProcess& killed = start_desktop();
  ASSERT_TRUE(wait_mapped()) << killed.standard_error();
  ASSERT_TRUE(wait_until([&] { return item_state(stopped) == "running" && number(received) > staged; }, 60s))
      << sql("SELECT * FROM download_item") << keldo::test::e2e::logged_failures(logs());
  crash(killed);
  for (const std::string episode : {"1", "2", "3"}) pace(media_of(episode), std::nullopt);
  DesktopProcess& again = start_desktop();
  ASSERT_TRUE(wait_mapped()) << again.standard_error();
  ASSERT_TRUE(wait_until(
      [&] { return sql("SELECT group_concat(state) FROM download_item") == "completed,completed,completed\n"; }, 60s))
      << sql("SELECT * FROM download_item") << keldo::test::e2e::logged_failures(logs());
  ASSERT_TRUE(click("Esci"));
  EXPECT_EQ(again.wait_exit(20s), 0) << again.standard_error();
  const auto asked = media_.requests_for(media_of(stopped));
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(asked.back().range.has_value());
  EXPECT_NE(*asked.back().range, "bytes=0-");
  EXPECT_EQ(published().size(), 3u);
  expect_every_file_proven();
}

// Crashes at the two moments that leave the most behind: a transfer in flight, and a close to the tray while the
// window's geometry is being saved. The next start owns the instance (a later start hands over to it) and opens
// the database; the saved geometry is the old file or the new one, never a mix.
TEST_F(DesktopSession, ACrashDuringADownloadOrACloseLeavesAStartThatOwnsTheInstanceAndAWholeWindowFile) {
  fill_library({add_series("lungo.Ll", "Lungo Viaggio", {48 * kMiB, 48 * kMiB}, 70)});
  ASSERT_EQ(kel_do({"settings", "parallel_episodes", "1"}).exit_code, 0);
  for (const std::string media : {"/lungo.Ll/1.mp4", "/lungo.Ll/2.mp4"}) pace(media, 2 * kMiB);
  const std::string old_geometry = R"({"version":1,"width":1000.0,"height":640.0,"maximized":false})";
  fs::create_directories(root());
  std::ofstream(window_file(), std::ios::binary) << old_geometry;

  // A download that dies on its first transfer leaves the other episode queued; the desktop takes it up, then
  // dies mid-transfer.
  DesktopProcess& queued = start_in_background({"download"});
  ASSERT_TRUE(wait_until([&] { return !media_.requests().empty(); }, 60s)) << queued.standard_error();
  crash(queued);
  ASSERT_EQ(number("SELECT count(*) FROM download_item WHERE state='queued'"), 1u) << sql("SELECT * FROM download_item");
  const std::size_t asked = media_.requests().size();
  DesktopProcess& first = start_desktop();
  ASSERT_TRUE(wait_library_shown(0)) << first.standard_error();
  ASSERT_TRUE(wait_until([&] { return media_.requests().size() > asked; }, 30s)) << sql("SELECT * FROM download_item");
  crash(first);
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(keldo::test::e2e::read_file(window_file()), old_geometry);

  // Then crashes right after a close, at a few moments of it; each next start runs as the only instance.
  std::set<std::string> seen;
  for (int delay_ms : {0, 10, 40, 150}) {
    SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after the close");
    const std::size_t shown_before = completed("desktop_library_snapshot");
    DesktopProcess& next = start_desktop();
    ASSERT_TRUE(wait_mapped()) << next.standard_error();
    ASSERT_TRUE(wait_until([&] { return completed("desktop_library_snapshot") > shown_before; }, 60s))
        << "the database did not open: " << next.standard_error();
    EXPECT_FALSE(next.wait_exit(0ms)) << "the start did not take the instance";
    probe_->request_close(main_window()->id);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    crash(next);
    seen.insert(keldo::test::e2e::read_file(window_file()));
  }

  // A close left to finish gives the new bytes; a later start hands over to the one running.
  const std::size_t shown_before = completed("desktop_library_snapshot");
  DesktopProcess& last = start_desktop();
  ASSERT_TRUE(wait_mapped()) << last.standard_error();
  ASSERT_TRUE(wait_until([&] { return completed("desktop_library_snapshot") > shown_before; }, 60s));
  ASSERT_TRUE(wait_until([&] { return !watcher_->menu_labels().empty(); }, 30s));
  probe_->request_close(main_window()->id);
  ASSERT_TRUE(wait_unmapped()) << last.standard_error();
  const std::string new_geometry = keldo::test::e2e::read_file(window_file());
  ASSERT_TRUE(json::parse(new_geometry)) << new_geometry;
  EXPECT_NE(new_geometry, old_geometry);
  for (const auto& bytes : seen) EXPECT_TRUE(bytes == old_geometry || bytes == new_geometry) << bytes;
  DesktopProcess& handed_over = start_desktop();
  EXPECT_EQ(handed_over.wait_exit(30s), 0) << handed_over.standard_error();
  EXPECT_TRUE(wait_mapped(20s));
  ASSERT_TRUE(click("Esci"));
  EXPECT_EQ(last.wait_exit(20s), 0) << last.standard_error();
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  expect_every_file_proven();
}
