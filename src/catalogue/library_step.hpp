// One storage step of a refresh or a metadata link: the library database of the data root is opened for the
// step alone (or borrowed from the thread's `storage::LibraryRun`) and handed back when the step returns.
//
// The chains that read the network (series refresh, MyAnimeList and AniList links) run every database access
// through this helper, so every transaction lives inside a step's body and none is held across a page fetch:
// network calls sit between steps, never inside one. A run's idle connection between steps holds no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "storage/library_database.hpp"

namespace keldo::catalogue {

// `step` receives the connection and returns a `base::Result<T>`; an opening error is returned unchanged.
template <class Step>
auto with_library_connection(const std::filesystem::path& data_root, Step&& step)
    -> std::invoke_result_t<Step, storage::Connection&> {
  auto database = storage::open_library_database(data_root);
  if (!database) return std::unexpected(std::move(database.error()));
  return std::forward<Step>(step)(database->connection());
}

}  // namespace keldo::catalogue
