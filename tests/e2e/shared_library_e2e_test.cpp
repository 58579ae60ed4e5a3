// Programs that share one library: the desktop program's commands and kel-do started together on a library
// that does not exist yet, and the library folder that both read and set.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "program_runner.hpp"
#include "storage/data_root.hpp"
#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using keldo::test::ScriptedResponse;

namespace {

constexpr const char* kHost = keldo::test::e2e::kCatalogueHost;

std::string series_url(const std::string& slug) { return std::string("https://") + kHost + "/play/" + slug; }

class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* slug : {"prima.Ab", "seconda.Cd", "terza.Ef"}) {
      server_.route(kHost, std::string("/play/") + slug,
                    ScriptedResponse::ok(keldo::test::e2e::series_page(slug, "In corso", {"1", "2"}, slug)));
    }
  }

  keldo::test::RunOptions options(const fs::path& dir) const { return keldo::test::e2e::site_options(dir, server_); }

  keldo::test::RunResult kel_do(const fs::path& dir, const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, options(dir));
  }

  // The page commands through the desktop program's own handler, all sent at once; the answers by line number.
  std::map<std::uint64_t, json::Value> desktop(const fs::path& dir, const std::vector<std::string>& lines,
                                               std::string* failure_text = nullptr) const {
    auto o = options(dir);
    for (const auto& line : lines) o.standard_input += line + "\n";
    auto r = keldo::test::run_program(KELDO_DESKTOP_INVOKE, {}, o);
    EXPECT_EQ(r.exit_status, 0) << r.standard_error;
    std::map<std::uint64_t, json::Value> answers;
    std::size_t start = 0;
    while (start < r.standard_output.size()) {
      std::size_t end = r.standard_output.find('\n', start);
      if (end == std::string::npos) end = r.standard_output.size();
      auto line = json::parse(r.standard_output.substr(start, end - start));
      start = end + 1;
      if (!line || !line->find("seq")) continue;
      answers[*line->find("seq")->as_u64()] = *line;
    }
    if (failure_text) *failure_text = r.standard_output;
    return answers;
  }

  keldo::test::LoopbackServer server_;
};

// Every source the library lists.
std::set<std::string> listed_sources(const keldo::test::RunResult& listed) {
  std::set<std::string> urls;
  auto value = json::parse(listed.standard_output);
  EXPECT_TRUE(value && value->as_array()) << listed.standard_output << listed.standard_error;
  if (value && value->as_array()) {
    for (const auto& url : *value->as_array()) urls.insert(*url.as_string());
  }
  return urls;
}

void expect_every_answer_ok(const std::map<std::uint64_t, json::Value>& answers, std::size_t count,
                            const std::string& output) {
  ASSERT_EQ(answers.size(), count) << output;
  for (const auto& [seq, answer] : answers) EXPECT_TRUE(answer.find("ok")) << json::write_compact(answer);
}

// The window's first start sends its commands together, each opening a library that is not there yet: the one
// that comes second waits for the first to make it and then uses it.
TEST_F(SharedLibrary, TheWindowsFirstCommandsOnANewLibraryAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    keldo::test::TempDir dir;
    std::string output;
    auto answers = desktop(dir.path(),
                           {R"(["library_add",{"rawUrls":")" + series_url("prima.Ab") + R"("}])",
                            R"(["library_snapshot"])"},
                           &output);
    expect_every_answer_ok(answers, 2, output);
    EXPECT_EQ(listed_sources(kel_do(dir.path(), {"list"})), std::set<std::string>{series_url("prima.Ab")});
    EXPECT_EQ(keldo::test::e2e::logged_failures(dir.path() / "logs"), "");
  }
}

