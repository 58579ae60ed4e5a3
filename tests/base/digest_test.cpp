/*
 * Tests SHA-256, hex and Base64 against fixed texts, with hashing in pieces giving the same digest
 * as hashing at once.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

using namespace keldo::base;

TEST(Sha256, KnownVectorsAndIncrementalAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(hex_lower(h.finish()), sha256_hex("abc"));
  // finish restarts the hasher
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

// The explicit length keeps the leading zero byte, which would otherwise end the text.
TEST(Hex, LowerCaseWithLeadingZeros) { EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xff", 3)), "000fff"); }

TEST(Base64, RoundTripsEveryPaddingLength) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(Base64, DecodingRefusesAnythingOutsideTheStrictForm) {
  // Covers missing or surplus padding, white space, the URL alphabet's '-' and data after padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zm-v", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}
