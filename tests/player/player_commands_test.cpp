// The four player commands through the command table, on a fake shell with the player host over the fake libVLC
// table, a recording video surface and a library whose episode file the resolution finds.
#include "player/player_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "base/exiting.hpp"
#include "commands/command_kit.hpp"
#include "fake_libvlc.hpp"
#include "library/library_fixture.hpp"
#include "shell/library_jobs.hpp"
#include "shell/user_errors.hpp"

namespace keldo::player {
namespace {

using namespace test_fake;
using keldo::test::Answer;
using records::PlayerPhase;
namespace json = base::json;

constexpr const char* kUrl = "https://www.animeworld.so/play/cielo-di-vetro.Ab12";

// Stands in for the video surface and keeps each placement in order, so a test can check what was
// shown, what was hidden, or that nothing was placed. The pointer and focus calls do nothing.
class RecordingSurface final : public VideoSurface {
 public:
  // The id is an arbitrary mark: the open test finds the same 0x51 in the fake libVLC table, which
  // proves that the surface's window was handed on.
  base::Result<std::uint32_t> ensure(shell::Window&) override { return 0x51u; }
  base::Result<double> page_scale(shell::Window&) override {
    // Failing here, before any placement, is how a test makes the surface impossible to free.
    if (fail_place) return base::fail("the page is gone");
    return scale;
  }
  base::Result<std::pair<double, double>> page_size(shell::Window&) override {
    return std::pair<double, double>{1000, 700};
  }
  void place(const StagePlacement& p) override { placements.push_back(p); }
  void set_pointer_state(std::uint64_t, bool) override {}
  void focus_main() override {}

  double scale = 1;
  // Atomic because a test changes it while the host built on this surface is already running.
  std::atomic<bool> fail_place{false};
  std::vector<StagePlacement> placements;
};

// Each test gets its own library, fake shell and player host. Commands go through the bench as the
// page would send them, while state gives the tests a direct view of the same host for checking
// generations and queueing events.
class PlayerCommands : public ::testing::Test, public library::test::LibraryFixture {
 protected:
  void SetUp() override {
    // The fake table is a global, so switches such as throw_on_pause and values such as xwindow
    // would otherwise carry over from the test before.
    g = Fake{};
    use_library_root();
    add_series(kUrl, "Cielo di Vetro", "in corso", "sub ita");
    folder = library.path() / "in_corso" / "sub_ita" / "Cielo di Vetro";
    std::filesystem::create_directories(folder);
    // The resolution looks for a real episode file, so the series record alone would not be enough
    // for an open to succeed.
    std::ofstream(folder / "Episodio 1.mp4", std::ios::binary) << std::string(4096, 'a');
    ::setenv("KEL_DO_DATA_ROOT", data.path().c_str(), 1);
    bench.shell.windows["main"] = std::make_unique<keldo::test::FakeWindow>("main");
    PlayerHostOptions options;
    options.engine = fake_engine_options(clock, diagnostics());
    options.fullscreen_settle = std::chrono::milliseconds(0);
    state = start_player_host(&bench.shell, diagnostics(), gate, options, surface);
    bench.shell.states().manage(state);
    install_player_commands();
  }
  void TearDown() override {
    // The host is shut down first, while the data root variable and the fixture's members are
    // still in place.
    shutdown_player_host(*state);
    ::unsetenv("KEL_DO_DATA_ROOT");
  }
  storage::DiagnosticOperation diagnostics() {
    return bench.shell.states().get<shell::GuiDiagnostics>()->startup;
  }

  // Blocks until the command has answered, so consecutive calls run strictly one after another. A
  // test that needs two opens to overlap uses bench.invoke and waits later.
  Answer call(const std::string& name, json::Value args) {
    auto answer = bench.invoke(name, std::move(args))->wait();
    EXPECT_TRUE(answer) << name << " never answered";
    // A missing answer has already been recorded as a failure; the empty Answer lets the test go
    // on without reading an empty optional.
    return answer.value_or(Answer{});
  }
  // Refusals are plain strings and come back without quotes, ready to compare with the constants;
  // anything else, such as a snapshot, becomes compact JSON for the failure message.
  static std::string text(const Answer& a) { return a.value.is_string() ? *a.value.as_string() : json::write_compact(a.value); }
  // Gives an empty string when the answer holds no phase, so a refusal fails the comparison
  // instead of dereferencing null.
  static std::string phase(const Answer& a) {
    const auto* p = a.value.find("phase");
    return p && p->is_string() ? *p->as_string() : "";
  }
  // The two selectors are optional separately, so a test can also send both or neither. The
  // generation travels as a string, which allows malformed values such as "-1".
  json::Value open_args(std::optional<std::string> number, std::optional<std::string> key,
                        std::string generation = "0") {
    json::Object o;
    o.push_back("url", std::string(kUrl));
    if (number) o.push_back("episodeNumber", *number);
    if (key) o.push_back("episodeKey", *key);
    o.push_back("clientRevision", std::uint64_t{3});
    o.push_back("playbackGeneration", generation);
    return json::Value(std::move(o));
  }
  json::Value action_args(const char* action, std::string generation = "0") {
    json::Object o;
    o.push_back("action", *json::parse(action));
    o.push_back("playbackGeneration", generation);
    return json::Value(std::move(o));
  }
  std::uint64_t open_generation() const { return state->link->shared.open_generation.load(); }

