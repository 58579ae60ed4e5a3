/*
 * Keeps the follow state of each series in step with the library and turns the results of its
 * checks into the next due time and outbox rows. sync_follow_source creates or renews the row and
 * its epoch; next_due_follow_source then hands out a series with its presence and epoch, and the
 * check's outcome comes back through record_followed_keys or defer_failed_follow_check. Those
 * writes match on the presence and epoch handed out, so the result of an overtaken check finds no
 * row. The database holds all shared state, and the functions work on the connection they are
 * given.
 */
#include "storage/follow_ledger.hpp"

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "records/state_records.hpp"
#include "storage/ledger_util.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {

using ledger::pass;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The columns a synchronisation compares or carries over. The others are either reset by it or
// left untouched in the table.
struct FollowRow {
  std::int64_t presence = 0;
  std::string mode;
  bool enabled = false;
  std::int64_t epoch = 0;
  std::optional<std::int64_t> retry_until;
};

// A mode text other than "on" or "auto" counts as off. For example, "auto" with "planned" gives
// false, while "on" gives true whatever the watchlist says.
bool enabled_by_rule(std::string_view mode, std::string_view watchlist_state) {
  return mode == "on" || (mode == "auto" && watchlist_state == "watching");
}

// An empty optional means that the series has no row yet, which callers must tell apart from a
// failed read.
Result<std::optional<FollowRow>> read_follow_row(Connection& connection, std::string_view source_url) {
  auto stmt = connection.prepare("SELECT presence,mode,enabled,epoch,retry_until FROM follow_source WHERE source_url=?");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<FollowRow>{};
  return std::optional<FollowRow>{FollowRow{stmt->column_int64(0), stmt->column_text(1), stmt->column_int64(2) != 0,
                                            stmt->column_int64(3), stmt->column_optional_int64(4)}};
}

}  // namespace

std::string_view follow_mode_text(FollowMode mode) {
  switch (mode) {
    case FollowMode::automatic: return "auto";
    case FollowMode::on: return "on";
    case FollowMode::off: return "off";
  }
  // Reached only for a value outside the three enumerators.
  return "auto";
}

std::optional<FollowMode> follow_mode_from_text(std::string_view text) {
  if (text == "auto") return FollowMode::automatic;
  if (text == "on") return FollowMode::on;
  if (text == "off") return FollowMode::off;
  return std::nullopt;
}

// Clamps the wait before converting it to signed, then compares against kMax - wait so that the
// sum itself never overflows. With now = 1000, a wait of 60 gives 1060 and a wait of kMax gives
// kMax.
std::int64_t saturating_deadline(std::int64_t now, std::uint64_t wait_seconds) {
  const std::int64_t wait = wait_seconds > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(wait_seconds);
  if (wait > 0 && now > kMax - wait) return kMax;
  return now + wait;
}

