// The library folder chooser as the user meets it: a real GTK dialog on a private display, driven by keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop_kit.hpp"
#include "program_runner.hpp"

using namespace keldo;
using namespace std::chrono;

namespace {

const std::filesystem::path kProbe = KELDO_FOLDER_PICKER_PROBE;
const std::string kDialogTitle = "Scegli la cartella della libreria";

std::string xdotool() {
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find(':', at), path.size());
    auto candidate = std::filesystem::path(path.substr(at, end - at)) / "xdotool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "xdotool";
}

// Runs the chooser, waits for its dialog, runs xdotool with each list of words in turn and returns what the
// chooser said.
std::string pick_with(const test::HeadlessDisplay& display, const std::vector<std::vector<std::string>>& steps) {
  test::TempDir output;
  // Under the sanitizers GTK's font set-up leaves fontconfig's own caches behind at exit, which the leak checker
  // cannot tell from ours; the probe keeps the address checks and leaves leak detection off.
  auto env = display.environment(
      {{"NO_AT_BRIDGE", "1"}, {"GTK_USE_PORTAL", "0"}, {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  test::DesktopProcess probe(kProbe, {}, env, output.path());
  EXPECT_TRUE(probe.started());
  test::X11Probe x11(display.display());
  std::optional<test::X11Window> dialog;
  if (!test::wait_until([&] { return (dialog = x11.find(kDialogTitle)) && dialog->viewable; }, 30s)) {
    ADD_FAILURE() << "no dialog: " << probe.standard_error();
    return {};
  }
  test::RunOptions options;
  options.environment["DISPLAY"] = display.display();
  std::vector<std::string> args = {"windowactivate", "--sync", std::to_string(dialog->id)};
  auto activated = test::run_program(xdotool(), args, options);
  EXPECT_EQ(activated.exit_status, 0) << activated.standard_error;
  for (const auto& words : steps) {
    auto sent = test::run_program(xdotool(), words, options);
    EXPECT_EQ(sent.exit_status, 0) << sent.standard_error;
  }
  auto status = probe.wait_exit(30s);
  EXPECT_EQ(status, 0) << probe.standard_error();
  return probe.standard_output();
}

}  // namespace

TEST(FolderPicker, EscapeChoosesNothingAndATypedPathWithReturnIsChosen) {
  test::HeadlessDisplay display({.window_manager = true});
  ASSERT_EQ(display.error(), "");
  test::TempDir library;
  std::filesystem::path chosen = library.path() / "Serie a parte";
  std::filesystem::create_directories(chosen);

  EXPECT_EQ(pick_with(display, {{"key", "Escape"}}), "none\n");
  // The slash opens the dialog's location field; the rest goes there once it shows (the trailing slash leaves its
  // completion nothing to add, so Return accepts).
  std::string rest = chosen.string().substr(1) + "/";
  EXPECT_EQ(pick_with(display, {{"key", "slash"}, {"sleep", "1"}, {"type", "--delay", "15", rest}, {"key", "Return"}}),
            "chosen " + chosen.string() + "\n");
}
