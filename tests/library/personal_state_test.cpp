// The library's personal-state writes: real address checks and the follow ledger kept in step with the
// watchlist state.
#include "library/personal_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/follow_ledger.hpp"
#include "storage/sources.hpp"
#include "storage/store_fixture.hpp"

namespace keldo::library {
namespace {

using storage::test::StoreFixture;

const std::string kA = "https://www.animeworld.so/play/frieren.Xy12";

bool followed(StoreFixture& f) {
  auto status = storage::follow_status(f.c(), kA);
  EXPECT_TRUE(status) << status.error().internal;
  return status && status->enabled;
}

TEST(PersonalState, WatchingFollowsAnAutomaticSeriesAndDroppingStops) {
  StoreFixture f;
  ASSERT_TRUE(storage::insert_library_sources(f.c(), std::vector<std::string>{kA}));
  EXPECT_FALSE(followed(f));
  ASSERT_TRUE(write_watchlist_state(f.c(), kA, WatchlistState::watching, 1000));
  EXPECT_TRUE(followed(f));
  ASSERT_TRUE(write_watchlist_state(f.c(), kA, WatchlistState::dropped, 1001));
  EXPECT_FALSE(followed(f));
  // Without a state the row is only made sure of, and the ledger still follows the stored state.
  ASSERT_TRUE(write_watchlist_state(f.c(), kA, std::nullopt, 1002));
  EXPECT_FALSE(followed(f));
}

TEST(PersonalState, AddressesAreCheckedByTheCatalogueRule) {
  StoreFixture f;
  for (const char* bad : {"www.animeworld.so/play/x", "ftp://www.animeworld.so/play/x", "https://", ""}) {
    auto w = write_watchlist_state(f.c(), bad, WatchlistState::watching);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().internal, "Invalid watchlist source URL");
    auto m = write_manual_watch_state(f.c(), bad, "1", ManualWatchState::watched);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().internal, "Invalid source or episode identity");
  }
}

}  // namespace
}  // namespace keldo::library
