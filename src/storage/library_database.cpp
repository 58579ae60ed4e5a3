/*
 * Each open first asks the innermost run of the calling thread for its connection and makes its
 * own when that run refuses. The thread-local pointer links the two: a run puts itself on top when
 * built and restores the outer one when destroyed, so runs must end in reverse order of creation.
 */
#include "storage/library_database.hpp"

#include "storage/data_root.hpp"

namespace keldo::storage {

namespace {

thread_local LibraryRun* current_run = nullptr;

// The run opened its connection with default options, so it cannot honour another timeout, clock
// or callback.
bool usual_options(const OpenOptions& options) {
  const OpenOptions usual;
  return options.busy_timeout == usual.busy_timeout && options.clock == nullptr && !options.on_migration_locked;
}

Result<CacheDatabase> open_own(const std::filesystem::path& data_root, const OpenOptions& options) {
  auto path = database_path(data_root);
  if (!path) return std::unexpected(path.error());
  return open_database(*path, data_root, options);
}

}  // namespace

LibraryRun::LibraryRun(const std::filesystem::path& data_root) : data_root_(data_root), outer_(current_run) {
  if (auto opened = open_own(data_root, {})) database_.emplace(std::move(*opened));
  current_run = this;
}

LibraryRun::~LibraryRun() { current_run = outer_; }

std::optional<CacheDatabase> LibraryRun::lend(const std::filesystem::path& data_root, const OpenOptions& options) {
  if (!database_ || lent_ || data_root != data_root_ || !usual_options(options)) return std::nullopt;
  // A step that left a transaction open (it cannot, through Transaction; this guards against a raw one) keeps
  // its connection: the next step gets its own.
  if (database_->connection().in_transaction()) return std::nullopt;
  lent_ = true;
  // The loan points at the run's own database and flag, so it must not outlive the run.
  return CacheDatabase(database_->path(), &*database_, &lent_);
}

Result<CacheDatabase> open_library_database(const std::filesystem::path& data_root, const OpenOptions& options) {
  if (current_run != nullptr) {
    if (auto borrowed = current_run->lend(data_root, options)) return std::move(*borrowed);
  }
  return open_own(data_root, options);
}

}  // namespace keldo::storage
