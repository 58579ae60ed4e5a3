#include "storage/library_database.hpp"

#include "storage/data_root.hpp"

namespace keldo::storage {

Result<CacheDatabase> open_library_database(const std::filesystem::path& data_root, const OpenOptions& options) {
  auto path = database_path(data_root);
  if (!path) return std::unexpected(path.error());
  return open_database(*path, data_root, options);
}

}  // namespace keldo::storage
