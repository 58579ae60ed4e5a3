// The engine on the system's libVLC with dummy outputs, over clips made with ffmpeg for the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "hash_gate.hpp"
#include "media_fixture.hpp"
#include "player/media_file.hpp"

namespace keldo::player {
namespace {

using records::PlayerPhase;
using namespace std::chrono_literals;

// The fixture drives the real library, so phases change in libVLC's own time and the tests poll
// for them. Members are destroyed in reverse order: the engine goes first, while shared and root
// still exist.
class MediaEngineTest : public ::testing::Test {
 protected:
  test::PlayerRoot root;
  PlayerHostShared shared;
  std::unique_ptr<PlayerEngine> engine;

  MediaEngineTest() {
    shared.started = std::chrono::steady_clock::now();
    shared.open_generation = 1;
    EngineOptions options;
    options.libvlc_arguments = {"--vout=dummy", "--aout=dummy"};
    options.diagnostics = root.log;
    engine = std::make_unique<PlayerEngine>(shared, options);
  }
  // Callers check the phase of the returned snapshot again, so a wait that ended without reaching
  // it shows up as an ordinary test failure.
  PlayerSnapshot wait_phase(PlayerPhase phase) {
    return test::poll_until(*engine, [&](const PlayerSnapshot& s) { return s.phase == phase; });
  }
  void act(HostActionKind kind, std::function<void(HostAction&)> fill = {}) {
    auto a = host_action(kind);
    // An empty std::function tests false, so a kind without an argument, such as play, goes out as
    // host_action built it. Calling the empty one would throw.
    if (fill) fill(a);
    engine->dispatch(a);
  }
};

TEST_F(MediaEngineTest, ClipPlaysToItsEndWithItsTracks) {
  const auto clip = test::make_clip(root.dir.path(), 3);
  ASSERT_TRUE(engine->open_media(root.selection(clip)));
  auto s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::ready);
  ASSERT_TRUE(s.duration_ms);
  EXPECT_NEAR(static_cast<double>(*s.duration_ms), 3000, 150);
  act(HostActionKind::play);
  // Being in the playing phase is not enough, because the track lists are checked next. More than
  // one subtitle entry is asked for since entry 0 is the "off" choice with id -1, so a real
  // subtitle track makes the size 2.
  s = test::poll_until(*engine, [](const PlayerSnapshot& x) {
    return x.phase == PlayerPhase::playing && !x.audio_tracks.empty() && x.subtitle_tracks.size() > 1;
  });
  ASSERT_EQ(s.phase, PlayerPhase::playing);
  ASSERT_EQ(s.audio_tracks.size(), 2u);
  EXPECT_EQ(s.audio_tracks[0].name, "Giapponese");
  EXPECT_TRUE(s.audio_tracks[0].selected);
  ASSERT_EQ(s.subtitle_tracks.size(), 2u);
  EXPECT_EQ(s.subtitle_tracks[0].name, "Disattivati");
  EXPECT_EQ(s.subtitle_tracks[0].id, -1);
  EXPECT_TRUE(s.seekable);
  EXPECT_TRUE(s.rate_adjustable);

  // The ids are read from the snapshot because libVLC's track ids are not positions in the list.
  const int second_audio = s.audio_tracks[1].id;
  act(HostActionKind::audio_track, [&](HostAction& a) { a.id = second_audio; });
  const int subtitle = s.subtitle_tracks[1].id;
  act(HostActionKind::subtitle, [&](HostAction& a) { a.id = subtitle; });
  s = test::poll_until(*engine, [&](const PlayerSnapshot& x) {
    return x.audio_tracks.size() == 2 && x.audio_tracks[1].selected && x.subtitle_tracks[1].selected;
  }, 5s);
  EXPECT_TRUE(s.audio_tracks[1].selected);
  EXPECT_TRUE(s.subtitle_tracks[1].selected);

