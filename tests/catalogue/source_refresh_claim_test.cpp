/*
 * Checks that claim_source_refresh gives one address to one holder at a time: two threads contend,
 * the loser gets an error text, and the address is free again once the winning claim is destroyed.
 * The latch keeps the winning claim alive until both attempts are over, so the result does not
 * depend on thread timing.
 */
#include "catalogue/source_refresh_claim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>

namespace keldo::catalogue {
namespace {

constexpr std::string_view kAddress = "https://www.animeworld.so/play/serie.claim1";

TEST(SourceRefreshClaim, TwoThreadsClaimingOneAddressOneGetsTheText) {
  std::latch both_tried(2);
  std::atomic<int> held{0};
  std::string refused;
  std::mutex refused_mutex;
  auto contender = [&] {
    auto claim = claim_source_refresh(kAddress);
    if (claim) {
      ++held;
    } else {
      std::lock_guard lock(refused_mutex);
      refused = claim.error().text();
    }
    // Nobody lets go before both have tried.
    both_tried.arrive_and_wait();
  };
  std::thread a(contender), b(contender);
  a.join();
  b.join();
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(refused, "Aggiornamento della fonte già in corso");

  // Released on drop: the next refresh may claim again, and other addresses never wait.
  auto again = claim_source_refresh(kAddress);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source_url(), kAddress);
  EXPECT_TRUE(claim_source_refresh("https://www.animeworld.so/play/altra.claim2"));
  // Moving hands the hold to the new object, so the address stays taken until reset() destroys it.
  std::optional<SourceRefreshClaim> moved(std::move(*again));
  EXPECT_FALSE(claim_source_refresh(kAddress));
  moved.reset();
  EXPECT_TRUE(claim_source_refresh(kAddress));
}

}  // namespace
}  // namespace keldo::catalogue
