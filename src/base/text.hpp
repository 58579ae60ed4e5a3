// UTF-8 text helpers: validation, code points, and the Unicode rules (full case mapping, White_Space) through ICU.
//
// Every function takes and returns UTF-8. Inputs that are not valid UTF-8 are never rejected here: the
// case mappings replace each broken sequence by U+FFFD, the scanners treat each bad byte as one code point.
// Callers that must refuse bad text check `is_valid_utf8` first. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldo::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the code point that starts at `pos` and moves `pos` past it; a malformed sequence yields nullopt and
// moves `pos` by one byte. `pos` must be below text.size().
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The text with each malformed byte replaced by U+FFFD, for writers whose output must be UTF-8 whatever came in.
std::string to_valid_utf8(std::string_view text);

// Full Unicode case mappings, locale-independent (ICU root): "ß" upper-cases to "SS", "İ" lower-cases to "i̇".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding (for caseless comparison).
std::string case_fold(std::string_view text);
// Simple case folding, one code point to one (ICU u_foldCase): the comparison of file names that ignores case
// without changing their length ("ß" stays "ß"). Bytes that are not UTF-8 are kept as they are.
std::string simple_case_fold(std::string_view text);

// Equal when ASCII letters are compared without case; every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// The Unicode White_Space property (space, tab, line breaks, NBSP, U+2000..U+200A, U+3000 and the rest).
bool is_white_space(char32_t cp);

// Removes leading and/or trailing White_Space code points.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Number of code points (each malformed byte counts as one).
std::size_t code_point_count(std::string_view text);

// Number of UTF-16 code units the text takes (each malformed byte counts as one, as U+FFFD would).
std::size_t utf16_length(std::string_view text);

// The longest prefix of at most `max_code_points` code points; never cuts a sequence in two.
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// An unsigned decimal as people type counts and indices: an optional leading "+", then ASCII digits only, at most
// `max`. Nothing for anything else (no sign, blank or white space).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX);

// A count and its noun as the user reads it: Italian words agree with the number ("1 episodio", "2 episodi");
// `one` and `many` may carry the words that agree with the noun ("serie locale osservata").
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace keldo::base
