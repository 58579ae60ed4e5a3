// One storage step of a refresh or a metadata link: the library database of the data root is opened for the
// step alone and closed when the step returns.
//
// The chains that read the network (series refresh, MyAnimeList and AniList links) run every database access
// through this helper, so the connection's lifetime is the step's body and no connection can be held across
// a page fetch: network calls sit between steps, never inside one.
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
