// Playing an episode with the system's default application: the gate's admission before anything runs, the
// selectors, the opener's outcome and the admission it holds; then, through desktop_invoke, the real opener
// and a fake default application that records how it was started.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../downloads/download_fixture.hpp"
#include "base/exiting.hpp"
#include "command_kit.hpp"
#include "commands/external_playback.hpp"
#include "desktop_invoke_run.hpp"
#include "shell/library_jobs.hpp"

using namespace keldo;
namespace json = base::json;
namespace fs = std::filesystem;
using downloads::test::kSeriesA;

namespace {

using namespace std::chrono_literals;

// What the page reads when the command fails after its operation has been opened; the reason
// itself is looked for in the log.
constexpr std::string_view kGeneric = "Operazione non riuscita. Consulta la diagnostica locale.";
// The message of a successful answer, sent beside the episode number.
constexpr std::string_view kOpening = "Apro il file con l'applicazione predefinita del sistema.";

class PlayEpisode : public downloads::test::DownloadFixture, public ::testing::Test {
 protected:
  // Two episodes are stored but a file is written for the first alone; the second serves the case
  // of a missing file. The environment variable makes the command use the fixture's data root.
  void SetUp() override {
    use_library_root();
    add_series(kSeriesA, "Alfa", {{"1", "Primo"}, {"2", "Secondo"}});
    fs::create_directories(series_folder("Alfa"));
    std::ofstream(series_folder("Alfa") / "Primo.mp4") << "video";
    ::setenv("KEL_DO_DATA_ROOT", data.path().c_str(), 1);
    bench.shell.states().manage(jobs);
    // The lambda looks up the member `opener` at the time of the call, so a test can replace it
    // after SetUp has run.
    bench.shell.states().manage(std::make_shared<commands::ExternalPlaybackState>(commands::ExternalPlaybackState{
        [this](const fs::path& path) -> base::Result<void> { return opener(path); }}));
  }
  // The variable belongs to the whole process and would otherwise reach the tests that follow.
  void TearDown() override { ::unsetenv("KEL_DO_DATA_ROOT"); }

  // `rest` is pasted in right after the address, so it must start with a comma or be empty.
  test::Answer play(const std::string& rest) {
    return bench.call("library_play_episode", R"({"url":")" + std::string(kSeriesA) + "\"" + rest + "}");
  }
  static std::string text(const test::Answer& answer) {
    const auto* s = answer.value.as_string();
    return s ? *s : json::write_compact(answer.value);
  }

  // Records the paths handed to the default opener, in order; an empty list shows that nothing was
  // opened.
  std::vector<fs::path> opened;
  std::function<base::Result<void>(const fs::path&)> opener = [this](const fs::path& path) -> base::Result<void> {
    opened.push_back(path);
    return {};
  };
  std::shared_ptr<shell::LibraryJobs> jobs = std::make_shared<shell::LibraryJobs>();
  // Declared last and so destroyed first, before the opener that its state calls through `this`.
  test::CommandBench bench;
};

TEST_F(PlayEpisode, RefusalsBeforeTheFrameAreAnsweredAsTheyStandAndLeaveNoTrace) {
  // The generation must be a string of digits that fits 64 bits unsigned: 18446744073709551616 is
  // one too many, and a bare number 0 is refused although "0" is accepted.
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"(,"episodeNumber":"01")", "Generazione playback mancante"},
      {R"(,"episodeNumber":"01","playbackGeneration":null)", "Generazione playback mancante"},
      {R"(,"episodeNumber":"01","playbackGeneration":"-1")", "Generazione playback non valida"},
      {R"(,"episodeNumber":"01","playbackGeneration":"")", "Generazione playback non valida"},
      {R"(,"episodeNumber":"01","playbackGeneration":"+")", "Generazione playback non valida"},
      {R"(,"episodeNumber":"01","playbackGeneration":0)", "Generazione playback non valida"},
      {R"(,"episodeNumber":"01","playbackGeneration":"18446744073709551616")", "Generazione playback non valida"},
      // The page heard of another window generation than the gate's (0): it is stale.
      {R"(,"episodeNumber":"01","playbackGeneration":"2")", "Apertura sospesa durante la chiusura della finestra"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(play(c.args)), c.answer) << c.args;
  // While the window closes to the tray, even the current generation is refused.
  ASSERT_TRUE(jobs->gate->close(1s));
  // The close has moved the gate from generation 0 to 1, so "1" is no longer stale here and the
  // refusal is due to the closing alone.
  EXPECT_EQ(text(play(R"(,"episodeNumber":"01","playbackGeneration":"1")")),
            "Apertura sospesa durante la chiusura della finestra");
  EXPECT_TRUE(opened.empty());
  // A refused call must not keep an admission, or a later close to the tray would wait for a
  // playback that never began.
  EXPECT_EQ(jobs->gate->admitted(), 0u);
  EXPECT_EQ(bench.log_text().find("desktop_library_play_episode"), std::string::npos);
}

