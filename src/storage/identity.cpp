/*
 * Turns text into a fixed-width identity by running two 64-bit hashes over the same bytes and
 * joining their hex forms. Paths are first made valid UTF-8.
 */
#include "storage/identity.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>

#include "base/text.hpp"

namespace keldo::storage {

std::string database_identity(std::string_view text) {
  std::uint64_t h1 = 0xcbf29ce484222325ULL;
  std::uint64_t h2 = 0x9e3779b185ebca87ULL;
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would otherwise be sign-extended and change the
    // identity.
    const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(ch));
    h1 ^= b;
    h1 *= 0x100000001b3ULL;
    h2 ^= b + 157;
    h2 = std::rotl(h2, 7);
    h2 *= 0x9e3779b185ebca87ULL;
  }
  return fmt::format("{:016x}{:016x}", h1, h2);
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (base::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t pos = 0; pos < raw.size();) {
    // The decoder moves pos forward, which is what ends this loop.
    const auto cp = base::decode_code_point(raw, pos);
    base::append_utf8(out, cp.value_or(U'\uFFFD'));
  }
  return out;
}

std::string database_identity(const std::filesystem::path& path) { return database_identity(lossy_path_text(path)); }

}  // namespace keldo::storage