// The loop stops once a day is reached, so a huge count can neither overflow nor run long. Counts
// 1, 2 and 4 give 900, 1800 and 7200; count 8 reaches 115200 and is cut to 86400. A count below 1
// gives 900 as well.
std::int64_t follow_backoff_seconds(std::int64_t failures) {
  std::int64_t backoff = 900;
  for (std::int64_t i = 1; i < failures && backoff < 86'400; ++i) backoff *= 2;
  return std::min<std::int64_t>(backoff, 86'400);
}

std::string follow_outbox_request_id(std::string_view source_url, std::int64_t presence, std::int64_t epoch,
                                     std::string_view key_text) {
  namespace json = base::json;
  // JSON quoting keeps the borders between the fields unambiguous. Changing the order or form of
  // the array would give the same key a different request id.
  const json::Value array(json::Array{json::Value(source_url), json::Value(static_cast<long long>(presence)),
                                      json::Value(static_cast<long long>(epoch)), json::Value(key_text)});
  const auto digest = base::sha256(json::write_compact(array));
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::string follow_calendar_key(std::string_view source_url) {
  return "follow.calendar.v1." + base::sha256_hex(source_url);
}

// Compares the stored row with the library's present token and the enabled rule, then inserts,
// restarts or merely refreshes the row. The caller's transaction matters because the cancelled
// outbox rows, the deleted keys and the new epoch must appear together.
Result<std::optional<FollowSyncState>> sync_follow_source(Connection& connection, std::string_view source_url,
                                                          std::int64_t now) {
  // A series without a watchlist row counts as "planned", so in mode "auto" it is not followed.
  auto series = connection.prepare(
      "SELECT a.presence_token,COALESCE((SELECT w.state FROM local_series_watchlist w WHERE w.source_url=a.url),"
      "'planned') FROM anime_urls a WHERE a.url=?");
  if (!series) return pass(series);
  KELDO_LEDGER_CHECK(series->bind_all(source_url));
  auto found = series->step();
  if (!found) return pass(found);
  if (!*found) return std::optional<FollowSyncState>{};
  const std::int64_t token = series->column_int64(0);
  const std::string watchlist_state = series->column_text(1);

  auto row = read_follow_row(connection, source_url);
  if (!row) return pass(row);
  const std::string mode = *row ? (*row)->mode : "auto";
  const bool old_enabled = *row && (*row)->enabled;
  const std::int64_t old_epoch = *row ? (*row)->epoch : 0;
  // Only an existing row can have a changed presence. For a new series, the change is decided by
  // the enabled flag alone.
  const bool presence_changed = *row && (*row)->presence != token;

  const bool enabled = enabled_by_rule(mode, watchlist_state);
  const bool changed = enabled != old_enabled || presence_changed;
  std::int64_t epoch = old_epoch;
  // Epoch 0 stands for none given yet. A new series that is not followed has changed == false,
  // since disabled equals the assumed old state, but it still needs its first epoch here.
  if (old_epoch == 0 || changed) {
    auto next = next_counter_value(old_epoch, kFollowEpochExhausted);
    if (!next) return std::unexpected(base::text_error(kFollowEpochExhausted));
    epoch = *next;
  }

  // Only pending outbox rows are cancelled; rows in another state keep it. Deleting the keys makes
  // the next check of an enabled row build a new baseline instead of comparing with the old
  // generation.
  if (changed) {
    KELDO_LEDGER_CHECK(connection.execute(
        "UPDATE follow_outbox SET state='cancelled' WHERE source_url=? AND state='pending'", source_url));
    KELDO_LEDGER_CHECK(connection.execute("DELETE FROM follow_key WHERE source_url=?", source_url));
  }

  const std::string_view word = enabled ? follow_result::kAwaitingBaseline : follow_result::kDisabled;
  // A followed series is due at once. One that is not followed gets a NULL next_due, which the
  // search for due series skips.
  if (!*row) {
    KELDO_LEDGER_CHECK(connection.execute(
        "INSERT INTO follow_source(source_url,presence,mode,enabled,epoch,baseline,next_due,retry_until,failures,"
        "complete,last_result) VALUES (?,?,?,?,?,0,?,NULL,0,NULL,?)",
        source_url, token, mode, enabled, epoch, enabled ? std::optional<std::int64_t>(now) : std::nullopt, word));
  } else if (changed) {
    // A wait belongs to one presence, so a new presence drops it. Otherwise it outlives switching
    // off and on: with now = 1000 and retry_until = 1600, enabling the series makes it due at
    // 1600, not at 1000.
    const std::int64_t retry = presence_changed ? 0 : (*row)->retry_until.value_or(0);
    const std::optional<std::int64_t> next_due = enabled ? std::optional<std::int64_t>(std::max(now, retry)) : std::nullopt;
    const std::optional<std::int64_t> retry_until = presence_changed ? std::nullopt : (*row)->retry_until;
    KELDO_LEDGER_CHECK(connection.execute(
        "UPDATE follow_source SET presence=?,mode=?,enabled=?,epoch=?,baseline=0,next_due=?,retry_until=?,"
        "complete=NULL,failures=0,last_result=? WHERE source_url=?",
        token, mode, enabled, epoch, next_due, retry_until, word, source_url));
  } else {
    // Baseline, due time, failures and last result stay as they are, so repeated synchronisation
    // does not postpone or restart a check. The epoch can differ from the stored one here only if
    // that was 0.
    KELDO_LEDGER_CHECK(connection.execute(
        "UPDATE follow_source SET presence=?,mode=?,enabled=?,epoch=? WHERE source_url=?", token, mode, enabled, epoch,
        source_url));
  }
  return std::optional<FollowSyncState>{FollowSyncState{token, epoch, enabled}};
}

// The join demands the library's current presence token, so a row left from an earlier presence
// yields the defaults. The outbox subqueries also match the epoch and therefore leave out work of
// older generations.
Result<FollowStatus> follow_status(Connection& connection, std::string_view source_url) {
  auto stmt = connection.prepare(
      "SELECT f.mode,f.enabled,f.baseline,f.complete,f.next_due,f.last_result,"
      "(SELECT COUNT(*) FROM follow_outbox o WHERE o.source_url=f.source_url AND o.presence=f.presence "
      "AND o.epoch=f.epoch AND o.state='pending'),"
      "EXISTS(SELECT 1 FROM follow_outbox o WHERE o.source_url=f.source_url AND o.presence=f.presence "
      "AND o.epoch=f.epoch AND o.state='pending' AND o.retry_at>0) "
      "FROM follow_source f JOIN anime_urls a ON a.url=f.source_url AND a.presence_token=f.presence "
      "WHERE f.source_url=?");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
  auto row = stmt->step();
  if (!row) return pass(row);
  FollowStatus status;
  status.source_url = std::string(source_url);
  if (!*row) return status;
  status.mode = stmt->column_text(0);
  status.enabled = stmt->column_int64(1) != 0;
  status.baseline = stmt->column_int64(2) != 0;
  // NULL leaves the field unset, which keeps "not known" apart from "not complete".
  if (auto complete = stmt->column_optional_int64(3)) status.complete = *complete != 0;
  status.next_due = stmt->column_optional_int64(4);
  status.last_result = stmt->column_text(5);
  status.pending = stmt->column_int64(6);
  // Outbox rows start with retry_at 0, so this is true once at least one pending row has been
  // given a later retry time.
  status.pending_blocked = stmt->column_int64(7) != 0;
  return status;
}

// Synchronises twice within one transaction. Going from "auto" to "on" for a series being watched
// leaves enabled true, so the epoch, keys and baseline survive the change of mode.
Result<FollowStatus> set_follow_mode(Connection& connection, std::string_view source_url, std::string_view mode,
                                     std::int64_t now) {
  if (!follow_mode_from_text(mode)) return std::unexpected(base::text_error(kInvalidFollowMode));
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  // Makes sure that a row exists, since the UPDATE below would otherwise match nothing for a
  // series never synchronised before.
  auto first = sync_follow_source(connection, source_url, now);
  if (!first) return pass(first);
  if (!*first) return std::unexpected(base::text_error(kFollowSourceNotFound));
  KELDO_LEDGER_CHECK(connection.execute("UPDATE follow_source SET mode=? WHERE source_url=?", mode, source_url));
  // Applies the new mode: this call derives the enabled flag from it and starts a new epoch if the
  // flag changes.
  KELDO_LEDGER_CHECK(sync_follow_source(connection, source_url, now));
  KELDO_LEDGER_CHECK(tx->commit());
  return follow_status(connection, source_url);
}

// Matches the presence but not the epoch, because the wait concerns the series itself and must
// hold across a change of mode. Both times only move later: with retry_until = 2000, a wait ending
// at 1060 changes nothing there.
Result<void> defer_follow_source(Connection& connection, std::string_view source_url, std::int64_t presence,
                                 std::int64_t now, std::optional<std::uint64_t> wait_seconds) {
  if (!wait_seconds) return {};
  const std::int64_t until = saturating_deadline(now, *wait_seconds);
  // COALESCE is needed because SQLite's two-argument MAX returns NULL when either argument is
  // NULL. A NULL next_due stays NULL, so a wait does not schedule a series that has no planned
  // check.
  KELDO_LEDGER_CHECK(connection.execute(
      "UPDATE follow_source SET retry_until=MAX(COALESCE(retry_until,0),?),"
      "next_due=CASE WHEN next_due IS NULL THEN NULL ELSE MAX(next_due,?) END WHERE source_url=? AND presence=?",
      until, until, source_url, presence));
  return {};
}

namespace {

// Updates the follow row first and the calendar state second. It has no scope of its own, so the
// caller must undo the first write if the second fails.
Result<void> record_failure_body(Connection& connection, std::string_view source_url, std::int64_t presence,
                                 std::int64_t epoch, std::int64_t now, std::optional<std::uint64_t> wait_seconds) {
  auto stmt = connection.prepare(
      "SELECT failures,retry_until FROM follow_source WHERE source_url=? AND presence=? AND epoch=? AND enabled=1");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url, presence, epoch));
  auto row = stmt->step();
  if (!row) return pass(row);
  // The check was overtaken or the series is no longer followed, so its failure is dropped without
  // an error.
  if (!*row) return {};
  const std::int64_t failures = stmt->column_int64(0);
  const std::int64_t old_retry = stmt->column_optional_int64(1).value_or(0);
  const std::optional<std::int64_t> stored_retry = stmt->column_optional_int64(1);
  // Ends the read before the same row is updated. The columns are copied out above because a reset
  // statement has no current row.
  stmt->reset();
  if (failures < 0) return base::fail(kIntegerConversionFailed);
  // The test against kMax keeps the increment from overflowing. The cap of 8 loses nothing, as
  // that count already gives the longest back-off.
  const std::int64_t n = std::min(failures == kMax ? kMax : failures + 1, kFollowMaxFailures);
  const std::int64_t until = wait_seconds ? saturating_deadline(now, *wait_seconds) : 0;
  // Without a requested wait the stored value is written back as it was, NULL included, instead of
  // becoming 0.
  const std::optional<std::int64_t> retry_until = wait_seconds ? std::optional(std::max(old_retry, until)) : stored_retry;
  // The latest of the back-off, the earlier wait and the new wait wins. For a first failure at now
  // = 10000 with a wait of 3600 and no earlier one, these are 10900, 0 and 13600, so the check is
  // due at 13600.
  const std::int64_t next_due =
      std::max({saturating_deadline(now, static_cast<std::uint64_t>(follow_backoff_seconds(n))), old_retry, until});
  KELDO_LEDGER_CHECK(connection.execute(
      "UPDATE follow_source SET failures=?,retry_until=?,next_due=?,complete=NULL,last_result=? "
      "WHERE source_url=? AND presence=? AND epoch=?",
      n, retry_until, next_due, follow_result::kError, source_url, presence, epoch));

  const std::string key = follow_calendar_key(source_url);
  auto stored = get_setting(connection, key);
  if (!stored) return pass(stored);
  if (!*stored) return {};
  auto state = records::deserialize_calendar_state(**stored);
  if (!state) return pass(state);
  // A claim made for another presence or epoch belongs to a different generation and must stay.
  if (state->presence == presence && state->epoch == epoch && state->claim_pending) {
    state->claim_pending = false;
    KELDO_LEDGER_CHECK(put_setting(connection, key, records::serialize_calendar_state(*state)));
  }
  return {};
}

}  // namespace

// Runs the body in one write scope, so an unreadable calendar state also undoes the failure count
// and the due time already written.
Result<void> record_follow_failure(Connection& connection, std::string_view source_url, std::int64_t presence,
                                   std::int64_t epoch, std::int64_t now, std::optional<std::uint64_t> wait_seconds) {
  // Alone it takes the write lock before its first read: a read that later wants to write while another
  // connection commits is refused at once, busy time-out or not.
  auto scope = WriteScope::immediate(connection);
  if (!scope) return pass(scope);
  auto body = record_failure_body(connection, source_url, presence, epoch, now, wait_seconds);
  if (!body) return body;  // the scope's end undoes what the body wrote
  return scope->commit();
}

// Stores the keys, queues the new ones, then marks the baseline as taken. A first check of
// {"1","2"} only stores both keys; a later one of {"1","2","3"} queues just "3".
Result<void> record_followed_keys(Connection& connection, std::string_view source_url, std::int64_t presence,
                                  std::int64_t epoch, std::span<const std::string> keys, std::optional<bool> complete,
                                  std::int64_t now) {
  auto stmt = connection.prepare(
      "SELECT enabled,baseline,retry_until FROM follow_source WHERE source_url=? AND presence=? AND epoch=?");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url, presence, epoch));
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row || stmt->column_int64(0) == 0) return {};
  // Read before the final UPDATE sets the flag, as it decides for the whole call whether unseen
  // keys are queued.
  const bool had_baseline = stmt->column_int64(1) != 0;
  const std::int64_t retry = stmt->column_optional_int64(2).value_or(0);
  stmt->reset();

  auto insert_key = connection.prepare(
      "INSERT OR IGNORE INTO follow_key(source_url,presence,epoch,key_text) VALUES (?,?,?,?)");
  if (!insert_key) return pass(insert_key);
  auto insert_outbox = connection.prepare(
      "INSERT INTO follow_outbox(request_id,source_url,presence,epoch,key_text,state,retry_at) "
      "VALUES (?,?,?,?,?,'pending',0)");
  if (!insert_outbox) return pass(insert_outbox);
  for (const auto& key : keys) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // reused statements are reset before each binding.
    insert_key->reset();
    KELDO_LEDGER_CHECK(insert_key->bind_all(source_url, presence, epoch, key));
    KELDO_LEDGER_CHECK(insert_key->run());
    // The count must be read straight after the insert, before another write replaces it. An
    // ignored insert reports 0, so a key that is already stored, or repeated within the list, is
    // not queued again.
    if (connection.changes() != 1 || !had_baseline) continue;
    insert_outbox->reset();
    KELDO_LEDGER_CHECK(insert_outbox->bind_all(follow_outbox_request_id(source_url, presence, epoch, key), source_url,
                                               presence, epoch, key));
    KELDO_LEDGER_CHECK(insert_outbox->run());
  }

  // Only a definite true ends the checks; false and unknown both plan another. With now = 100000
  // that is 121600, or 130000 if a wait runs until then.
  const std::optional<std::int64_t> next_due =
      complete == true ? std::nullopt
                       : std::optional(std::max(saturating_deadline(now, kFollowRecheckSeconds), retry));
  const std::optional<std::int64_t> complete_column =
      complete ? std::optional<std::int64_t>(*complete ? 1 : 0) : std::nullopt;
  // The baseline is set even when the key list is empty, so the keys of the next check then count
  // as new. The failure count returns to 0, which restarts the back-off from its shortest step.
  KELDO_LEDGER_CHECK(connection.execute(
      "UPDATE follow_source SET baseline=1,complete=?,next_due=?,failures=0,last_result=? "
      "WHERE source_url=? AND presence=? AND epoch=?",
      complete_column, next_due, had_baseline ? follow_result::kCompared : follow_result::kBaseline, source_url,
      presence, epoch));
  return {};
}

