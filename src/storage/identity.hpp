// Database identity: a 32-character lower-case hexadecimal text computed from a path (FNV-1a and a
// rotate-multiply hash over the path's UTF-8 bytes, each 64 bits). It names the migration lock file, the
// snapshot folder and the registry entry of a database, computed on its canonical path; the library service
// keys its per-source settings families with the same function over a source address. Pure and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace keldo::storage {

// Over the bytes of `text` as given (callers pass UTF-8).
std::string database_identity(std::string_view text);
inline std::string database_identity(const std::string& text) { return database_identity(std::string_view(text)); }
inline std::string database_identity(const char* text) { return database_identity(std::string_view(text)); }
// Over the path's text, with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string database_identity(const std::filesystem::path& path);

// The path's bytes with every malformed UTF-8 byte replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace keldo::storage
