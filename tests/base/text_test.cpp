/*
 * Tests UTF-8 checks and repair, case mapping, white space, counting and cutting by code point,
 * and decimal parsing. Malformed input is a normal case here: validation refuses it, while
 * counting and repair treat each bad byte as one character of its own.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace keldo::base;

TEST(Utf8, ValidationRejectsMalformedForms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong slash
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  // Covers the encoded lengths one to four, with the lowest and highest code points at the ends.
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F3AC', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t pos = 0;
    EXPECT_EQ(decode_code_point(s, pos), cp);
    // Decoding moves pos past the whole sequence, so it must end at the string's length.
    EXPECT_EQ(pos, s.size());
  }
}

TEST(UnicodeCase, FullMappingsNotJustSimpleOnes) {
  // The literal is split because e is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");           // ß → SS (one to two)
  EXPECT_EQ(to_lower("\xC4\xB0stanbul"), "i\xCC\x87stanbul");   // İ → i + combining dot, root locale
  // The capital sigma ends the word, so it becomes CF 82 instead of the usual CF 83.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(to_upper("\xF0\x9F\x8E\xAC x"), "\xF0\x9F\x8E\xAC X");  // outside the BMP survives
  EXPECT_EQ(case_fold("Stra\xC3\x9F" "e"), "strasse");
  EXPECT_EQ(to_lower(""), "");
}

TEST(UnicodeCase, MalformedBytesBecomeReplacementCharacter) {
  EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(UnicodeWhiteSpace, TrimAndSplitUseTheUnicodeProperty) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", em = "\xE2\x80\x83";
  // Only the ends are trimmed; the space inside stays.
  EXPECT_EQ(trim(nbsp + " \t\nAni me" + ideographic + em), "Ani me");
  EXPECT_EQ(trim_start(nbsp + "x "), "x ");
  EXPECT_EQ(trim_end(nbsp + "x " + nbsp), nbsp + "x");
  EXPECT_EQ(trim(" \r\n "), "");
  // Zero-width space is not White_Space: it stays.
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // The returned views point into a temporary string that lasts only to the end of this statement,
  // so they must be compared here and not stored.
  EXPECT_EQ(split_white_space(ideographic + "uno" + nbsp + nbsp + "due\ttre "),
            (std::vector<std::string_view>{"uno", "due", "tre"}));
  EXPECT_TRUE(split_white_space(" \xC2\xA0 ").empty());
}

TEST(CodePoints, CountAndTruncateNeverSplitASequence) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC";  // 4 code points, 10 bytes
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(truncate_code_points(text, 0), "");
  // Two code points are three bytes here, so a cut by bytes would split the second one.
  EXPECT_EQ(truncate_code_points(text, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_code_points(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(truncate_code_points(text, 99), text);
  EXPECT_EQ(code_point_count("\xFF\xFE"), 2u);  // each bad byte counts once
  // Only code points above the Basic Multilingual Plane take two UTF-16 units.
  EXPECT_EQ(utf16_length(text), 5u);
  EXPECT_EQ(utf16_length("\xFF\xFE"), 2u);
}

TEST(ValidUtf8, EachBadByteBecomesOneReplacementCharacter) {
  EXPECT_EQ(to_valid_utf8("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // The two bytes of the cut sequence are replaced one by one, not as a group.
  EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut sequence
  EXPECT_TRUE(is_valid_utf8(to_valid_utf8("\xED\xA0\x80x")));            // surrogate form
}

TEST(UnsignedDecimal, PlusDigitsAndTheLimit) {
  using keldo::base::parse_unsigned_decimal;
  EXPECT_EQ(parse_unsigned_decimal("+7"), 7u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  // One above the maximum is refused instead of wrapping to 0.
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("255", 255), 255u);
  // The limit is inclusive: 255 passes and 256 does not.
  EXPECT_EQ(parse_unsigned_decimal("256", 255), std::nullopt);
  for (const char* refused : {"", "+", "-1", " 1", "1 ", "1.0", "0x1", "++1"}) {
    EXPECT_EQ(parse_unsigned_decimal(refused), std::nullopt) << refused;
  }
}
