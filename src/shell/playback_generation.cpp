/*
 * Turns the page's decimal text into a 64-bit number, refusing bad input instead of wrapping or
 * clamping it. The JSON overload only sorts out absent, null and non-text values, then hands over
 * to the text overload.
 */
#include "shell/playback_generation.hpp"

#include <limits>

namespace keldo::shell {

base::Result<std::uint64_t> parse_playback_generation(std::optional<std::string_view> text) {
  if (!text) return std::unexpected(base::text_error("Generazione playback mancante"));
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Also catches a lone "+", which is empty once its sign is removed.
  if (digits.empty()) return std::unexpected(base::text_error("Generazione playback non valida"));
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(base::text_error("Generazione playback non valida"));
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 still fits, while a final 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::unexpected(base::text_error("Generazione playback non valida"));
    value = value * 10 + digit;
  }
  return value;
}

base::Result<std::uint64_t> parse_playback_generation(const base::json::Value* argument) {
  if (argument == nullptr || argument->is_null()) return parse_playback_generation(std::optional<std::string_view>());
  const std::string* text = argument->as_string();
  if (text == nullptr) return std::unexpected(base::text_error("Generazione playback non valida"));
  return parse_playback_generation(std::optional<std::string_view>(*text));
}

}  // namespace keldo::shell
