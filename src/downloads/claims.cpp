/*
 * Moves items of the download ledger between their states: claiming a queued one, checking that an
 * attempt is still current, and pausing, verifying or settling it. A claim raises the attempt
 * number, and the later calls name item and attempt together, so a worker that lost its item
 * matches no row. claim_next_download picks through next_queued_item and remembers the series it
 * served, which makes the series take turns. Claiming and settling each run in one immediate
 * transaction.
 */
#include "downloads/claims.hpp"

#include <limits>

#include "downloads/row_steps.hpp"

namespace keldo::downloads {

namespace {

using rows::changed_one;
using rows::holds;
using rows::pass;
using rows::refuse;

// The item's attempt is still its own: series row with that presence, a request wanting it, and (for a running
// check) the state.
constexpr const char* kAttemptGuardSql =
    "SELECT EXISTS(SELECT 1 FROM download_item x JOIN anime_urls a ON a.url=x.source_url "
    "AND a.presence_token=x.presence WHERE x.id=?1 AND x.presence=?2 AND x.attempt=?3 "
    "AND (?4=0 OR x.state='running') AND EXISTS(SELECT 1 FROM download_interest i "
    "WHERE i.item_id=x.id AND i.active=1))";

// `running` is bound as ?4: false makes the state test pass for any state, true demands 'running'.
Result<bool> attempt_guard(Connection& connection, std::int64_t id, std::int64_t presence, std::int64_t attempt,
                           bool running) {
  return holds(connection, kAttemptGuardSql, id, presence, attempt, running);
}

}  // namespace

// Picks the first wanted item of the series after `last_source`, wrapping round at the end. With
// queued series a, b and c and last_source b, the order is c, a, b. A series with an item in
// 'verify' is left out altogether.
Result<std::optional<ClaimedDownload>> next_queued_item(Connection& connection, std::string_view last_source) {
  using Found = std::optional<ClaimedDownload>;
  // The cursor compares bytes: the address columns are BINARY, and "" (nothing claimed yet) sorts before every
  // address, so all series rank alike then.
  auto stmt = connection.prepare(
      "SELECT x.id,x.attempt,x.source_url,x.presence,x.episode_key FROM download_item x "
      "JOIN anime_urls a ON a.url=x.source_url AND a.presence_token=x.presence "
      "WHERE x.state='queued' "
      "AND EXISTS(SELECT 1 FROM download_interest i WHERE i.item_id=x.id AND i.active=1) "
      "AND NOT EXISTS(SELECT 1 FROM download_item v WHERE v.source_url=x.source_url AND v.state='verify') "
      "ORDER BY CASE WHEN x.source_url>?1 THEN 0 ELSE 1 END,x.source_url,x.id LIMIT 1");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(last_source); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return Found{};
  return Found{ClaimedDownload{stmt->column_int64(0), stmt->column_int64(1), stmt->column_text(2),
                               stmt->column_int64(3), stmt->column_text(4)}};
}

// Claims at most one item, and gives an empty result when the limit is reached or nothing is
// queued. The write lock is taken before counting, so two callers cannot both take the last free
// place.
Result<std::optional<ClaimedDownload>> claim_next_download(Connection& connection, std::uint64_t limit) {
  using Found = std::optional<ClaimedDownload>;
  if (limit < 1 || limit > kMaxParallelLimit) return refuse(kBadTransferLimitText);
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto running =
      connection.query_int64("SELECT count(*) FROM download_item WHERE state IN ('running','cancelling')");
  if (!running) return pass(running);
  // Items being cancelled still count, so their places are free only once they have been settled.
  if (static_cast<std::uint64_t>(running->value_or(0)) >= limit) {
    if (auto c = transaction->commit(); !c) return pass(c);
    return Found{};
  }
  auto cursor = connection.prepare("SELECT last_source FROM download_scheduler WHERE singleton=1");
  if (!cursor) return pass(cursor);
  auto cursor_row = cursor->step();
  if (!cursor_row) return pass(cursor_row);
  // Without a scheduler row the empty text stands in, as if nothing had been claimed yet.
  const std::string last_source = *cursor_row ? cursor->column_text(0) : std::string();
  // Ends the read of the scheduler row before the same row is updated below.
  cursor = storage::Statement{};

  auto next = next_queued_item(connection, last_source);
  if (!next) return pass(next);
  if (!*next) {
    if (auto c = transaction->commit(); !c) return pass(c);
    return Found{};
  }
  ClaimedDownload claimed = std::move(**next);
  // SQLite turns an integer sum that overflows into a floating-point value, which would ruin the
  // attempt number.
  if (claimed.attempt == std::numeric_limits<std::int64_t>::max()) return refuse(kAttemptsExhaustedText);
  // The old state and attempt are part of the condition, so the update succeeds only on the row
  // that was picked. Progress starts again from zero with an unknown total.
  auto moved = changed_one(connection,
                           "UPDATE download_item SET state='running',attempt=attempt+1,received=0,total=NULL "
                           "WHERE id=? AND state='queued' AND attempt=?",
                           claimed.item_id, claimed.attempt);
  if (!moved) return pass(moved);
  if (!*moved) return refuse(kClaimChangedText);
  // The turn moves on in the same transaction as the claim: a claim that is not stored does not
  // cost the series its place.
  if (auto r = connection.execute("UPDATE download_scheduler SET last_source=? WHERE singleton=1", claimed.source_url);
      !r)
    return pass(r);
  if (auto c = transaction->commit(); !c) return pass(c);
  // The struct still holds the number read before the update: a row that went from 4 to 5 must be
  // handed out as 5.
  claimed.attempt += 1;
  return Found{std::move(claimed)};
}

Result<bool> download_item_still_running(Connection& connection, std::int64_t id, std::int64_t presence,
                                         std::int64_t attempt) {
  return attempt_guard(connection, id, presence, attempt, true);
}

// Prepares and binds the guard query once, so a caller that checks often does not have it parsed
// anew each time.
Result<RunningItemCheck> RunningItemCheck::prepare(Connection& connection, std::int64_t id, std::int64_t presence,
                                                   std::int64_t attempt) {
  auto stmt = connection.prepare(kAttemptGuardSql);
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(id, presence, attempt, true); !b) return pass(b);
  return RunningItemCheck(std::move(*stmt));
}

