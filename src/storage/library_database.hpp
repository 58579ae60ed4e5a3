// The one way a library operation opens the library database of a data root: the database path under the root
// (which also makes the data layout) and the checked open. Each operation opens its own and drops it when done.
#pragma once

#include <filesystem>

#include "storage/database.hpp"

namespace keldo::storage {

// The first error of the two steps is returned unchanged.
Result<CacheDatabase> open_library_database(const std::filesystem::path& data_root,
                                            const OpenOptions& options = {});

}  // namespace keldo::storage
