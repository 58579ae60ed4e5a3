// The built-in player in the real kel-do-desktop, looked at as a user looks at it: a 1600 × 1000 screen under
// openbox, a library with one series whose first episode is a clip made with ffmpeg, the series opened with the
// pointer and its episode started with the keyboard. The screen is read back from the X server: the picture must
// fill the stage between the player's bar and its dock, with the page's dark background around it. Every state's
// screenshot is kept under build/test-artifacts/desktop/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "diagnostic_events.hpp"
#include "e2e/e2e_support.hpp"
#include "headless_desktop.hpp"
#include "loopback_server.hpp"
#include "temp_dir.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keldo::test::DesktopProcess;
using keldo::test::EnvChange;
using keldo::test::wait_until;

namespace {

const std::string kMainTitle = "Kel-Do \xC2\xB7 Cineteca";

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// The screen as the X server holds it, and the windows inside the program's main window.
class ScreenReader {
 public:
  explicit ScreenReader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~ScreenReader() {
    if (d_) XCloseDisplay(d_);
  }
  bool connected() const { return d_ != nullptr; }

  // The main window's inner box on the screen.
  std::optional<Box> window(unsigned long id) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, id, &a)) return std::nullopt;
    auto [x, y] = on_screen(id);
    return Box{x, y, a.width, a.height};
  }
  // The video surface: the mapped native child of the main window (the page draws in the window itself).
  std::optional<Box> surface(unsigned long top) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::optional<Box> found;
    if (!XQueryTree(d_, top, &root, &parent, &kids, &n)) return found;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, kids[i], &a) || a.c_class != InputOutput || a.map_state != IsViewable) continue;
      auto [x, y] = on_screen(kids[i]);
      if (a.width > 1 && a.height > 1) found = Box{x, y, a.width, a.height};
    }
    if (kids) XFree(kids);
    return found;
  }
  // Every pixel of the screen, as 0xRRGGBB, row by row.
  std::vector<unsigned long> pixels(int& width, int& height) {
    Window root = DefaultRootWindow(d_);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, root, &a);
    width = a.width;
    height = a.height;
    std::vector<unsigned long> out;
    XImage* image = XGetImage(d_, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
    return out;
  }

 private:
  std::pair<int, int> on_screen(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  Display* d_;
};

int channel(unsigned long rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }
// A colour of the test pattern: far from grey. The page's backgrounds are near-grey dark tones.
bool coloured(unsigned long rgb) {
  const int r = channel(rgb, 16), g = channel(rgb, 8), b = channel(rgb, 0);
  return std::max({r, g, b}) - std::min({r, g, b}) > 60;
}
// The player's own bar (#101715) and dock (#121a19), within a step of rounding.
bool near(unsigned long rgb, unsigned long want) {
  for (int shift : {16, 8, 0})
    if (std::abs(channel(rgb, shift) - channel(want, shift)) > 2) return false;
  return true;
}
constexpr unsigned long kBar = 0x101715, kDock = 0x121a19;

