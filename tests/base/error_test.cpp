/*
 * Tests that an error keeps its log text, user text and chain of inner errors.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

using namespace keldo::base;

TEST(TextError, CarriesTheSameTextForLogAndUser) {
  const Error e = text_error("Fonte non trovata nella libreria");
  EXPECT_EQ(e.internal, "Fonte non trovata nella libreria");
  ASSERT_TRUE(e.user);
  EXPECT_EQ(e.text(), "Fonte non trovata nella libreria");
  EXPECT_EQ(e.cause, nullptr);
}

TEST(ErrorChain, WithCauseKeepsTheInnerError) {
  // The outermost error comes first, so following cause goes from outer to middle to inner.
  const Error e = with_cause(Error{"outer", std::nullopt}, with_cause(Error{"middle", std::nullopt}, text_error("inner")));
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->internal, "middle");
  ASSERT_NE(e.cause->cause, nullptr);
  EXPECT_EQ(e.cause->cause->internal, "inner");
}
