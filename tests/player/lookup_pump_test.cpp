// The engine's lookup pump against loopback AniList, catalogue and AniSkip servers: the real workers the engine
// starts, reached through the programs' network test seam, over a fake libVLC table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <thread>

#include "anilist_fake.hpp"
#include "aniskip_fake.hpp"
#include "e2e/e2e_support.hpp"
#include "fake_libvlc.hpp"
#include "library/service_fixture.hpp"
#include "loopback_client.hpp"
#include "metadata/title_lookup.hpp"
#include "net/http/test_seam.hpp"
#include "player/player_engine.hpp"
#include "storage/data_root.hpp"
#include "storage/settings.hpp"

namespace keldo::player {
namespace {

using namespace test_fake;
using keldo::test::ScriptedResponse;

const std::string kUrl = "https://www.animeworld.so/play/cielo.Ab";

class LookupPump : public ::testing::Test, public library::test::ServiceFixture {
 protected:
  void SetUp() override {
    g = Fake{};
    add({kUrl});
    series(kUrl, "Cielo di Vetro", "in corso", "sub ita", {{"1", "Uno"}, {"2", "Due"}});
    put(storage::kExternalMetadataLookupKey, "true");
    // Every host the workers ask goes to the loopback server, trusted through the test CA.
    ::setenv(net::kConnectToVariable, server.connect_to_entry("", 443).c_str(), 1);
    ::setenv("KEL_DO_NET_CA_FILE", keldo::test::test_ca_file().c_str(), 1);
    anilist.answer_data(std::string(metadata::kTitleSearchQuery),
                        R"({"Page":{"pageInfo":{"hasNextPage":false},"media":[{"id":7,"idMal":12345,"format":"TV",)"
                        R"("episodes":2,"title":{"romaji":"Cielo di Vetro","english":null,"native":null},)"
                        R"("synonyms":[]}]}})");
    server.route(keldo::test::e2e::kCatalogueHost, "/play/cielo.Ab",
                 ScriptedResponse::ok(keldo::test::e2e::series_page("Cielo di Vetro", "In corso", {"1", "2"},
                                                                    "cielo.Ab")));
    shared.started = clock.steady_now();
    shared.open_generation = 1;
    engine = std::make_unique<PlayerEngine>(shared, fake_engine_options(clock, log));
  }
  void TearDown() override {
    engine.reset();
    ::unsetenv(net::kConnectToVariable);
    ::unsetenv("KEL_DO_NET_CA_FILE");
  }

  std::filesystem::path media(const std::string& name, char fill) {
    const auto p = scratch() / name;
    std::ofstream(p, std::ios::binary) << std::string(4096, fill);
    return p;
  }
  OpenSelection selection(const std::filesystem::path& file, const std::string& episode) {
    OpenSelection s;
    s.open_generation = 1;
    s.media_path = file;
    s.source_url = kUrl;
    s.episode_number = episode;
    s.episode_key = episode;
    s.client_revision = 1;
    s.database_path = *storage::database_path(root());
    s.data_root = root();
    return s;
  }
  // AniSkip knows an opening of 0-20 s for episode 1 and holds its answer until the gate opens.
  std::shared_ptr<keldo::test::Gate> hold_episode_one_opening() {
    auto gate = std::make_shared<keldo::test::Gate>();
    auto held = ScriptedResponse::ok(keldo::test::aniskip_found_json({{"op", 0, 20, 60, "op-1"}}), "application/json");
    held.hold = gate;
    aniskip.answer(12345, 1, held);
    return gate;
  }
  // The workers run in real time: poll the engine until `done` holds.
  PlayerSnapshot poll_until(const std::function<bool(const PlayerSnapshot&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto s = engine->poll();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = engine->poll();
    }
    return s;
  }

  keldo::test::LoopbackServer server;
  keldo::test::AniListFake anilist{server};
  keldo::test::AniSkipFake aniskip{server};
  storage::DiagnosticOperation log = *storage::open_diagnostic_log(scratch() / "logs", "desktop", "pump_test");
  base::ManualClock clock;
  PlayerHostShared shared;
  std::unique_ptr<PlayerEngine> engine;
};

TEST_F(LookupPump, TitleLookupThenAniSkipAttemptThenTheCommunityOpeningIsInForce) {
  auto gate = hold_episode_one_opening();

  ASSERT_TRUE(engine->open_media(selection(media("ep1.mkv", 'a'), "1")));
  // While AniSkip holds its answer, the snapshot says the lookup is under way.
  auto s = poll_until([](const PlayerSnapshot& s) { return s.aniskip.recovery.phase == "attempt"; });
  EXPECT_EQ(s.aniskip.recovery.phase, "attempt");
  EXPECT_FALSE(s.intervals.opening);
  EXPECT_EQ(anilist.count(std::string(metadata::kTitleSearchQuery)), 1u);

  gate->open();
  s = poll_until([](const PlayerSnapshot& s) { return s.intervals.opening.has_value(); });
  ASSERT_TRUE(s.intervals.opening);
  EXPECT_EQ(*s.intervals.opening, (records::SkipRange{0, 20}));
  EXPECT_EQ(s.aniskip.mode, "automatic_applied");
  EXPECT_EQ(s.aniskip.opening_origin, "community_inferred");
  EXPECT_NE(s.aniskip.recovery.phase, "attempt");

  // Later passes ask nobody again: one title lookup per open, the checked answer is cached.
  for (int i = 0; i < 5; ++i) (void)engine->poll();
  EXPECT_EQ(aniskip.count(12345, 1), 1u);
  EXPECT_EQ(anilist.count(std::string(metadata::kTitleSearchQuery)), 1u);
}

TEST_F(LookupPump, AnswersForAFileNoLongerOpenAreDropped) {
  auto gate = hold_episode_one_opening();
  ASSERT_TRUE(engine->open_media(selection(media("ep1.mkv", 'a'), "1")));
  (void)poll_until([](const PlayerSnapshot& s) { return s.aniskip.recovery.phase == "attempt"; });

  // Episode 2 opens while episode 1's AniSkip answer is still out; AniSkip knows nothing of episode 2.
  auto unknown = ScriptedResponse::ok(keldo::test::aniskip_not_found_json(), "application/json");
  unknown.status = 404;
  aniskip.answer(12345, 2, unknown);
  ASSERT_TRUE(engine->open_media(selection(media("ep2.mkv", 'b'), "2")));
  gate->open();
  auto s = poll_until([&](const PlayerSnapshot&) { return aniskip.count(12345, 2) == 1; });
  for (int i = 0; i < 20; ++i) {
    s = engine->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.episode, "2");
  EXPECT_FALSE(s.intervals.opening) << "episode 1's opening reached episode 2";
  EXPECT_NE(s.aniskip.mode, "automatic_applied");
}

}  // namespace
}  // namespace keldo::player
