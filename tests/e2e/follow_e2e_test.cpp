// Following through the real programs: kel-do adds the series and chooses the library folder, the desktop's follow
// command turns following on, and follow_runner runs the real download coordinator and follow scheduler against
// the loopback catalogue site and its media host until the new episode is in the library folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "child_process.hpp"
#include "e2e_support.hpp"
#include "media_server.hpp"
#include "storage/sqlite.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace std::chrono_literals;

namespace {

using keldo::test::e2e::kCatalogueHost;
using keldo::test::e2e::read_file;
using keldo::test::ScriptedResponse;
constexpr const char* kCdn = "cdn.animeworld.so";
constexpr const char* kSlug = "seguita.Sg";
constexpr const char* kTitle = "Seguita";
constexpr std::uint64_t kSize = 300'000;

class Following : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three episodes exist on the site; its series page lists as many as `list_episodes` says.
    for (int e = 1; e <= 3; ++e) {
      const std::string n = std::to_string(e);
      site_.route(kCatalogueHost, std::string("/play/") + kSlug + "/" + n,
                  ScriptedResponse::ok(std::string("<a id=customDownloadButton href=/dl/") + kSlug + "/" + n + ">x</a>"));
      const std::string media = std::string("/") + kSlug + "/" + n + ".mp4";
      site_.route(kCatalogueHost, std::string("/dl/") + kSlug + "/" + n,
                  ScriptedResponse::ok("<a href='https://" + std::string(kCdn) + media + "'>Scarica</a>"));
      media_.add_generated(kCdn, media, kSize, 70 + e);
    }
    site_.route(kCatalogueHost, "/schedule",
                ScriptedResponse::ok("<!DOCTYPE html><html><body><ul class=\"schedule\"></ul></body></html>"));
    list_episodes(2);
  }
  void list_episodes(int count) {
    site_.route(kCatalogueHost, std::string("/play/") + kSlug,
                ScriptedResponse::ok(keldo::test::e2e::series_page(kTitle, "In corso",
                                                                   keldo::test::e2e::episode_numbers(count), kSlug)));
  }
  std::string url() const { return std::string("https://") + kCatalogueHost + "/play/" + kSlug; }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path library() const { return dir_.path() / "library"; }

  keldo::test::RunOptions options() const {
    auto o = keldo::test::e2e::site_options(dir_.path(), site_);
    o.environment["KEL_DO_NET_CONNECT_TO"] = media_.connect_to_entry(kCdn) + "," + site_.connect_to_entry();
    // No session bus: the notice of a finished episode cannot be shown, which is logged and changes nothing else.
    o.environment["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return o;
  }
  keldo::test::RunResult kel_do(const std::vector<std::string>& args) {
    return keldo::test::run_program(KELDO_KEL_DO, args, options());
  }
  std::string failures() const { return keldo::test::e2e::logged_failures(dir_.path() / "logs"); }
  // One page command through the desktop program's own handler; its answer.
  json::Value desktop_command(const std::string& line) {
    auto o = options();
    o.standard_input = line + "\n";
    auto r = keldo::test::run_program(KELDO_DESKTOP_INVOKE, {}, o);
    EXPECT_EQ(r.exit_status, 0) << r.standard_error;
    auto answer = json::parse(r.standard_output);
    EXPECT_TRUE(answer) << r.standard_output;
    return answer ? *answer : json::Value(nullptr);
  }
  std::vector<keldo::test::EnvChange> runner_environment() const {
    std::vector<keldo::test::EnvChange> env;
    for (const auto& [name, value] : options().environment) env.emplace_back(name, value);
    return env;
  }

  keldo::storage::Connection database() {
    auto c = keldo::storage::Connection::open(root() / "data" / "kel-do.sqlite3");
    EXPECT_TRUE(c) << c.error().internal;
    EXPECT_TRUE(c->set_busy_timeout(5s));
    return std::move(*c);
  }
  std::int64_t integer(const std::string& sql) {
    auto c = database();
    auto v = c.query_int64(sql);
    return v && *v ? **v : -1;
  }
  std::string text(const std::string& sql) {
    auto c = database();
    auto s = c.prepare(sql);
    if (!s) return "<error>";
    auto row = s->step();
    return row && *row ? s->column_text(0) : "<none>";
  }
  // Polls the ledger the runner writes, for at most `bound`.
  bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }
  // The runner's lines, read until `condition` holds after one of them (at most `bound` lines).
  std::vector<std::string> lines_until(keldo::test::BackgroundProgram& runner, const std::function<bool()>& condition,
                                       int bound = 200) {
    std::vector<std::string> lines;
    for (int i = 0; i < bound && !condition(); ++i) {
      auto line = runner.read_line();
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer site_;
  keldo::test::MediaServer media_;
};

TEST_F(Following, ANewEpisodeOfAFollowedSeriesReachesTheLibraryFolderByItself) {
  ASSERT_EQ(kel_do({"add", url()}).exit_status, 0) << failures();
  fs::create_directories(library());
  ASSERT_EQ(kel_do({"settings", "download_path", library().string()}).exit_status, 0) << failures();
  const auto followed =
      desktop_command(R"(["library_followed_set",{"url":")" + url() + R"(","mode":"on"}])");
  const json::Value* reply = followed.find("ok");
  ASSERT_TRUE(reply) << json::write_compact(followed);
  EXPECT_EQ(*reply->find("mode")->as_string(), "on");
  EXPECT_TRUE(*reply->find("enabled")->as_bool());
  EXPECT_FALSE(*reply->find("baseline")->as_bool());
  EXPECT_FALSE(*reply->find("runtimeRunning")->as_bool()) << "no scheduler runs in desktop_invoke";

  keldo::test::BackgroundProgram runner(KELDO_FOLLOW_RUNNER, {"--data-root", root().string(), "--wait-ms", "50"},
                                        runner_environment());
  ASSERT_TRUE(runner.started());
  // The first check of the followed series records its two episodes as the baseline.
  auto lines = lines_until(runner, [&] {
    return integer("SELECT baseline FROM follow_source") == 1 && integer("SELECT count(*) FROM follow_key") == 2;
  });
  ASSERT_EQ(integer("SELECT baseline FROM follow_source"), 1) << failures();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "pass 1 runtime_running=true");

  // The site lists a third episode, and the six hours until the next check pass.
  list_episodes(3);
  {
    auto c = database();
    ASSERT_TRUE(c.execute("UPDATE follow_source SET next_due=CAST(strftime('%s','now') AS INTEGER)"));
  }
  // Published, and its notice taken by the notification loop.
  ASSERT_TRUE(eventually([&] {
    return integer("SELECT count(*) FROM download_item WHERE state='completed'") == 1 &&
           integer("SELECT count(*) FROM settings WHERE key GLOB 'download.notification.claimed.*'") == 1;
  })) << failures();
  const int code = runner.terminate();
  for (auto line = runner.read_line(); line; line = runner.read_line()) lines.push_back(*line);
  EXPECT_EQ(code, 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "stopped");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i], "pass " + std::to_string(i + 1) + " runtime_running=true") << failures();

  // One automatic request, under the outbox row's id: the first 16 bytes of the SHA-256 of
  // [source_url,presence,epoch,key_text], and the row admitted.
  const std::int64_t presence = integer("SELECT presence_token FROM anime_urls");
  const std::int64_t epoch = integer("SELECT epoch FROM follow_source");
  const std::string digest = keldo::base::sha256_hex(
      "[\"" + url() + "\"," + std::to_string(presence) + "," + std::to_string(epoch) + ",\"3\"]");
  EXPECT_EQ(integer("SELECT count(*) FROM download_request"), 1);
  EXPECT_EQ(text("SELECT request_id FROM download_request"), digest.substr(0, 32));
  EXPECT_EQ(text("SELECT kind FROM download_request"), "automatic");
  EXPECT_EQ(text("SELECT state||'/'||terminal_result FROM download_request"), "done/completed");
  EXPECT_EQ(text("SELECT request_id||' '||key_text||' '||state FROM follow_outbox"),
            digest.substr(0, 32) + " 3 admitted");
  EXPECT_EQ(integer("SELECT count(*) FROM follow_outbox"), 1);
  EXPECT_EQ(text("SELECT episode_key FROM download_item"), "3");

  // The new episode is in the library folder, byte for byte; the baseline's episodes were never fetched.
  std::vector<fs::path> published;
  for (const auto& entry : fs::recursive_directory_iterator(library()))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".kel-do-"))
      published.push_back(entry.path());
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(read_file(published[0]), keldo::test::generated_bytes(0, kSize, 73));
  for (const auto& request : media_.requests()) EXPECT_TRUE(request.path.ends_with("/3.mp4")) << request.path;
  // The finished episode's notice had no session bus to go to: an expected absence, logged but not as a failure,
  // and nothing else changed.
  EXPECT_EQ(failures().find("no D-Bus session bus"), std::string::npos) << failures();
  std::string logged;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) logged += read_file(entry.path());
  EXPECT_NE(logged.find("no D-Bus session bus"), std::string::npos) << logged;

  // A later run of two passes admits nothing again and fetches nothing.
  const std::size_t fetched = media_.requests().size();
  auto again = keldo::test::run_program(KELDO_FOLLOW_RUNNER,
                                        {"--data-root", root().string(), "--passes", "2", "--wait-ms", "10"}, options());
  EXPECT_EQ(again.exit_status, 0) << again.standard_error;
  EXPECT_EQ(again.standard_output, "pass 1 runtime_running=true\npass 2 runtime_running=true\nstopped\n");
  EXPECT_EQ(media_.requests().size(), fetched);
  EXPECT_EQ(integer("SELECT count(*) FROM download_request"), 1);
}

}  // namespace
