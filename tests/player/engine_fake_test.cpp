// The engine over a hand-filled libVLC table: every libVLC answer is the test's, and time is a ManualClock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_libvlc.hpp"
#include "hash_gate.hpp"
#include "media_fixture.hpp"
#include "storage/database.hpp"
#include "storage/player_store.hpp"

namespace keldo::player {
namespace {

using records::PlayerPhase;
using namespace std::chrono_literals;
using namespace test_fake;

// One engine over the fake table, whose answers and recorded calls live in the global `g`. A test
// dispatches actions, pushes libVLC events, sets `g.time` or advances the clock, and then polls to
// see what the engine made of it.
class FakeEngineTest : public ::testing::Test {
 protected:
  test::PlayerRoot root;
  base::ManualClock clock;
  PlayerHostShared shared;
  std::filesystem::path media = write_media("ep1.mkv", 'a');
  // Declared after the root, the clock and the shared state, so it is destroyed before the things
  // it works on.
  std::unique_ptr<PlayerEngine> engine;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> warnings;

  FakeEngineTest() {
    // `g` outlives the fixture, so it is reset before an engine can read what an earlier test
    // left.
    g = Fake{};
    shared.started = clock.steady_now();
    shared.open_generation = 1;
    EngineOptions options = fake_engine_options(clock, root.log);
    options.on_progress_warning = [this](std::uint64_t id, std::uint64_t session) {
      warnings.emplace_back(id, session);
    };
    engine = std::make_unique<PlayerEngine>(shared, options);
  }

