#include "storage/published_files.hpp"

#include "base/digest.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {

std::string published_file_key(const std::filesystem::path& file) {
  return std::string(kPublishedFilePrefix) + base::sha256_hex(file.lexically_normal().native());
}

Result<void> record_published_file(Connection& connection, const std::filesystem::path& file,
                                   std::string_view source_url) {
  if (auto put = put_setting(connection, published_file_key(file), source_url); !put) return put;
  // The planner names an episode without its extension and finds the file on disk by that name.
  if (!file.has_extension()) return {};
  return put_setting(connection, published_file_key(std::filesystem::path(file).replace_extension()), source_url);
}

Result<std::optional<std::string>> published_file_source(Connection& connection, const std::filesystem::path& file) {
  return get_setting(connection, published_file_key(file));
}

}  // namespace keldo::storage