TEST_F(PlayEpisode, OneSelectorOpensTheCanonicalFile) {
  // A null key counts as not given, which leaves one selector, and "+0" reads as generation 0.
  auto played = play(R"(,"episodeNumber":"01","episodeKey":null,"playbackGeneration":"+0")");
  ASSERT_TRUE(played.ok) << text(played);
  EXPECT_EQ(json::write_compact(played.value),
            R"({"episode_number":"01","message":")" + std::string(kOpening) + R"("})");
  // The key "1" and the number "01" lead to the same episode, though the one is the source's form
  // and the other the padded form the answer shows.
  auto by_key = play(R"(,"episodeKey":"1","playbackGeneration":"0")");
  ASSERT_TRUE(by_key.ok) << text(by_key);
  // One entry for each of the two calls. The expected path is made canonical too, as the temporary
  // folder may itself be reached through a link.
  EXPECT_EQ(opened, (std::vector<fs::path>(2, fs::canonical(series_folder("Alfa") / "Primo.mp4"))));

  // Both selectors or none: the generic text, the reason in the log, nothing opened.
  for (const char* args : {R"(,"episodeNumber":"01","episodeKey":"1","playbackGeneration":"0")",
                           R"(,"playbackGeneration":"0")"})
    EXPECT_EQ(text(play(args)), kGeneric) << args;
  // Still the two files from before: the refused calls never got to the opener.
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_NE(bench.log_text().find("Identità episodio non valida"), std::string::npos);
  // An episode without its file.
  EXPECT_EQ(text(play(R"(,"episodeNumber":"02","playbackGeneration":"0")")), kGeneric);
  EXPECT_EQ(jobs->gate->admitted(), 0u);
}

TEST_F(PlayEpisode, TheAdmissionLastsUntilTheOpenerReturnsWhateverItsOutcome) {
  // Even an error worded for the user reaches the page as the generic text; its own words are
  // found in the log.
  opener = [](const fs::path&) -> base::Result<void> {
    return base::fail_user("Nessuna applicazione predefinita disponibile per questo file.");
  };
  EXPECT_EQ(text(play(R"(,"episodeNumber":"01","playbackGeneration":"0")")), kGeneric);
  EXPECT_EQ(jobs->gate->admitted(), 0u);
  EXPECT_NE(bench.log_text().find("Nessuna applicazione predefinita disponibile per questo file."), std::string::npos);

  // An opener that does not return holds a close to the tray until it does.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Signals that it has been entered, then blocks. The wait gives up the mutex, so the test can
  // read `entered` and later set `release` under the same lock.
  opener = [&](const fs::path&) -> base::Result<void> {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  };
  // invoke hands back a sink without waiting for the answer. The waiting `call` would never return
  // here, as the opener is released further down by this same thread.
  auto sink = bench.invoke("library_play_episode",
                           *json::parse(R"({"url":")" + std::string(kSeriesA) +
                                        R"(","episodeNumber":"01","playbackGeneration":"0"})"));
  {
    std::unique_lock lock(m);
    // Bounded, so a command that never reaches the opener fails the test and does not hang it.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  EXPECT_EQ(jobs->gate->admitted(), 1u);
  // A timeout of zero asks for the present state: with one admission out the gate is not drained.
  EXPECT_FALSE(jobs->gate->wait_drained(0ms));
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  // Once the answer is here the admission is already gone, which the zero timeout below can show
  // without a wait.
  auto answer = sink->wait();
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_TRUE(jobs->gate->wait_drained(0ms));
  EXPECT_EQ(jobs->gate->admitted(), 0u);

  // Admitted, then refused by the exit: the admission is let go at once.
  base::raise_exiting();
  auto exiting = play(R"(,"episodeNumber":"01","playbackGeneration":"0")");
  // The exit flag is shared by the whole process, so it is lowered before the answer is checked
  // and later tests do not start in an exit.
  base::exiting_flag().store(false);
  EXPECT_EQ(text(exiting), "Uscita in corso.");
  EXPECT_EQ(jobs->gate->admitted(), 0u);
}

