/*
 * Checks, decodes, trims, splits, counts and case-maps UTF-8 text. The well-formedness rules sit
 * in one helper that the validator and the decoder share, and the scanning loops step through the
 * decoder, so they agree on where a code point ends and on which bytes are bad. Full case mapping
 * converts to UTF-16 for ICU's string functions and back, while simple folding works on one code
 * point at a time. Functions that return string views point into the caller's bytes, which must
 * outlive the result.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace keldo::base {

namespace {

// Length of the well-formed sequence starting at pos, or 0 when it is malformed.
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* out) {
  // Plain char may be signed, so bytes from 0x80 up would compare as negative numbers without this
  // cast.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  const std::size_t left = s.size() - pos;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  // Leads C0 and C1 are left out because they could only start overlong forms. C3 A9 gives (3 <<
  // 6) | 0x29 = 0xE9, "é".
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(pos + 1)) return 0;
    *out = ((c & 0x1Fu) << 6) | (b(pos + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The length test comes first so that cont never reads past the end of the text.
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    const unsigned char c1 = b(pos + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    *out = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (b(pos + 2) & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    const unsigned char c1 = b(pos + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    *out = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((b(pos + 2) & 0x3Fu) << 6) | (b(pos + 3) & 0x3Fu);
    return 4;
  }
  // Reached by a stray continuation byte and by C0, C1 and F5 to FF, none of which can start a
  // sequence.
  return 0;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // One unit per byte is an upper bound: even a four-byte sequence becomes only two units.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_code_point(text, pos);
    char32_t c = cp.value_or(0xFFFD);
    if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose high bits 0x3D
      // and low bits 0x200 give D83D DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a high surrogate with the low one right after it. A surrogate without its partner
    // becomes U+FFFD below, since append_utf8 must be given a scalar value.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

enum class Mapping { lower, upper, fold };

// Runs one ICU mapping over the UTF-16 form. The result may be longer than the input, so a first
// try with some slack is followed, if needed, by a second with the exact size.
std::string map_case(std::string_view text, Mapping mapping) {
  if (text.empty()) return {};
  const std::u16string src = to_utf16(text);
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions do nothing when handed a status that already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    auto* d = reinterpret_cast<UChar*>(dst.data());
    const auto* s = reinterpret_cast<const UChar*>(src.data());
    const auto cap = static_cast<int32_t>(dst.size());
    const auto len = static_cast<int32_t>(src.size());
    switch (mapping) {
      case Mapping::lower: n = u_strToLower(d, cap, s, len, "", &status); break;
      case Mapping::upper: n = u_strToUpper(d, cap, s, len, "", &status); break;
      case Mapping::fold: n = u_strFoldCase(d, cap, s, len, U_FOLD_CASE_DEFAULT, &status); break;
    }
    // Tested before U_FAILURE, since an overflow also counts as a failure. ICU reports the full
    // length needed in n: twenty "ß" get a buffer of 36 units, upper-case to 40, and fit on the
    // second pass.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dst.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    // An exact fit leaves no room for a terminator, which ICU reports as a warning; U_FAILURE
    // ignores warnings, so that result is kept.
    if (U_FAILURE(status)) return std::string(text);  // cannot happen for valid UTF-16; keep the text as is
    dst.resize(static_cast<std::size_t>(n));
    return from_utf16(dst);
  }
  return std::string(text);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = sequence_length(text, pos, &cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t n = sequence_length(text, pos, &cp);
  if (n == 0) {
    // Stepping by one byte keeps every calling loop moving and lets decoding resume at the next
    // byte. A cut-off E2 82 therefore yields two failures, not one.
    ++pos;
    return std::nullopt;
  }
  pos += n;
  return cp;
}

// Picks the shortest form by range, with no check of cp. U+20AC takes three bytes: E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows the text by two, so the slack covers four bad bytes before the string
  // has to reallocate.
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (decode_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, U'\uFFFD');
    }
  }
  return out;
}

std::string to_lower(std::string_view text) { return map_case(text, Mapping::lower); }
std::string to_upper(std::string_view text) { return map_case(text, Mapping::upper); }
std::string case_fold(std::string_view text) { return map_case(text, Mapping::fold); }

std::string simple_case_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = decode_code_point(text, pos);
    if (!cp) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    // The number of code points stays the same but the number of bytes may not: the Kelvin sign
    // U+212A takes three bytes and folds to a one-byte "k".
    append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(*cp), U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves a copy, so the first code point that is not white space stays in the result.
    // A malformed byte also stops the trimming.
    std::size_t next = pos;
    auto cp = decode_code_point(text, next);
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forwards (a backward walk would have to resynchronise on malformed bytes) and keep the end of the last
  // code point that is not white space.
  std::size_t end = 0;
  // For " a b " end becomes 2 after "a", stays there over the blank, becomes 4 after "b" and
  // ignores the last blank. Text made only of white space leaves it at 0, giving an empty view.
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = decode_code_point(text, pos);
    if (!cp || !is_white_space(*cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// start is npos between pieces and otherwise the offset where the current piece began. In " ab c"
// it is set to 1, the blank at 3 closes "ab", and "c" is still open when the loop ends. Malformed
// bytes count as part of a piece.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    auto cp = decode_code_point(text, pos);
    const bool space = cp && is_white_space(*cp);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  // No white space follows the last piece to close it, so it is added here.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) decode_code_point(text, pos);
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = decode_code_point(text, pos);
    // Code points from U+10000 up need a surrogate pair.
    units += cp && *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_code_points; ++count) decode_code_point(text, pos);
  return text.substr(0, pos);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against max without computing it, so nothing can overflow; digit >
    // max goes first because max - digit would otherwise wrap. With max 25, "26" fails as 2 > (25
    // - 6) / 10 = 1, while "25" passes as 2 <= 2.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n);
  text += ' ';
  // Zero takes the plural form, as in "0 episodi".
  text += n == 1 ? one : many;
  return text;
}

}  // namespace keldo::base
