// Player preferences, the revocation epoch and the player state keys.
#include "storage/player_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"
#include "store_fixture.hpp"

namespace keldo::storage {
namespace {

using test::StoreFixture;

// Reading and comparing use different rules on the same rows. Reading ignores letter case but not
// surrounding spaces, while comparing looks at the stored text itself, so rows that read as the
// wanted values can still count as different until a save rewrites them.
TEST(PlayerPreferences, ReadingIsLenientComparingIsExact) {
  StoreFixture f;
  EXPECT_EQ(*read_player_preferences(f.c()), PlayerPreferences{});
  EXPECT_TRUE(*player_preferences_differ(f.c(), PlayerPreferences{}));  // absent rows differ

  // Traced through the reader: "TRUE" and "tRuE" give true, but " true" gives false because of its
  // leading space. The result is {true, false, true}, and the comparison with those very values
  // still reports a difference.
  f.put(kAutomaticIntroSkipKey, "TRUE");
  f.put(kAutomaticNextEpisodeKey, " true");
  f.put(kExternalMetadataLookupKey, "tRuE");
  EXPECT_EQ(*read_player_preferences(f.c()), (PlayerPreferences{true, false, true}));
  EXPECT_TRUE(*player_preferences_differ(f.c(), PlayerPreferences{true, false, true}));

  // A save writes all three rows in lower case, with "false" spelled out instead of left absent.
  // That matters because an absent row counts as different even from a default value.
  ASSERT_TRUE(save_player_preferences(f.c(), PlayerPreferences{true, false, true}));
  EXPECT_EQ(f.setting(kAutomaticIntroSkipKey), "true");
  EXPECT_EQ(f.setting(kAutomaticNextEpisodeKey), "false");
  EXPECT_EQ(f.setting(kExternalMetadataLookupKey), "true");
  EXPECT_FALSE(*player_preferences_differ(f.c(), PlayerPreferences{true, false, true}));
  EXPECT_TRUE(*player_preferences_differ(f.c(), PlayerPreferences{true, true, true}));
}

// The epoch moves only when a save turns the third preference from on to off. All the steps run
// against one store, so each expected value depends on the rows left by the steps before it and
// the order cannot be changed.
TEST(PlayerPreferences, EpochMovesOnlyWhenConsentIsWithdrawn) {
  StoreFixture f;
  const PlayerPreferences on{false, false, true};
  const PlayerPreferences off{false, false, false};
  struct Step {
    PlayerPreferences save;
    // An empty optional means that no epoch is stored yet. It stays that way until the first
    // withdrawal, which stores "1".
    std::optional<std::string> epoch_after;
  };
  const std::vector<Step> steps{
      {off, std::nullopt},  // off while already off (absent)
      {on, std::nullopt},   // switching on
      {on, std::nullopt},   // on again
      {off, "1"},           // withdrawal
      {off, "1"},           // off while off
      {on, "1"},
      {off, "2"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(save_player_preferences(f.c(), steps[i].save)) << i;
    EXPECT_EQ(*read_revocation_epoch(f.c()), steps[i].epoch_after) << i;
  }
  // Consent stored in a lenient spelling still counts as on.
  f.put(kExternalMetadataLookupKey, "TRUE");
  // The last step left the epoch at "2" and the consent row off, then the row was set by hand to
  // "TRUE". The save has to read the old consent as leniently as the reader does, or this
  // withdrawal would go uncounted and the epoch would stay at "2".
  ASSERT_TRUE(save_player_preferences(f.c(), off));
  EXPECT_EQ(*read_revocation_epoch(f.c()), "3");
}

// One save meets three kinds of company in turn: a writer that commits while the save waits, a
// writer that keeps the lock, and a reader with an open snapshot. Only the second may make it
// fail.
TEST(PlayerPreferences, SaveWaitsForAnotherWriterAndKeepsNothingWhenItCannotTakeTheLock) {
  StoreFixture f;
  ASSERT_TRUE(save_player_preferences(f.c(), PlayerPreferences{false, false, true}));
  Connection other = f.second_connection();
  // The consent is read before the epoch is raised: a save beside a writer that commits meanwhile waits for it.
  {
    std::thread release = test::writer_committing_later(other, std::chrono::milliseconds(200));
    auto saved = save_player_preferences(f.c(), PlayerPreferences{false, false, false});
    // The join comes before the assertion because ASSERT_TRUE returns from the test on failure,
    // and destroying a std::thread that is still joinable ends the whole process.
    release.join();
    ASSERT_TRUE(saved) << saved.error().internal;
  }
  // Reading through the other connection shows that the new epoch was committed and is not just
  // visible to the connection that wrote it.
  EXPECT_EQ(*read_revocation_epoch(other), "1");
  // Consent goes back on so that the refused save below would be a withdrawal. Had any part of it
  // been kept, the epoch would read "2" or the preferences would have changed.
  ASSERT_TRUE(save_player_preferences(f.c(), PlayerPreferences{false, false, true}));
  // With no busy timeout the save reports the held lock at once instead of waiting for it.
  ASSERT_TRUE(f.c().set_busy_timeout(std::chrono::milliseconds(0)));
  {
    auto held = Transaction::immediate(other);
    ASSERT_TRUE(held);
    EXPECT_FALSE(save_player_preferences(f.c(), PlayerPreferences{true, true, false}));
    // A failed save must not leave a transaction open on its connection, or later statements there
    // would run inside it.
    EXPECT_FALSE(f.c().in_transaction());
  }
  EXPECT_EQ(*read_revocation_epoch(f.c()), "1");
  EXPECT_EQ(*read_player_preferences(f.c()), (PlayerPreferences{false, false, true}));
  {
    // With the write-ahead log a reader no longer keeps the writer from committing, and it goes on seeing
    // what it read until it ends.
    auto reading = Transaction::deferred(other);
    // A deferred transaction takes its snapshot at its first read, not when it begins. Without
    // this query the epoch read below would open the snapshot after the save and see "2".
    ASSERT_TRUE(other.query_int64("SELECT count(*) FROM settings"));
    EXPECT_TRUE(save_player_preferences(f.c(), PlayerPreferences{true, true, false}));
    EXPECT_FALSE(f.c().in_transaction());
    EXPECT_EQ(*read_revocation_epoch(other), "1");
  }
  // The reader's transaction ended with the block, so the same connection now sees the committed
  // withdrawal.
  EXPECT_EQ(*read_revocation_epoch(other), "2");
  EXPECT_EQ(*read_player_preferences(other), (PlayerPreferences{true, true, false}));
}

// The digest covers a JSON array without spaces, so its exact bytes decide which row is found. Any
// change to the spacing, the order or the escaping would leave stored rows out of reach.
TEST(PlayerStateKey, HashesTheCompactArrayOfTheIdsAsGiven) {
  auto key = player_state_key("progress", "s", "e", "d");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "player.state.v2.progress." + base::sha256_hex(R"(["progress","s","e","d"])"));
  // A missing edition is written as null instead of being dropped, so the array keeps its four
  // places.
  auto latest = player_state_key("latest", "s", "e", std::nullopt);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "player.state.v2.latest." + base::sha256_hex(R"(["latest","s","e",null])"));
  // Inside the raw string, \" and \n are the two-character JSON escapes. The id itself holds a
  // bare quote and a real line break, and both are escaped before hashing.
  EXPECT_EQ(*player_state_key("latest", "a\"b\n", "e", std::nullopt),
            "player.state.v2.latest." + base::sha256_hex(R"(["latest","a\"b\n","e",null])"));
  // Ids are hashed untrimmed, so " s" and "s" lead to different rows. Only an id that is blank
  // throughout is refused.
  EXPECT_NE(*player_state_key("progress", " s", "e", "d"), *key);

