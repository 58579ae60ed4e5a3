// The library settings as both user interfaces show and save them: the library folder, the player switches, the
// download notifications, the MyAnimeList default, the transfer limits and the title preference.
//
// A save is all or nothing: what it can refuse is checked first, and its writes are one transaction. The title
// preference moves its epoch with it, so running title refreshes can tell that the preference changed. Every
// operation opens its own connection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/download_records.hpp"
#include "records/series_records.hpp"
#include "storage/player_store.hpp"
#include "storage/sqlite.hpp"

namespace keldo::library {

struct LibrarySettingsInput {
  std::optional<std::string> library_path;
  storage::PlayerPreferences preferences;
  std::optional<bool> download_notifications_enabled;
  std::optional<bool> myanimelist_default_enabled;
  std::optional<records::DownloadSettings> download_settings;
  std::optional<records::TitlePreference> title_preference;
};

struct LibrarySettings {
  std::optional<std::string> saved_library_path;
  std::string suggested_library_path;
  storage::PlayerPreferences preferences;
  bool download_notifications_enabled = true;
  bool myanimelist_default_enabled = true;
  records::DownloadSettings download_settings;
  records::TitlePreference title_preference = records::TitlePreference::current;
};

base::Result<LibrarySettings> read_library_settings(const std::filesystem::path& data_root);
base::Result<LibrarySettings> save_library_settings(const std::filesystem::path& data_root,
                                                    const LibrarySettingsInput& input);

// The user's videos folder joined with "Kel-Do", else the data root's "library" folder.
std::string default_library_folder(const std::filesystem::path& data_root);

// Stores a changed preference and advances its epoch in one immediate transaction; the same preference again
// changes nothing.
base::Result<void> store_title_preference(storage::Connection& connection, records::TitlePreference preference);

}  // namespace keldo::library
