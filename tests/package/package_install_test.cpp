// The release as a user meets it: scripts/package.sh makes the .run installers of this version and the next, the
// installer puts Kel-Do into a scratch home (its XDG folders below it), the menu entry starts the installed desktop
// program on a private display and session bus, and the installed programs update themselves from the loopback
// update service, restore the verified version, and go again with the uninstaller. Only the installed files run:
// nothing of the build folder is named to them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "child_process.hpp"
#include "diagnostic_events.hpp"
#include "e2e/e2e_support.hpp"
#include "fake_tray_host.hpp"
#include "headless_desktop.hpp"
#include "media_server.hpp"
#include "release_signing.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "update_server.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace std::chrono_literals;
using keldo::test::DesktopProcess;
using keldo::test::EnvChange;
using keldo::test::wait_until;

namespace {

constexpr const char* kCdn = "cdn.animeworld.so";
const std::string kMainTitle = "Kel-Do \xC2\xB7 Cineteca";

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, '|');) out.push_back(item);
  return out;
}

keldo::test::ProgramResult exec(const fs::path& program, const std::vector<std::string>& args,
                                const std::vector<EnvChange>& env = {}) {
  return keldo::test::run_program(program, args, env);
}

std::string read(const fs::path& p) { return keldo::test::e2e::read_file(p); }

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}
std::string field(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  if (f == nullptr || f->is_null()) return "null";
  if (const auto* s = f->as_string()) return *s;
  return json::write_compact(*f);
}
std::string nested(const json::Value& v, const char* record, const char* key) {
  const json::Value* r = v.find(record);
  return r == nullptr || r->is_null() ? "null" : field(*r, key);
}

