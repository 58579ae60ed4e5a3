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
#include "storage/source_keys.hpp"
#include "storage/sqlite.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using keldo::test::ScriptedResponse;

namespace {

constexpr const char* kHost = keldo::test::e2e::kCatalogueHost;

// Builds the address in the form that list prints, so it can be compared directly with listed
// sources.
std::string series_url(const std::string& slug) { return std::string("https://") + kHost + "/play/" + slug; }

// The fixture holds only the server. Each test, or each round of one, makes its own directory and
// passes it to the helpers; programs given the same directory work on the same library, and a new
// directory means a library that does not exist yet.
class SharedLibrary : public ::testing::Test {
 protected:
  // Each page uses its slug as title too, and has two episodes.
  void SetUp() override {
    for (const char* slug : {"prima.Ab", "seconda.Cd", "terza.Ef"}) {
      server_.route(kHost, std::string("/play/") + slug,
                    ScriptedResponse::ok(keldo::test::e2e::series_page(slug, "In corso", {"1", "2"}, slug)));
    }
  }

  // Both programs get their options from here, so the same directory leads them to the same
  // library and the same loopback site.
  keldo::test::RunOptions options(const fs::path& dir) const { return keldo::test::e2e::site_options(dir, server_); }

  keldo::test::RunResult kel_do(const fs::path& dir, const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, options(dir));
  }

  // The page commands through the desktop program's own handler, all sent at once; the answers by line number.
  std::map<std::uint64_t, json::Value> desktop(const fs::path& dir, const std::vector<std::string>& lines,
                                               std::string* failure_text = nullptr) const {
    auto o = options(dir);
    // One command on each line. The answers are numbered from 1 in this order: answers[1] belongs
    // to lines[0].
    for (const auto& line : lines) o.standard_input += line + "\n";
    auto r = keldo::test::run_program(KELDO_DESKTOP_INVOKE, {}, o);
    EXPECT_EQ(r.exit_status, 0) << r.standard_error;
    std::map<std::uint64_t, json::Value> answers;
    std::size_t start = 0;
    while (start < r.standard_output.size()) {
      std::size_t end = r.standard_output.find('\n', start);
      // A last line without a newline ends at the end of the text; start then goes one past it and
      // the loop stops.
      if (end == std::string::npos) end = r.standard_output.size();
      auto line = json::parse(r.standard_output.substr(start, end - start));
      start = end + 1;
      // Output that is not JSON or has no seq is passed over here. A missing answer shows up
      // later, when the callers compare the number of answers with the number of commands.
      if (!line || !line->find("seq")) continue;
      // Stored by number because commands that run at the same time may answer in any order.
      answers[*line->find("seq")->as_u64()] = *line;
    }
    // Hands back the whole output, skipped lines included, so that a failed check can show what
    // the program really printed.
    if (failure_text) *failure_text = r.standard_output;
    return answers;
  }

  keldo::test::LoopbackServer server_;
};

// Every source the library lists.
std::set<std::string> listed_sources(const keldo::test::RunResult& listed) {
  // A set drops the order: when programs add at the same time, which source comes first is not
  // fixed.
  std::set<std::string> urls;
  auto value = json::parse(listed.standard_output);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. Hence the same test again before the loop.
  EXPECT_TRUE(value && value->as_array()) << listed.standard_output << listed.standard_error;
  if (value && value->as_array()) {
    for (const auto& url : *value->as_array()) urls.insert(*url.as_string());
  }
  return urls;
}

void expect_every_answer_ok(const std::map<std::uint64_t, json::Value>& answers, std::size_t count,
                            const std::string& output) {
  // A fatal failure leaves only this function; the test that called it goes on. The count comes
  // first, since an answer that never came would not be noticed by the loop.
  ASSERT_EQ(answers.size(), count) << output;
  for (const auto& [seq, answer] : answers) EXPECT_TRUE(answer.find("ok")) << json::write_compact(answer);
}

