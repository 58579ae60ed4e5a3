// The page bridge end to end: the bridge host runs the real shell over test pages under a private display and
// prints every invocation its recording handler sees.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_kit.hpp"

using namespace keldo;
using namespace std::chrono;
namespace json = base::json;

namespace {

// The host with a pipe to its instructions and one to its report lines.
class BridgeHost {
 public:
  // Both pipes are close-on-exec, while the copies made on descriptors 0 and 1 are not, so the
  // host keeps just those two. If it also inherited the write end of its own input, it would never
  // see that input end, and the destructor would always have to kill it.
  BridgeHost(const test::HeadlessDisplay& display, const std::filesystem::path& data) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_strings =
        test::child_environment(display.environment({{"KEL_DO_DATA_ROOT", data.string()}}));
    // These pointers lead into env_strings, which must neither change nor go away before the
    // spawn. The closing null pointer marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KELDO_BRIDGE_HOST;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With no group named, the host starts a new process group whose id is its own pid. That is
    // what lets the destructor signal the host and its children together through -pid_.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed on this side by now. With out[1] still open here, reading from_
    // would never report the end of the output after the host had gone.
    to_ = in[1];
    from_ = out[0];
  }
  ~BridgeHost() {
    ::close(to_);
    // A pid_ of -1 would make waitpid() wait for any child. The group is signalled once more even
    // after a clean end, to catch processes the host left behind. The read end is closed after all
    // this, so a host that is still reporting while it ends does not write into a closed pipe.
    if (pid_ > 0) {
      int status = 0;
      // It ends by itself once its instructions end; a hung host is killed.
      if (!test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      ::kill(-pid_, SIGKILL);
    }
    ::close(from_);
  }

  // One instruction per line, sent in a single write; a partial write fails the check, since the
  // host would then see a broken instruction.
  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next report line that satisfies `match`; lines before it are kept in `seen`.
  std::optional<json::Value> next(const std::function<bool(const json::Value&)>& match, milliseconds timeout = 60s) {
    // Fixed once, so the timeout covers the whole wait and a stream of unrelated lines cannot
    // extend it.
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
      // Complete lines already received are used up before more is read, because one read can
      // bring several. Lines after a match, and an unfinished last line, stay in buffer_ for the
      // next call.
      for (std::size_t at; (at = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        auto value = json::parse(line);
        // Output that is not JSON is passed over and does not enter `seen`.
        if (!value) continue;
        seen.push_back(*value);
        if (match(*value)) return *value;
      }
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      // 0 means that the host has closed its output; like a timeout or an error it ends the wait
      // without a value.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The test page reports by invoking startup_ready with a "step" in its arguments, so a report is
  // an ordinary recorded invocation picked out by that name.
  std::optional<json::Value> report(const std::string& step) {
    return next([&](const json::Value& v) {
      const json::Value* args = v.find("args");
      return test::text_of(v, "name") == "startup_ready" && args && test::text_of(*args, "step") == step;
    });
  }

  std::vector<json::Value> seen;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// A missing member gives "<absent>", which cannot be taken for a member that is present and null.
std::string compact(const json::Value* v) { return v ? json::write_compact(*v) : "<absent>"; }

}  // namespace

TEST(PageBridge, InvokeEventsPolicyAndWindowsEndToEnd) {
  test::HeadlessDisplay display;
  ASSERT_EQ(display.error(), "");
  test::TempDir data;
  BridgeHost host(display, data.path());
  auto main = host.report("main");
  ASSERT_TRUE(main) << "no report from the page";
  const json::Value& r = *main->find("args");

  EXPECT_EQ(test::text_of(r, "label"), "main");
  EXPECT_EQ(compact(r.find("snapshot")), R"({"resolved":{"a":1,"text":"à’\"\\"}})");
  EXPECT_EQ(compact(r.find("detail")), R"({"rejected":"Fonte non trovata nella libreria"})");
  EXPECT_EQ(compact(r.find("dropped")), R"({"rejected":"Command dropped without an answer"})");
  for (std::string name : {"fullscreen_connect", "fullscreen_intent", "gui_harness_step", "no_such_command"}) {
    const json::Value* refused = r.find("refused")->find(name);
    ASSERT_TRUE(refused) << name;
    EXPECT_NE(test::text_of(*refused, "rejected").find(name + " not allowed"), std::string::npos) << name;
  }
  // Styles: only the nonced sheet and script-made style apply; the stale-digest script never ran.
  EXPECT_EQ(compact(r.find("styles")),
            R"j({"nonced":"rgb(10, 20, 30)","nononce":"rgb(0, 0, 0)","attr":"rgb(0, 0, 0)","cssom":"rgb(7, 8, 9)"})j");
  EXPECT_EQ(compact(r.find("staleRan")), "false");
  EXPECT_EQ(test::text_of(r, "fetch"), "blocked");
  EXPECT_EQ(test::text_of(r, "outsideImage"), "blocked");
  EXPECT_EQ(test::text_of(r, "dataImage"), "loaded");
  std::string violations = compact(r.find("violations"));
  EXPECT_NE(violations.find("connect-src http://127.0.0.1:9/outside"), std::string::npos) << violations;
  EXPECT_NE(violations.find("img-src http://127.0.0.1:9/outside.png"), std::string::npos) << violations;
  EXPECT_EQ(compact(r.find("thousand")), R"({"resolved":1000,"wrong":0})");
  EXPECT_EQ(compact(r.find("storedBefore")), "null");
  // Kept to compare after the refused navigation: the same token then shows that the page was not
  // loaded again in between.
  std::string token = test::text_of(r, "token");

  host.send(R"(emit player-state {"phase":"idle","n":1})");
  auto event = host.report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ(compact(event->find("args")->find("payload")), R"({"phase":"idle","n":1})");

  // A credit link reaches the opener and nothing else; navigation away is refused, the page stays.
  host.send("eval main document.getElementById('credit').click()");
  auto opened = host.next([](const json::Value& v) { return test::text_of(v, "type") == "opened"; });
  ASSERT_TRUE(opened);
  EXPECT_EQ(test::text_of(*opened, "uri"), "https://it.wikipedia.org/wiki/Kel-Do");
  host.send("eval main location.href = 'https://example.invalid/'; document.getElementById('away').click()");
  // The delay gives a navigation that was wrongly let through time to replace the page, in which
  // case this report would not come or would carry another token.
  host.send("eval main setTimeout(function () { __report('alive'); }, 300)");
  auto alive = host.report("alive");
  ASSERT_TRUE(alive);
  EXPECT_EQ(test::text_of(*alive->find("args"), "token"), token);
  host.send("eval nowhere 1");
  auto unreachable = host.next([](const json::Value& v) {
    return test::text_of(v, "type") == "eval" && compact(v.find("ok")) == "false";
  });
  EXPECT_TRUE(unreachable);

  // An overlay window may call only its two commands and cannot listen to events.
  host.send("overlay fs-top");
  auto intent = host.next([](const json::Value& v) { return test::text_of(v, "name") == "fullscreen_intent"; });
  ASSERT_TRUE(intent);
  EXPECT_EQ(test::text_of(*intent, "label"), "fs-top");
  const json::Value& o = *intent->find("args");
  EXPECT_EQ(test::text_of(o, "label"), "fs-top");
  EXPECT_EQ(test::text_of(o, "fullscreen_connect"), "passed");
  for (std::string name : {"library_snapshot", "player_action", "startup_info"})
    EXPECT_NE(test::text_of(o, name).find(name + " not allowed"), std::string::npos) << name;
  EXPECT_NE(test::text_of(o, "listen").find("plugin:event|listen not allowed"), std::string::npos);
  host.send("quit");
  // The predicate accepts nothing, so this reads until the host closes its output or 5 seconds
  // pass, and `seen` then holds the late lines as well.
  host.next([](const json::Value&) { return false; }, 5s);

  // Refused calls never reached the handler.
  for (const auto& line : host.seen) {
    std::string name = test::text_of(line, "name");
    std::string label = test::text_of(line, "label");
    if (test::text_of(line, "type") != "invoked") continue;
    EXPECT_TRUE(name != "gui_harness_step" && name != "no_such_command") << name;
    // The bans depend on the window: the two fullscreen commands are refused to the main page but
    // are the only ones an overlay may call.
    if (label == "main") {
      EXPECT_TRUE(name != "fullscreen_connect" && name != "fullscreen_intent") << name;
    }
    if (label == "fs-top") {
      EXPECT_TRUE(name == "fullscreen_connect" || name == "fullscreen_intent") << name;
    }
  }
}

TEST(PageBridge, LocalStorageSurvivesARestart) {
  test::HeadlessDisplay display;
  ASSERT_EQ(display.error(), "");
  test::TempDir data;
  {
    // The inner scope ends the first host before the second starts on the same data folder: its
    // destructor waits for the process, so the two never use the storage at once.
    BridgeHost first(display, data.path());
    auto main = first.report("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(compact(main->find("args")->find("storedBefore")), "null");
    first.send("quit");
    first.next([](const json::Value&) { return false; }, 5s);
  }
  BridgeHost second(display, data.path());
  auto main = second.report("main");
  ASSERT_TRUE(main);
  // The first start found null and this one finds the value, quoted because it is compared as JSON
  // text.
  EXPECT_EQ(compact(main->find("args")->find("storedBefore")), R"("kept")");
  second.send("quit");
}