  // Each row has one blank id. The bytes e3 80 80 are the UTF-8 form of the ideographic space
  // U+3000, so the blank check has to know more than the ASCII spaces.
  for (auto [series, episode, edition] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"", "e", "d"}, {"s", " \t", "d"}, {"s", "e", " "}, {"\xe3\x80\x80", "e", "d"}}) {
    auto bad = player_state_key("progress", series, episode, std::optional<std::string_view>(edition));
    ASSERT_FALSE(bad) << series << "|" << episode << "|" << edition;
    EXPECT_EQ(bad.error().internal, "Incomplete player state identity");
  }
}

// The tests below share this identity. Some of them spell its series and episode ids out again
// inside stored JSON, so a change here has to be made there too.
const EpisodeIdentity kFile{"https://www.animeworld.so/play/a.1", "3", "sha256:aa"};

TEST(PlayerProgress, SavedValuesAndRefusals) {
  StoreFixture f;
  base::ManualClock clock;
  // With nothing stored, reading one edition gives default progress, while reading the latest
  // gives an empty optional. Callers can tell "no progress" from "progress at zero" only through
  // the second.
  EXPECT_EQ(*read_player_progress(f.c(), kFile), PlaybackProgress{});
  EXPECT_EQ(*read_latest_progress(f.c(), kFile.series_id, kFile.episode_id), std::nullopt);

  // A negative position is raised to 0 and saved, unlike the non-finite ones below, which are
  // refused.
  auto saved = save_player_progress(f.c(), kFile, -3.5, std::nullopt, false, clock);
  ASSERT_TRUE(saved) << saved.error().internal;
  EXPECT_EQ(saved->position_seconds, 0.0);
  EXPECT_EQ(saved->updated_at, base::local_timestamp_text(clock.wall_now()));
  EXPECT_EQ(*read_player_progress(f.c(), kFile), *saved);

  saved = save_player_progress(f.c(), kFile, 12.5, 1440.0, true, clock);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*read_player_progress(f.c(), kFile), (PlaybackProgress{12.5, 1440.0, true, saved->updated_at}));

  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    EpisodeIdentity identity;
    double position;
    std::optional<double> duration;
  };
  // Bad numbers and blank ids share one message when saving. Reading with a blank edition passes
  // on the key's own error instead, as checked after the loop.
  for (const Case& c : std::vector<Case>{{kFile, nan, std::nullopt},
                                         {kFile, inf, std::nullopt},
                                         {kFile, 1.0, inf},
                                         {kFile, 1.0, nan},
                                         {{kFile.series_id, kFile.episode_id, " \t"}, 1.0, std::nullopt},
                                         {{"", kFile.episode_id, "d"}, 1.0, std::nullopt}}) {
    auto refused = save_player_progress(f.c(), c.identity, c.position, c.duration, false, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().internal, "Invalid player progress");
  }
  auto blank = read_player_progress(f.c(), {kFile.series_id, kFile.episode_id, "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().internal, "Incomplete player state identity");
  // The good save came before the refused ones, so an unchanged 12.5 shows that none of them wrote
  // over it.
  EXPECT_EQ(read_player_progress(f.c(), kFile)->position_seconds, 12.5);
}

TEST(PlayerProgress, LatestRowHoldsEveryEditionAndGivesTheNewest) {
  StoreFixture f;
  base::ManualClock clock;
  EpisodeIdentity b = kFile;
  b.edition_id = "sha256:bb";
  ASSERT_TRUE(save_player_progress(f.c(), b, 5, std::nullopt, false, clock));
  // The times have to differ here. With equal times the smaller id, "sha256:aa", would win the tie
  // and also give 7, and the test would pass without comparing times at all.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(save_player_progress(f.c(), kFile, 7, std::nullopt, false, clock));
  auto latest = read_latest_progress(f.c(), kFile.series_id, kFile.episode_id);
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->position_seconds, 7);

  auto key = player_state_key("latest", kFile.series_id, kFile.episode_id, std::nullopt);
  auto index = records::read<records::V2ProgressIndex>(*f.setting(*key));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->editions.size(), 2u);
  EXPECT_EQ(index->editions.begin()->first, "sha256:aa");

  // Equal times: the smaller edition id wins; an absent time loses to any text.
  f.put(*key, R"({"series_id":"https://www.animeworld.so/play/a.1","episode_id":"3","editions":{)"
              R"("z":{"position_seconds":1,"watched":false,"updated_at":"2026-01-01T00:00:00.000000"},)"
              R"("m":{"position_seconds":2,"watched":false,"updated_at":"2026-01-01T00:00:00.000000"},)"
              R"("a":{"position_seconds":3,"watched":false}}})");
  // "z" and "m" share a time, so the smaller id "m" wins with position 2. "a" is smaller still but
  // has no time, so it loses to both.
  EXPECT_EQ((*read_latest_progress(f.c(), kFile.series_id, kFile.episode_id))->position_seconds, 2);
  f.put(*key, R"({"series_id":"https://www.animeworld.so/play/a.1","episode_id":"3","editions":{}})");
  EXPECT_EQ(*read_latest_progress(f.c(), kFile.series_id, kFile.episode_id), std::nullopt);
}

