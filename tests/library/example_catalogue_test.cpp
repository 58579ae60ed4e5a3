// The built-in example library: its snapshot and detail texts, and the exact address match.
#include <gtest/gtest.h>

#include "library/example_catalogue.hpp"
#include "service_fixture.hpp"

namespace keldo::library {
namespace {

// Both texts are compared whole, so a changed word in the built-in example needs its stored JSON
// changed as well.
TEST(ExampleCatalogue, SnapshotAndDetailMatchTheirFixtures) {
  test::expect_golden("example_snapshot.json", test::pretty_json(example_library_snapshot()));
  auto harbour = example_series_detail(kExampleHarbourAddress);
  ASSERT_TRUE(harbour);
  test::expect_golden("example_detail_linea_porto.json", test::pretty_json(*harbour));
}

TEST(ExampleCatalogue, OrderCountsAndFractionalKey) {
  const auto snapshot = example_library_snapshot();
  // Stops the test on a wrong size, since indexing past the end of items below would be undefined.
  ASSERT_EQ(snapshot.items.size(), 2u);
  EXPECT_EQ(snapshot.items[0].title, "La linea del porto");
  EXPECT_EQ(snapshot.items[1].title, "Stagione di carta");
  EXPECT_EQ(snapshot.items[0].episode_count, 3u);
  EXPECT_EQ(snapshot.items[1].episode_count, 2u);
  auto harbour = example_series_detail(kExampleHarbourAddress);
  ASSERT_TRUE(harbour && harbour->episodes);
  // The second episode's key is a fraction, so code handling keys must keep them as text and not
  // assume whole numbers.
  EXPECT_EQ((*harbour->episodes)[1].episode_key, "4.5");
  EXPECT_EQ((*harbour->episodes)[1].local_state, EpisodeLocalState::unverifiable);
  EXPECT_EQ(harbour->acquisition.message, "Scheda di esempio disponibile.");
  EXPECT_EQ(harbour->editorial.italian_synopsis.status, "not_searched");
}

TEST(ExampleCatalogue, OnlyTheWholeAddressMatches) {
  EXPECT_TRUE(example_series_detail(kExamplePaperAddress));
  // A trailing slash, a capital last letter, a missing last letter and an empty text: together
  // they rule out slash trimming, case folding and prefix matching.
  for (const char* near : {"offline://kel-do/example/stagione-carta/", "offline://kel-do/example/stagione-cartA",
                           "offline://kel-do/example/stagione-cart", ""}) {
    EXPECT_FALSE(example_series_detail(near)) << near;
  }
}

}  // namespace
}  // namespace keldo::library
