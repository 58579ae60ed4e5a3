/*
 * Turns episode numbers and labels into keys, folder names and display pairs. Numbers go through
 * the shared key rule and a strict, locale-independent parser before whole values are padded.
 * Names are walked one code point at a time, with reserved characters replaced; library components
 * must then also pass checks that can refuse them.
 */
#include "catalogue/episode_keys.hpp"

#include <unicode/umachine.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "storage/episode_key.hpp"

namespace keldo::catalogue {

namespace {

// Calls `visit(code_point, bytes)` for each UTF-8 sequence of `text`; an ill-formed byte is passed as -1.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // The call moves i past what it read; the loop ends only because that holds for ill-formed
    // bytes too.
    const auto cp = base::decode_code_point(text, i);
    visit(cp ? static_cast<UChar32>(*cp) : UChar32{-1}, text.substr(start, i - start));
  }
}

constexpr std::string_view kReservedCharacters = "<>:\"/\\|?*";
constexpr std::size_t kMaxComponentBytes = 255;

bool is_reserved_character(UChar32 c) {
  // The range test must come before the cast: U+013C narrowed to a char would be 0x3C, which is
  // '<'.
  return c < 0x80 && kReservedCharacters.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

bool is_reserved_device_name(std::string_view stem_upper) {
  if (stem_upper == "CON" || stem_upper == "PRN" || stem_upper == "AUX" || stem_upper == "NUL") return true;
  if (stem_upper.size() < 4) return false;
  const auto prefix = stem_upper.substr(0, 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  const auto rest = stem_upper.substr(3);
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  // Superscript one, two and three also form device names, but take two bytes each in UTF-8, so
  // the single-byte test above misses them.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// Converting an out-of-range double to an integer is undefined, so both ends are clamped first.
// NaN would pass both comparisons, so callers must rule it out.
std::int64_t saturating_i64(double value) {
  constexpr double kUpper = 9223372036854775808.0;  // 2^63
  if (value >= kUpper) return std::numeric_limits<std::int64_t>::max();
  if (value < -kUpper) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict decimal grammar: ( Digit+ | Digit+ '.' Digit* | Digit* '.' Digit+ ) ( [eE] Sign? Digit+ )?
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." alone does
  // not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Surrounding spaces, hexadecimal forms, a second sign and empty text all give nullopt. A number
// too large for a double, such as "1e999", gives infinity instead, so callers that need a finite
// value must test for it.
std::optional<double> parse_decimal_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value;
  if (base::ascii_iequals(body, "inf") || base::ascii_iequals(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (base::ascii_iequals(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_number(body)) {
    // The grammar is checked above, so strtod sees only plain decimal text; the C locale fixes the point.
    const std::string owned(body);
    value = strtod_l(owned.c_str(), nullptr, c_locale());
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The stores below this layer key episodes too, so the rule has its one implementation there.
EpisodeKey trim_episode_number(std::string_view text) { return storage::episode_key_text(text); }

// Whole values get at least two digits, so the keys "7" and "7.0" both become "07", while "7.5"
// and non-numeric keys are returned as they are. Whole values beyond the 64-bit range are clamped
// and so share one text.
std::string canonical_episode_number(std::string_view text) {
  std::string key = trim_episode_number(text);
  const auto value = parse_decimal_float(key);
  if (value && std::isfinite(*value) && std::trunc(*value) == *value) {
    return fmt::format("{:02}", saturating_i64(*value));
  }
  return key;
}

std::string language_folder_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    // Ill-formed bytes arrive as -1 and are copied unchanged; the sign test keeps that marker from
    // being cast to a character.
    if (c >= 0 && (is_reserved_character(c) || base::is_white_space(static_cast<char32_t>(c))))
      out.push_back('_');
    else
      out.append(bytes);
  });
  return out;
}

// Reserved characters are replaced rather than refused, so "A/B" becomes "A_B". The checks that
// follow look at the replaced text, except that control characters and ill-formed bytes are noted
// during the walk.
base::Result<std::string> safe_library_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool valid_utf8 = true;
  bool has_control = false;
  for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      valid_utf8 = false;
      out.append(bytes);
      return;
    }
    if (is_control(c)) has_control = true;
    if (is_reserved_character(c))
      out.push_back('_');
    else
      out.append(bytes);
  });
  // The empty test has to come first, because back() on an empty string is undefined.
  if (out.empty() || out == "." || out == ".." || out.back() == '.' || out.back() == ' ')
    return base::fail("Unsafe library component");
  // Linux limits: one component is at most 255 bytes. (NUL, which no Linux name can hold, is a control character
  // and refused below with the others.) Text that is not UTF-8 could not be written on a disk that Windows reads.
  if (out.size() > kMaxComponentBytes || !valid_utf8) return base::fail("Unsafe library component");
  // The stem ends at the first dot, so "con.tar.gz" is judged as "CON"; without a dot, npos makes
  // substr take the whole name.
  const auto dot = out.find('.');
  const std::string stem_upper = base::to_upper(std::string_view(out).substr(0, dot));
  if (is_reserved_device_name(stem_upper)) return base::fail("Unsafe Windows library component");
  if (has_control) return base::fail("Unsafe Windows library component");
  return out;
}

// Each call resumes where the previous one stopped, and nullopt means the end was reached. A key
// with several labels yields just the first in the container's order.
std::optional<std::pair<std::string, std::string>> next_unique_episode_label(EpisodeLabelCursor& cursor) {
  while (cursor.at_ != cursor.end_) {
    const auto& [key, labels] = *cursor.at_;
    // Advancing before the skips lets continue move on and keeps the next call from returning this
    // entry again.
    ++cursor.at_;
    if (cursor.exclude_ && cursor.exclude_->contains(key)) continue;
    if (labels.empty()) continue;
    return std::pair{key, *labels.begin()};
  }
  return std::nullopt;
}

}  // namespace keldo::catalogue
