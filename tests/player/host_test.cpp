// The player host over the fake libVLC table and a fake shell: requests, both generations, the pause for a
// suspension, fullscreen and the events the host emits.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_libvlc.hpp"
#include "fake_shell.hpp"
#include "hash_gate.hpp"
#include "media_fixture.hpp"
#include "player/player_host.hpp"

namespace keldo::player {
namespace {

using records::PlayerPhase;
using namespace test_fake;

// Each test gets a fresh host over the fake table. The destructor body stops the host before the
// members go, so the clock, shell and folder it was started with are still alive while it ends.
class PlayerHostTest : public ::testing::Test {
 protected:
  test::PlayerRoot root;
  base::ManualClock clock;
  keldo::test::FakeShell shell;
  std::shared_ptr<shell::BackgroundGate> gate = std::make_shared<shell::BackgroundGate>();
  std::filesystem::path media = root.dir.path() / "ep1.mkv";
  std::shared_ptr<PlayerState> state;

  PlayerHostTest() {
    // The fake's record is one global shared by the tests, so it is reset before the host starts;
    // otherwise a recorded pause or a set throw_on_pause would carry over.
    g = Fake{};
    std::ofstream(media, std::ios::binary) << std::string(4096, 'a');
    shell.windows["main"] = std::make_unique<keldo::test::FakeWindow>("main");
    PlayerHostOptions options;
    options.engine.clock = &clock;
    options.engine.api = fake_api();
    options.engine.instance = handle<libvlc_instance_t>();
    state = start_player_host(&shell, root.log, gate, options);
  }
  // A test may stop the host itself and leave the same state here, so shutdown has to accept a
  // second call.
  ~PlayerHostTest() override { shutdown_player_host(*state); }

  std::uint64_t open_generation() const { return state->link->shared.open_generation.load(); }
  // Admits a new selection as the player commands do, and opens it.
  PlayerReply open() {
    // The increment gives the raised value, so the admitted number is also the current one. That
    // equality is what lets the open through.
    const std::uint64_t admitted = ++state->link->shared.open_generation;
    return open_in_player_host(*state, admitted, gate->generation(), root.selection(media));
  }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : shell.emitted_events()) {
      // The space ends the name: "player-state" must not match an event whose name merely starts
      // that way.
      if (e.starts_with(name + " ")) out.push_back(e);
    }
    return out;
  }
  // With nullopt the request is tied to no window generation, so it also gets an answer while the
  // window is suspended.
  PlayerReply act(HostActionKind kind, std::optional<std::uint64_t> generation) {
    return send_player_action(*state, host_action(kind), generation);
  }
};

TEST_F(PlayerHostTest, OpenAnswersReadyEchoingTheSelectionAndEmitsIt) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->phase, PlayerPhase::ready);
  EXPECT_EQ(s->source_url, "https://example.org/anime/serie");
  EXPECT_EQ(s->episode_key, "1");
  EXPECT_EQ(s->client_revision, 7u);
  const auto emitted = events("player-state");
  ASSERT_FALSE(emitted.empty());
  // Only the last event is checked, as opening may emit earlier phases before ready.
  EXPECT_NE(emitted.back().find("\"phase\":\"ready\""), std::string::npos) << emitted.back();

  auto played = send_player_action_checked(*state, host_action(HostActionKind::play));
  ASSERT_TRUE(played);
  // Play answers opening and not playing: the playing phase waits for libVLC's own event, which
  // nothing queues here.
  EXPECT_EQ(played->phase, PlayerPhase::opening);
}

TEST_F(PlayerHostTest, StaleOpensAreRefusedBeforeAnythingIsSent) {
  // Kept before the raise, so it ends up exactly one behind the current open generation.
  const std::uint64_t stale = open_generation();
  ++state->link->shared.open_generation;
  auto refused = open_in_player_host(*state, stale, gate->generation(), root.selection(media));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kOpenSuperseded);

  // From here both generations passed are current, and the open is still refused because the
  // window itself is suspended.
  ASSERT_TRUE(gate->close(std::chrono::seconds(1)));
  refused = open_in_player_host(*state, open_generation(), gate->generation(), root.selection(media));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kOpenSuperseded);
  EXPECT_TRUE(events("player-state").empty());

  // An old window generation that passed the sender's check is refused by the host itself, quietly.
  refused = open_in_player_host(*state, open_generation(), 0, root.selection(media));
  ASSERT_FALSE(refused);
  // Asks the host directly, since a refused open emits nothing that would show its phase.
  auto s = act(HostActionKind::status, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, PlayerPhase::closed);
}