// Both threads rewrite the same latest row, each adding its own edition to what is there. If the
// read and the write were not under one lock, a save could put back an index without the other
// thread's entry.
TEST(PlayerProgress, ConcurrentSavesOfTwoEditionsKeepBothEntries) {
  StoreFixture f;
  // Each thread opens its own connection, with a timeout long enough to wait its turn, and
  // collects errors in its own vector, so the threads share nothing but the database.
  const auto saver = [&](std::string edition, int rounds, std::vector<std::string>* failures) {
    Connection c = f.second_connection(std::chrono::milliseconds(5000));
    for (int i = 0; i < rounds; ++i) {
      auto saved = save_player_progress(c, {kFile.series_id, kFile.episode_id, edition}, i + 1, std::nullopt, false);
      if (!saved) failures->push_back(saved.error().internal);
    }
  };
  std::vector<std::string> failures_a, failures_b;
  {
    // A std::jthread joins when destroyed, so the block's end guarantees that both threads are
    // done before the vectors are read.
    std::jthread a(saver, "sha256:aa", 12, &failures_a);
    std::jthread b(saver, "sha256:bb", 12, &failures_b);
  }
  EXPECT_TRUE(failures_a.empty() && failures_b.empty());
  auto key = player_state_key("latest", kFile.series_id, kFile.episode_id, std::nullopt);
  auto index = records::read<records::V2ProgressIndex>(*f.setting(*key));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->editions.size(), 2u);
  EXPECT_EQ(index->editions["sha256:aa"].position_seconds, 12);
  EXPECT_EQ(index->editions["sha256:bb"].position_seconds, 12);
}

