// The settings and library scan commands on the program's own jobs, over a data root and a library folder in a
// temporary folder: one scan per claim, its progress and outcome in the slot, a failed scan, a folder name that
// is not UTF-8, and the scan a new library folder starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/exiting.hpp"
#include "command_kit.hpp"
#include "shell/library_jobs.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"

using namespace keldo;
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFailed = "Scansione non riuscita. Consulta la diagnostica locale.";

// Sets an environment variable for the test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SettingsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config);
    bench.shell.states().manage(jobs);
  }
  void TearDown() override { wait_idle(); }

  test::Answer call(const std::string& name, const std::string& args = "{}") { return bench.call(name, args); }
  std::string ok(const std::string& name, const std::string& args = "{}") {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << json::write_compact(answer.value);
    return json::write_compact(answer.value);
  }
  void set_library_root(const fs::path& root) {
    auto db = storage::open_library_database(data);
    ASSERT_TRUE(db);
    ASSERT_TRUE(storage::put_setting(db->connection(), storage::kLibraryRootPathKey, root.string()));
  }
  // The status once no scan runs (a poll of the slot, bounded).
  json::Value wait_idle() {
    for (int i = 0; i < 4000; ++i) {
      auto status = call("library_scan_status");
      const auto* running = status.value.find("running");
      if (!running || *running == json::Value(false)) return status.value;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the scan never ended";
    return {};
  }
  // The cancel flag of the scan the slot holds: a new claim makes a new one.
  std::shared_ptr<std::atomic<bool>> scan_token() {
    auto state = jobs->scan->lock();
    return state && **state ? (**state)->cancel : nullptr;
  }
  static void add_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  test::TempDir scratch;
  fs::path data = scratch.path() / "data";
  fs::path config = scratch.path() / "config";
  fs::path library = scratch.path() / "library";
  EnvVar data_root{"KEL_DO_DATA_ROOT", data.string()};
  EnvVar config_home{"XDG_CONFIG_HOME", config.string()};
  std::shared_ptr<shell::LibraryJobs> jobs = std::make_shared<shell::LibraryJobs>();
  test::CommandBench bench;
};

TEST_F(SettingsScan, NothingBeforeTheFirstStartAndAFailedScanKeepsNoResult) {
  EXPECT_EQ(ok("library_scan_status"), "null");
  EXPECT_EQ(ok("library_scan_cancel"), "null");
  // No library folder yet: the scan fails; the page reads the failure sentence and no result.
  auto started = call("library_scan_start");
  ASSERT_TRUE(started.ok);
  auto done = wait_idle();
  EXPECT_EQ(json::write_compact(done), R"({"running":false,"cancelRequested":false,"directoriesRead":0,"seriesFound":0,)"
                                       R"("result":null,"message":")" + std::string(kFailed) + R"("})");
  // A cancel after the end changes nothing and reaches no later scan.
  auto token = scan_token();
  EXPECT_EQ(ok("library_scan_cancel"), json::write_compact(done));
  EXPECT_FALSE(token->load());
  EXPECT_NE(bench.log_text().find("Scegli una cartella della libreria prima di scansionare"), std::string::npos);
}

TEST_F(SettingsScan, TwoStartsMakeOneScanWhoseReportShowsEveryFolder) {
  add_file(library / "in corso" / "sub ita" / "Serie Uno" / "01.mkv");
  add_file(library / std::string("Cartella \xff\xfe") / "01.mkv");
  set_library_root(library);
  std::shared_ptr<std::atomic<bool>> first_token;
  {
    // The scan cannot store its links while another writer holds the database: it is still running below.
    auto db = storage::open_library_database(data);
    ASSERT_TRUE(db);
    auto writer = db->begin_immediate();
    ASSERT_TRUE(writer);
    auto first = call("library_scan_start");
    first_token = scan_token();
    auto second = call("library_scan_start");
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(*first.value.find("running"), json::Value(true));
    EXPECT_EQ(*second.value.find("running"), json::Value(true));
    EXPECT_EQ(scan_token(), first_token);
    EXPECT_EQ(*second.value.find("message"), json::Value("Scansione della libreria in corso."));
    ASSERT_TRUE(writer->commit());
  }
  auto done = wait_idle();
  EXPECT_EQ(scan_token(), first_token);
  EXPECT_EQ(*done.find("seriesFound"), json::Value(2));
  const auto* result = done.find("result");
  ASSERT_TRUE(result && result->find("series")) << json::write_compact(done);
  EXPECT_EQ(*result->find("phase"), json::Value("completed"));
  EXPECT_EQ(*result->find("root"), json::Value(library.string()));
  std::vector<std::string> paths;
  for (const auto& folder : *result->find("series")->as_array()) paths.push_back(*folder.find("relative_path")->as_string());
  EXPECT_EQ(paths, (std::vector<std::string>{"Cartella \xEF\xBF\xBD\xEF\xBF\xBD", "in corso/sub ita/Serie Uno"}));
  EXPECT_EQ(*done.find("directoriesRead"), *result->find("directories_read"));
  EXPECT_EQ(*done.find("message"), *result->find("message"));
}