// Packs one version's programs with the release script; returns the .run file.
fs::path package(const std::string& version, const std::vector<std::string>& programs, const fs::path& out) {
  auto r = exec("/bin/bash",
                                    {std::string(KELDO_SOURCE_DIR) + "/scripts/package.sh", "--version", version,
                                     "--programs", programs.at(0), programs.at(1), programs.at(2), "--output",
                                     out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return out / ("kel-do-" + version + "-linux-x86_64.run");
}

class PackageInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (keldo::test::minisign_program().empty()) return;
    // Packed once for the suite, the work folder kept in the build tree so a failure can be looked at.
    fs::remove_all(KELDO_PACKAGE_WORK_DIR);
    current_ = new fs::path(package("0.6.41", split(KELDO_CURRENT_PROGRAMS), fs::path(KELDO_PACKAGE_WORK_DIR) / "dist"));
    next_ = new fs::path(package("0.6.42", split(KELDO_NEXT_PROGRAMS), fs::path(KELDO_PACKAGE_WORK_DIR) / "dist"));
  }
  static void TearDownTestSuite() {
    delete current_;
    delete next_;
  }

  void SetUp() override {
    if (keldo::test::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(fs::exists(*current_) && fs::exists(*next_));
    key_ = keldo::test::build_test_key();
    updates_ = std::make_unique<FakeUpdateServerHolder>(key_, dir_.path() / "updates");
    for (const char* d : {"home", "home/.local/share", "home/.config", "home/.cache", "library"}) {
      fs::create_directories(dir_.path() / d);
    }
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path data_home() const { return home() / ".local/share"; }
  fs::path config_home() const { return home() / ".config"; }
  fs::path app() const { return data_home() / "Kel-Do/app"; }
  fs::path data_root() const { return data_home() / "Kel-Do"; }
  fs::path entry() const { return data_home() / "applications/local.keldo.desk.vx.desktop"; }

  // A user's session: the scratch home and its XDG folders, the loopback sites under their real names; the data
  // root is the installed programs' default one, inside the scratch home.
  std::vector<EnvChange> env(const keldo::test::HeadlessDisplay* display = nullptr) const {
    std::string connect = media_.connect_to_entry(kCdn);
    std::string ca;
    for (const auto& [k, v] : updates_->server.environment()) {
      if (k == "KEL_DO_NET_CONNECT_TO") connect += "," + v;
      if (k == "KEL_DO_NET_CA_FILE") ca = v;
    }
    std::vector<EnvChange> changes = {{"HOME", home().string()},
                                      {"XDG_DATA_HOME", data_home().string()},
                                      {"XDG_CONFIG_HOME", config_home().string()},
                                      {"XDG_CACHE_HOME", (home() / ".cache").string()},
                                      {"XDG_DATA_DIRS", "/usr/share"},
                                      {"KEL_DO_DATA_ROOT", std::nullopt},
                                      {"KEL_DO_DIAGNOSTICS_DIR", std::nullopt},
                                      {"KEL_DO_NET_CONNECT_TO", connect},
                                      {"KEL_DO_NET_CA_FILE", ca},
                                      {"NO_COLOR", "1"}};
    if (display != nullptr) {
      changes.push_back({"DBUS_SESSION_BUS_ADDRESS", bus_.address()});
      return display->environment(changes);
    }
    changes.push_back({"DISPLAY", std::nullopt});
    changes.push_back({"WAYLAND_DISPLAY", std::nullopt});
    return changes;
  }
  keldo::test::ProgramResult run(const fs::path& program, const std::vector<std::string>& args) const {
    return exec(program, args, env());
  }
  keldo::test::ProgramResult kel_do(const std::vector<std::string>& args) const { return run(app() / "kel-do", args); }
  json::Value registry() const { return parse(read(data_root() / "maintenance/update-state.json")); }

  // The user downloads the installer with its signature beside it and runs it.
  keldo::test::ProgramResult install(const fs::path& run_file, const std::vector<std::string>& args = {}) const {
    const fs::path downloads = dir_.path() / "downloads";
    fs::create_directories(downloads);
    const fs::path copy = downloads / run_file.filename();
    fs::copy_file(run_file, copy, fs::copy_options::overwrite_existing);
    const std::string version = run_file.filename().string().substr(7, 6);
    std::ofstream(copy.string() + ".minisig", std::ios::binary | std::ios::trunc)
        << keldo::test::sign_file(key_, copy, "file:" + copy.filename().string() + "\tversion:" + version);
    std::vector<std::string> all = {copy.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run("/bin/sh", all);
  }

  // `gio launch` of the menu entry, as a menu starts it. The program outlives gio and keeps the streams gio was
  // given, so they go to a file rather than to a pipe the test would wait on.
  keldo::test::ProgramResult launch_from_menu(const keldo::test::HeadlessDisplay& display) const {
    return exec("/bin/sh", {"-c", "exec /usr/bin/gio launch \"$0\" >> \"$1\" 2>&1", entry().string(),
                            (dir_.path() / "desktop.log").string()},
                env(&display));
  }

  // Whatever still runs from the installation (the desktop program started through gio is no child of ours).
  void TearDown() override {
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
      const std::string exe = fs::read_symlink(process.path() / "exe", ec).string();
      if (!ec && exe.starts_with(dir_.path().string() + "/")) ::kill(std::stoi(process.path().filename()), SIGKILL);
    }
  }

  // Waits for the helper-started installer to leave the update state as `done` says.
  bool wait_state(const std::function<bool(const json::Value&)>& done) const {
    return wait_until([&] { return done(registry()); }, 120s);
  }

  struct FakeUpdateServerHolder {
    FakeUpdateServerHolder(keldo::test::SigningKey key, fs::path dir) : server(std::move(key), std::move(dir)) {}
    keldo::test::FakeUpdateServer server;
  };

  static fs::path* current_;
  static fs::path* next_;
  keldo::test::TempDir dir_;
  keldo::test::SigningKey key_;
  keldo::test::MediaServer media_;
  keldo::test::PrivateBus bus_;
  std::unique_ptr<FakeUpdateServerHolder> updates_;
};

fs::path* PackageInstall::current_ = nullptr;
fs::path* PackageInstall::next_ = nullptr;

// What the panel sees of the program's tray: for a click that never went through.
std::string tray_seen(keldo::test::FakeTrayHost& tray) {
  std::string out = "tray items:";
  for (const auto& item : tray.items()) out += " " + item;
  out += "; menu:";
  for (const auto& label : tray.menu_labels()) out += " \"" + label + "\"";
  return out;
}

// Whether a program of this version logged the operation as complete.
bool completed_by(const fs::path& logs, const std::string& operation, const std::string& version) {
  for (const auto& e : keldo::test::log_events(logs))
    if (keldo::test::text_of(e, "operation") == operation && keldo::test::text_of(e, "event") == "complete" &&
        keldo::test::text_of(e, "version") == version)
      return true;
  return false;
}

TEST_F(PackageInstall, InstallStartFromTheMenuUpdateRestoreAndRemove) {
  // The installer as a user runs it: no root, nothing but the scratch home.
  auto installed = install(*current_);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("Kel-Do 0.6.41 installato in " + app().string()), std::string::npos) << installed.out;
  for (const char* file : {"kel-do", "kel-do-desktop", "maintenance/kel-do-update-helper", "kel-do-uninstall",
                           "runtime/vlc/libvlc.so.5", "runtime/vlc/libvlccore.so.9",
                           "runtime/vlc/plugins/video_output/libxcb_window_plugin.so"}) {
    EXPECT_TRUE(fs::is_regular_file(app() / file)) << file;
  }
  for (const char* icon : {"scalable/apps/local.keldo.desk.vx.svg", "48x48/apps/local.keldo.desk.vx.png",
                           "256x256/apps/local.keldo.desk.vx.png"}) {
    EXPECT_TRUE(fs::is_regular_file(data_home() / "icons/hicolor" / icon)) << icon;
  }
  const fs::path metainfo = data_home() / "metainfo/local.keldo.desk.vx.metainfo.xml";
  auto entry_check = exec("/usr/bin/desktop-file-validate", {entry().string()});
  EXPECT_EQ(entry_check.exit_code, 0) << entry_check.out << entry_check.err;
  auto metainfo_check = exec("/usr/bin/appstreamcli", {"validate", "--no-net", metainfo.string()});
  EXPECT_EQ(metainfo_check.exit_code, 0) << metainfo_check.out << metainfo_check.err;
  const std::string entry_text = read(entry());
  EXPECT_NE(entry_text.find("\nExec=\"" + (app() / "kel-do-desktop").string() + "\"\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nStartupWMClass=local.keldo.desk.vx\n"), std::string::npos);
  EXPECT_NE(entry_text.find("\nCategories=AudioVideo;Video;Player;\n"), std::string::npos);
  EXPECT_EQ(read(config_home() / "kel-do/InstallDir"), app().string() + "\n");
  // Registered as the desktop installation, and this very installer kept as the verified version.
  const json::Value installation = parse(read(data_root() / "maintenance/installation.json"));
  EXPECT_EQ(field(installation, "profile"), "gui");
  EXPECT_EQ(field(installation, "install_dir"), app().string());
  EXPECT_EQ(nested(registry(), "last_good", "version"), "0.6.41");
  EXPECT_EQ(nested(registry(), "last_good", "phase"), "healthy");

  // A library whose episodes wait in the ledger: the download that would have fetched them was cut off (a crash)
  // during the first. The desktop takes them up at start and announces them.
  const std::string slug = "uno.Ab";
  auto& site = updates_->server.server();
  site.route(keldo::test::e2e::kCatalogueHost, "/play/" + slug,
             keldo::test::ScriptedResponse::ok(keldo::test::e2e::series_page("Una Serie", "Finito", {"1", "2"}, slug)));
  for (const std::string n : {"1", "2"}) {
    site.route(keldo::test::e2e::kCatalogueHost, "/play/" + slug + "/" + n,
               keldo::test::ScriptedResponse::ok("<a id=customDownloadButton href=/dl/" + n + ">x</a>"));
    site.route(keldo::test::e2e::kCatalogueHost, "/dl/" + n,
               keldo::test::ScriptedResponse::ok("<a href='https://" + std::string(kCdn) + "/uno/" + n +
                                                 ".mp4'>Scarica</a>"));
    media_.add_generated(kCdn, "/uno/" + n + ".mp4", 1024 * 1024, 7);
  }
  keldo::test::MediaFaults slow;
  slow.bytes_per_second = 16 * 1024;
  media_.set_faults(kCdn, "/uno/1.mp4", slow);
  ASSERT_EQ(kel_do({"add", "https://" + std::string(keldo::test::e2e::kCatalogueHost) + "/play/" + slug}).exit_code, 0);
  ASSERT_EQ(kel_do({"settings", "download_path", (dir_.path() / "library").string()}).exit_code, 0);
  ASSERT_EQ(kel_do({"settings", "parallel_episodes", "1"}).exit_code, 0);
  {
    DesktopProcess cut(app() / "kel-do", {"download"}, env(), dir_.path() / "out");
    ASSERT_TRUE(wait_until([&] { return !media_.requests_for("/uno/1.mp4").empty(); }, 60s));
    ::kill(cut.pid(), SIGKILL);
    cut.wait_exit(20s);
  }
  // Both episodes are taken up at the desktop's start; the first at full speed from now on.
  media_.set_faults(kCdn, "/uno/1.mp4", keldo::test::MediaFaults{});

  // The menu entry starts the installed program on the user's display, and the notification names the entry.
  keldo::test::HeadlessDisplay display({.window_manager = true, .width = 1280, .height = 800});
  ASSERT_EQ(display.error(), "");
  ASSERT_FALSE(bus_.address().empty());
  keldo::test::FakeTrayHost tray(bus_.address());
  ASSERT_TRUE(tray.ready());
  DesktopProcess notifications(KELDO_FAKE_NOTIFICATIONS, {}, env(&display), dir_.path() / "out");
  ASSERT_TRUE(wait_until([&] { return notifications.standard_output().find("ready\n") != std::string::npos; }, 20s));
  keldo::test::X11Probe probe(display.display());
  ASSERT_TRUE(probe.connected());
  auto launch = launch_from_menu(display);
  ASSERT_EQ(launch.exit_code, 0) << read(dir_.path() / "desktop.log");
  ASSERT_TRUE(wait_until([&] { auto w = probe.find(kMainTitle); return w && w->viewable; }, 60s));
  EXPECT_EQ(probe.find(kMainTitle)->res_class, "local.keldo.desk.vx");
  const fs::path artifacts = fs::path(KELDO_ARTIFACTS_DIR);
  fs::create_directories(artifacts);
  std::string shown;
  ASSERT_TRUE(wait_until(
      [&] {
        shown = notifications.standard_output();
        return shown.find("Notify ") != std::string::npos;
      },
      60s));
  EXPECT_NE(shown.find("summary=Una Serie"), std::string::npos) << shown;
  EXPECT_NE(shown.find("desktop-entry=local.keldo.desk.vx"), std::string::npos) << shown;
  // The embedded page loaded in the installed program and showed the library; what the user sees is kept.
  EXPECT_TRUE(wait_until(
      [&] {
        return completed_by(data_root() / "logs", "desktop_readiness", "0.6.41") &&
               completed_by(data_root() / "logs", "desktop_library_snapshot", "0.6.41");
      },
      60s));
  // The page paints a moment after its library read: shots until one holds more than a blank window and the next
  // is the same picture.
  const fs::path shot = artifacts / "started-from-menu.png";
  std::string picture, previous;
  EXPECT_TRUE(wait_until(
      [&] {
        previous = std::move(picture);
        picture = exec(KELDO_SCREEN_SHOT, {shot.string()}, env(&display)).exit_code == 0 ? read(shot) : "";
        return picture.size() > 32 * 1024 && picture == previous;
      },
      30s))
      << "the window stayed blank";

  // The next version from the update service, while the installed program runs.
  updates_->server.publish(keldo::test::Release("0.6.42", read(*next_), "Prossima"));
  auto check = kel_do({"update", "check"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(field(parse(check.out), "phase"), "available");
  EXPECT_EQ(field(parse(check.out), "version"), "0.6.42");
  auto download = kel_do({"update", "download"});
  ASSERT_EQ(download.exit_code, 0) << download.err;
  EXPECT_EQ(field(parse(download.out), "phase"), "pending");
  const std::string txn = field(parse(download.out), "transaction_id");
  auto dispatched = kel_do({"update", "install", "--confirm"});
  ASSERT_EQ(dispatched.exit_code, 0) << dispatched.err;
  EXPECT_EQ(field(parse(dispatched.out), "phase"), "installer_dispatching");
  ASSERT_TRUE(wait_state([&](const json::Value& r) { return nested(r, "candidate", "phase") == "installed"; }))
      << read(data_root() / "maintenance/update-state.json");
  EXPECT_EQ(nested(registry(), "candidate", "id"), txn);
  EXPECT_EQ(nested(registry(), "candidate", "version"), "0.6.42");
  // The programs were replaced under the running one, which keeps working.
  auto status = run(app() / "maintenance/kel-do-update-helper", {"status"});
  EXPECT_EQ(field(parse(status.out), "version"), "0.6.42") << status.out << status.err;
  auto window = probe.find(kMainTitle);
  EXPECT_TRUE(window && window->viewable);

  // The restore, before the new version was confirmed, puts the verified version back.
  auto restore = kel_do({"update", "restore", "--confirm"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_EQ(field(parse(restore.out), "phase"), "restore_dispatching");
  ASSERT_TRUE(wait_state([&](const json::Value& r) {
    return nested(r, "candidate", "id") == "null" && nested(r, "last_good", "version") == "0.6.41" &&
           nested(r, "last_good", "id") != "null";
  })) << read(data_root() / "maintenance/update-state.json");
  status = run(app() / "maintenance/kel-do-update-helper", {"status"});
  EXPECT_EQ(field(parse(status.out), "version"), "0.6.41") << status.out;

  // The update again, and the new version started from the menu confirms itself healthy.
  ASSERT_EQ(kel_do({"update", "download"}).exit_code, 0);
  ASSERT_EQ(kel_do({"update", "install", "--confirm"}).exit_code, 0);
  ASSERT_TRUE(wait_state([&](const json::Value& r) { return nested(r, "candidate", "phase") == "installed"; }));
  ASSERT_TRUE(wait_until([&] { return tray.click("Esci"); }, 20s))
      << tray_seen(tray) << "\nprogram output:\n" << read(dir_.path() / "desktop.log");
  ASSERT_TRUE(wait_until([&] { return !probe.find(kMainTitle); }, 30s));
  launch = launch_from_menu(display);
  ASSERT_EQ(launch.exit_code, 0) << read(dir_.path() / "desktop.log");
  ASSERT_TRUE(wait_until([&] { auto w = probe.find(kMainTitle); return w && w->viewable; }, 60s));
  ASSERT_TRUE(wait_state([&](const json::Value& r) {
    return nested(r, "candidate", "id") == "null" && nested(r, "last_good", "version") == "0.6.42";
  })) << read(data_root() / "maintenance/update-state.json");
  EXPECT_EQ(nested(registry(), "last_good", "phase"), "healthy");
  // The health check was the new program's own.
  EXPECT_TRUE(wait_until([&] { return completed_by(data_root() / "logs", "desktop_update_health", "0.6.42"); },
                         30s));
  ASSERT_TRUE(wait_until([&] { return tray.click("Esci"); }, 20s))
      << tray_seen(tray) << "\nprogram output:\n" << read(dir_.path() / "desktop.log");
  ASSERT_TRUE(wait_until([&] { return !probe.find(kMainTitle); }, 30s));

  // The uninstaller takes what the installer wrote and leaves the library.
  const std::string database_before = read(data_root() / "data/kel-do.sqlite3");
  auto removed = run(app() / "kel-do-uninstall", {});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(app()));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(metainfo));
  EXPECT_FALSE(fs::exists(data_home() / "icons/hicolor/48x48/apps/local.keldo.desk.vx.png"));
  EXPECT_FALSE(fs::exists(config_home() / "kel-do/InstallDir"));
  EXPECT_EQ(read(data_root() / "data/kel-do.sqlite3"), database_before);
  EXPECT_TRUE(fs::exists(data_root() / "maintenance/update-state.json"));
  EXPECT_FALSE(fs::is_empty(dir_.path() / "library"));
}

// A folder of the user's choosing, with the characters the entry's Exec must quote: the entry still validates and
// still starts that program (the notification identity is stamped only on an entry that does), and --purge takes
// the library too.
TEST_F(PackageInstall, AnyFolderNameAndPurge) {
  const fs::path prefix = dir_.path() / "Programmi \"miei\" $HOME `x` 100% \\ ok";
  auto installed = install(*current_, {"--prefix", prefix.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  auto entry_check = exec("/usr/bin/desktop-file-validate", {entry().string()});
  EXPECT_EQ(entry_check.exit_code, 0) << entry_check.out << entry_check.err;
  const std::string entry_text = read(entry());
  EXPECT_NE(entry_text.find("Exec=\"" + dir_.path().string() +
                            "/Programmi \\\\\"miei\\\\\" \\\\$HOME \\\\`x\\\\` 100%% \\\\\\\\ ok/kel-do-desktop\"\n"),
            std::string::npos)
      << entry_text;
  EXPECT_EQ(field(parse(read(data_root() / "maintenance/installation.json")), "install_dir"), prefix.string());
  auto listed = exec(prefix / "kel-do", {"list"}, env());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;

  auto removed = exec(prefix / "kel-do-uninstall", {"--purge"}, env());
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(data_root()));
  EXPECT_TRUE(fs::exists(data_home()));
}

}  // namespace