// Runs the same bound query again. False means the attempt has lost its item, while a database
// failure comes back as an error.
Result<bool> RunningItemCheck::still_running() {
  auto row = statement_.step();
  const bool held = row && *row && statement_.column_int64(0) != 0;
  // The column is read before this, as a reset gives up the row. It runs on failure too, so the
  // next call starts from a clean statement.
  statement_.reset();
  if (!row) return pass(row);
  return held;
}

// Unlike download_item_still_running it ignores the state, so an attempt that is being cancelled
// or was paused can still be current.
Result<bool> item_attempt_current(Connection& connection, std::int64_t id, std::int64_t presence,
                                  std::int64_t attempt) {
  return attempt_guard(connection, id, presence, attempt, false);
}

Result<std::optional<std::string>> read_attempt_destination(Connection& connection, std::int64_t id,
                                                            std::int64_t attempt) {
  auto stmt = connection.prepare("SELECT destination FROM download_attempt WHERE item_id=? AND attempt=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(id, attempt); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{stmt->column_text(0)};
}

// False means that no row matched: another attempt has taken over, or the item is in a state that
// cannot go to 'verify'.
Result<bool> mark_download_verify(Connection& connection, std::int64_t id, std::int64_t attempt,
                                  std::string_view reason) {
  return changed_one(connection,
                     "UPDATE download_item SET state='verify',reason=? WHERE id=? AND attempt=? "
                     "AND state IN ('running','cancelling','interrupted')",
                     reason, id, attempt);
}

// An item with a proof is not paused, since its bytes are already complete enough to be verified
// or settled.
Result<bool> pause_download_item(Connection& connection, std::int64_t id, std::int64_t attempt,
                                 std::string_view reason) {
  return changed_one(connection,
                     "UPDATE download_item SET state='paused',reason=? WHERE id=? AND attempt=? AND state='running' "
                     "AND proof IS NULL",
                     reason, id, attempt);
}

// Gives an attempt that ended without success its next state, and closes the requests that have
// nothing left to wait for.
Result<void> settle_failed_item(Connection& connection, std::int64_t id, std::int64_t attempt,
                                std::string_view reason, std::int64_t now) {
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto stmt = connection.prepare("SELECT state,proof IS NOT NULL FROM download_item WHERE id=? AND attempt=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(id, attempt); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return refuse(kAttemptNotCurrentText);
  const std::string state = stmt->column_text(0);
  const bool proof = stmt->column_int64(1) != 0;
  stmt = storage::Statement{};
  // A paused or already settled item is refused, so a late worker cannot overwrite its state.
  if (state != "running" && state != "cancelling") return refuse(kAttemptNotCurrentText);
  auto wanted = holds(connection, "SELECT EXISTS(SELECT 1 FROM download_interest WHERE item_id=? AND active=1)", id);
  if (!wanted) return pass(wanted);

  // The first match wins. A proof leads to 'verify' even when nobody wants the item any more. An
  // item in 'cancelling' that is still wanted goes back to 'queued', unless the reason is
  // "shutdown", which makes it 'interrupted'.
  std::string_view next = "failed";
  if (proof) next = "verify";
  else if (!*wanted) next = "cancelled";
  else if (reason == "shutdown") next = "interrupted";
  else if (state == "cancelling") next = "queued";

  if (auto r = connection.execute("UPDATE download_item SET state=?,reason=? WHERE id=? AND attempt=?", next, reason,
                                  id, attempt);
      !r)
    return pass(r);
  // These two states end the item for its requests, so its interests are switched off first; the
  // request update then counts the interests that are still active. The other states keep them, as
  // the item may go on.
  if (next == "cancelled" || next == "failed") {
    if (auto r = connection.execute("UPDATE download_interest SET active=0 WHERE item_id=?", id); !r) return pass(r);
    // Every request this item leaves without a wanted episode is finished now, whichever item it was waiting on.
    if (auto r = connection.execute(
            "UPDATE download_request SET state='failed',terminal_result='item_failed',finished_at=? "
            "WHERE state='active' AND request_id IN (SELECT request_id FROM download_interest WHERE item_id=?) "
            "AND NOT EXISTS(SELECT 1 FROM download_interest z WHERE z.request_id=download_request.request_id "
            "AND z.active=1)",
            now, id);
        !r)
      return pass(r);
  }
  return transaction->commit();
}

}  // namespace keldo::downloads
