// The settled series of `seed_synopsis_library` in a library-service fixture.
#pragma once

#include "library/service_fixture.hpp"
#include "synopsis_library.hpp"

namespace keldo::test {

inline void seed_synopsis_series(library::test::ServiceFixture& f) {
  auto seeded = seed_synopsis_library(f.root());
  ASSERT_TRUE(seeded) << seeded.error().internal;
}

}  // namespace keldo::test