// kel-do and the window started while another program is still making the new library: both wait for it and
// then work in the library it made.
TEST_F(SharedLibrary, ProgramsStartedWhileANewLibraryIsMadeWaitForIt) {
  keldo::test::TempDir dir;
  const fs::path root = dir.path() / "root";
  auto database = keldo::storage::database_path(root);
  ASSERT_TRUE(database) << database.error().internal;
  keldo::test::RunResult console;
  std::map<std::uint64_t, json::Value> answers;
  std::string output;
  std::thread console_thread, window_thread;
  keldo::storage::OpenOptions options;
  options.on_migration_locked = [&] {
    console_thread = std::thread([&] { console = kel_do(dir.path(), {"add", series_url("terza.Ef")}); });
    window_thread = std::thread([&] {
      answers = desktop(dir.path(),
                        {R"(["library_add",{"rawUrls":")" + series_url("seconda.Cd") + R"("}])",
                         R"(["library_snapshot"])"},
                        &output);
    });
    // Both programs start and meet the migration in progress well within this time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  auto made = keldo::storage::open_database(*database, root, options);
  ASSERT_TRUE(made) << made.error().internal;
  console_thread.join();
  window_thread.join();
  EXPECT_EQ(console.exit_status, 0) << console.standard_error;
  expect_every_answer_ok(answers, 2, output);
  EXPECT_EQ(listed_sources(kel_do(dir.path(), {"list"})),
            (std::set<std::string>{series_url("seconda.Cd"), series_url("terza.Ef")}));
  EXPECT_EQ(keldo::test::e2e::logged_failures(dir.path() / "logs"), "");
}

// The library folder is one setting: what the window saves, kel-do shows and uses, and what kel-do sets, the
// window shows; older builds, which read only the legacy key, find the same folder there.
TEST_F(SharedLibrary, TheLibraryFolderIsOneSettingForTheWindowAndKelDo) {
  keldo::test::TempDir dir;
  const fs::path window_folder = dir.path() / "Video" / "Anime";
  const fs::path console_folder = dir.path() / "Serie";
  auto shown_folder = [&] {
    auto r = kel_do(dir.path(), {"settings"});
    EXPECT_EQ(r.exit_status, 0) << r.standard_error;
    auto report = json::parse(r.standard_output);
    return report ? json::write_compact(*report->find("download_path")) : r.standard_output;
  };
  auto window_folder_shown = [&] {
    auto answers = desktop(dir.path(), {R"(["library_settings"])"});
    const auto* ok = answers[1].find("ok");
    return ok ? json::write_compact(*ok->find("saved_library_path")) : json::write_compact(answers[1]);
  };
  auto save_in_window = [&](const std::string& path_json) {
    auto answers = desktop(dir.path(), {R"(["library_save_settings",{"input":{"libraryPath":)" + path_json +
                                        R"(,"preferences":{"automatic_intro_skip":false,"automatic_next_episode":)"
                                        R"(false,"external_metadata_lookup":false}}}])"});
    EXPECT_TRUE(answers[1].find("ok")) << json::write_compact(answers[1]);
  };
  auto stored = [&](const char* key) {
    auto c = keldo::storage::Connection::open(dir.path() / "root" / "data" / "kel-do.sqlite3");
    EXPECT_TRUE(c);
    auto stmt = c->prepare("SELECT coalesce((SELECT value FROM settings WHERE key=?), '<none>')");
    EXPECT_TRUE(stmt && stmt->bind_all(std::string(key)) && stmt->step());
    return stmt->column_text(0);
  };
  const auto quoted = [](const fs::path& p) { return json::write_compact(json::Value(p.string())); };

  // A new library has no folder yet, whatever its legacy default says.
  EXPECT_EQ(shown_folder(), "null");

  save_in_window(quoted(window_folder));
  EXPECT_EQ(shown_folder(), quoted(window_folder));
  EXPECT_EQ(stored("download_path"), window_folder.string());

  auto set = kel_do(dir.path(), {"settings", "download_path", " " + console_folder.string() + " "});
  ASSERT_EQ(set.exit_status, 0) << set.standard_error;
  EXPECT_EQ(window_folder_shown(), quoted(console_folder));
  EXPECT_EQ(stored("library.root_path.v1"), console_folder.string());
  EXPECT_EQ(stored("download_path"), console_folder.string());

  // A folder no program could use is refused and changes nothing.
  EXPECT_EQ(kel_do(dir.path(), {"settings", "download_path", "relativa/cartella"}).exit_status, 1);
  EXPECT_NE(keldo::test::e2e::logged_failures(dir.path() / "logs").find("Library path must be absolute"),
            std::string::npos);
  EXPECT_EQ(shown_folder(), quoted(console_folder));

  // No folder in the window is no folder anywhere.
  save_in_window("null");
  EXPECT_EQ(shown_folder(), "null");
  EXPECT_EQ(stored("download_path"), "<none>");
}

}  // namespace