TEST_F(PlayerHostTest, CloseAndSupersedeFollowTheGenerations) {
  ASSERT_TRUE(open());
  const std::uint64_t opened = open_generation();

  // A close with a window generation that is no longer current is refused before it is sent.
  auto refused = act(HostActionKind::close, gate->generation() + 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Azione superata dalla chiusura della finestra");
  // The unchanged number shows the refusal came before the raise; a raise here would have made the
  // valid open stale.
  EXPECT_EQ(open_generation(), opened);

  // A Supersede of an older open does nothing; one of the current open closes the player.
  auto s = supersede_player_open(*state, opened - 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, PlayerPhase::ready);
  s = supersede_player_open(*state, opened);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, PlayerPhase::closed);

  // Without a generation a close always raises the open generation.
  ASSERT_TRUE(open());
  // If the open left the number at N, the close must leave N + 1, so an open admitted under N can
  // no longer take effect.
  const std::uint64_t before = open_generation();
  s = act(HostActionKind::close, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, PlayerPhase::closed);
  EXPECT_EQ(open_generation(), before + 1);
}

TEST_F(PlayerHostTest, StartingActionsAreRefusedWhileTheWindowIsSuspended) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(gate->close(std::chrono::seconds(1)));
  // The kinds that can set playback going. A new kind that starts playback belongs in this list,
  // or its refusal goes untested.
  const HostActionKind starting[] = {HostActionKind::play,       HostActionKind::play_current, HostActionKind::restart,
                                     HostActionKind::skip_intro, HostActionKind::skip_ending,  HostActionKind::seek,
                                     HostActionKind::retry};
  for (auto kind : starting) {
    auto refused = send_player_action_checked(*state, host_action(kind));
    ASSERT_FALSE(refused) << static_cast<int>(kind);
    EXPECT_EQ(refused.error().text(), kPlaybackSuspended);
  }
  // These cannot start playback, so the suspension lets them through.
  for (auto kind : {HostActionKind::pause, HostActionKind::volume, HostActionKind::status}) {
    auto passed = send_player_action_checked(*state, host_action(kind));
    EXPECT_TRUE(passed) << static_cast<int>(kind);
  }
  // A page action carrying the open window's old generation gets the snapshot discarded.
  auto late = act(HostActionKind::pause, gate->generation() - 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kPlaybackSuperseded);
  // The player was ready and never playing, so even the pause that was accepted had nothing to
  // stop in libVLC.
  EXPECT_TRUE(g.pauses.empty());
}

TEST_F(PlayerHostTest, PauseForCloseConfirmsOnlyForTheSuspension) {
  ASSERT_TRUE(open());
  // While the window is open (even generation): confirmation 0, nothing changes.
  auto byte = pause_player_for_close(*state, gate->generation());
  ASSERT_TRUE(byte);
  EXPECT_EQ(*byte, 0);
  EXPECT_TRUE(g.pauses.empty());

  auto suspended = gate->close(std::chrono::seconds(1));
  ASSERT_TRUE(suspended);
  g.state = libvlc_NothingSpecial;  // ready and at rest
  // Uses the generation returned by close(), which names this very suspension. The same call with
  // the open window's number gave 0 above.
  byte = pause_player_for_close(*state, *suspended);
  ASSERT_TRUE(byte);
  EXPECT_EQ(*byte, 1);

  // The tray's link says paused through the same request.
  auto link = make_player_link(state);
  auto paused = link->pause_for_close(*suspended);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  auto closed = link->close();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
}