Result<void> defer_failed_follow_check(Connection& connection, std::string_view source_url, std::int64_t presence,
                                       std::int64_t epoch, std::int64_t request_seq, std::int64_t now,
                                       std::optional<std::uint64_t> wait_seconds) {
  // The write lock is taken before the test below, so no other connection can start a new epoch or
  // request between the test and the writes.
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto current = follow_check_current(connection, source_url, presence, epoch, request_seq, false);
  if (!current) return pass(current);
  if (*current) {
    // The failure recorded next reads the raised retry_until back. As both steps take a maximum,
    // applying the same wait twice does not lengthen it.
    KELDO_LEDGER_CHECK(defer_follow_source(connection, source_url, presence, now, wait_seconds));
    KELDO_LEDGER_CHECK(record_follow_failure(connection, source_url, presence, epoch, now, wait_seconds));
  }
  return tx->commit();
}

Result<bool> follow_check_current(Connection& connection, std::string_view source_url, std::int64_t presence,
                                  std::int64_t epoch, std::int64_t request_seq, bool unfinished_only) {
  // IS NOT 1 also accepts a NULL complete, where an ordinary inequality would yield NULL and
  // reject the row. The arguments follow the order of the question marks, so unfinished_only comes
  // before request_seq.
  auto current = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM follow_source f JOIN anime_urls a ON a.url=f.source_url "
      "AND a.presence_token=f.presence WHERE f.source_url=? AND f.presence=? AND f.epoch=? AND f.enabled=1 "
      "AND (?=0 OR f.complete IS NOT 1) AND a.request_seq=? AND a.observation_attempt=0)",
      source_url, presence, epoch, unfinished_only, request_seq);
  if (!current) return pass(current);
  return current->value_or(0) != 0;
}