class DesktopPlayerView : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(display_.error(), "");
    for (const char* xdg : {"cache", "config", "data"}) fs::create_directories(dir_.path() / "xdg" / xdg);
    artifacts_ = fs::path(KELDO_BINARY_DIR) / "test-artifacts" / "desktop";
    fs::create_directories(artifacts_);
  }

  std::vector<EnvChange> env() const {
    const fs::path xdg = dir_.path() / "xdg";
    return display_.environment({{"KEL_DO_DATA_ROOT", (dir_.path() / "root").string()},
                                 {"KEL_DO_DIAGNOSTICS_DIR", (dir_.path() / "logs").string()},
                                 {"KEL_DO_NET_CONNECT_TO", site_.connect_to_entry()},
                                 {"KEL_DO_NET_CA_FILE", keldo::test::test_ca_file().string()},
                                 {"KEL_DO_VX_HIDDEN", std::nullopt},
                                 {"XDG_CACHE_HOME", (xdg / "cache").string()},
                                 {"XDG_CONFIG_HOME", (xdg / "config").string()},
                                 {"XDG_DATA_HOME", (xdg / "data").string()}});
  }
  keldo::test::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    return keldo::test::run_program(program, args, env());
  }
  // The screen as a PNG among the artifacts; with `keep` set the picture is copied there too (the README's).
  void shot(const std::string& name, const char* keep = nullptr) {
    const fs::path file = artifacts_ / ("player-" + name + ".png");
    // GTK's and fontconfig's caches outlive the tool's exit: under the sanitizers that is no leak of ours.
    auto with_leaks_off = env();
    with_leaks_off.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    auto taken = keldo::test::run_program(KELDO_SCREEN_SHOT, {file.string()}, with_leaks_off);
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    if (const char* target = keep ? std::getenv(keep) : nullptr; target != nullptr && *target != '\0') {
      const fs::path partial = fs::path(std::string(target) + ".partial");
      fs::copy_file(file, partial, fs::copy_options::overwrite_existing);
      fs::rename(partial, target);
    }
  }
  void xdotool(const std::vector<std::string>& words) {
    auto sent = run("/usr/bin/xdotool", words);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  std::size_t completed(const std::string& operation) const {
    std::size_t n = 0;
    for (const auto& e : keldo::test::log_events(dir_.path() / "logs"))
      if (keldo::test::text_of(e, "operation") == operation && keldo::test::text_of(e, "event") == "complete") ++n;
    return n;
  }

  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer site_;
  keldo::test::HeadlessDisplay display_{
      keldo::test::HeadlessOptions{.window_manager = true, .width = 1600, .height = 1000}};
  fs::path artifacts_;
};

}  // namespace

