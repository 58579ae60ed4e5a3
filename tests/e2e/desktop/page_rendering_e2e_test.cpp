// How the real kel-do-desktop draws its page on a machine that renders in software (this private Xvfb, like a
// session without a usable GPU driver): not through WebKit's GPU path, whose work Mesa's software rasterizer
// (llvmpipe) would run on the CPU's cores, several of them for seconds at each view switch. The web process is
// looked at from outside, through /proc: once the library is on screen it holds no llvmpipe thread. The screen
// is kept under build/test-artifacts/desktop/.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "diagnostic_events.hpp"
#include "e2e/e2e_support.hpp"
#include "headless_desktop.hpp"
#include "loopback_server.hpp"
#include "platform/egl/graphics_devices.hpp"
#include "temp_dir.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keldo::test::DesktopProcess;
using keldo::test::wait_until;

namespace {

const std::string kMainTitle = "Kel-Do \xC2\xB7 Cineteca";

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processes under `root` named WebKitWebProcess (the kernel keeps 15 characters of a name).
std::vector<std::string> web_processes(pid_t root) {
  std::map<std::string, std::string> parent_of;
  std::map<std::string, std::string> name_of;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = first_line(fs::path("/proc") / pid / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find('(') == std::string::npos) continue;
      name_of[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
      std::istringstream rest(stat.substr(close + 2));
      std::string state, parent;
      rest >> state >> parent;
      parent_of[pid] = parent;
    }
    ::closedir(proc);
  }
  std::vector<std::string> found;
  for (const auto& [pid, name] : name_of) {
    if (!name.starts_with("WebKitWebProces")) continue;
    std::string at = parent_of[pid];
    for (int depth = 0; depth < 16 && !at.empty() && at != "1"; ++depth, at = parent_of[at]) {
      if (at == std::to_string(root)) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::set<std::string> thread_names(const std::string& pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / pid / "task", ec))
    names.insert(first_line(task.path() / "comm"));
  return names;
}

// The colour at the middle of the screen, as 0xRRGGBB.
unsigned long middle_pixel(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  XWindowAttributes a{};
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  unsigned long rgb = 0;
  if (XImage* image = XGetImage(d, DefaultRootWindow(d), a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap)) {
    rgb = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return rgb;
}

}  // namespace

TEST(DesktopPageRendering, OnASoftwareRasterizerThePageIsDrawnWithoutTheGpuPath) {
  if (keldo::platform::graphics_rendering() != keldo::platform::Rendering::software)
    GTEST_SKIP() << "this machine offers a GPU: WebKit's GPU path is the one to take";
  keldo::test::TempDir dir;
  keldo::test::LoopbackServer site;
  keldo::test::HeadlessDisplay display({.window_manager = true, .width = 1600, .height = 1000});
  ASSERT_EQ(display.error(), "");
  const fs::path xdg = dir.path() / "xdg";
  for (const char* folder : {"cache", "config", "data"}) fs::create_directories(xdg / folder);
  const auto env = display.environment({{"KEL_DO_DATA_ROOT", (dir.path() / "root").string()},
                                        {"KEL_DO_DIAGNOSTICS_DIR", (dir.path() / "logs").string()},
                                        {"KEL_DO_NET_CONNECT_TO", site.connect_to_entry()},
                                        {"KEL_DO_NET_CA_FILE", keldo::test::test_ca_file().string()},
                                        {"KEL_DO_VX_HIDDEN", std::nullopt},
                                        {"XDG_CACHE_HOME", (xdg / "cache").string()},
                                        {"XDG_CONFIG_HOME", (xdg / "config").string()},
                                        {"XDG_DATA_HOME", (xdg / "data").string()}});
  const std::string host = keldo::test::e2e::kCatalogueHost;
  site.route(host, "/play/alfa.Ab",
             keldo::test::ScriptedResponse::ok(keldo::test::e2e::series_page(
                 "Alfa", "In corso", keldo::test::e2e::episode_numbers(3), "alfa.Ab")));
  auto added = keldo::test::run_program(KELDO_KEL_DO, {"add-bulk", "https://" + host + "/play/alfa.Ab\n"}, env);
  ASSERT_EQ(added.exit_code, 0) << added.err;

  DesktopProcess desktop(KELDO_KEL_DO_DESKTOP, {}, env, dir.path() / "out");
  keldo::test::X11Probe probe(display.display());
  ASSERT_TRUE(wait_until([&] { auto w = probe.find(kMainTitle); return w && w->viewable; }, 60s))
      << desktop.standard_error();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : keldo::test::log_events(dir.path() / "logs"))
          if (keldo::test::text_of(e, "operation") == "desktop_library_snapshot" &&
              keldo::test::text_of(e, "event") == "complete")
            return true;
        return false;
      },
      60s))
      << desktop.standard_error();
  // The page is on screen once the middle of it holds the page's own dark paper, not the window's blank.
  ASSERT_TRUE(wait_until([&] { return middle_pixel(display.display()) == 0x141816; }, 30s))
      << "the library was never drawn: " << std::hex << middle_pixel(display.display());
  const fs::path artifacts = fs::path(KELDO_BINARY_DIR) / "test-artifacts" / "desktop";
  fs::create_directories(artifacts);
  auto shot_env = env;
  shot_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  auto shot = keldo::test::run_program(KELDO_SCREEN_SHOT, {(artifacts / "page-library.png").string()}, shot_env);
  EXPECT_EQ(shot.exit_code, 0) << shot.err;

  const auto pages = web_processes(desktop.pid());
  ASSERT_FALSE(pages.empty()) << "no web process under kel-do-desktop";
  for (const auto& pid : pages) {
    for (const auto& name : thread_names(pid))
      EXPECT_FALSE(name.starts_with("llvmpipe")) << "web process " << pid << " rasterizes on the CPU through GL: " << name;
  }
}