// Reserves nothing: the same series comes back on later calls until its due time, its state or the
// library changes.
Result<std::optional<DueFollowSource>> next_due_follow_source(Connection& connection, std::int64_t now) {
  auto stmt = connection.prepare(
      "SELECT f.source_url,f.presence,f.epoch FROM follow_source f JOIN anime_urls a ON a.url=f.source_url "
      "AND a.presence_token=f.presence WHERE f.enabled=1 AND f.complete IS NOT 1 AND f.next_due IS NOT NULL "
      "AND f.next_due<=? ORDER BY f.next_due,f.source_url LIMIT 1");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(now));
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<DueFollowSource>{};
  return std::optional<DueFollowSource>{
      DueFollowSource{stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2)}};
}

// Rows of every state count, cancelled ones included. COALESCE supplies the 0, since MAX over no
// rows is NULL.
Result<std::int64_t> follow_outbox_max_rowid(Connection& connection, std::string_view source_url,
                                              std::int64_t presence, std::int64_t epoch) {
  auto max = connection.query_int64(
      "SELECT COALESCE(MAX(rowid),0) FROM follow_outbox WHERE source_url=? AND presence=? AND epoch=?", source_url,
      presence, epoch);
  if (!max) return pass(max);
  return max->value_or(0);
}

Result<std::optional<std::string>> query_setting(Connection& connection, std::string_view key) {
  return get_setting(connection, key);
}

}  // namespace keldo::storage