TEST_F(SettingsScan, ACancelReachesTheRunningScan) {
  add_file(library / "Serie" / "01.mkv");
  set_library_root(library);
  auto db = storage::open_library_database(data);
  ASSERT_TRUE(db);
  auto writer = db->begin_immediate();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(call("library_scan_start").ok);
  auto token = scan_token();
  auto cancelled = json::parse(ok("library_scan_cancel"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled->find("cancelRequested"), json::Value(true));
  EXPECT_EQ(*cancelled->find("message"), json::Value("Annullamento richiesto: risultati parziali saranno conservati."));
  EXPECT_TRUE(token->load());
  ASSERT_TRUE(writer->commit());
  auto done = wait_idle();
  EXPECT_EQ(*done.find("cancelRequested"), json::Value(true));
}

const std::string kPreferences =
    R"("preferences":{"automatic_intro_skip":true,"automatic_next_episode":false,"external_metadata_lookup":false})";

std::string settings_input(const std::optional<fs::path>& path, const std::string& rest = "") {
  return R"({"input":{"libraryPath":)" + (path ? "\"" + path->string() + "\"" : std::string("null")) + "," +
         kPreferences + rest + "}}";
}

TEST_F(SettingsScan, ANewLibraryFolderStartsOneScanAndTheSameFolderNone) {
  auto before = json::parse(ok("library_settings"));
  ASSERT_TRUE(before);
  std::vector<std::string> keys;
  for (const auto& [key, value] : before->as_object()->members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"saved_library_path", "suggested_library_path", "preferences",
                                            "download_notifications_enabled", "myanimelist_default_enabled",
                                            "download_settings", "title_preference"}));
  EXPECT_EQ(*before->find("saved_library_path"), json::Value());

  fs::create_directories(library);
  auto saved = json::parse(ok("library_save_settings", settings_input(library, R"(,"titlePreference":{"romaji":null})")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved->find("saved_library_path"), json::Value(library.string()));
  EXPECT_EQ(*saved->find("title_preference"), json::Value("romaji"));
  EXPECT_EQ(json::write_compact(*saved->find("preferences")),
            R"({"automatic_intro_skip":true,"automatic_next_episode":false,"external_metadata_lookup":false})");
  auto first = scan_token();
  ASSERT_NE(first, nullptr);
  wait_idle();

  // The same folder, and null for what the page leaves as it is: no scan, the values kept.
  auto again = json::parse(ok("library_save_settings",
                              settings_input(library, R"(,"downloadNotificationsEnabled":null,"titlePreference":null,)"
                                                      R"("downloadSettings":null,"myanimelistDefaultEnabled":false)")));
  ASSERT_TRUE(again);
  EXPECT_EQ(scan_token(), first);
  EXPECT_EQ(*again->find("title_preference"), json::Value("romaji"));
  EXPECT_EQ(*again->find("myanimelist_default_enabled"), json::Value(false));
  EXPECT_EQ(*again->find("download_notifications_enabled"), *saved->find("download_notifications_enabled"));
  EXPECT_EQ(*again->find("download_settings"), *saved->find("download_settings"));

  // While a scan runs, another folder is saved and no second scan starts.
  {
    auto state = jobs->scan->lock();
    (**state)->status.running = true;
  }
  const fs::path other = scratch.path() / "altra";
  fs::create_directories(other);
  auto moved = json::parse(ok("library_save_settings", settings_input(other, R"(,"titlePreference":"native")")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved->find("saved_library_path"), json::Value(other.string()));
  EXPECT_EQ(scan_token(), first);
  {
    auto state = jobs->scan->lock();
    (**state)->status.running = false;
  }
  // Once that scan ended, the next new folder is scanned.
  ok("library_save_settings", settings_input(library));
  EXPECT_NE(scan_token(), first);
}

TEST_F(SettingsScan, InputErrorsAreArgumentErrorsOfInput) {
  for (const char* bad : {R"({"input":{"libraryPath":null}})",
                          R"({"input":{"libraryPath":null,"titlePreference":"altro",)"
                          R"("preferences":{"automatic_intro_skip":true,"automatic_next_episode":true,"external_metadata_lookup":true}}})",
                          R"({"input":{"libraryPath":7,"preferences":[true,true,true]}})", R"({})"}) {
    auto answer = call("library_save_settings", bad);
    EXPECT_FALSE(answer.ok) << bad;
    EXPECT_EQ(answer.value.as_string()->rfind("invalid args `input` for command `library_save_settings`: ", 0), 0u)
        << *answer.value.as_string();
  }
  // The array form of the preferences, and of the whole input, in the page's order.
  auto saved = call("library_save_settings", R"({"input":[null,true,true,null,"source",[false,false,false]]})");
  EXPECT_TRUE(saved.ok) << json::write_compact(saved.value);
}

TEST_F(SettingsScan, AnExitBetweenTheReadAndTheSaveStoresNothing) {
  // The read of the settings waits on the user's folder list until the test, having raised the exit, lets it go.
  const fs::path dirs = config / "user-dirs.dirs";
  ASSERT_EQ(::mkfifo(dirs.c_str(), 0600), 0);
  fs::create_directories(library);
  auto sink = bench.invoke("library_save_settings", *json::parse(settings_input(library)));
  const int fd = ::open(dirs.c_str(), O_WRONLY);  // returns once the read has opened the list
  ASSERT_GE(fd, 0);
  base::raise_exiting();
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
  auto answer = sink->wait();
  base::exiting_flag().store(false);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json::Value("Uscita in corso."));
  fs::remove(dirs);
  EXPECT_EQ(*json::parse(ok("library_settings"))->find("saved_library_path"), json::Value());
  EXPECT_EQ(scan_token(), nullptr);
  const std::string log = bench.log_text();
  EXPECT_NE(log.find("desktop_library_settings_before_save"), std::string::npos);
  EXPECT_EQ(log.find("desktop_library_save_settings"), std::string::npos);
}

}  // namespace