  base::ManualClock clock;
  keldo::test::CommandBench bench;
  std::filesystem::path folder;
  std::shared_ptr<shell::BackgroundGate> gate = std::make_shared<shell::BackgroundGate>();
  std::shared_ptr<RecordingSurface> surface = std::make_shared<RecordingSurface>();
  std::shared_ptr<PlayerState> state;
};

TEST_F(PlayerCommands, OpenAnswersReadyEchoingTheSelectionThenPlays) {
  auto opened = call("player_open", open_args("01", std::nullopt));
  ASSERT_TRUE(opened.ok) << text(opened) << bench.log_text();
  EXPECT_EQ(phase(opened), "ready");
  EXPECT_EQ(*opened.value.find("source_url")->as_string(), kUrl);
  // The answer echoes "01" as it was asked, although the file on disk is named with a plain 1.
  EXPECT_EQ(*opened.value.find("episode_key")->as_string(), "01");
  EXPECT_EQ(*opened.value.find("client_revision")->as_u64(), 3u);
  EXPECT_EQ(g.xwindow, 0x51u);
  // The page's key form opens the same episode.
  EXPECT_EQ(phase(call("player_open", open_args(std::nullopt, "1"))), "ready");
  // Stops at opening because nothing has queued a Playing event; a test that needs playing queues
  // one itself.
  auto played = call("player_action", action_args(R"({"kind":"play"})"));
  EXPECT_EQ(phase(played), "opening");
  EXPECT_NE(bench.log_text().find("desktop_player_resolve"), std::string::npos);
}

// The current playback generation is 0, so "2" is refused as superseded, "-1" as invalid and an
// absent one as missing. The last row has a good generation but an unknown kind, and fails while
// its arguments are read.
TEST_F(PlayerCommands, GenerationsAndArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string command;
    json::Value args;
    std::string answer;
  };
  json::Object no_generation;
  no_generation.push_back("on", true);
  json::Object stage;
  // The geometry is valid and visible, so only the generation can be the reason for the refusal.
  for (const char* k : {"x", "y", "w", "h"}) stage.push_back(k, 10.0);
  stage.push_back("visible", true);
  stage.push_back("playbackGeneration", std::string("2"));
  const Case cases[] = {
      {"player_fullscreen", json::Value(no_generation), "Generazione playback mancante"},
      {"player_action", action_args(R"({"kind":"play"})", "-1"), "Generazione playback non valida"},
      {"player_action", action_args(R"({"kind":"play"})", "2"), "Azione superata dalla chiusura della finestra"},
      {"player_open", open_args("01", std::nullopt, "2"), "Azione superata dalla chiusura della finestra"},
      {"player_set_stage", json::Value(stage), kSurfaceSuperseded},
      {"player_action", action_args(R"({"kind":"jump"})"), "invalid args `action` for command `player_action`"},
  };
  for (const auto& c : cases) {
    const auto before = open_generation();
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    // Compares only the start, because an argument error continues with details after the
    // command's name.
    EXPECT_EQ(text(a).substr(0, c.answer.size()), c.answer) << c.command << ": " << text(a);
    // An unchanged open generation shows that the refused command did not disturb an open that
    // might be under way.
    EXPECT_EQ(open_generation(), before) << c.command;
  }
  EXPECT_TRUE(surface->placements.empty());
}

TEST_F(PlayerCommands, BothOrNeitherSelectorIsRefusedInTheLogAndClosesThePlayingEpisode) {
  for (auto [number, key] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"01", "1"},
                             {std::nullopt, std::nullopt}}) {
    // Opened afresh in each round, because the refusal in the round before has closed the episode.
    ASSERT_EQ(phase(call("player_open", open_args("01", std::nullopt))), "ready");
    auto refused = call("player_open", open_args(number, key));
    // The page gets only the generic text; the precise reason goes to the log, which is searched
    // after the loop.
    EXPECT_EQ(text(refused), shell::kGenericFailureText);
    EXPECT_EQ(phase(call("player_action", action_args(R"({"kind":"status"})"))), "closed")
        << "the episode that was playing stays open";
  }
  EXPECT_NE(bench.log_text().find(kEpisodeIdentityInvalid), std::string::npos);
  // A user-facing resolution failure reaches the page as it stands.
  json::Object other;
  // This address was not added to the library in SetUp, so the resolution finds no source for it.
  other.push_back("url", std::string("https://www.animeworld.so/play/altro.Zz"));
  other.push_back("episodeNumber", std::string("01"));
  other.push_back("playbackGeneration", std::string("0"));
  EXPECT_EQ(text(call("player_open", json::Value(other))), "Fonte non trovata nella libreria");
}

