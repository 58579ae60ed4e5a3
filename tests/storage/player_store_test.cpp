// Player preferences, the revocation epoch and the player state keys.
#include "storage/player_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.hpp"
#include "storage/settings.hpp"
#include "store_fixture.hpp"

namespace keldo::storage {
namespace {

using test::StoreFixture;

TEST(PlayerPreferences, ReadingIsLenientComparingIsExact) {
  StoreFixture f;
  EXPECT_EQ(*read_player_preferences(f.c()), PlayerPreferences{});
  EXPECT_TRUE(*player_preferences_differ(f.c(), PlayerPreferences{}));  // absent rows differ

  f.put(kAutomaticIntroSkipKey, "TRUE");
  f.put(kAutomaticNextEpisodeKey, " true");
  f.put(kExternalMetadataLookupKey, "tRuE");
  EXPECT_EQ(*read_player_preferences(f.c()), (PlayerPreferences{true, false, true}));
  EXPECT_TRUE(*player_preferences_differ(f.c(), PlayerPreferences{true, false, true}));

  ASSERT_TRUE(save_player_preferences(f.c(), PlayerPreferences{true, false, true}));
  EXPECT_EQ(f.setting(kAutomaticIntroSkipKey), "true");
  EXPECT_EQ(f.setting(kAutomaticNextEpisodeKey), "false");
  EXPECT_EQ(f.setting(kExternalMetadataLookupKey), "true");
  EXPECT_FALSE(*player_preferences_differ(f.c(), PlayerPreferences{true, false, true}));
  EXPECT_TRUE(*player_preferences_differ(f.c(), PlayerPreferences{true, true, true}));
}

TEST(PlayerPreferences, EpochMovesOnlyWhenConsentIsWithdrawn) {
  StoreFixture f;
  const PlayerPreferences on{false, false, true};
  const PlayerPreferences off{false, false, false};
  struct Step {
    PlayerPreferences save;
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
  ASSERT_TRUE(save_player_preferences(f.c(), off));
  EXPECT_EQ(*read_revocation_epoch(f.c()), "3");
}

TEST(PlayerPreferences, DeferredSaveFailsCleanlyUnderContention) {
  StoreFixture f;
  ASSERT_TRUE(save_player_preferences(f.c(), PlayerPreferences{false, false, true}));
  Connection other = f.second_connection();
  ASSERT_TRUE(f.c().set_busy_timeout(std::chrono::milliseconds(0)));
  {
    auto held = Transaction::immediate(other);
    ASSERT_TRUE(held);
    EXPECT_FALSE(save_player_preferences(f.c(), PlayerPreferences{true, true, false}));
    EXPECT_FALSE(f.c().in_transaction());
  }
  {
    // A reader keeps the writer from committing; the epoch raise goes with the rolled-back preferences.
    auto reading = Transaction::deferred(other);
    ASSERT_TRUE(other.query_int64("SELECT count(*) FROM settings"));
    EXPECT_FALSE(save_player_preferences(f.c(), PlayerPreferences{true, true, false}));
    EXPECT_FALSE(f.c().in_transaction());
  }
  EXPECT_EQ(*read_revocation_epoch(f.c()), std::nullopt);
  EXPECT_EQ(*read_player_preferences(f.c()), (PlayerPreferences{false, false, true}));
  ASSERT_TRUE(save_player_preferences(f.c(), PlayerPreferences{true, true, false}));
  EXPECT_EQ(*read_revocation_epoch(other), "1");
}

TEST(PlayerStateKey, HashesTheCompactArrayOfTheIdsAsGiven) {
  auto key = player_state_key("progress", "s", "e", "d");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "player.state.v2.progress." + base::sha256_hex(R"(["progress","s","e","d"])"));
  auto latest = player_state_key("latest", "s", "e", std::nullopt);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "player.state.v2.latest." + base::sha256_hex(R"(["latest","s","e",null])"));
  EXPECT_EQ(*player_state_key("latest", "a\"b\n", "e", std::nullopt),
            "player.state.v2.latest." + base::sha256_hex(R"(["latest","a\"b\n","e",null])"));
  EXPECT_NE(*player_state_key("progress", " s", "e", "d"), *key);

  for (auto [series, episode, edition] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"", "e", "d"}, {"s", " \t", "d"}, {"s", "e", " "}, {"\xe3\x80\x80", "e", "d"}}) {
    auto bad = player_state_key("progress", series, episode, std::optional<std::string_view>(edition));
    ASSERT_FALSE(bad) << series << "|" << episode << "|" << edition;
    EXPECT_EQ(bad.error().internal, "Incomplete player state identity");
  }
}

}  // namespace
}  // namespace keldo::storage
