/*
 * Runs the manual watch table's creation on the given connection; repeating it is harmless.
 */
#include "storage/schema.hpp"

namespace keldo::storage::schema {

Result<void> ensure_manual_episode_watch(Connection& connection) {
  return connection.exec(kCreateManualEpisodeWatch);
}

}  // namespace keldo::storage::schema
