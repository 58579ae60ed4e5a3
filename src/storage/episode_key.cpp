/*
 * Trims before testing the suffix, so " 12.0 " still loses its ".0" and becomes "12".
 */
#include "storage/episode_key.hpp"

#include "base/text.hpp"

namespace keldo::storage {

std::string episode_key_text(std::string_view number) {
  std::string_view trimmed = base::trim(number);
  if (trimmed.size() >= 2 && trimmed.ends_with(".0")) trimmed.remove_suffix(2);
  return std::string(trimmed);
}

}  // namespace keldo::storage
