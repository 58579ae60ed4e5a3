// Adding pasted addresses end to end: the real series refresh against a loopback server that plays the
// catalogue site under its own name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/providers.hpp"
#include "catalogue/refresh_fixture.hpp"
#include "library/library_snapshot.hpp"
#include "library/library_sources.hpp"
#include "library/personal_marks.hpp"
#include "library/series_detail.hpp"
#include "storage/player_store.hpp"
#include "storage/watchlist.hpp"

namespace keldo::library {
namespace {

using catalogue::test::SeriesPage;
using keldo::test::ScriptedResponse;

constexpr std::string_view kSecondPath = "/play/mare-di-sale.Cd34";

class AddAgainstCatalogue : public catalogue::test::RefreshFixture {
 protected:
  SourceRefresh hooks() {
    auto refresh = catalogue_source_refresh();
    refresh.client = [this] {
      return catalogue::catalogue_http_client(keldo::test::via_loopback(server, catalogue::catalogue_client_options()));
    };
    refresh.title_lookup = [this](const std::filesystem::path&, std::string_view url, const net::HttpClient&) {
      looked_up.emplace_back(url);
    };
    return refresh;
  }
  std::vector<std::string> looked_up;
};

TEST_F(AddAgainstCatalogue, TwoAddressesARepeatAnotherCatalogueAndGarbage) {
  serve_series(SeriesPage{});
  SeriesPage second;
  second.title = "Mare di Sale";
  second.episodes = 2;
  server.route("", std::string(kSecondPath), ScriptedResponse::ok(second.html()));

  const std::string first(catalogue::test::kSeriesUrl);
  const std::string other = "https://www.animeworld.so" + std::string(kSecondPath);
  const std::string unity = "https://www.animeunity.to/anime/12-serie";
  const std::string text = first + "\n" + other + ", " + first + "; " + unity + "\nnon è un indirizzo";

  auto added = add_sources_from_text(root(), text, hooks());
  ASSERT_TRUE(added) << added.error().internal;
  EXPECT_EQ(added->added, 3u);
  EXPECT_EQ(added->duplicates, 1u);
  EXPECT_EQ(added->invalid, 1u);
  std::vector<std::string> outcomes;
  for (const auto& entry : added->entries) outcomes.push_back(entry.outcome);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"added", "added", "already_present", "added", "invalid"}));
  ASSERT_EQ(added->acquisitions.size(), 3u);
  EXPECT_EQ(added->acquisitions[0].status.phase, records::AcquisitionPhase::ready);
  EXPECT_EQ(added->acquisitions[0].title, "Cielo di Vetro");
  EXPECT_EQ(added->acquisitions[1].status.phase, records::AcquisitionPhase::ready);
  EXPECT_EQ(added->acquisitions[1].title, "Mare di Sale");
  EXPECT_EQ(added->acquisitions[2].status.phase, records::AcquisitionPhase::unsupported);
  EXPECT_EQ(added->entries[3].acquisition, added->acquisitions[2].status);
  EXPECT_EQ(looked_up, (std::vector<std::string>{first, other}));

  auto snapshot = read_library_snapshot(root());
  ASSERT_TRUE(snapshot) << snapshot.error().internal;
  ASSERT_EQ(snapshot->items.size(), 3u);
  EXPECT_EQ(snapshot->items[0].title, "Cielo di Vetro");
  EXPECT_EQ(snapshot->items[0].episode_count, 3u);
  EXPECT_FALSE(snapshot->items[1].episode_count);
  // The unread series sorts by its address ("https://…") between the two titles.
  EXPECT_EQ(snapshot->items[1].url, unity);
  EXPECT_FALSE(snapshot->items[1].title);
  EXPECT_EQ(snapshot->items[2].title, "Mare di Sale");
}

