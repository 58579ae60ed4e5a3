// What an opening coordinator puts right before its first pass: the states a crash left, and the stops nobody
// chose to keep taken up again.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "downloads/claims.hpp"
#include "downloads/download_coordinator.hpp"
#include "downloads/download_publication.hpp"
#include "downloads/requests.hpp"
#include "storage/database.hpp"

namespace keldo::downloads {

// Completed rows are verified first, then rows left in 'running' or 'cancelling' are settled one
// by one, and the ledger is compacted last. The first error ends the call, so rows after it keep
// the state they had.
base::Result<void> recover_download_ledger(storage::Connection& connection, std::int64_t now) {
  struct Row {
    std::int64_t id, presence, attempt;
    bool proof;
  };
  // Reads the whole result into memory, so no SELECT on download_item is still open when the loops
  // below change that table.
  auto rows = [&](const char* sql) -> base::Result<std::vector<Row>> {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Row> out;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      out.push_back({stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2), stmt->column_int64(3) != 0});
    }
    return out;
  };
  auto completed = rows(
      "SELECT x.id,x.presence,x.attempt,1 FROM download_item x JOIN anime_urls a ON a.url=x.source_url AND "
      "a.presence_token=x.presence WHERE x.state='completed' AND x.proof IS NOT NULL ORDER BY x.id");
  if (!completed) return std::unexpected(completed.error());
  for (const Row& r : *completed)
    if (auto v = verify_committed_download(connection, r.id, r.presence, r.attempt); !v) return std::unexpected(v.error());
  auto running = rows(
      "SELECT id,presence,attempt,proof IS NOT NULL FROM download_item WHERE state IN ('running','cancelling') "
      "ORDER BY id");
  if (!running) return std::unexpected(running.error());
  for (const Row& r : *running) {
    // A row with a stored proof is left to reconcile_download_attempt; only a row without one is
    // judged by whether its file exists.
    if (r.proof) {
      if (auto v = reconcile_download_attempt(connection, r.id, r.presence, r.attempt, now); !v)
        return std::unexpected(v.error());
      continue;
    }
    auto destination = read_attempt_destination(connection, r.id, r.attempt);
    if (!destination) return std::unexpected(destination.error());
    bool present = false;
    if (*destination) {
      struct stat st{};
      // Only ENOENT counts as absent. lstat also finds a dangling link, and a failure such as
      // EACCES counts as present, because the file can't be ruled out.
      present = ::lstat((*destination)->c_str(), &st) == 0 || errno != ENOENT;
    }
    std::string state = "verify", reason = "unverified_publication";
    if (!present) {
      auto current = item_attempt_current(connection, r.id, r.presence, r.attempt);
      if (!current) return std::unexpected(current.error());
      // With no file found, a current attempt becomes 'interrupted', which
      // requeue_interrupted_downloads can take up again, while a superseded one becomes
      // 'cancelled', which that function passes over. A row with no recorded destination takes
      // this path too.
      state = *current ? "interrupted" : "cancelled";
      reason = "interrupted";
    }
    // Attempt and state are tested again in the WHERE clause, so a row that has moved on since it
    // was read is left alone.
    auto written = connection.execute(
        "UPDATE download_item SET state=?,reason=? WHERE id=? AND attempt=? AND state IN ('running','cancelling')",
        state, reason, r.id, r.attempt);
    if (!written) return std::unexpected(written.error());
  }
  return compact_download_ledger(connection, now);
}

// Both EXISTS tests must hold: an active request still has an active interest in the item, and the
// series still carries the presence token stored with the item. An item that fails either one
// stays 'interrupted'.
base::Result<void> requeue_interrupted_downloads(storage::Connection& connection) {
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Only the stops nobody chose to keep: a crash, a kill or an exit. A pause waits for the user to fix its cause,
  // and a proven item is republished by its own path.
  auto changed = connection.execute(
      "UPDATE download_item SET state='queued',reason=NULL WHERE state='interrupted' "
      "AND reason IN ('interrupted','shutdown') AND proof IS NULL "
      "AND EXISTS(SELECT 1 FROM download_interest i JOIN download_request r ON r.request_id=i.request_id "
      "WHERE i.item_id=download_item.id AND i.active=1 AND r.state='active') "
      "AND EXISTS(SELECT 1 FROM anime_urls a WHERE a.url=download_item.source_url "
      "AND a.presence_token=download_item.presence)");
  if (!changed) return std::unexpected(changed.error());
  return transaction->commit();
}

}  // namespace keldo::downloads
