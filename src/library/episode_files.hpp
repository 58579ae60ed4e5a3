// Finding the local file of one episode, to play it or open it with the system's default application.
//
// The file is found through the same plan the downloads use (the folder linked by the scan, else the series'
// own folder under the library root) and must be a real file inside the chosen library folder: a symbolic link,
// a folder, or a file reached through a linked folder outside the root is refused. Each call opens its own
// database connection and runs on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/series_records.hpp"

namespace keldo::library {

inline constexpr const char* kOpeningFileText = "Apro il file con l'applicazione predefinita del sistema.";
// A file another series with the same folder and names published: the user links this series to a folder of its own.
inline constexpr const char* kSharedFolderText =
    "Cartella condivisa con un'altra serie: collega a questa serie un'altra cartella locale";

// Number mode compares the padded canonical key of the selector with that of each stored episode number ("7",
// "07" and "7.0" all give "07"); key mode compares the selector with the stored episode number text itself.
// Both compare bytes.
enum class EpisodeSelection { number, key };

struct ResolvedEpisodeFile {
  std::filesystem::path path;  // canonical, absolute
  std::string episode_key;     // the canonical key of the stored number
  std::string episode_number;  // as stored
  std::optional<std::string> source_generation;
  // What the player's episode identity is made of.
  records::AcquisitionStatus acquisition;
  std::optional<records::AniSkipCatalogCache> aniskip_catalog;
  std::vector<records::AniSkipSourceEpisodeLabel> source_episode_labels;
};

struct EpisodeOpenResult {
  std::string episode_key;
  std::string message;
};

// Hands a file path to whatever shows it; the desktop installs `platform::open_with_default_app`.
using FileOpener = std::function<base::Result<void>(const std::filesystem::path&)>;

base::Result<ResolvedEpisodeFile> resolve_episode_file(const std::filesystem::path& data_root,
                                                       std::string_view source_url, std::string_view selector,
                                                       EpisodeSelection mode);

// Resolve, then call the opener with the canonical path (never after a failed resolution); an opener error is
// returned unchanged.
base::Result<EpisodeOpenResult> open_episode_by_number(const std::filesystem::path& data_root,
                                                       std::string_view source_url, std::string_view number,
                                                       const FileOpener& opener);
base::Result<EpisodeOpenResult> open_episode_by_key(const std::filesystem::path& data_root,
                                                    std::string_view source_url, std::string_view key,
                                                    const FileOpener& opener);

}  // namespace keldo::library
