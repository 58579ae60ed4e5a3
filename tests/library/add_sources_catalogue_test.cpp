// Adding pasted addresses end to end: the real series refresh against a loopback server that plays the
// catalogue site under its own name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/refresh_fixture.hpp"
#include "library/library_snapshot.hpp"
#include "library/library_sources.hpp"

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

}  // namespace
}  // namespace keldo::library