// Catalogue pages list episodes as "1", "2", "3"; the detail shows them as "01", "02", "03". A mark or a resume
// point reaches its episode whichever of the two forms it was made with, and the detail, the snapshot item and
// the watchlist count the same episodes.
TEST_F(AddAgainstCatalogue, MarksOnEpisodesListedAsOneToNineCountAlikeEverywhere) {
  SeriesPage page;
  page.numbers = {"1", "2", "3", "10"};
  serve_series(page);
  const std::string url(catalogue::test::kSeriesUrl);
  auto added = add_sources_from_text(root(), url, hooks());
  ASSERT_TRUE(added) << added.error().internal;
  ASSERT_EQ(added->acquisitions.size(), 1u);
  ASSERT_EQ(added->acquisitions[0].status.phase, records::AcquisitionPhase::ready);

  auto fresh = read_series_detail(root(), url);
  ASSERT_TRUE(fresh && *fresh && (*fresh)->episodes) << (fresh ? "" : fresh.error().internal);
  std::vector<std::string> keys;
  for (const auto& entry : *(*fresh)->episodes) keys.push_back(entry.episode_key);
  ASSERT_EQ(keys, (std::vector<std::string>{"01", "02", "03", "10"}));

  // Episode 1 marked with the key the detail hands out: stored under the episode's own key.
  auto marked = save_manual_watch_state(root(), url, keys[0], ManualWatchState::watched);
  ASSERT_TRUE(marked) << marked.error().internal;
  EXPECT_EQ(marked->episode_number, "1");
  // Rows as they were stored before: a mark under the trimmed number, a resume point under the player's key
  // ("3", finished) and one under the padded form ("02", started).
  with_db([&](storage::Connection& c) -> base::Result<void> {
    auto mark = storage::write_manual_watch_state(c, url, "10", ManualWatchState::watching, &catalogue::is_http_url);
    if (!mark) return std::unexpected(mark.error());
    for (const auto& [key, position, done] : {std::tuple{"3", 1400.0, true}, std::tuple{"02", 30.0, false}}) {
      auto saved = storage::save_player_progress(c, records::EpisodeIdentity{url, key, "edition"}, position, 1400.0,
                                                 done, clock);
      if (!saved) return std::unexpected(saved.error());
    }
    return {};
  });
  // A form that names no listed episode is still refused.
  auto unlisted = save_manual_watch_state(root(), url, "04", ManualWatchState::watched);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().text(), "L'episodio non è esposto da questa fonte");

  const ViewingSummary expected{ViewingStatus::available, 2, 4, std::string("02"), ManualWatchState::watching};
  auto detail = read_series_detail(root(), url);
  ASSERT_TRUE(detail && *detail) << (detail ? "" : detail.error().internal);
  const auto& entries = *(*detail)->episodes;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].manual_watch.episode_number, "1");
  EXPECT_TRUE(entries[0].manual_watch.updated_at);
  const std::vector<std::optional<ManualWatchState>> states = {ManualWatchState::watched, ManualWatchState::watching,
                                                                ManualWatchState::watched, ManualWatchState::watching};
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].viewing_state, states[i]) << keys[i];
  EXPECT_EQ(entries[3].manual_watch.state, ManualWatchState::watching);
  EXPECT_EQ((*detail)->viewing_summary, expected);

  auto viewing = read_episode_viewing(root(), url);
  ASSERT_TRUE(viewing) << viewing.error().internal;
  EXPECT_EQ(viewing->viewing_summary, expected);

  auto snapshot = read_library_snapshot(root());
  ASSERT_TRUE(snapshot) << snapshot.error().internal;
  ASSERT_EQ(snapshot->items.size(), 1u);
  EXPECT_EQ(snapshot->items[0].viewing_summary, expected);
  EXPECT_EQ(snapshot->watchlist.watched_episodes, 2u);
  EXPECT_EQ(snapshot->watchlist.listed_episodes, 4u);
}

}  // namespace
}  // namespace keldo::library
