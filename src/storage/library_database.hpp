// The one way a library operation opens the library database of a data root: the database path under the root
// (which also makes the data layout) and the checked open. Each operation opens its own and drops it when done,
// except inside a `LibraryRun`.
#pragma once

#include <filesystem>
#include <optional>

#include "storage/database.hpp"

namespace keldo::storage {

// The first error of the two steps is returned unchanged.
Result<CacheDatabase> open_library_database(const std::filesystem::path& data_root,
                                            const OpenOptions& options = {});

// One connection to the library of a data root for a run of many steps on this thread (a refresh of every
// series, an add of many): while the run lives, the steps' opens on this thread borrow its connection instead of
// making their own. Opening costs more than the small transactions of a step, and the last connection to close
// removes the write-ahead log that the next open makes again; a run of two hundred series paid both hundreds of
// times. The connection is lent only when it is idle (no transaction open, no other loan), to an open with the
// usual options; any other open makes its own as before. A run whose open fails lends nothing: each step then
// opens on its own and meets the error itself.
//
// Thread-safety: a run belongs to the thread that made it; runs nest (the innermost lends).
class LibraryRun {
 public:
  explicit LibraryRun(const std::filesystem::path& data_root);
  ~LibraryRun();
  LibraryRun(const LibraryRun&) = delete;
  LibraryRun& operator=(const LibraryRun&) = delete;

 private:
  friend Result<CacheDatabase> open_library_database(const std::filesystem::path&, const OpenOptions&);
  std::optional<CacheDatabase> lend(const std::filesystem::path& data_root, const OpenOptions& options);

  std::filesystem::path data_root_;
  std::optional<CacheDatabase> database_;
  bool lent_ = false;
  LibraryRun* outer_ = nullptr;
};

}  // namespace keldo::storage
