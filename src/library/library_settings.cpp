/*
 * Reads the user's settings into one record and saves a changed set of them. A save checks its
 * input, opens the database, writes within one immediate transaction, reads the result back over
 * the same connection and commits last. The title preference is stored by a function that also
 * works alone and that raises a counter with each change. Errors from the store are passed on at
 * once, so a failed step ends the operation before its commit.
 */
#include "library/library_settings.hpp"

#include "base/text.hpp"
#include "storage/library_database.hpp"
#include "platform/paths.hpp"
#include "storage/download_limits.hpp"
#include "storage/download_notifications.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::library {
namespace {

namespace fs = std::filesystem;

using storage::kTitlePreferenceEpochKey;

using base::pass;

// Works on the caller's connection, so within a save it sees that save's own uncommitted writes.
// The first failed read ends it, and a partly filled record is not returned.
base::Result<LibrarySettings> read_settings(storage::Connection& connection, const fs::path& data_root) {
  LibrarySettings out;
  auto root = storage::library_root_path(connection);
  if (!root) return pass(root);
  // Two layers: the read can fail, and a good read can hold no folder. In the second case
  // `saved_library_path` stays empty and the interface still has the suggested folder.
  if (*root) out.saved_library_path = (*root)->string();
  out.suggested_library_path = default_library_folder(data_root);
  auto preferences = storage::read_player_preferences(connection);
  if (!preferences) return pass(preferences);
  out.preferences = *preferences;
  auto notifications = storage::download_notifications_enabled(connection);
  if (!notifications) return pass(notifications);
  out.download_notifications_enabled = *notifications;
  auto myanimelist = storage::myanimelist_default_enabled(connection);
  if (!myanimelist) return pass(myanimelist);
  out.myanimelist_default_enabled = *myanimelist;
  auto limits = storage::read_download_limits(connection);
  if (!limits) return pass(limits);
  out.download_settings = *limits;
  auto title = storage::read_title_preference(connection);
  if (!title) return pass(title);
  out.title_preference = *title;
  return out;
}

}  // namespace

// Depends on the machine's user folders, so the suggestion is worked out on each read.
std::string default_library_folder(const fs::path& data_root) {
  if (auto videos = platform::user_videos_dir()) return (*videos / "Kel-Do").string();
  return (data_root / "library").string();
}

base::Result<LibrarySettings> read_library_settings(const fs::path& data_root) {
  auto db = storage::open_library_database(data_root);
  if (!db) return pass(db);
  return read_settings(db->connection(), data_root);
}

base::Result<LibrarySettings> save_library_settings(const fs::path& data_root, const LibrarySettingsInput& input) {
  // Everything the save can refuse is checked before anything is written, and the writes are one transaction:
  // a save reported as failed has changed nothing.
  auto folder = storage::library_folder_text(input.library_path.value_or(""));
  if (!folder) return pass(folder);
  if (input.download_settings) {
    if (auto valid = storage::validate_download_settings(*input.download_settings); !valid) return pass(valid);
  }

  auto db = storage::open_library_database(data_root);
  if (!db) return pass(db);
  auto& connection = db->connection();
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can come
  // between the writes below and the read that follows them.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return pass(tx);

  if (auto stored = storage::store_library_root_path(connection, *folder); !stored) return pass(stored);
  if (auto saved = storage::save_player_preferences(connection, input.preferences); !saved) return pass(saved);
  // An absent optional means "leave as it is": the stored value is not touched.
  if (input.download_notifications_enabled) {
    if (auto set = storage::set_download_notifications(connection, *input.download_notifications_enabled); !set) {
      return pass(set);
    }
  }
  records::DownloadSettings limits;
  if (input.download_settings) {
    limits = *input.download_settings;
  } else {
    // With no limits in the input, the stored ones are read and written back, which also fills
    // `limits` for the answer below.
    auto stored = storage::read_download_limits(connection);
    if (!stored) return pass(stored);
    limits = *stored;
  }
  if (auto stored = storage::store_download_limits(connection, limits); !stored) return pass(stored);
  if (input.myanimelist_default_enabled) {
    if (auto put = storage::put_setting(connection, storage::kMyAnimeListDefaultEnabledKey,
                                        *input.myanimelist_default_enabled ? "true" : "false");
        !put) {
      return pass(put);
    }
  }
  if (input.title_preference) {
    // Opens a WriteScope while this transaction is still open.
    if (auto stored = store_title_preference(connection, *input.title_preference); !stored) return pass(stored);
  }

  // Read before the commit, so a failure here still ends the save with nothing changed.
  auto out = read_settings(connection, data_root);
  if (!out) return out;
  if (auto committed = tx->commit(); !committed) return pass(committed);
  // The answer shows the values just saved; an empty folder text is reported as no saved folder.
  out->saved_library_path = folder->empty() ? std::nullopt : std::optional<std::string>(*folder);
  out->preferences = input.preferences;
  out->download_settings = limits;
  return out;
}

// Uses WriteScope, not Transaction, because save_library_settings calls this inside an open
// transaction and SQLite refuses a second BEGIN on one connection.
base::Result<void> store_title_preference(storage::Connection& connection, records::TitlePreference preference) {
  auto tx = storage::WriteScope::immediate(connection);
  if (!tx) return pass(tx);
  auto current = storage::read_title_preference(connection);
  if (!current) return pass(current);
  // Leaves before the epoch is touched, so saving the same preference again does not look like a
  // change to a running refresh.
  if (*current == preference) return tx->commit();
  auto epoch_text = storage::get_setting(connection, kTitlePreferenceEpochKey);
  if (!epoch_text) return pass(epoch_text);
  // A missing epoch, or one that does not parse, counts as 0, so the first change stores 1; a
  // stored 7 becomes 8.
  const std::uint64_t epoch = *epoch_text ? base::parse_unsigned_decimal(**epoch_text).value_or(0) : 0;
  // One more step would wrap round to 0 and repeat old epochs, so the change is refused.
  if (epoch == UINT64_MAX) return base::fail_user("Sequenza preferenza titolo esaurita");
  // Epoch and preference are written in the same scope; a reader must not see the new preference
  // with the old epoch.
  if (auto put = storage::put_setting(connection, kTitlePreferenceEpochKey, std::to_string(epoch + 1)); !put) {
    return put;
  }
  if (auto put = storage::put_setting(connection, storage::kTitlePreferenceKey,
                                      records::serialize_title_preference(preference));
      !put) {
    return put;
  }
  return tx->commit();
}

}  // namespace keldo::library