// The order is forced with a condition variable and not with sleeps: the first open stops inside
// the resolver, a second is admitted, and only then does the first one fail.
TEST_F(PlayerCommands, AFailedResolutionOvertakenByANewerOpenSendsNoSupersede) {
  ASSERT_EQ(phase(call("player_open", open_args("01", std::nullopt))), "ready");
  // The first open's library step fails only once the second open has been admitted.
  std::mutex m;
  std::condition_variable cv;
  bool resolving = false, release = false;
  // The resolver captures this test's locals by reference, so it has to be removed before they go
  // out of scope, and only after the first open has answered.
  set_selection_resolver([&](const std::string&, const auto&, const auto&) -> base::Result<ResolvedSelection> {
    std::unique_lock lock(m);
    resolving = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::fail_user("Il file finale dell'episodio non è disponibile", "gone");
  });
  auto first = bench.invoke("player_open", open_args("01", std::nullopt));
  {
    // Once the resolver is running, the first open has already been admitted, so the admission
    // that follows is certainly the newer one.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return resolving; });
  }
  // The second selection's admission (its own open is not needed to overtake the first).
  ASSERT_TRUE(gate_check_player_open(*state, 0));
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  auto answer = first->wait();
  set_selection_resolver(nullptr);
  ASSERT_TRUE(answer);
  // The superseded text wins over the resolver's own user-facing message, which belongs to a
  // selection the page has already left.
  EXPECT_EQ(text(*answer), kOpenSuperseded);
  // No Supersede went out: the episode opened before is still there.
  EXPECT_EQ(phase(call("player_action", action_args(R"({"kind":"status"})"))), "ready");
}

TEST_F(PlayerCommands, OpenWhileExitingSupersedesWithoutAResolution) {
  ASSERT_EQ(phase(call("player_open", open_args("01", std::nullopt))), "ready");
  // The first open has already logged a resolution, so only the text added after this point can
  // show whether the second one ran.
  const auto logged = bench.log_text();
  base::raise_exiting();
  auto a = call("player_open", open_args("01", std::nullopt));
  // The flag is shared by the whole process: left raised, it would also affect the status call
  // below and the tests that run after this one.
  base::exiting_flag().store(false);
  EXPECT_EQ(text(a), shell::kExitingText);
  const auto after = bench.log_text().substr(logged.size());
  EXPECT_EQ(after.find("desktop_player_resolve"), std::string::npos) << after;
  // The open was refused, yet the episode that was ready before it has been closed.
  EXPECT_EQ(phase(call("player_action", action_args(R"({"kind":"status"})"))), "closed");
}