  s = wait_phase(PlayerPhase::ended);
  EXPECT_EQ(s.phase, PlayerPhase::ended);
  EXPECT_TRUE(s.completed);
}

TEST_F(MediaEngineTest, SeekVolumeAndRateOnARealFile) {
  // Six seconds leave about two after the seek to 4000 ms, so that the volume, rate and pause
  // checks run before the clip ends.
  const auto clip = test::make_clip(root.dir.path(), 6);
  ASSERT_TRUE(engine->open_media(root.selection(clip)));
  act(HostActionKind::play);
  auto s = wait_phase(PlayerPhase::playing);
  ASSERT_EQ(s.phase, PlayerPhase::playing);
  act(HostActionKind::seek, [](HostAction& a) { a.ms = 4000; });
  // A seek may land a little before its target, hence 3900 for a request of 4000.
  s = test::poll_until(*engine, [](const PlayerSnapshot& x) { return x.time_ms >= 3900; }, 5s);
  EXPECT_GE(s.time_ms, 3900);
  // A volume below zero is clamped to 0 and counts as muted.
  act(HostActionKind::volume, [](HostAction& a) { a.percent = -3; });
  s = engine->poll();
  EXPECT_EQ(s.volume, 0);
  EXPECT_TRUE(s.muted);
  // 1.1 is refused with a message and the rate stays at 1.0. The accepted 1.25 that follows must
  // also clear that message.
  act(HostActionKind::rate, [](HostAction& a) { a.rate = 1.1f; });
  s = engine->poll();
  EXPECT_EQ(s.message, "Velocità non disponibile per questo file.");
  EXPECT_FLOAT_EQ(s.rate, 1.0f);
  act(HostActionKind::rate, [](HostAction& a) { a.rate = 1.25f; });
  s = engine->poll();
  EXPECT_FLOAT_EQ(s.rate, 1.25f);
  EXPECT_EQ(s.message, std::nullopt);
  act(HostActionKind::pause);
  s = wait_phase(PlayerPhase::paused);
  EXPECT_EQ(s.phase, PlayerPhase::paused);
  EXPECT_EQ(pause_confirmation(s.phase, true, *engine->libvlc_state(), true, engine->flush_progress()), 1);
  act(HostActionKind::close);
  EXPECT_EQ(engine->poll().phase, PlayerPhase::closed);
  EXPECT_FALSE(engine->has_media_player());
}

TEST_F(MediaEngineTest, AFirstPlayReachesPlayingWhileItsEditionIsStillBeingHashed) {
  // The fixture's engine is replaced by one whose edition step waits on the gate, so the order of
  // hashing and playback is set by the test and not by the speed of the disk.
  auto gate = std::make_shared<test::HashGate>();
  EngineOptions options;
  options.libvlc_arguments = {"--vout=dummy", "--aout=dummy"};
  options.diagnostics = root.log;
  options.edition = test::held_by(gate);
  engine = std::make_unique<PlayerEngine>(shared, options);
  const auto clip = test::make_clip(root.dir.path(), 4);
  ASSERT_TRUE(engine->open_media(root.selection(clip)));
  gate->wait_arrived();
  act(HostActionKind::play);
  // A time above zero shows that playback moves, beyond the phase having changed.
  auto s = test::poll_until(*engine, [](const PlayerSnapshot& x) {
    return x.phase == PlayerPhase::playing && x.time_ms > 0;
  });
  EXPECT_EQ(s.phase, PlayerPhase::playing);
  EXPECT_TRUE(engine->edition_pending());  // the hash is still held
  // The gate must open before the next wait, since edition_pending() cannot turn false while the
  // hash is held.
  gate->release();
  s = test::poll_until(*engine, [&](const PlayerSnapshot&) { return !engine->edition_pending(); });
  EXPECT_EQ(s.phase, PlayerPhase::playing);
  ASSERT_TRUE(engine->session());
  // rfind with position 0 looks only at the start of the text, so a result of 0 means the id
  // begins with the prefix.
  EXPECT_EQ(engine->session()->identity.edition_id.rfind("sha256:", 0), 0u);
  EXPECT_TRUE(engine->session()->edition_confirmed);
}

TEST_F(MediaEngineTest, GarbageFileEndsInErrorOpenInItalian) {
  const auto garbage = root.dir.path() / "garbage.mkv";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the engine opens the file.
  std::ofstream(garbage, std::ios::binary) << std::string(20000, '\x5a');
  const bool opened = engine->open_media(root.selection(garbage)).has_value();
  // The refusal may come from open_media or only once playback starts; both ways have to end in
  // the same phase and message.
  if (opened) act(HostActionKind::play);
  const auto s = wait_phase(PlayerPhase::error_open);
  EXPECT_EQ(s.phase, PlayerPhase::error_open);
  EXPECT_EQ(s.message, kOpenFailed);
}

TEST_F(MediaEngineTest, FifoIsRefusedAtOnce) {
  const auto fifo = root.dir.path() / "pipe.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, so an engine that simply
  // opened it would hang here. The time limit checks that the refusal comes without such a wait.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(engine->open_media(root.selection(fifo)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const auto s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::error_open);
  EXPECT_EQ(s.message, kOpenFailed);
  EXPECT_EQ(s.diagnostic, "Expected final media file");
}

TEST_F(MediaEngineTest, FileOpenForWritingIsRefused) {
  const auto clip = test::make_clip(root.dir.path(), 1);
  // O_APPEND without O_TRUNC leaves the clip intact, so the open descriptor is the one thing that
  // differs from a playable file.
  const int writer = ::open(clip.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(refuse_file_being_written(clip).error().text(), kFileBeingWritten);
  ASSERT_FALSE(engine->open_media(root.selection(clip)));
  EXPECT_EQ(engine->poll().message, kFileBeingWritten);
  ::close(writer);
  // With the writer closed the same file is accepted, both by the check alone and by the engine.
  EXPECT_TRUE(refuse_file_being_written(clip));
  EXPECT_TRUE(engine->open_media(root.selection(clip)));
}

}  // namespace
}  // namespace keldo::player