TEST(PlayerProgress, RowsOfAnotherIdentityAreConflicts) {
  StoreFixture f;
  auto progress_key = *player_state_key("progress", kFile.series_id, kFile.episode_id, kFile.edition_id);
  auto latest_key = *player_state_key("latest", kFile.series_id, kFile.episode_id, std::nullopt);

  f.put(progress_key, R"({"identity":{"series_id":"x","episode_id":"3","edition_id":"sha256:aa"},)"
                      R"("progress":{"position_seconds":1,"watched":false}})");
  auto read = read_player_progress(f.c(), kFile);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().internal, "Invalid player progress identity");
  auto saved = save_player_progress(f.c(), kFile, 1, std::nullopt, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().internal, "Player progress key conflict");

  // The conflicting progress row has to go first, or the save would stop at it and never reach the
  // index check tested next.
  f.exec("DELETE FROM settings WHERE key LIKE 'player.state.v2.%'");
  f.put(latest_key, R"({"series_id":"x","episode_id":"3","editions":{}})");
  saved = save_player_progress(f.c(), kFile, 1, std::nullopt, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().internal, "Player progress index conflict");
  EXPECT_EQ(f.setting(progress_key), std::nullopt);  // rolled back with the index
  auto latest = read_latest_progress(f.c(), kFile.series_id, kFile.episode_id);
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().internal, "Invalid player progress index");

  // A stored value that does not read is the reader's error, and nothing is written over it.
  f.put(latest_key, R"({"series_id":"x"})");
  EXPECT_FALSE(save_player_progress(f.c(), kFile, 1, std::nullopt, false));
  f.put(progress_key, R"({"identity":{"series_id":"x","episode_id":"3","edition_id":"d"},"extra":1,)"
                      R"("progress":{"position_seconds":1,"watched":false}})");
  EXPECT_FALSE(read_player_progress(f.c(), kFile));
}

TEST(PlayerProgress, ViewingStateAndTheWatchlistSummary) {
  StoreFixture f;
  const std::string& source = kFile.series_id;
  ASSERT_TRUE(insert_library_sources(f.c(), std::vector<std::string>{source}));
  std::vector<EpisodeRecord> episodes{{"1", 1, "", ""}, {"2", 2, "", ""}, {"3", 3, "", ""}, {"4", 4, "", ""}};
  ASSERT_TRUE(save_scraped_series(f.c(), new_anime_metadata("T", "finito", "ita", source, episodes), source,
                                  std::nullopt, {}));
  // The watched flag decides first, then the position: flagged gives watched, unflagged at 10
  // gives watching, and unflagged at 0 gives no state, the same as the fourth episode, which has
  // no row.
  ASSERT_TRUE(save_player_progress(f.c(), {source, "1", "e"}, 10, std::nullopt, true));
  ASSERT_TRUE(save_player_progress(f.c(), {source, "2", "e"}, 10, std::nullopt, false));
  ASSERT_TRUE(save_player_progress(f.c(), {source, "3", "e"}, 0, std::nullopt, false));

  using S = ManualWatchState;
  EXPECT_EQ(*episode_viewing_state(f.c(), source, "1", nullptr), S::watched);
  EXPECT_EQ(*episode_viewing_state(f.c(), source, "2", nullptr), S::watching);
  EXPECT_EQ(*episode_viewing_state(f.c(), source, "3", nullptr), std::nullopt);
  EXPECT_EQ(*episode_viewing_state(f.c(), source, "4", nullptr), std::nullopt);
  // This mark is only passed in, never stored. It overrides the saved progress for that one call
  // and has no part in the summary below.
  const ManualWatchMark mark{source, "1", S::not_watched, "t", false};
  EXPECT_EQ(*episode_viewing_state(f.c(), source, "1", &mark), S::not_watched);

  const auto http = [](std::string_view) { return true; };
  ASSERT_TRUE(write_manual_watch_state(f.c(), source, "4", S::watched, http));
  auto summary = read_watchlist_entries(f.c());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->listed_episodes, 4u);
  // The two are episode 1, through its saved progress, and episode 4, through its stored manual
  // mark. Episode 2 is only being watched, and episode 3 has not been started.
  EXPECT_EQ(summary->watched_episodes, 2u);
}

}  // namespace
}  // namespace keldo::storage