TEST_F(DesktopPlayerView, ThePictureFillsTheStageBetweenTheBarAndTheDock) {
  const std::string host = keldo::test::e2e::kCatalogueHost;
  site_.route(host, "/play/alfa.Ab",
              keldo::test::ScriptedResponse::ok(keldo::test::e2e::series_page(
                  "Alfa", "In corso", keldo::test::e2e::episode_numbers(2), "alfa.Ab")));
  const fs::path library = dir_.path() / "library";
  fs::create_directories(library);
  auto added = run(KELDO_KEL_DO, {"add-bulk", "https://" + host + "/play/alfa.Ab\n"});
  ASSERT_EQ(added.exit_code, 0) << added.err << keldo::test::e2e::logged_failures(dir_.path() / "logs");
  ASSERT_EQ(run(KELDO_KEL_DO, {"settings", "download_path", library.string()}).exit_code, 0);
  // A 2:1 picture, as wide for its height as the stage of this screen, so that it fills it edge to edge.
  const fs::path clip = library / "in_corso" / "sub_ita" / "Alfa" / "Episodio 01.mp4";
  fs::create_directories(clip.parent_path());
  auto made = run("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=800x400:rate=10", "-t",
                                      "90", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", clip.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  DesktopProcess desktop(KELDO_KEL_DO_DESKTOP, {}, env(), dir_.path() / "out");
  keldo::test::X11Probe probe(display_.display());
  ASSERT_TRUE(wait_until([&] { auto w = probe.find(kMainTitle); return w && w->viewable; }, 60s))
      << desktop.standard_error();
  ASSERT_TRUE(wait_until([&] { return completed("desktop_library_snapshot") > 0; }, 60s)) << desktop.standard_error();
  const unsigned long top = probe.find(kMainTitle)->id;
  ScreenReader screen(display_.display());
  ASSERT_TRUE(screen.connected());
  std::optional<Box> window;
  ASSERT_TRUE(wait_until([&] { return (window = screen.window(top)) && window->w >= 1500; }, 20s));
  // The page paints a while after its library read, more so on a busy machine: the screen is read until it holds
  // the page (not the window's blank background) and two reads a moment apart are the same picture.
  std::vector<unsigned long> previous;
  const auto settled = [&](const std::vector<unsigned long>& unlike) {
    return wait_until(
        [&] {
          int w = 0, h = 0;
          auto now = screen.pixels(w, h);
          std::this_thread::sleep_for(300ms);
          const bool same = !now.empty() && now == previous && now != unlike;
          const bool painted = !now.empty() && !near(now[static_cast<std::size_t>(h / 2) * w + w / 2], 0xf6f5f4);
          previous = std::move(now);
          return same && painted;
        },
        60s);
  };
  ASSERT_TRUE(settled({})) << "the library was never drawn";
  const std::vector<unsigned long> library_picture = previous;
  shot("library");

  // The series' cover opens its page, where the first Tab reaches "Riproduci episodio 1"; Return plays it.
  xdotool({"mousemove", std::to_string(window->x + window->w * 29 / 100), std::to_string(window->y + window->h * 58 / 100),
           "click", "1"});
  ASSERT_TRUE(settled(library_picture)) << "the series page was never drawn";
  shot("detail");
  xdotool({"key", "Tab", "Return"});
  std::optional<Box> surface;
  ASSERT_TRUE(wait_until([&] { return (surface = screen.surface(top)).has_value(); }, 30s))
      << "no picture: " << desktop.standard_error();

  // The surface settles on the stage once the view's layout is done; then the clip's frames arrive.
  std::vector<unsigned long> px;
  int width = 0, height = 0;
  Box picture;
  std::set<unsigned long> colours;
  const auto at = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < width && y < height ? px[static_cast<std::size_t>(y) * width + x] : 0xFFFFFFul;
  };
  // Beside the bar's and the dock's edges, at both ends of the window.
  const auto player_around = [&] {
    for (int x : {window->x + 8, window->x + window->w - 8}) {
      if (!near(at(x, surface->y - 4), kBar) || !near(at(x, surface->y + surface->h + 4), kDock)) return false;
    }
    return true;
  };
  const auto drawn = [&] {
    surface = screen.surface(top);
    if (!surface) return false;
    px = screen.pixels(width, height);
    if (px.empty()) return false;
    int left = width, right = -1, upper = height, lower = -1;
    colours.clear();
    for (int y = surface->y; y < surface->y + surface->h && y < height; ++y) {
      for (int x = surface->x; x < surface->x + surface->w && x < width; ++x) {
        const unsigned long rgb = px[static_cast<std::size_t>(y) * width + x];
        if (!coloured(rgb)) continue;
        left = std::min(left, x), right = std::max(right, x), upper = std::min(upper, y), lower = std::max(lower, y);
        colours.insert(rgb & 0xE0E0E0);
      }
    }
    if (right < 0) return false;
    picture = Box{left, upper, right - left + 1, lower - upper + 1};
    // The page around it must be the player's by then: the bar above the stage, the dock below it.
    return static_cast<double>(picture.w) * picture.h >= 0.9 * surface->w * surface->h && player_around();
  };
  const bool filled = wait_until(drawn, 30s);
  // The dock's times and buttons follow the program's state a moment after the first frames.
  std::this_thread::sleep_for(2s);
  shot("playing", "KELDO_DESKTOP_PLAYER_SCREENSHOT");
  ASSERT_TRUE(surface.has_value());
  EXPECT_TRUE(filled) << "the picture covers " << picture.w << "×" << picture.h << " of the stage " << surface->w << "×"
                      << surface->h;
  EXPECT_GE(colours.size(), 6u) << "the test pattern's colours are not inside the stage";

  // The stage is the room between the player's bar and its dock, across the whole window.
  EXPECT_EQ(surface->x, window->x);
  EXPECT_EQ(surface->w, window->w);
  EXPECT_GE(surface->y - window->y, 50) << "the bar is above the stage";
  EXPECT_GE(window->y + window->h - (surface->y + surface->h), 60) << "the dock is below the stage";
  EXPECT_GE(surface->h, window->h * 6 / 10) << "the stage is " << surface->h << " of " << window->h;
  ASSERT_FALSE(px.empty());
  EXPECT_TRUE(player_around()) << "around the stage: " << std::hex << at(window->x + 8, surface->y - 4) << " above, "
                               << at(window->x + 8, surface->y + surface->h + 4) << " below";

  // With no notification area a close keeps the window and says so in a banner above the view: the stage moves
  // down below it, so the banner and its way out never lie under the picture.
  const Box before = *surface;
  probe.request_close(top);
  ASSERT_TRUE(wait_until([&] { return (surface = screen.surface(top)) && surface->y > before.y + 20; }, 20s))
      << "the stage did not make room for the banner: " << desktop.standard_error();
  std::this_thread::sleep_for(1s);
  shot("tray-banner");
  surface = screen.surface(top);
  ASSERT_TRUE(surface.has_value());
  px = screen.pixels(width, height);
  EXPECT_TRUE(player_around()) << "the bar and the dock around the moved stage";
  EXPECT_GE(surface->h, window->h / 2);
  desktop.terminate();
  desktop.wait_exit(20s);
}