TEST_F(PlayerHostTest, TheProgramEndingWhileAFirstPlayIsHashedStopsTheHash) {
  // The edition hook is handed over when a host starts, so the fixture's host is ended and another
  // started with the hook in place.
  shutdown_player_host(*state);
  auto hash = std::make_shared<test::HashGate>();
  PlayerHostOptions options;
  options.engine.clock = &clock;
  options.engine.api = fake_api();
  options.engine.instance = handle<libvlc_instance_t>();
  options.engine.edition = test::held_by(hash);
  state = start_player_host(&shell, root.log, gate, options);
  auto s = open();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->phase, PlayerPhase::ready);  // answered while the hash is held
  // Makes sure the worker is inside the hash. Without this wait the shutdown could come first, and
  // left() would stay false because hold() never ran.
  hash->wait_arrived();
  ASSERT_TRUE(send_player_action_checked(*state, host_action(HostActionKind::play)));
  // The hash is never let go: the host's end must stop it and wait for its thread.
  shutdown_player_host(*state);
  // Read with no further wait: release() is never called, so hold() can return only once its
  // liveness ends, and the flag is already set only if shutdown waited for the worker.
  EXPECT_TRUE(hash->left());
}

TEST_F(PlayerHostTest, FullscreenSwitchesTheWindowUnderTheGate) {
  ASSERT_TRUE(open());
  auto s = set_player_fullscreen(*state, gate->generation(), true);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->fullscreen);
  // The window is read only after the drain, so that a switch still queued in the shell has been
  // carried out.
  shell.drain();
  // The shell owns the window and the pointer only borrows it. The cast holds because the fixture
  // stored a FakeWindow under "main".
  auto* window = static_cast<keldo::test::FakeWindow*>(shell.window("main"));
  EXPECT_TRUE(window->fullscreen);

  auto stale = set_player_fullscreen(*state, gate->generation() + 2, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Azione superata dalla chiusura della finestra");
  EXPECT_TRUE(window->fullscreen);
}

TEST_F(PlayerHostTest, AHostStepThatThrowsFailsOnlyThatRequest) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(act(HostActionKind::play, gate->generation()));
  {
    // The lock ends with this block. Holding it across the next request could block the host,
    // which has to read the same queue to answer.
    std::lock_guard lock(state->link->shared.event_mutex);
    // Stands for libVLC's callback: the event is queued, and the next request finds it and moves
    // the phase to playing.
    state->link->shared.event_queue.push_back(libvlc_MediaPlayerPlaying);
  }
  auto playing = act(HostActionKind::status, std::nullopt);
  ASSERT_TRUE(playing);
  // Asserted, since a pause in another phase might never reach the fake, and then nothing would
  // throw.
  ASSERT_EQ(playing->phase, PlayerPhase::playing);
  g.throw_on_pause = true;
  auto failed = act(HostActionKind::pause, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Il player non risponde.");
  // Cleared before the status request, so what follows shows the state the failed pause left: the
  // host still answers and the phase has not moved.
  g.throw_on_pause = false;
  auto s = act(HostActionKind::status, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, PlayerPhase::playing);
}

// Does without the fixture, because this host must look for a real runtime and not receive the
// fake table.
TEST(PlayerHostRuntime, AMissingRuntimeMakesTheOpenFailWithTheEngineText) {
  test::PlayerRoot root;
  keldo::test::TempDir empty;
  const auto media = root.dir.path() / "ep.mkv";
  std::ofstream(media, std::ios::binary) << std::string(4096, 'b');
  PlayerHostOptions options;
  options.engine.program_dir = empty.path();
  // These paths point into an empty folder, so none of the files exist. With no api or instance
  // set, the engine has to rely on them.
  options.engine.runtime = LibVlcRuntime{empty.path(), empty.path() / "libvlc.so.5", empty.path() / "libvlccore.so.9",
                                         empty.path() / "plugins", true};
  auto gate = std::make_shared<shell::BackgroundGate>();
  // The host starts even with no shell and no usable runtime; the failure shows only when
  // something is opened.
  auto state = start_player_host(nullptr, root.log, gate, options);
  const std::uint64_t admitted = ++state->link->shared.open_generation;
  auto opened = open_in_player_host(*state, admitted, gate->generation(), root.selection(media));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("player_unavailable: ")) << opened.error().text();
  // No fixture destructor does it here, so the host is ended by hand while root still exists.
  shutdown_player_host(*state);
}

}  // namespace
}  // namespace keldo::player