// A close raises the open generation, frees the surface and only then reaches the host. Failing
// the middle step shows the order: the generation has moved, but status still answers ready. The
// same action sent again, with the surface working, completes the close.
TEST_F(PlayerCommands, CloseStepsRaiseTheGenerationFreeTheSurfaceAndLeaveFullscreen) {
  ASSERT_EQ(phase(call("player_open", open_args("01", std::nullopt))), "ready");
  ASSERT_TRUE(call("player_fullscreen", [] {
                json::Object o;
                o.push_back("on", true);
                o.push_back("playbackGeneration", std::string("0"));
                return json::Value(std::move(o));
              }()).ok);
  EXPECT_TRUE(bench.shell.windows["main"]->fullscreen);

  // A surface that cannot be freed: the open generation moved, but no close reached the host.
  surface->fail_place = true;
  auto before = open_generation();
  auto failed = call("player_action", action_args(R"({"kind":"close"})"));
  EXPECT_EQ(text(failed), kSurfaceNotReleased);
  EXPECT_GT(open_generation(), before);
  EXPECT_EQ(phase(call("player_action", action_args(R"({"kind":"status"})"))), "ready");

  surface->fail_place = false;
  auto closed = call("player_action", action_args(R"({"kind":"close"})"));
  ASSERT_TRUE(closed.ok) << text(closed);
  EXPECT_EQ(phase(closed), "closed");
  ASSERT_FALSE(surface->placements.empty());
  // Freeing the surface appears as a last placement that is not visible.
  EXPECT_FALSE(surface->placements.back().visible);
  EXPECT_FALSE(bench.shell.windows["main"]->fullscreen);
}

// Takes a ticket by hand, in place of an open still busy resolving, and lets invalidate_target
// overtake it.
TEST_F(PlayerCommands, InvalidateTargetSupersedesAnOpenInFlight) {
  // An open admitted before the raise is refused by the sender once invalidate_target moved the generation.
  auto ticket = gate_check_player_open(*state, 0);
  ASSERT_TRUE(ticket);
  auto a = call("player_action", action_args(R"({"kind":"invalidate_target"})"));
  ASSERT_TRUE(a.ok) << text(a);
  EXPECT_EQ(phase(a), "closed");
  // Exactly one step: if the ticket is 5, the generation is now 6 and the ticket no longer
  // matches.
  EXPECT_EQ(open_generation(), *ticket + 1);
  // The selection can stay empty because the stale ticket is refused before its contents matter.
  auto late = open_in_player_host(*state, *ticket, 0, OpenSelection{});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kOpenSuperseded);
}

TEST_F(PlayerCommands, StageIsScaledAndAStageOfNoWidthHidesTheSurface) {
  surface->scale = 2;
  json::Object stage;
  stage.push_back("x", 10.0);
  stage.push_back("y", 20.0);
  stage.push_back("w", 300.0);
  stage.push_back("h", 200.0);
  stage.push_back("visible", true);
  stage.push_back("playbackGeneration", std::string("0"));
  auto a = call("player_set_stage", json::Value(stage));
  ASSERT_TRUE(a.ok) << text(a);
  EXPECT_TRUE(a.value.is_null());
  ASSERT_EQ(surface->placements.size(), 1u);
  // Position and size are both multiplied by the page scale: at 2, x 10, y 20, w 300, h 200 become
  // 20, 40, 600, 400.
  EXPECT_EQ(surface->placements[0], (StagePlacement{true, 20, 40, 600, 400}));
  json::Object zero;
  zero.push_back("x", 10.0);
  zero.push_back("y", 20.0);
  zero.push_back("w", 0.0);
  zero.push_back("h", 200.0);
  zero.push_back("visible", true);
  zero.push_back("playbackGeneration", std::string("0"));
  ASSERT_TRUE(call("player_set_stage", json::Value(zero)).ok);
  // The request still says visible, so it is the zero width that hides the surface.
  EXPECT_FALSE(surface->placements.back().visible);
}

TEST_F(PlayerCommands, AHostStepThatThrowsAnswersThatThePlayerDoesNotRespondAndTheNextWorks) {
  ASSERT_EQ(phase(call("player_open", open_args("01", std::nullopt))), "ready");
  call("player_action", action_args(R"({"kind":"play"})"));
  {
    // The lock is needed because the host takes events from the same queue.
    std::lock_guard lock(state->link->shared.event_mutex);
    state->link->shared.event_queue.push_back(libvlc_MediaPlayerPlaying);
  }
  // The status call makes the host work through the queued event, which moves the phase from
  // opening to playing before the pause is tried.
  ASSERT_EQ(phase(call("player_action", action_args(R"({"kind":"status"})"))), "playing");
  g.throw_on_pause = true;
  // The exception does not escape the host: the waiting command gets this text as its answer.
  EXPECT_EQ(text(call("player_action", action_args(R"({"kind":"pause"})"))), kPlayerNotResponding);
  // Switched off so that the next call tests whether the host still answers, and not a second
  // throw.
  g.throw_on_pause = false;
  auto next = call("player_action", action_args(R"({"kind":"status"})"));
  EXPECT_TRUE(next.ok) << text(next);
}

}  // namespace
}  // namespace keldo::player
