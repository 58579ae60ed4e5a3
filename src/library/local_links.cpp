/*
 * Ties one library source to one local folder and keeps the resulting map in the settings. The
 * relative path is first judged on its spelling alone, then against the database, then against the
 * disk, and only then is the map changed. Reading and rewriting the map share one transaction, so
 * a link written elsewhere cannot be lost in between. The display name is worked out separately
 * and has no effect on which folder is linked.
 */
#include "library/local_links.hpp"

#include <vector>

#include "base/text.hpp"
#include "storage/library_database.hpp"
#include "platform/directory_reader.hpp"
#include "records/codec.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::library {

namespace {

namespace fs = std::filesystem;

using base::pass;

std::unexpected<base::Error> text_failure(const char* text) { return std::unexpected(base::text_error(text)); }

// Only plain names: no root, no "." or "..", and something to name.
bool is_plain_relative(const fs::path& relative) {
  // An absolute right-hand side would replace the root when the two are joined with `/`, so
  // anything with a root is refused here.
  if (relative.empty() || relative.has_root_path()) return false;
  bool any = false;
  for (const auto& part : relative) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") return false;
    any = true;
  }
  return any;
}

// Every component from the root down is a real folder: the link must not lead out of the library through a
// symbolic link that the scan would never have entered.
bool is_real_folder_below(const fs::path& root, const fs::path& relative) {
  // The root itself may be a symbolic link to a folder: it only has to be readable and, at the
  // end, to resolve to a directory. The stricter test applies to the components below it.
  int error = 0;
  if (platform::entry_type_of(root, error) == platform::EntryType::unreadable) return false;
  fs::path at = root;
  for (const auto& part : relative) {
    if (part.empty()) continue;
    at /= part;
    if (platform::entry_type_of(at, error) != platform::EntryType::directory) return false;
  }
  return fs::is_directory(root);
}

}  // namespace

// No value comes back for a path such as "/" or one ending in "..", so callers supply their own
// fallback text.
std::optional<std::string> folder_display_name(const fs::path& path) {
  const auto parts = platform::path_components(path);
  if (parts.empty()) return std::nullopt;
  const fs::path& last = parts.back();
  if (last == ".." || last.has_root_path()) return std::nullopt;
  const std::string name = last.string();
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

base::Result<void> write_scan_links(storage::Connection& connection, const ScanLinks& links) {
  // The map is written whole, so an entry absent from `links` disappears from the setting; callers
  // pass the complete map.
  const std::string text = records::write(links);
  return storage::put_setting(connection, storage::kScanLinksKey, text);
}

base::Result<LocalFolderLink> link_local_series(const fs::path& data_root, std::string_view source_url,
                                                const fs::path& relative_folder) {
  // The setting keeps paths as JSON text, so a name that is not UTF-8 cannot be linked.
  if (!is_plain_relative(relative_folder) || !base::is_valid_utf8(relative_folder.native()))
    return text_failure(kLinkBadFolderText);
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  // Opened before the first read, so the source, the root and the links that are checked here are
  // still current when the map is written. The early returns below leave without a commit.
  auto transaction = database->begin_immediate();
  if (!transaction) return pass(transaction);
  auto present = storage::library_source_exists(connection, source_url);
  if (!present) return pass(present);
  if (!*present) return text_failure(kLinkSourceMissingText);
  auto root = storage::library_root_path(connection);
  if (!root) return pass(root);
  if (!*root) return text_failure(kLinkNoRootText);
  const fs::path folder = **root / relative_folder;
  if (!folder_lies_under(**root, folder) || !is_real_folder_below(**root, relative_folder))
    return text_failure(kLinkFolderGoneText);
  auto links = storage::read_scan_links(connection);
  if (!links) return pass(links);
  // With A linked to /lib/x and B to /lib/y, linking B to /lib/x erases A here and then overwrites
  // B, leaving only B with /lib/x. The source's own entry is skipped because the assignment
  // replaces it anyway.
  std::erase_if(*links, [&](const auto& link) { return link.first != source_url && same_folder(link.second, folder); });
  (*links)[std::string(source_url)] = folder.string();
  if (auto written = write_scan_links(connection, *links); !written) return pass(written);
  if (auto committed = transaction->commit(); !committed) return pass(committed);
  return LocalFolderLink{std::string(source_url), folder_display_name(folder).value_or(kUnnamedLinkedFolder)};
}

}  // namespace keldo::library
