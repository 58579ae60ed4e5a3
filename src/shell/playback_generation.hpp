// The page's `playbackGeneration` argument: the background gate's generation it was last told, as a decimal
// text. Every player, fullscreen and play command reads it here before the gate judges it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace keldo::shell {

// Digits only, one optional leading "+", at most 18446744073709551615. "Generazione playback mancante" when
// absent, "Generazione playback non valida" for anything else.
base::Result<std::uint64_t> parse_playback_generation(std::optional<std::string_view> text);
// The same for the argument as the page sent it: absent and null both count as missing; a value that is not a
// text is not valid.
base::Result<std::uint64_t> parse_playback_generation(const base::json::Value* argument);

}  // namespace keldo::shell