  // The fill decides the edition: files with the same fill have the same bytes and hash, while a
  // different fill makes another edition. Calling it again for the same name restores the original
  // content.
  std::filesystem::path write_media(const std::string& name, char fill) {
    const auto p = root.dir.path() / name;
    std::ofstream(p, std::ios::binary) << std::string(4096, fill);
    return p;
  }
  // Puts an event where the engine looks for libVLC's news. The test then calls poll() to have it
  // handled.
  void push(std::uint32_t code) {
    std::lock_guard lock(shared.event_mutex);
    shared.event_queue.push_back(code);
  }
  // Opened, with the file's edition confirmed (a first play hashes beside playback).
  void open(const std::filesystem::path& file) {
    auto opened = engine->open_media(root.selection(file));
    ASSERT_TRUE(opened) << opened.error().internal;
    // Until the edition is settled, the session may stand on the episode's latest edition and not
    // on the file's own.
    ASSERT_TRUE(engine->settle_edition(true));
  }
  // Opened and playing from the start.
  PlayerSnapshot playing() {
    open(media);
    engine->dispatch(host_action(HostActionKind::play));
    // The play action alone leaves the phase at opening; this event is what makes it playing.
    push(libvlc_MediaPlayerPlaying);
    return engine->poll();
  }
  // Reads through a connection of its own, so it sees what has been committed and not what the
  // engine still holds in memory.
  records::PlaybackProgress stored(const EpisodeIdentity& identity) {
    auto db = storage::open_database(root.database, root.root);
    return *storage::read_player_progress(db->connection(), identity);
  }
  // Stores a resume point for `media` as an earlier session would have.
  EpisodeIdentity save_resume_point(double seconds) {
    // Hashes the real file, so the point is stored under the very identity the engine will arrive
    // at when it opens it.
    const auto edition = identify_edition(media, "https://example.org/anime/serie", "1", [] { return true; });
    EXPECT_TRUE(edition);
    auto db = storage::open_database(root.database, root.root);
    // The 60 s match the 60'000 ms duration that the fake reports.
    EXPECT_TRUE(storage::save_player_progress(db->connection(), edition->identity, seconds, 60, false));
    return edition->identity;
  }
  // Passes the value on as it is, negative or past the end, since the clamping is the engine's
  // work.
  void seek(std::int64_t ms) {
    auto a = host_action(HostActionKind::seek);
    a.ms = ms;
    engine->dispatch(a);
  }
};

TEST_F(FakeEngineTest, OpenReachesReadyWithTheParsedDuration) {
  auto s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::closed);
  auto selection = root.selection(media);
  // An arbitrary window id, followed through to the value the fake receives as its X window.
  selection.surface = 0x2a;
  ASSERT_TRUE(engine->open_media(selection));
  ASSERT_TRUE(engine->settle_edition(true));
  s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::ready);
  EXPECT_EQ(s.duration_ms, 60'000);
  EXPECT_EQ(s.episode, "1");
  EXPECT_EQ(s.client_revision, 7u);
  EXPECT_EQ(g.xwindow, 0x2au);
  EXPECT_EQ(g.volume, 100);
  EXPECT_EQ(s.subtitle_tracks.size(), 1u);  // "Disattivati" alone
  // The file's skip state is loaded: a file without a MyAnimeList episode says so.
  EXPECT_EQ(s.aniskip.message, "Identità della serie non disponibile: nessun intervallo automatico applicato.");
  EXPECT_EQ(s.aniskip.recovery.association, "unavailable");
  ASSERT_TRUE(engine->session());
  EXPECT_EQ(engine->session()->identity.episode_id, "1");
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(engine->session()->identity.edition_id.rfind("sha256:", 0), 0u);
}

TEST_F(FakeEngineTest, InternalFailuresShowTheItalianTextAndKeepTheEnglishAsDiagnostic) {
  struct Case {
    std::function<void(OpenSelection&)> setup;
    std::string message;
    std::string diagnostic_part;
  };
  // In order: libVLC fails the parse, the file is missing, the episode has no number, and the path
  // holds a NUL. The last is built with an explicit length of 8, because as a plain C string it
  // would end at "/tmp/a".
  const Case cases[] = {
      {[](OpenSelection&) { g.parse_status = libvlc_media_parsed_status_failed; }, kOpenFailed, "status 2"},
      {[&](OpenSelection& s) { s.media_path = root.dir.path() / "missing.mkv"; }, kOpenFailed, "missing.mkv"},
      {[](OpenSelection& s) { s.episode_number = "SP"; }, kOpenFailed, "Invalid episode identity"},
      {[](OpenSelection& s) { s.media_path = std::string("/tmp/a\0b", 8); }, "percorso non valido", "NUL"},
  };
  for (const auto& c : cases) {
    // Clears the failed parse status of the first case, so that later cases fail for their own
    // reason. The engine itself is kept, so each open after the first starts from an error.
    g = Fake{};
    auto selection = root.selection(media);
    c.setup(selection);
    auto opened = engine->open_media(selection);
    ASSERT_FALSE(opened);
    const auto s = engine->poll();
    EXPECT_EQ(s.phase, PlayerPhase::error_open);
    EXPECT_EQ(s.message, c.message);
    ASSERT_TRUE(s.diagnostic) << c.diagnostic_part;
    EXPECT_NE(s.diagnostic->find(c.diagnostic_part), std::string::npos) << *s.diagnostic;
  }
}

TEST_F(FakeEngineTest, OpenWithoutADiagnosticsLogFails) {
  // A second engine on the same shared state, differing from the fixture's by its missing log. The
  // file itself is fine.
  PlayerEngine bare(shared, fake_engine_options(clock, std::nullopt));
  ASSERT_FALSE(bare.open_media(root.selection(media)));
  const auto s = bare.poll();
  EXPECT_EQ(s.message, kOpenFailed);
  EXPECT_EQ(s.diagnostic, "Diagnostics unavailable");
}

TEST_F(FakeEngineTest, MissingRuntimeIsReportedAsPlayerUnavailable) {
  EngineOptions options;
  options.clock = &clock;
  options.diagnostics = root.log;
  // Nothing creates this directory under the temporary root, so there is no library to load.
  options.runtime = bundled_libvlc_runtime(root.dir.path() / "runtime" / "vlc");
  PlayerEngine engine_without(shared, options);
  auto opened = engine_without.open_media(root.selection(media));
  ASSERT_FALSE(opened);
  // The text carries a fixed code before the colon and the Italian explanation after it.
  EXPECT_EQ(opened.error().text(), "player_unavailable: runtime del player non presente in questa installazione");
  EXPECT_EQ(engine_without.poll().phase, PlayerPhase::error_open);
}

TEST_F(FakeEngineTest, ResumeTargetThatNeverLandsPausesAfterFiveSeconds) {
  const auto identity = save_resume_point(30);
  // The fake still records each requested seek, but its time stays where it is, so the engine sees
  // the target asked for and not reached.
  g.land_seeks = false;
  open(media);
  EXPECT_EQ(engine->poll().time_ms, 30'000);  // ready shows the resume point
  engine->dispatch(host_action(HostActionKind::play));
  push(libvlc_MediaPlayerPlaying);
  auto s = engine->poll();
  ASSERT_EQ(g.set_times, std::vector<libvlc_time_t>{30'000});
  EXPECT_FALSE(s.resume_recovery);
  // 4900 ms stays short of the five-second limit, and the 101 ms further down bring the total to
  // 5001, just past it.
  clock.advance(4900ms);
  s = engine->poll();
  EXPECT_FALSE(s.resume_recovery);
  EXPECT_TRUE(g.pauses.empty());
  clock.advance(101ms);
  s = engine->poll();
  EXPECT_TRUE(s.resume_recovery);
  // One call with argument 1, which is libVLC's request to pause; 0 would resume.
  EXPECT_EQ(g.pauses, std::vector<int>{1});
  EXPECT_EQ(s.progress_error,
            "Ripresa non confermata: il punto salvato è conservato. Puoi riprovare o ricominciare.");
  // Long enough for a periodic save to fall due. The stored 30 s must survive it, because the
  // player's own time is not where the viewer left off.
  clock.advance(10s);
  push(libvlc_MediaPlayerPaused);
  s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::paused);
  EXPECT_DOUBLE_EQ(stored(identity).position_seconds, 30);  // the saved point is kept
}

TEST_F(FakeEngineTest, ResumeThatLandsIsConfirmedAndSaved) {
  const auto identity = save_resume_point(30);
  g.land_seeks = false;
  open(media);
  engine->dispatch(host_action(HostActionKind::play));
  push(libvlc_MediaPlayerPlaying);
  EXPECT_FALSE(engine->poll().resume_recovery);
  // 400 ms past the target still counts as landed, since playback has moved on by the time it is
  // looked at.
  g.time = 30'400;
  clock.advance(1s);
  const auto s = engine->poll();
  EXPECT_FALSE(s.resume_recovery);
  EXPECT_EQ(s.progress_error, std::nullopt);
  // One second is too short for a periodic save, so the new position can only come from the
  // confirmation.
  EXPECT_DOUBLE_EQ(stored(identity).position_seconds, 30.4);  // confirmation forces a save
}

TEST_F(FakeEngineTest, SeekIsClampedIntoThePlayableRange) {
  struct Case {
    libvlc_time_t duration;
    std::int64_t request;
    libvlc_time_t landed;
  };
  // The upper limit is 250 ms before the end: for 60'000 that is 59'750, which catches 99'999.
  // With a duration of 200 the limit would be negative, so 150 lands at 0.
  const Case cases[] = {{60'000, -5, 0}, {60'000, 99'999, 59'750}, {60'000, 12'345, 12'345}, {200, 150, 0}};
  for (const auto& c : cases) {
    g = Fake{};
    // Set before the file is opened, as the engine takes the duration from the parse.
    g.duration = c.duration;
    playing();
    seek(c.request);
    ASSERT_EQ(g.set_times.size(), 1u) << c.request;
    EXPECT_EQ(g.set_times.back(), c.landed) << c.request;
    seek(c.request);  // a second seek waits for the first to land
    EXPECT_EQ(g.set_times.size(), 1u);
    (void)engine->poll();
    // The poll saw the fake's time at the target, which ends the pending seek and lets a new one
    // through.
    seek(1000);
    EXPECT_EQ(g.set_times.size(), 2u);
  }
  // A seek flushes nothing by itself; the host flushes after it.
  EXPECT_TRUE(engine->flush_progress());
}

TEST_F(FakeEngineTest, VolumeAndRateFollowTheirRules) {
  playing();
  struct Volume {
    std::int32_t percent;
    std::int32_t volume;
    bool muted;
  };
  // Values are clamped to 0 to 100, and 0 means muted: -3 becomes 0 and mutes, while 250 becomes
  // 100. The final 55 follows a mute and must lift it without a separate action.
  for (const Volume v : {Volume{-3, 0, true}, Volume{250, 100, false}, Volume{0, 0, true}, Volume{55, 55, false}}) {
    auto a = host_action(HostActionKind::volume);
    a.percent = v.percent;
    engine->dispatch(a);
    const auto s = engine->poll();
    EXPECT_EQ(s.volume, v.volume) << v.percent;
    EXPECT_EQ(s.muted, v.muted) << v.percent;
    // The snapshot could be right while libVLC was told something else, so the fake's own values
    // are checked as well.
    EXPECT_EQ(g.volume, v.volume);
    EXPECT_EQ(g.mute, v.muted ? 1 : 0);
  }
  struct Rate {
    float rate;
    float readback;
    float kept;
    std::optional<std::string> message;
  };
  // 1.1 is not an offered rate and leaves 1.0 in place. 0.75 is offered, but the player reads back
  // 1.0, so the engine returns to the 1.25 accepted before. 1.0005 passes as close enough to 1.0.
  // An accepted rate also clears the previous message.
  const Rate rates[] = {{1.1f, -1, 1.0f, "Velocità non disponibile per questo file."},
                        {1.25f, -1, 1.25f, std::nullopt},
                        {0.75f, 1.0f, 1.25f, "Questo file non supporta la velocità scelta."},
                        {1.0005f, -1, 1.0005f, std::nullopt}};
  for (const auto& r : rates) {
    g.rate_readback = r.readback;
    auto a = host_action(HostActionKind::rate);
    a.rate = r.rate;
    engine->dispatch(a);
    const auto s = engine->poll();
    EXPECT_FLOAT_EQ(s.rate, r.kept) << r.rate;
    EXPECT_EQ(s.message, r.message) << r.rate;
    EXPECT_TRUE(s.rate_adjustable);
  }
}

TEST_F(FakeEngineTest, NewOpenFlushesThePreviousFileAndStartsANewSession) {
  playing();
  const auto first = engine->session()->identity;
  g.time = 3'000;
  clock.advance(1s);
  (void)engine->poll();
  EXPECT_DOUBLE_EQ(stored(first).position_seconds, 0);  // not yet due
  const auto before = engine->session_counter();
  // The 3 s had not been written yet, so opening another file has to save them under the first
  // identity before that session goes. The different fill gives the new file an edition of its
  // own.
  open(write_media("ep2.mkv", 'b'));
  EXPECT_DOUBLE_EQ(stored(first).position_seconds, 3);
  // Opening adds one and closing adds another, so a number taken during an earlier session no
  // longer matches.
  EXPECT_EQ(engine->session_counter(), before + 1);
  EXPECT_NE(engine->session()->identity, first);
  engine->dispatch(host_action(HostActionKind::close));
  EXPECT_EQ(engine->session_counter(), before + 2);
  const auto s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::closed);
  EXPECT_EQ(s.source_url, std::nullopt);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(FakeEngineTest, PlayAfterTheEndStartsAgainFromTheStart) {
  playing();
  const auto identity = engine->session()->identity;
  // The full duration, so the end event finds the position at the end and the episode is stored as
  // watched.
  g.time = 60'000;
  push(libvlc_MediaPlayerEndReached);
  auto s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::ended);
  EXPECT_TRUE(stored(identity).watched);
  // Drops any earlier seeks, so that the empty list below speaks of the replay alone.
  g.set_times.clear();
  engine->dispatch(host_action(HostActionKind::play));
  s = engine->poll();
  EXPECT_EQ(s.phase, PlayerPhase::opening);
  // The stored record is reset as soon as play is dispatched, before libVLC reports that it is
  // playing.
  EXPECT_FALSE(stored(identity).watched);
  EXPECT_DOUBLE_EQ(stored(identity).position_seconds, 0);
  EXPECT_TRUE(g.set_times.empty());  // no resume target
}

TEST_F(FakeEngineTest, LocalIntervalsAreConfiguredAndSkipped) {
  playing();
  auto configure = host_action(HostActionKind::configure_intervals);
  // Ranges are in seconds and player times in milliseconds: 6'000 lies inside 5 to 20, and
  // skipping seeks to 20'000.
  configure.intervals.opening = records::SkipRange{5, 20};
  configure.changed_types = {SkipType::opening};
  engine->dispatch(configure);
  g.time = 6'000;
  auto s = engine->poll();
  EXPECT_EQ(s.progress_error, std::nullopt);
  ASSERT_TRUE(s.intervals.opening);
  EXPECT_TRUE(s.skip_intro_available);
  EXPECT_FALSE(s.skip_ending_available);
  engine->dispatch(host_action(HostActionKind::skip_intro));
  EXPECT_EQ(g.set_times.back(), 20'000);
  s = engine->poll();
  EXPECT_EQ(s.skip_message, "Intro saltata");

  // The ending would run to 70 s in a 60 s file. The refusal must leave the ending unset and the
  // opening accepted above as it was.
  auto bad = host_action(HostActionKind::configure_intervals);
  bad.intervals.ending = records::SkipRange{50, 70};  // past the end
  bad.changed_types = {SkipType::ending};
  engine->dispatch(bad);
  s = engine->poll();
  EXPECT_EQ(s.progress_error, "Intervalli o abbinamento non validi: dati precedenti conservati.");
  EXPECT_FALSE(s.intervals.ending);
  ASSERT_TRUE(s.intervals.opening);  // only the listed kinds change
}

TEST_F(FakeEngineTest, ProposalActionsWithoutAProposalKeepWhatWasThere) {
  playing();
  (void)engine->poll();
  struct Case {
    HostActionKind kind;
    std::string progress_error;
  };
  // Each kind needs a proposal or a mapping that isn't there. Accepting a retained proposal has
  // its own text, while the other two share the one for invalid data.
  const Case cases[] = {
      {HostActionKind::accept_retained_aniskip, "Proposta non applicata: dati precedenti conservati."},
      {HostActionKind::accept_aniskip, "Intervalli o abbinamento non validi: dati precedenti conservati."},
      {HostActionKind::configure_aniskip, "Intervalli o abbinamento non validi: dati precedenti conservati."},
  };
  for (const auto& c : cases) {
    auto a = host_action(c.kind);
    // Source, episode and revision are those of the open file, so the refusal is due to the
    // missing proposal and not to a page that doesn't match.
    a.source_url = "https://example.org/anime/serie";
    a.episode_key = "1";
    a.client_revision = 7;
    a.proposal_id = "nessuna";
    a.enabled = true;  // a mapping is required then
    engine->dispatch(a);
    EXPECT_EQ(engine->poll().progress_error, c.progress_error) << static_cast<int>(c.kind);
  }
  // The session-bound acceptance of another episode's page does nothing.
  auto stale = host_action(HostActionKind::accept_retained_aniskip);
  stale.source_url = "https://example.org/anime/altra";
  stale.client_revision = 7;
  auto configure = host_action(HostActionKind::configure_aniskip);
  // Switching the service off needs no mapping, so this succeeds and clears the last error. That
  // gives the stale action a clean start: had it been treated as a failure, a message would
  // appear.
  configure.enabled = false;
  engine->dispatch(configure);
  EXPECT_EQ(engine->poll().progress_error, std::nullopt);
  engine->dispatch(stale);
  EXPECT_EQ(engine->poll().progress_error, std::nullopt);
}

// A first play of a file whose edition nobody knows: the hash is held at its first read until the test lets it go.
class HashingEngineTest : public FakeEngineTest {
 protected:
  std::shared_ptr<test::HashGate> gate = std::make_shared<test::HashGate>();
  const std::string series = "https://example.org/anime/serie";
  // Read by the helpers below, so a test that changes it moves the selection, the identities and
  // the lookups to another episode together.
  std::string episode = "1";

  // The base fixture has already built an engine with no gate; this replaces it before the test
  // begins.
  HashingEngineTest() { restart_engine(); }
  // A fresh engine and gate, for a file of its own.
  void restart_engine() {
    // Wipes the fake's recorded calls and time, so the next case's seeks are counted from nothing.
    g = Fake{};
    gate = std::make_shared<test::HashGate>();
    EngineOptions options = fake_engine_options(clock, root.log);
    options.edition = test::held_by(gate);
    engine = std::make_unique<PlayerEngine>(shared, options);
  }
  EpisodeIdentity identity_of(const std::filesystem::path& file) {
    // Hashes with default options and so doesn't stop at the gate; a test can learn the identity
    // while the engine's own hash is held.
    auto edition = identify_edition(file, series, episode, [] { return true; });
    EXPECT_TRUE(edition);
    return edition->identity;
  }
  void save(const EpisodeIdentity& identity, double seconds) {
    auto db = storage::open_database(root.database, root.root);
    ASSERT_TRUE(storage::save_player_progress(db->connection(), identity, seconds, 60, false));
  }
  // Gives the edition of the episode's most recent progress, or nothing when the episode has none
  // stored.
  std::optional<std::string> latest_edition() {
    auto db = storage::open_database(root.database, root.root);
    return *storage::read_latest_progress_edition(db->connection(), series, episode);
  }
  // Opens while the hash waits at the gate, and plays: the phase is playing before the edition is known.
  PlayerSnapshot play_while_hashing() {
    auto selection = root.selection(media);
    // Number and key are set together, so the selection names the same episode in both.
    selection.episode_number = selection.episode_key = episode;
    auto opened = engine->open_media(selection);
    EXPECT_TRUE(opened) << opened.error().internal;
    // Waiting for the hash to reach the gate makes the pending edition certain and not a matter of
    // thread timing.
    gate->wait_arrived();
    EXPECT_TRUE(engine->edition_pending());
    engine->dispatch(host_action(HostActionKind::play));
    push(libvlc_MediaPlayerPlaying);
    return engine->poll();
  }
  // Playback runs on to `ms`, past the confirmation of the resume point and a periodic save.
  void play_on_to(libvlc_time_t ms) {
    g.time = ms;
    clock.advance(1s);
    (void)engine->poll();
    clock.advance(6s);
    (void)engine->poll();
  }
};

TEST_F(HashingEngineTest, PlaybackStartsFromTheEpisodesLatestResumePointAndItsEditionIsConfirmedBeside) {
  enum class Saved { same_edition, other_edition, never_played };
  // Each case is an episode and a file of its own.
  const std::tuple<Saved, std::string, char> cases[] = {
      {Saved::same_edition, "1", 'a'}, {Saved::other_edition, "2", 'b'}, {Saved::never_played, "3", 'c'}};
  for (const auto& [kind, number, fill] : cases) {
    SCOPED_TRACE(number);
    episode = number;
    media = write_media("ep" + number + ".mkv", fill);
    restart_engine();
    const EpisodeIdentity file = identity_of(media);
    // Has the form of a real edition, but its digest belongs to none of the files written here, so
    // it stands for another release of the same episode.
    const EpisodeIdentity other{series, episode, "sha256:" + std::string(64, 'e')};
    // The episode's latest resume point, at 30 s.
    std::optional<EpisodeIdentity> saved;
    if (kind == Saved::same_edition) saved = file;
    if (kind == Saved::other_edition) saved = other;
    if (saved) save(*saved, 30);
    // The same edition's opening, kept locally: it applies only once the edition is confirmed.
    {
      // Opened and closed within this block, so the interval is in the database before the engine
      // opens the file.
      auto controller = player_controller_open(root.database, root.root, root.log);
      ASSERT_TRUE(controller);
      ASSERT_TRUE(player_open_identity(*controller, file));
      ASSERT_TRUE(save_local_intervals(*controller, file,
                                       decision_timeline(file, 60'000, records::SkipRange{40, 50}, std::nullopt)));
    }
    // A copy of the saved record, compared later to show that neither playback nor confirmation
    // altered it. The never-played case has nothing to compare.
    const auto before = saved ? std::optional(stored(*saved)) : std::nullopt;

    auto s = play_while_hashing();
    EXPECT_EQ(s.phase, PlayerPhase::playing);
    // The seek to 30 s comes whether the point was saved under this edition or another, as the
    // lookup goes by episode while the hash is unfinished. Without a saved point no seek is made.
    EXPECT_EQ(g.set_times, saved ? std::vector<libvlc_time_t>{30'000} : std::vector<libvlc_time_t>{});
    EXPECT_FALSE(s.intervals.opening);
    auto configure = host_action(HostActionKind::configure_intervals);
    configure.intervals.opening = records::SkipRange{1, 2};
    configure.changed_types = {SkipType::opening};
    engine->dispatch(configure);
    // Intervals belong to an edition, so configuring them is refused while it isn't known.
    EXPECT_EQ(engine->poll().progress_error, "Attendi la verifica del file prima di configurare i salti.");

    // Seven seconds past the starting point in both cases: 30 + 7, or 0 + 7.
    play_on_to(saved ? 37'000 : 7'000);
    // Asks for a save outright, on top of the periodic one, and even that must be held back.
    engine->flush_progress();
    // Nothing is written while the edition is a guess: the stored point of the resume edition is as it was.
    if (saved) {
      EXPECT_EQ(stored(*saved), *before);
    }
    EXPECT_EQ(latest_edition(), saved ? std::optional(saved->edition_id) : std::nullopt);
    EXPECT_TRUE(engine->edition_pending());

    gate->release();
    ASSERT_TRUE(engine->settle_edition(true));
    EXPECT_FALSE(engine->edition_pending());
    ASSERT_TRUE(engine->session());
    EXPECT_EQ(engine->session()->identity, file);
    // What was held lands under the file's own edition at once.
    EXPECT_DOUBLE_EQ(stored(file).position_seconds, saved ? 37 : 7);
    // The file's own edition takes over as the episode's latest, so the next open starts from
    // here.
    EXPECT_EQ(latest_edition(), file.edition_id);
    if (kind == Saved::other_edition) {
      // The position is stored beside the other release's point and doesn't replace it.
      EXPECT_EQ(stored(other), *before);
    }
    s = engine->poll();
    EXPECT_EQ(s.phase, PlayerPhase::playing);
    ASSERT_TRUE(s.intervals.opening);
    EXPECT_EQ(*s.intervals.opening, (records::SkipRange{40, 50}));
    // The session goes on under the confirmed edition.
    g.time = 45'000;
    // 45 s lies within the stored opening of 40 to 50, so the skip offer shows that the confirmed
    // edition's intervals are in use.
    clock.advance(6s);
    s = engine->poll();
    EXPECT_TRUE(s.skip_intro_available);
    engine->dispatch(host_action(HostActionKind::close));
    // Closing saves the last position, 45 s, under the confirmed edition.
    EXPECT_DOUBLE_EQ(stored(file).position_seconds, 45);
  }
}

TEST_F(HashingEngineTest, ConfirmedBeforePlayTheFilesOwnResumePointStands) {
  // This very file was last left at 12 s; another file of the episode was played later, to 30 s.
  const EpisodeIdentity file = identity_of(media);
  {
    auto db = storage::open_database(root.database, root.root);
    ASSERT_TRUE(storage::save_player_progress(db->connection(), file, 12, 60, false, clock));
    // Both saves take their time from the manual clock, which stands still by itself. The two
    // seconds make the other edition's point strictly the later one.
    clock.advance(2s);
    ASSERT_TRUE(storage::save_player_progress(db->connection(), {series, episode, "sha256:" + std::string(64, 'e')},
                                              30, 60, false, clock));
  }
  ASSERT_TRUE(engine->open_media(root.selection(media)));
  gate->wait_arrived();
  EXPECT_EQ(engine->poll().resume_ms, 30'000);  // the episode's latest point, until the file is known
  gate->release();
  ASSERT_TRUE(engine->settle_edition(true));
  EXPECT_EQ(engine->poll().resume_ms, 12'000);
  engine->dispatch(host_action(HostActionKind::play));
  push(libvlc_MediaPlayerPlaying);
  (void)engine->poll();
  // A single seek to the file's own 12 s: the provisional 30 s was shown but not acted on, because
  // the edition was settled before play.
  EXPECT_EQ(g.set_times, std::vector<libvlc_time_t>{12'000});
}

TEST_F(HashingEngineTest, AHashThatFailsStopsPlaybackAndWritesNothing) {
  const EpisodeIdentity other{series, "1", "sha256:" + std::string(64, 'e')};
  // One change removes the file and the other makes it four bytes longer. Both must end in the
  // same refusal.
  const std::function<void(const std::filesystem::path&)> changes[] = {
      [](const std::filesystem::path& p) { std::filesystem::remove(p); },
      [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
  };
  for (const auto& change : changes) {
    // Puts the file back as it was, since the previous change removed or lengthened it.
    media = write_media("ep1.mkv", 'a');
    restart_engine();
    save(other, 30);
    const auto before = stored(other);

    EXPECT_EQ(play_while_hashing().phase, PlayerPhase::playing);
    play_on_to(37'000);
    // The hash is still held at its first read, so the change falls between the opening and the
    // end of the hash.
    change(media);
    gate->release();
    EXPECT_FALSE(engine->settle_edition(true));
    const auto s = engine->poll();
    EXPECT_EQ(s.phase, PlayerPhase::error_open);
    EXPECT_EQ(s.message, kOpenFailed);
    ASSERT_TRUE(s.diagnostic);
    EXPECT_NE(s.diagnostic->find("Media changed"), std::string::npos) << *s.diagnostic;
    EXPECT_FALSE(engine->has_media_player());
    // Without a session there is no identity to save under, so the seven seconds played are
    // dropped.
    EXPECT_FALSE(engine->session());
    // Closing afterwards writes nothing either.
    engine->dispatch(host_action(HostActionKind::close));
    // The whole record is compared, not just the position, so a rewrite with the same seconds
    // would also show if another stored value moved.
    EXPECT_EQ(stored(other), before);
    EXPECT_EQ(latest_edition(), other.edition_id);
  }
}

TEST_F(HashingEngineTest, ClosingWhileTheHashRunsStopsItAndWritesNothing) {
  EXPECT_EQ(play_while_hashing().phase, PlayerPhase::playing);
  play_on_to(7'000);
  // The gate is never released: the close must end the hash by itself.
  engine->dispatch(host_action(HostActionKind::close));
  // Checked right after the dispatch, so the hash had left the gate by the time the close
  // returned.
  EXPECT_TRUE(gate->left());
  EXPECT_FALSE(engine->edition_pending());
  EXPECT_EQ(engine->poll().phase, PlayerPhase::closed);
  // Seven seconds were played, but no edition was confirmed, so there is nothing to store them
  // under.
  EXPECT_EQ(latest_edition(), std::nullopt);
  // The file plays again: hashed anew, from the start, nothing was kept of the cancelled hash.
  gate->release();
  // With the gate open, the same engine's new hash can run through and open() can settle it.
  open(media);
  EXPECT_EQ(engine->session()->identity, identity_of(media));
  EXPECT_EQ(engine->session()->resume_ms, 0);
}

// What the parse's listener saw: the calls in order, and the listener libVLC would call.
struct ParseListener {
  std::vector<std::string> calls;
  libvlc_callback_t callback = nullptr;
  void* data = nullptr;
};
// Global because the table holds plain C function pointers: the lambdas put there can't capture
// anything, so they need a fixed place to record into.
ParseListener g_listener;

TEST_F(FakeEngineTest, ParseEndToldByLibVlcEndsTheWaitAtOnceAndItsListenerGoesBeforeTheMedia) {
  EngineOptions options = fake_engine_options(clock, root.log);
  // The engine gets the listener's address as an opaque handle. The fakes below ignore that
  // argument, so it is not used as a real event manager.
  options.api->libvlc_media_event_manager = [](libvlc_media_t*) {
    return reinterpret_cast<libvlc_event_manager_t*>(&g_listener);
  };
  options.api->libvlc_event_attach = [](libvlc_event_manager_t*, libvlc_event_type_t type, libvlc_callback_t cb,
                                        void* data) {
    g_listener.calls.push_back("attach " + std::to_string(type));
    g_listener.callback = cb;
    g_listener.data = data;
    return 0;
  };
  // libVLC finds a listener by its callback and data together, so detaching with a different pair
  // would leave the first one attached.
  options.api->libvlc_event_detach = [](libvlc_event_manager_t*, libvlc_event_type_t type, libvlc_callback_t cb,
                                        void* data) {
    EXPECT_EQ(cb, g_listener.callback);
    EXPECT_EQ(data, g_listener.data);
    g_listener.calls.push_back("detach " + std::to_string(type));
  };
  // Returns success at once while the status stays 0, which leaves the end of the parse to the
  // thread below.
  options.api->libvlc_media_parse_with_options = [](libvlc_media_t*, libvlc_media_parse_flag_t, int) {
    g_listener.calls.push_back("parse");
    return 0;
  };
  options.api->libvlc_media_release = [](libvlc_media_t*) { g_listener.calls.push_back("release"); };
  const std::string changed = std::to_string(libvlc_MediaParsedChanged);
  // Attaching comes before the parse is started, or a quick end could go unheard. Detaching comes
  // before any release, so no event can arrive for media that is gone.
  const std::vector<std::string> told_and_detached{"attach " + changed, "parse", "detach " + changed};

  // A parse that ends well gives ready; one that fails releases the media, after the listener is gone.
  for (const int end : {libvlc_media_parsed_status_done, libvlc_media_parsed_status_failed}) {
    SCOPED_TRACE(end);
    g = Fake{};
    g.parse_status = 0;
    g_listener = {};
    PlayerEngine told(shared, options);
    std::atomic<bool> finished{false};
    std::thread libvlc([&] {
      // Once the open waits between two reads of the status, libVLC ends the parse and says so.
      clock.wait_for_waiters(1);
      // The status is set before the callback runs, because the open reads it again once woken and
      // must find the final value.
      g.parse_status = end;
      libvlc_event_t event{};
      event.type = libvlc_MediaParsedChanged;
      g_listener.callback(&event, g_listener.data);
      // Should the news be lost, the open would wait for the clock: let it go so the test fails, not hangs.
      for (int i = 0; i < 10'000 && !finished; ++i) std::this_thread::sleep_for(1ms);
      if (!finished) clock.advance(11s);
    });
    const auto before = clock.steady_now();
    auto opened = told.open_media(root.selection(media));
    // Set before the join, so the thread leaves its waiting loop instead of sitting out its ten
    // thousand sleeps.
    finished = true;
    libvlc.join();
    // The manual clock hasn't moved, so the wait was ended by the event and not by a timeout.
    EXPECT_EQ(clock.steady_now(), before);  // no poll interval had to pass
    if (end == libvlc_media_parsed_status_done) {
      ASSERT_TRUE(opened) << opened.error().internal;
      EXPECT_EQ(told.poll().phase, PlayerPhase::ready);
      // On success the media is kept for playback, so no release is recorded until release_media()
      // asks for it.
      EXPECT_EQ(g_listener.calls, told_and_detached);
      told.release_media();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(told.poll().phase, PlayerPhase::error_open);
    }
    // Both outcomes end in the same four calls. They differ in who causes the release: the test
    // after a good parse, the failed open by itself.
    auto released = told_and_detached;
    released.push_back("release");
    EXPECT_EQ(g_listener.calls, released);
  }
}

TEST_F(FakeEngineTest, ParseThatNeverCompletesGivesUpAtTheLimit) {
  g.parse_status = 0;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      // Time moves only while someone waits on the clock, 25 ms at a step, so ten seconds take 400
      // steps and little real time.
      if (clock.waiters() > 0) clock.advance(25ms);
      std::this_thread::yield();
    }
  });
  auto opened = engine->open_media(root.selection(media));
  done = true;
  ticker.join();
  ASSERT_FALSE(opened);
  EXPECT_EQ(engine->poll().message, kOpenFailed);
  // A lower bound and not an exact value, because the ticker may take another step before it sees
  // that the open is done.
  EXPECT_GE(clock.steady_now() - shared.started, 10s);
}

}  // namespace
}  // namespace keldo::player