// ---- The real opener, through desktop_invoke -----------------------------------------------------------------

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, which then fails the caller's comparison.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PlayEpisodeInvoke, AFolderOfBlanksQuotesAndCommandsReachesTheDefaultApplicationAsOneArgument) {
  downloads::test::DownloadFixture library;
  library.use_library_root();
  // Blanks, single quotes, a command substitution and backticks in a folder name. Were the path
  // put through a shell unquoted, it would be split or the touch commands would leave their files
  // behind.
  const std::string title = "Serie 'A' $(touch pwned); `touch pwned2` b";
  library.add_series(kSeriesA, title, {{"1", "Primo"}});
  const fs::path file = library.series_folder(title) / "Primo.mp4";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "video";

  // A private set of XDG folders: the one handler for video/mp4 records its arguments, one line each.
  keldo::test::TempDir home;
  const fs::path report = home.path() / "report";
  const fs::path handler = home.path() / "handler.sh";
  // Writes the number of arguments, then each argument in brackets. The text goes to a .tmp file
  // that is renamed when complete, so a report that exists can be read at once.
  std::ofstream(handler) << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '"
                         << report.string() << ".tmp'\nmv '" << report.string() << ".tmp' '" << report.string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  fs::create_directories(home.path() / "data" / "applications");
  std::ofstream(home.path() / "data" / "applications" / "keldo-test-player.desktop")
      << "[Desktop Entry]\nType=Application\nName=Lettore di prova\nExec=" << handler.string()
      << " %f\nMimeType=video/mp4;application/octet-stream;\n";
  // Both types name the same handler, because the type the file is given depends on the MIME
  // database linked below being there.
  fs::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nvideo/mp4=keldo-test-player.desktop\napplication/octet-stream=keldo-test-player.desktop\n";
  // The system folder offers no applications of its own, just the MIME database where the machine
  // has one; a link that fails is not an error.
  fs::create_directories(home.path() / "system");
  std::error_code ec;
  if (fs::exists("/usr/share/mime/mime.cache")) fs::create_symlink("/usr/share/mime", home.path() / "system" / "mime", ec);

  test::InvokeRun run;
  const std::string play = R"(["library_play_episode",{"url":")" + std::string(kSeriesA) +
                           R"(","episodeNumber":"01","playbackGeneration":"0"}])";
  // The refused line goes first, to show that the run still serves the one after it. The variables
  // replace the user's own application folders and settings with the private ones and name a
  // session bus that does not exist.
  auto answers = run.invoke({"[\"library_play_episode\",{\"url\":\"" + std::string(kSeriesA) +
                                 "\",\"episodeNumber\":\"01\",\"episodeKey\":\"1\",\"playbackGeneration\":\"0\"}]",
                             play},
                            {},
                            {{"KEL_DO_DATA_ROOT", library.data.path().string()},
                             {"XDG_DATA_HOME", (home.path() / "data").string()},
                             {"XDG_DATA_DIRS", (home.path() / "system").string()},
                             {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                             {"XDG_CONFIG_DIRS", (home.path() / "system-config").string()},
                             {"GIO_MODULE_DIR", (home.path() / "modules").string()},
                             {"GIO_USE_VFS", "local"},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                             {"DISPLAY", std::nullopt}});
  EXPECT_EQ(answers[1], R"({"seq":1,"err":")" + std::string(kGeneric) + R"("})");
  EXPECT_EQ(answers[2], R"({"seq":2,"ok":{"episode_number":"01","message":")" + std::string(kOpening) + R"("}})");
  // The handler is a process of its own and may finish after the answer, so its report is polled
  // for at most 2000 times 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
  // A count of 1 and the whole path within one pair of brackets: a path split at its blanks would
  // give a higher count and more lines.
  EXPECT_EQ(read_file(report), "1\n[" + fs::canonical(file).string() + "]\n");
  // Neither command in the name ran, wherever the handler stood.
  for (const fs::path& where : {fs::current_path(), home.path(), file.parent_path()}) {
    // A relative touch writes to the working directory of whoever runs it, hence the three places.
    EXPECT_FALSE(fs::exists(where / "pwned")) << where;
    EXPECT_FALSE(fs::exists(where / "pwned2")) << where;
  }
}

}  // namespace
