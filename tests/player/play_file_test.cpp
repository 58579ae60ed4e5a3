// play_file killed at random moments: the resume point it leaves is never far behind what it showed, never
// ahead of it, and the next run starts there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/json.hpp"
#include "child_process.hpp"
#include "media_fixture.hpp"
#include "storage/database.hpp"
#include "storage/player_store.hpp"

extern char** environ;

namespace keldo::player {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::string phase;
  std::int64_t time_ms = 0;
  std::int64_t resume_ms = 0;
};

// Runs play_file, reads its lines until `kill_after` has passed since the first one, then kills it with SIGKILL.
std::vector<Line> run_and_kill(const std::vector<std::string>& args, std::chrono::milliseconds kill_after) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::vector<Line> lines;
  std::string buffer;
  const auto take_lines = [&] {
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
      auto v = base::json::parse(buffer.substr(0, nl));
      if (!v) continue;
      lines.push_back({*v->find("phase")->as_string(), *v->find("time_ms")->as_i64(),
                       *v->find("resume_ms")->as_i64()});
    }
  };
  const auto read_some = [&] {
    char chunk[65536];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  };
  // The moment of the kill counts from the first snapshot shown, so a start slowed by a loaded machine still
  // leaves the run something to compare with; a program that shows nothing within 30 s is killed anyway.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool shown = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!read_some()) break;
    if (!shown && buffer.find('\n') != std::string::npos) {
      shown = true;
      deadline = std::chrono::steady_clock::now() + kill_after;
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // What the program wrote before it died was shown, read or not.
  while (read_some()) {
  }
  ::close(out[0]);
  take_lines();
  return lines;
}

TEST(PlayFile, KilledAtRandomMomentsKeepsAResumePointWithinFiveAndAHalfSeconds) {
  test::PlayerRoot root;
  const auto clip = test::make_clip(root.dir.path(), 60);
  const std::string source = "https://example.org/anime/serie";
  const auto edition = identify_edition(clip, source, "1", [] { return true; });
  ASSERT_TRUE(edition);
  const auto stored_ms = [&]() -> std::int64_t {
    auto db = storage::open_database(root.database, root.root);
    EXPECT_TRUE(db) << db.error().internal;
    auto p = storage::read_player_progress(db->connection(), edition->identity);
    EXPECT_TRUE(p);
    EXPECT_FALSE(p->watched);
    return std::llround(p->position_seconds * 1000);
  };

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // A run writes its first resume point 5 s after it started, so at most one per run with these delays; the
  // clip's end is kept out of reach by stopping once the point passes 50 s.
  std::uniform_int_distribution<int> delay_ms(1000, 7500);
  std::int64_t before = 0;
  for (int run = 0; run < 20; ++run) {
    const auto lines = run_and_kill({KELDO_PLAY_FILE, root.root.string(), source, "1", clip.string()},
                                    std::chrono::milliseconds(delay_ms(random)));
    ASSERT_FALSE(lines.empty()) << "run " << run;
    // Each run starts where the previous one left its resume point.
    EXPECT_EQ(lines.front().phase, "ready");
    EXPECT_EQ(lines.front().resume_ms, before) << "run " << run;
    const std::int64_t shown = lines.back().time_ms;
    const std::int64_t stored = stored_ms();
    EXPECT_LE(stored, shown) << "run " << run;
    EXPECT_GE(stored, shown - 5500) << "run " << run;
    before = stored;
    if (before >= 50'000) break;
  }
  EXPECT_GT(before, 0);
  auto check = keldo::test::run_program("/usr/bin/sqlite3", {root.database.string(), "PRAGMA integrity_check"});
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

TEST(PlayFile, FailedOpenPrintsItsSnapshotAndExitsOne) {
  test::PlayerRoot root;
  const auto r = keldo::test::run_program(
      KELDO_PLAY_FILE, {root.root.string(), "https://example.org/anime/serie", "1", (root.dir.path() / "none").string()});
  EXPECT_EQ(r.exit_code, 1);
  auto v = base::json::parse(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ(*v->find("phase")->as_string(), "error_open");
  EXPECT_EQ(*v->find("message")->as_string(), kOpenFailed);
}

}  // namespace
}  // namespace keldo::player
