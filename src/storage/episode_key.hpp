// The episode key as the library matches episodes everywhere (pages, rows, ledgers, files): the number trimmed of
// Unicode white space, one trailing ".0" removed; case and leading zeros are kept. The catalogue's
// `trim_episode_number` is this rule. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace keldo::storage {

std::string episode_key_text(std::string_view number);

}  // namespace keldo::storage