// The window's first start sends its commands together, each opening a library that is not there yet: the one
// that comes second waits for the first to make it and then uses it.
TEST_F(SharedLibrary, TheWindowsFirstCommandsOnANewLibraryAllSucceed) {
  // A library is created only once, so each round needs a new directory to have the two commands
  // meet at its creation again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    keldo::test::TempDir dir;
    std::string output;
    // The raw strings close around the address: the line sent is a JSON array with the command's
    // name first and an object with its arguments second.
    auto answers = desktop(dir.path(),
                           {R"(["library_add",{"rawUrls":")" + series_url("prima.Ab") + R"("}])",
                            R"(["library_snapshot"])"},
                           &output);
    expect_every_answer_ok(answers, 2, output);
    EXPECT_EQ(listed_sources(kel_do(dir.path(), {"list"})), std::set<std::string>{series_url("prima.Ab")});
    // Waiting for the other command must not leave a failure in the log either, even if both
    // commands answer well in the end.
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
  // Declared empty here and started in the callback, so they outlive it and can be joined after
  // open_database returns.
  std::thread console_thread, window_thread;
  keldo::storage::OpenOptions options;
  // Runs inside the open_database call below, while this process has the migration under its lock.
  // The two programs therefore start when the library is begun but not finished, and the pause
  // keeps it so until both have reached it.
  options.on_migration_locked = [&] {
    // Each thread writes to variables of its own: console here, answers and output in the other.
    // They are read only after the joins.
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
  // Has to come before the ASSERT: leaving the test with a running thread would end the whole
  // process, as the destructor of a joinable std::thread calls std::terminate. If the callback
  // never ran, the threads are empty and joinable() is false.
  for (auto* t : {&console_thread, &window_thread}) {
    if (t->joinable()) t->join();
  }
  ASSERT_TRUE(made) << made.error().internal;
  EXPECT_EQ(console.exit_status, 0) << console.standard_error;
  expect_every_answer_ok(answers, 2, output);
  // Both additions in one list show that neither program made a library of its own or replaced the
  // one made here.
  EXPECT_EQ(listed_sources(kel_do(dir.path(), {"list"})),
            (std::set<std::string>{series_url("seconda.Cd"), series_url("terza.Ef")}));
  EXPECT_EQ(keldo::test::e2e::logged_failures(dir.path() / "logs"), "");
}

// The library folder is one setting: what the window saves, kel-do shows and uses, and what kel-do sets, the
// window shows; older builds, which read only the legacy key, find the same folder there.
TEST_F(SharedLibrary, TheLibraryFolderIsOneSettingForTheWindowAndKelDo) {
  keldo::test::TempDir dir;
  // Neither folder is created on disk: this test is about the stored path alone.
  const fs::path window_folder = dir.path() / "Video" / "Anime";
  const fs::path console_folder = dir.path() / "Serie";
  // Gives the folder as JSON text: null without quotation marks when there is none, a quoted
  // string otherwise. If the report cannot be parsed, the raw output is returned, so the
  // comparison that fails shows it.
  auto shown_folder = [&] {
    auto r = kel_do(dir.path(), {"settings"});
    EXPECT_EQ(r.exit_status, 0) << r.standard_error;
    auto report = json::parse(r.standard_output);
    return report ? json::write_compact(*report->find("download_path")) : r.standard_output;
  };
  // Asks the desktop program for the same value, in the same JSON form. Only one command is sent,
  // so its answer is number 1; without ok, the whole answer is returned for the failure message.
  auto window_folder_shown = [&] {
    auto answers = desktop(dir.path(), {R"(["library_settings"])"});
    const auto* ok = answers[1].find("ok");
    return ok ? json::write_compact(*ok->find("saved_library_path")) : json::write_compact(answers[1]);
  };
  // path_json is inserted as it stands and must already be JSON: a path goes through quoted first,
  // while the bare word null clears the folder.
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
  // Lets the JSON writer add the quotation marks and any escapes, so a path has the same form here
  // as in the programs' output.
  const auto quoted = [](const fs::path& p) { return json::write_compact(json::Value(p.string())); };

  // A new library has no folder yet, whatever its legacy default says.
  EXPECT_EQ(shown_folder(), "null");

  save_in_window(quoted(window_folder));
  EXPECT_EQ(shown_folder(), quoted(window_folder));
  // The window's save must reach the legacy key too, not only the one kel-do's settings command
  // shows.
  EXPECT_EQ(stored("download_path"), window_folder.string());

  // The spaces around the path are deliberate: both keys are expected to hold it without them.
  auto set = kel_do(dir.path(), {"settings", "download_path", " " + console_folder.string() + " "});
  ASSERT_EQ(set.exit_status, 0) << set.standard_error;
  EXPECT_EQ(window_folder_shown(), quoted(console_folder));
  EXPECT_EQ(stored("library.root_path.v1"), console_folder.string());
  EXPECT_EQ(stored("download_path"), console_folder.string());

  // A folder no program could use is refused and changes nothing.
  EXPECT_EQ(kel_do(dir.path(), {"settings", "download_path", "relativa/cartella"}).exit_status, 1);
  EXPECT_NE(keldo::test::e2e::logged_failures(dir.path() / "logs").find("Library path must be absolute"),
            std::string::npos);
  // The folder set before the refused one is still in force.
  EXPECT_EQ(shown_folder(), quoted(console_folder));

  // No folder in the window is no folder anywhere.
  save_in_window("null");
  EXPECT_EQ(shown_folder(), "null");
  // Clearing the folder must leave no path under the legacy key either, or older builds would go
  // on using it.
  EXPECT_EQ(stored("download_path"), "<none>");
}

// Every write the window makes, many at once, while another connection holds the library's write lock for a
// second: each waits for the lock instead of failing, and every one of them is kept.
TEST_F(SharedLibrary, WindowWritesBesideAWriterHoldingTheLockAllWaitAndAllAreKept) {
  // Six series are there before the window starts; four more are added by the window itself in the
  // same burst of commands.
  constexpr int kSeries = 6;
  constexpr int kAdded = 4;
  // Series i gets kStates[i % 5], so series 5 starts again at planned. Episode e of series i gets
  // kMarks[(i + e) % 3]: for series 0 that is watching, watched, not_watched. The checks below use
  // the same formulas, so change both together.
  const char* const kStates[] = {"planned", "watching", "completed", "on_hold", "dropped"};
  const char* const kMarks[] = {"not_watched", "watching", "watched"};
  auto slug = [](int i) { return "serie-" + std::to_string(i) + ".Zz"; };
  for (int i = 0; i < kSeries + kAdded; ++i) {
    server_.route(kHost, "/play/" + slug(i),
                  ScriptedResponse::ok(keldo::test::e2e::series_page("Serie " + std::to_string(i), "In corso",
                                                                     {"1", "2", "3"}, slug(i))));
  }
  keldo::test::TempDir dir;
  const fs::path library = dir.path() / "Libreria";
  std::string text;
  for (int i = 0; i < kSeries; ++i) {
    // The folders are made beforehand, as each is linked to its series further down by a path
    // relative to the library.
    fs::create_directories(library / ("Cartella " + std::to_string(i)));
    text += series_url(slug(i)) + "\n";
  }
  ASSERT_EQ(kel_do(dir.path(), {"add-bulk", text}).exit_status, 0);
  // The library folder has to be set before the window starts, since the link commands name only
  // relative paths.
  ASSERT_EQ(kel_do(dir.path(), {"settings", "download_path", library.string()}).exit_status, 0);
  const fs::path database = dir.path() / "root" / "data" / "kel-do.sqlite3";

  // Runs the lines in one desktop program while this connection holds the write lock for a second.
  auto beside_held_lock = [&](const std::vector<std::string>& lines) {
    auto holder = keldo::storage::Connection::open(database);
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, and the
    // insert leaves a real change pending until the COMMIT. If the lock was not obtained, held is
    // false and the COMMIT below is left out.
    const bool held =
        holder && holder->exec("BEGIN IMMEDIATE; INSERT OR REPLACE INTO settings VALUES ('held.v1','1');");
    EXPECT_TRUE(held);
    std::map<std::uint64_t, json::Value> answers;
    std::string output;
    std::thread window([&] { answers = desktop(dir.path(), lines, &output); });
    // Gives the window time to start and run into the lock before it is released.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (held) {
      EXPECT_TRUE(holder->exec("COMMIT"));
    }
    // Joined before answers and output are read. Between the start of the thread and this line
    // there are only EXPECT checks, so a failed one cannot leave the lambda with the thread still
    // running.
    window.join();
    expect_every_answer_ok(answers, lines.size(), output);
    return answers;
  };
  // The intro skip is the one preference set to true, so the stored value can be checked at the
  // end.
  const std::string preferences =
      R"("preferences":{"automatic_intro_skip":true,"automatic_next_episode":false,"external_metadata_lookup":false})";

  std::vector<std::string> lines;
  // Seven commands for each series make 42; with four adds and three saves the window gets 49 at
  // once. Except for the equal saves, each sets a value of its own, so the expected result does
  // not depend on the order in which they get the lock.
  for (int i = 0; i < kSeries; ++i) {
    const std::string url = series_url(slug(i));
    lines.push_back(R"(["library_set_watchlist_state",{"url":")" + url + R"(","personalState":")" +
                    kStates[i % 5] + R"("}])");
    for (int e = 1; e <= 3; ++e) {
      lines.push_back(R"(["library_set_manual_watch_state",{"sourceUrl":")" + url + R"(","episodeNumber":")" +
                      std::to_string(e) + R"(","watchState":")" + kMarks[(i + e) % 3] + R"("}])");
    }
    lines.push_back(R"(["library_followed_set",{"url":")" + url + R"(","mode":")" + (i % 2 ? "on" : "off") +
                    R"("}])");
    lines.push_back(R"(["library_save_custom",{"url":")" + url + R"(","input":{"title":"Mia serie )" +
                    std::to_string(i) + R"(","description":null,"cover":null}}])");
    lines.push_back(R"(["library_link_local_series",{"sourceUrl":")" + url + R"(","relativePath":"Cartella )" +
                    std::to_string(i) + R"("}])");
  }
  for (int i = kSeries; i < kSeries + kAdded; ++i) {
    lines.push_back(R"(["library_add",{"rawUrls":")" + series_url(slug(i)) + R"("}])");
  }
  // Three equal saves compete for the same rows, and being equal they leave the same result
  // whichever comes last.
  for (int n = 0; n < 3; ++n) {
    lines.push_back(R"(["library_save_settings",{"input":{"libraryPath":")" + library.string() + R"(",)" +
                    preferences + R"(,"myanimelistDefaultEnabled":false}}])");
  }
  auto answers = beside_held_lock(lines);
  for (const auto& [seq, answer] : answers) {
    const auto* ok = answer.find("ok");
    // The link and the follow commands answer refusals as values: none may be one.
    if (ok && ok->is_string()) ADD_FAILURE() << lines[seq - 1] << " -> " << json::write_compact(answer);
  }

  // A new connection, opened once the window program has ended, reads what is really in the tables
  // and not what the commands answered.
  auto c = keldo::storage::Connection::open(database);
  ASSERT_TRUE(c);
  auto text_of = [&](const std::string& sql, const std::string& a, const std::string& b = "") {
    auto stmt = c->prepare(sql);
    EXPECT_TRUE(stmt);
    if (b.empty()) {
      EXPECT_TRUE(stmt->bind_all(a));
    } else {
      EXPECT_TRUE(stmt->bind_all(a, b));
    }
    auto row = stmt->step();
    return row && *row ? stmt->column_text(0) : std::string("<none>");
  };
  for (int i = 0; i < kSeries; ++i) {
    SCOPED_TRACE(i);
    const std::string url = series_url(slug(i));
    EXPECT_EQ(text_of("SELECT state FROM local_series_watchlist WHERE source_url=?", url), kStates[i % 5]);
    for (int e = 1; e <= 3; ++e) {
      EXPECT_EQ(text_of("SELECT state FROM manual_episode_watch WHERE source_url=? AND episode_number=?", url,
                        std::to_string(e)),
                kMarks[(i + e) % 3]);
    }
    EXPECT_EQ(text_of("SELECT mode FROM follow_source WHERE source_url=?", url), i % 2 ? "on" : "off");
    EXPECT_EQ(text_of("SELECT json_extract(value,'$.title') FROM settings WHERE key=?",
                      keldo::storage::custom_metadata_key(url)),
              "Mia serie " + std::to_string(i));
    // All links are kept in one JSON value under one key, so two writers that both started from
    // the old value would lose one. The address is put in quotation marks inside the JSON path
    // because its dots would otherwise separate keys. The stored folder is absolute, though the
    // command gave a relative one.
    EXPECT_EQ(text_of("SELECT json_extract(value, '$.\"' || ? || '\"') FROM settings "
                      "WHERE key='library.scan_links.v1'",
                      url),
              (library / ("Cartella " + std::to_string(i))).string());
  }
  // Each of the three marks on six series raises the shared revision by one, which makes 18; a
  // smaller number would mean that two writes had read the same revision.
  EXPECT_EQ(text_of("SELECT value FROM settings WHERE key=?", "manual_episode_watch.revision.v1"),
            std::to_string(3 * kSeries));
  EXPECT_EQ(text_of("SELECT value FROM settings WHERE key=?", "player.automatic_intro_skip"), "true");
  EXPECT_EQ(listed_sources(kel_do(dir.path(), {"list"})).size(), static_cast<std::size_t>(kSeries + kAdded));

  // The writes that name what they saw, or take something away, beside the held lock too.
  auto removed = beside_held_lock({
      R"(["library_remove_manual_watch",{"sourceUrl":")" + series_url(slug(0)) +
          R"(","episodeKeys":["1","2"],"revision":")" + std::to_string(3 * kSeries) + R"("}])",
      R"(["library_clear_custom",{"url":")" + series_url(slug(1)) + R"("}])",
      R"(["library_remove",{"url":")" + series_url(slug(2)) + R"("}])",
      R"(["library_set_watchlist_state",{"url":")" + series_url(slug(kSeries)) + R"("}])",
  });
  // Answer 3 belongs to library_remove, the third command in the list.
  EXPECT_EQ(json::write_compact(*removed[3].find("ok")), R"({"removed":true})");
  // Of the three marks on series 0, those for episodes 1 and 2 are gone and the one for episode 3
  // stays.
  EXPECT_EQ(text_of("SELECT count(*) FROM manual_episode_watch WHERE source_url=?", series_url(slug(0))), "1");
  EXPECT_EQ(text_of("SELECT count(*) FROM settings WHERE key=?", keldo::storage::custom_metadata_key(series_url(slug(1)))),
            "0");
  // The command gave no personalState, and the series, one of the four added by the window, had no
  // state set before: it is stored as planned.
  EXPECT_EQ(text_of("SELECT state FROM local_series_watchlist WHERE source_url=?", series_url(slug(kSeries))),
            "planned");
  EXPECT_EQ(listed_sources(kel_do(dir.path(), {"list"})).count(series_url(slug(2))), 0u);
  // Covers the whole test: neither time spent waiting for the lock nor any command may have left a
  // failure in the log.
  EXPECT_EQ(keldo::test::e2e::logged_failures(dir.path() / "logs"), "");
}

}  // namespace
