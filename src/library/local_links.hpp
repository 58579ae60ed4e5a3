// Links from library sources to local series folders, kept in the setting `library.scan_links.v1`: a JSON
// object from source address to absolute folder path, keys in ascending byte order. The scan rebuilds it; the
// user links one folder by hand; the play, open and download actions find a series' folder through it.
//
// A folder belongs to one source at most. Paths are compared component by component, so "a/b/" and "a//b" name
// the folder "a/b". Every change of the setting reads and writes it inside one immediate transaction.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/paths.hpp"
#include "storage/database.hpp"
#include "storage/source_records.hpp"

namespace keldo::library {

inline constexpr const char* kLinkNoRootText = "Scegli una cartella della libreria prima di collegare";
inline constexpr const char* kLinkBadFolderText = "Cartella locale non valida";
inline constexpr const char* kLinkSourceMissingText = "Fonte non trovata nella libreria";
inline constexpr const char* kLinkFolderGoneText = "Cartella locale non disponibile: ripeti la scansione";
// The name shown for a linked folder without a last component that is valid UTF-8.
inline constexpr const char* kUnnamedLinkedFolder = "Cartella locale";

using ScanLinks = std::map<std::string, std::string>;

struct LocalFolderLink {
  std::string source_url;
  std::string folder_name;
  friend bool operator==(const LocalFolderLink&, const LocalFolderLink&) = default;
};

using platform::folder_lies_under;
using platform::same_folder;
using storage::linked_local_folder;

// The last component of `path` when it has one that is a name and valid UTF-8.
std::optional<std::string> folder_display_name(const std::filesystem::path& path);

// Replaces the whole links setting, inside the caller's transaction.
base::Result<void> write_scan_links(storage::Connection& connection, const ScanLinks& links);

// Links the folder at `relative_folder` below the library root to `source_url`, taking it from any other source
// that had it. Errors: "Cartella locale non valida" (empty, absolute, or a "." or ".." component), "Fonte non
// trovata nella libreria", "Scegli una cartella della libreria prima di collegare", "Cartella locale non
// disponibile: ripeti la scansione" (not a real folder below the root: a symbolic link on the way is refused).
base::Result<LocalFolderLink> link_local_series(const std::filesystem::path& data_root, std::string_view source_url,
                                                const std::filesystem::path& relative_folder);

}  // namespace keldo::library
