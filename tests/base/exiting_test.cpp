/*
 * Checks a process-wide flag, which must still be lowered when this starts.
 */
#include "base/exiting.hpp"

#include <gtest/gtest.h>

TEST(ExitingFlag, StartsLoweredAndStaysRaised) {
  EXPECT_FALSE(keldo::base::is_exiting());
  keldo::base::raise_exiting();
  EXPECT_TRUE(keldo::base::is_exiting());
}
