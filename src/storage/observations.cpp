/*
 * Keeps the record of what was observed for each source: it starts requests, reports status,
 * stores acknowledgements and measures and checks the registry. The row in anime_urls holds the
 * request counters and the attempt mark, the row in observation_source the revision and the last
 * result; the status reader copes with either one missing. begin_observation_request hands out
 * numbers that later checks compare with the table, so an overtaken request can be recognised.
 * Starting a request and acknowledging events both raise the revision, which makes views read
 * earlier go stale. The public functions that write use an immediate transaction, so their checks
 * and writes form one step.
 */
#include "storage/observations.hpp"

#include <algorithm>
#include <limits>

#include "storage/follow_ledger.hpp"
#include "storage/ledger_util.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"

namespace keldo::storage {

using ledger::pass;

namespace {

// Counters are refused at this value before one is added, since the sum would overflow here and
// turn into a floating-point number in SQLite. The SQL statements spell out the same number.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A count other than one means either no such row or a revision at its limit. The caller checks
// that the row exists first, so that the error can only mean the limit.
Result<void> raise_revision_of_url(Connection& connection, std::string_view source_url) {
  auto changed = connection.execute(
      "UPDATE observation_source SET revision=revision+1 WHERE source_url=? AND revision<9223372036854775807",
      source_url);
  if (!changed) return pass(changed);
  if (*changed != 1) return base::fail(kObservationRevisionExhausted);
  return {};
}

// The query must take the source id as its one parameter and give two text columns, key first and
// label second. Rows keep the order of the query, and no rows give an empty list.
Result<std::vector<ObservationKeyLabel>> read_pairs(Connection& connection, std::string_view sql,
                                                    std::int64_t source_id) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_id));
  std::vector<ObservationKeyLabel> pairs;
  for (;;) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    pairs.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  return pairs;
}

}  // namespace

// Code 0 means there is no reason and gives no word. A code without its own case, such as 7, reads
// as "indisponibile", so an unfamiliar number in the database still yields a usable status.
std::optional<std::string_view> observation_reason_word(std::int64_t code) {
  switch (code) {
    case 0: return std::nullopt;
    case 1: return "collisione";
    case 2: return "url_finale_non_confrontabile";
    case 3: return "regola_non_confrontabile";
    case 4: return "chiave_non_confrontabile";
    case 5: return "limite_registro";
    case 6: return "limite_evidenze";
    case 8: return "writer_alternativo";
    case 9: return "lettura_fallita";
    case 10: return "cambio_presenza";
    default: return "indisponibile";
  }
}

std::string_view acknowledgement_outcome_text(AcknowledgementOutcome outcome) {
  switch (outcome) {
    case AcknowledgementOutcome::applied: return "applied";
    case AcknowledgementOutcome::already_applied: return "already_applied";
    case AcknowledgementOutcome::conflict: return "conflict";
  }
  // Reached only by a value outside the enumeration; it then reads as a conflict, never as a
  // success.
  return "conflict";
}

// Optional fields without a value are left out instead of being written as null, so a reader must
// test for their presence. The pending list is written even when it is empty.
base::json::Value observation_status_value(const ObservationStatus& status) {
  namespace json = base::json;
  json::Object object;
  object.push_back("source_url", status.source_url);
  if (status.presence_token) object.push_back("presence_token", static_cast<long long>(*status.presence_token));
  if (status.revision) object.push_back("revision", static_cast<long long>(*status.revision));
  object.push_back("baseline", status.baseline);
  object.push_back("last_outcome", status.last_outcome);
  object.push_back("last_recorded", status.last_recorded);
  if (status.reason) object.push_back("reason", *status.reason);
  if (status.observed_count) object.push_back("observed_count", static_cast<long long>(*status.observed_count));
  if (status.new_count) object.push_back("new_count", static_cast<long long>(*status.new_count));
  json::Array pending;
  for (const auto& event : status.pending) {
    json::Object item;
    item.push_back("id", static_cast<long long>(event.id));
    item.push_back("key", event.key);
    pending.emplace_back(std::move(item));
  }
  object.push_back("pending", std::move(pending));
  object.push_back("attempt", status.attempt);
  return object;
}

// Gives a request its place in the sequence of its source. Each refusal returns before the commit,
// so neither the counters nor anything the follow synchronisation wrote in this transaction
// remains.
Result<ObservationRequest> begin_observation_request(Connection& connection, std::string_view source_url,
                                                     bool automatic, std::optional<FollowPair> follow_pair,
                                                     bool honour_wait, const base::Clock& clock) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto stmt = connection.prepare("SELECT presence_token,request_seq,cover_seq FROM anime_urls WHERE url=?");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return base::fail(kSourceNotInLibrary);
  const std::int64_t presence = stmt->column_int64(0);
  const std::int64_t request_seq = stmt->column_int64(1);
  const std::int64_t cover_seq = stmt->column_int64(2);
  // The three numbers are copied out first because the columns cannot be read after the reset,
  // which ends the read before the same row is updated.
  stmt->reset();

  const std::int64_t now = base::unix_seconds(clock.wall_now());
  auto follow = sync_follow_source(connection, source_url, now);
  if (!follow) return pass(follow);
  if (!*follow) return base::fail(kSourceNotInLibrary);

  // A wait ends at the stored second itself: with retry_until 1000, a request at 999 is refused
  // and one at 1000 goes on. No matching row or a null time means there is no wait. The presence
  // token keeps a wait stored under another token from counting.
  if (honour_wait) {
    auto wait = connection.prepare("SELECT retry_until FROM follow_source WHERE source_url=? AND presence=?");
    if (!wait) return pass(wait);
    KELDO_LEDGER_CHECK(wait->bind_all(source_url, presence));
    auto found = wait->step();
    if (!found) return pass(found);
    if (*found) {
      auto until = wait->column_optional_int64(0);
      if (until && now < *until) return std::unexpected(base::text_error(kWaitBeforeRetry));
    }
  }
  // An automatic request must bring the pair it was planned with, and it is compared with the
  // state just synchronised. A request planned at epoch 2 is refused once the epoch is 3, and so
  // is one without a pair. Manual requests skip these checks and go ahead even when following is
  // off.
  if (automatic) {
    if (!(*follow)->enabled) return std::unexpected(base::text_error(kAutomaticCheckDisabled));
    if (!follow_pair || follow_pair->presence_token != (*follow)->presence_token ||
        follow_pair->epoch != (*follow)->epoch)
      return std::unexpected(base::text_error(kFollowEpochSuperseded));
  }
  if (request_seq == kMax) return base::fail(kRequestSequenceExhausted);
  if (cover_seq == kMax) return base::fail(kCoverSequenceExhausted);
  // Both counters move together with the attempt mark. While the mark is 1,
  // read_observation_status reports the attempt as "non_concluso".
  KELDO_LEDGER_CHECK(connection.execute(
      "UPDATE anime_urls SET request_seq=?,cover_seq=?,observation_attempt=1 WHERE url=?", request_seq + 1,
      cover_seq + 1, source_url));
  auto observed = observation_source_exists(connection, source_url);
  if (!observed) return pass(observed);
  // Raising the revision makes an acknowledgement based on an earlier view end in a conflict. A
  // source without a row here has no revision to raise.
  if (*observed) KELDO_LEDGER_CHECK(raise_revision_of_url(connection, source_url));
  KELDO_LEDGER_CHECK(tx->commit());
  // The request carries the raised counters, as now stored: if the row held request_seq 7, this
  // request is number 8, and a later one that takes 9 makes it outdated.
  return ObservationRequest{(*follow)->enabled, (*follow)->epoch, std::string(source_url), presence,
                            request_seq + 1,    cover_seq + 1,     automatic};
}

// A changed token, a newer request or a closed attempt each give false, as does a source no longer
// in the library. The answer is a single read, so it stays true for a following write only if the
// caller already holds a transaction.
Result<bool> observation_request_current(Connection& connection, const ObservationRequest& request) {
  auto current = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=? AND presence_token=? AND request_seq=? "
      "AND observation_attempt=1)",
      request.source_url, request.presence_token, request.request_seq);
  if (!current) return pass(current);
  return current->value_or(0) != 0;
}

// Unlike observation_request_current, this does not ask for an open attempt, so settings can still
// be stored after the attempt is closed, as long as no newer request has started. False means
// nothing was written; a failure on one setting drops those before it as well.
Result<bool> put_setting_if_request_current(Connection& connection, const ObservationRequest& request,
                                            std::span<const std::pair<std::string, std::string>> settings) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto current = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=? AND presence_token=? AND request_seq=?)",
      request.source_url, request.presence_token, request.request_seq);
  if (!current) return pass(current);
  if (current->value_or(0) == 0) return false;
  for (const auto& [key, value] : settings) KELDO_LEDGER_CHECK(put_setting(connection, key, value));
  KELDO_LEDGER_CHECK(tx->commit());
  return true;
}

Result<ObservationStatus> read_observation_status(Connection& connection, std::string_view source_url) {
  // The transaction only reads; it makes the three queries below see the same state, so the
  // revision belongs to the pending events returned with it.
  auto tx = Transaction::deferred(connection);
  if (!tx) return pass(tx);
  ObservationStatus status;
  status.source_url = std::string(source_url);

  bool library_row = false;
  std::int64_t attempt = 0;
  std::int64_t library_reason = 0;
  {
    auto stmt =
        connection.prepare("SELECT presence_token,observation_attempt,observation_reason FROM anime_urls WHERE url=?");
    if (!stmt) return pass(stmt);
    KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
    auto row = stmt->step();
    if (!row) return pass(row);
    if (*row) {
      library_row = true;
      status.presence_token = stmt->column_int64(0);
      attempt = stmt->column_int64(1);
      library_reason = stmt->column_int64(2);
    }
  }

  bool observation_row = false;
  std::int64_t source_id = 0, current_valid = 0, last_outcome = 0, last_reason = 0;
  std::optional<std::int64_t> observed_count, new_count;
  {
    auto stmt = connection.prepare(
        "SELECT id,revision,baseline_established,current_valid,last_outcome,last_reason,observed_count,new_count "
        "FROM observation_source WHERE source_url=?");
    if (!stmt) return pass(stmt);
    KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
    auto row = stmt->step();
    if (!row) return pass(row);
    if (*row) {
      observation_row = true;
      source_id = stmt->column_int64(0);
      status.revision = stmt->column_int64(1);
      status.baseline = stmt->column_int64(2) != 0;
      current_valid = stmt->column_int64(3);
      last_outcome = stmt->column_int64(4);
      last_reason = stmt->column_int64(5);
      observed_count = stmt->column_optional_int64(6);
      new_count = stmt->column_optional_int64(7);
    }
  }

  // Pending events are listed whatever the last outcome was, and even when the source has left the
  // library, because they stay open until acknowledged.
  if (observation_row) {
    auto stmt = connection.prepare(
        "SELECT e.id,k.key_text FROM observation_event e JOIN observation_key k ON k.id=e.key_id "
        "AND k.source_id=e.source_id WHERE e.source_id=? AND e.acknowledged=0 ORDER BY e.id");
    if (!stmt) return pass(stmt);
    KELDO_LEDGER_CHECK(stmt->bind_all(source_id));
    for (;;) {
      auto row = stmt->step();
      if (!row) return pass(row);
      if (!*row) break;
      status.pending.push_back({stmt->column_int64(0), stmt->column_text(1)});
    }
  }

  // A reason on the library row wins over the one recorded with the last observation. With 5 there
  // and 9 here the status says "limite_registro"; with 0 there it says "lettura_fallita".
  const std::int64_t reason = library_row && library_reason != 0 ? library_reason : (observation_row ? last_reason : 0);
  if (auto word = observation_reason_word(reason)) status.reason = std::string(*word);

  std::string recorded = "non_iniziato";
  if (observation_row && last_outcome == 1) recorded = "confrontabile";
  if (observation_row && last_outcome == 2) recorded = "indisponibile";
  status.last_recorded = recorded;

  // last_recorded tells what was stored, last_outcome whether it still holds. A stored outcome 1
  // with current_valid 0 gives "confrontabile" for the first and "indisponibile" for the second.
  if (!library_row) {
    status.last_outcome = "fonte_assente";
  } else if (!observation_row) {
    status.last_outcome = reason != 0 ? "indisponibile" : "non_iniziato";
  } else {
    status.last_outcome = current_valid == 1 ? recorded : "indisponibile";
  }
  // Counts are given only with a comparison that still holds; otherwise they would describe an
  // outdated one.
  if (status.last_outcome == "confrontabile") {
    status.observed_count = observed_count;
    status.new_count = new_count;
  }
  status.attempt = library_row && attempt != 0 ? "non_concluso" : "nessuno";
  KELDO_LEDGER_CHECK(tx->commit());
  return status;
}

// Marks events as seen, all of them or none. The request id makes a repeat harmless: the same call
// sent twice gives applied and then already_applied.
Result<AcknowledgementOutcome> store_observation_acknowledgement(Connection& connection, std::string_view source_url,
                                                                 std::int64_t presence_token, std::int64_t revision,
                                                                 const AcknowledgementRequestId& request_id,
                                                                 std::span<const std::int64_t> event_ids) {
  if (event_ids.empty()) return base::fail(kEmptyAcknowledgement);
  std::vector<std::int64_t> ids(event_ids.begin(), event_ids.end());
  // Sorting brings equal ids together for the duplicate test and gives the same order as the
  // stored items are read in below, so {5,3} matches a stored {3,5}.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return base::fail(kDuplicateAcknowledgedEvent);

  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  const Blob request_blob{std::span<const std::uint8_t>(request_id)};
  {
    // The request id is looked up before the current state is checked. The first application
    // raised the revision, so a repeat of it would otherwise be taken for a conflict.
    auto stmt = connection.prepare(
        "SELECT a.id,s.source_url,a.presence_token,a.revision,a.item_count FROM observation_ack a "
        "JOIN observation_source s ON s.id=a.source_id WHERE a.request_id=?");
    if (!stmt) return pass(stmt);
    KELDO_LEDGER_CHECK(stmt->bind_all(request_blob));
    auto row = stmt->step();
    if (!row) return pass(row);
    if (*row) {
      const std::int64_t ack_id = stmt->column_int64(0);
      const bool same_view = stmt->column_text(1) == source_url && stmt->column_int64(2) == presence_token &&
                             stmt->column_int64(3) == revision;
      const std::int64_t item_count = stmt->column_int64(4);
      // A negative count would turn into a huge number in the unsigned comparison below.
      if (item_count < 0) return base::fail(kIntegerConversionFailed);
      auto items = connection.prepare("SELECT event_id FROM observation_ack_item WHERE ack_id=? ORDER BY event_id");
      if (!items) return pass(items);
      KELDO_LEDGER_CHECK(items->bind_all(ack_id));
      std::vector<std::int64_t> stored;
      for (;;) {
        auto item = items->step();
        if (!item) return pass(item);
        if (!*item) break;
        stored.push_back(items->column_int64(0));
      }
      // Source, token, revision and the whole list of events must match. If {3,5} was stored under
      // this id, a call with {3} is an error and not a success.
      if (same_view && static_cast<std::uint64_t>(item_count) == ids.size() && stored == ids)
        return AcknowledgementOutcome::already_applied;
      return base::fail(kAcknowledgementReused);
    }
  }

  // The source must be in the library and in the ledger, with exactly the token and revision the
  // caller saw. If anything moved since, there is no row, and the caller has to read the status
  // again.
  auto source = connection.query_int64(
      "SELECT s.id FROM observation_source s JOIN anime_urls a ON a.url=s.source_url "
      "WHERE s.source_url=? AND a.presence_token=? AND s.revision=?",
      source_url, presence_token, revision);
  if (!source) return pass(source);
  if (!*source) return AcknowledgementOutcome::conflict;
  const std::int64_t source_id = **source;
  {
    auto pending = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM observation_event WHERE id=? AND source_id=? AND acknowledged=0)");
    if (!pending) return pass(pending);
    // Every id is checked before the first write, so one event that is unknown, already
    // acknowledged or of another source turns the whole call into a conflict.
    for (const auto id : ids) {
      // SQLite does not accept new bindings on a statement that has been stepped and not reset.
      pending->reset();
      KELDO_LEDGER_CHECK(pending->bind_all(id, source_id));
      auto row = pending->step();
      if (!row) return pass(row);
      if (!*row || pending->column_int64(0) == 0) return AcknowledgementOutcome::conflict;
    }
  }
  auto raised = connection.execute(
      "UPDATE observation_source SET revision=revision+1 WHERE id=? AND revision<9223372036854775807", source_id);
  if (!raised) return pass(raised);
  if (*raised != 1) return base::fail(kObservationRevisionExhausted);
  // The revision stored is the one the caller sent, not the raised one. An acknowledgement of view
  // 7 leaves the source at 8 but keeps 7, so that a repeat with 7 is recognised above.
  KELDO_LEDGER_CHECK(connection.execute(
      "INSERT INTO observation_ack(request_id,source_id,presence_token,revision,item_count) VALUES (?,?,?,?,?)",
      request_blob, source_id, presence_token, revision, static_cast<std::int64_t>(ids.size())));
  // Has to be read before the loop, whose inserts change the last row id.
  const std::int64_t ack_id = connection.last_insert_rowid();
  for (const auto id : ids) {
    KELDO_LEDGER_CHECK(
        connection.execute("UPDATE observation_event SET acknowledged=1 WHERE id=? AND source_id=?", id, source_id));
    KELDO_LEDGER_CHECK(connection.execute("INSERT INTO observation_ack_item(ack_id,event_id) VALUES (?,?)", ack_id, id));
  }
  KELDO_LEDGER_CHECK(tx->commit());
  return AcknowledgementOutcome::applied;
}

// SQLite adds the lengths up table by table, so a commit costs one pass over the registry's columns instead of
// handing every text of the library to this program.
Result<std::uint64_t> observation_registry_bytes(Connection& connection) {
  // The length of a text counts characters and stops at a zero character, whereas that of a blob
  // counts bytes: "è" is one character but two bytes in UTF-8. The sum over an empty table is null
  // and is turned into 0.
  auto stmt = connection.prepare(
      "SELECT (SELECT COALESCE(SUM(length(CAST(source_url AS BLOB))),0) FROM observation_source),"
      "(SELECT COALESCE(SUM(length(CAST(baseline_final_url AS BLOB))),0) FROM observation_source),"
      "(SELECT COALESCE(SUM(length(CAST(key_text AS BLOB))),0) FROM observation_key),"
      "(SELECT COALESCE(SUM(length(CAST(raw_label AS BLOB))),0) FROM observation_key),"
      "(SELECT COALESCE(SUM(length(CAST(key_text AS BLOB))),0) FROM observation_collision),"
      "(SELECT COALESCE(SUM(length(CAST(raw_label AS BLOB))),0) FROM observation_collision)");
  if (!stmt) return pass(stmt);
  auto row = stmt->step();
  if (!row) {
    // SQLite's own SUM stops at the signed 64-bit range.
    if (row.error().internal.find("integer overflow") != std::string::npos) return base::fail(kObservationByteOverflow);
    return pass(row);
  }
  std::uint64_t total = 0;
  for (int column = 0; column < 6; ++column) {
    const std::int64_t part = stmt->column_int64(column);
    if (part < 0) return base::fail(kObservationByteOverflow);
    // Tested before adding because an unsigned sum would wrap silently. Two parts at the signed
    // limit still fit; a third would not.
    if (total > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(part))
      return base::fail(kObservationByteOverflow);
    total += static_cast<std::uint64_t>(part);
  }
  return total;
}

// Gives a ceiling for the figure of observation_registry_bytes, since whole pages are counted. An
// empty result means that no ceiling is known, not that the registry is empty.
Result<std::optional<std::uint64_t>> observation_registry_bytes_bound(Connection& connection) {
  // Every text of the registry is stored in one of these tables' pages (overflow pages included).
  auto stmt = connection.prepare(
      "SELECT COALESCE(SUM(pgsize),0) FROM dbstat WHERE aggregate=TRUE "
      "AND name IN ('observation_source','observation_key','observation_collision')");
  // SQLite offers dbstat only when built with it, so a failed prepare counts as no answer. An
  // error while stepping is passed on.
  if (!stmt) return std::optional<std::uint64_t>{};
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row || stmt->column_int64(0) < 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(stmt->column_int64(0))};
}

Result<bool> observation_source_exists(Connection& connection, std::string_view source_url) {
  auto exists = connection.query_int64("SELECT EXISTS(SELECT 1 FROM observation_source WHERE source_url=?)", source_url);
  if (!exists) return pass(exists);
  return exists->value_or(0) != 0;
}

// An unknown source is a success with an empty value; errors are kept for failed queries.
Result<std::optional<ObservationSourceRow>> read_observation_source(Connection& connection,
                                                                    std::string_view source_url) {
  auto stmt = connection.prepare(
      "SELECT id,key_rule,baseline_final_url,baseline_established FROM observation_source WHERE source_url=?");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<ObservationSourceRow>{};
  return std::optional<ObservationSourceRow>{ObservationSourceRow{
      stmt->column_int64(0), stmt->column_int64(1), stmt->column_text(2), stmt->column_int64(3) != 0}};
}

Result<std::optional<std::int64_t>> observation_source_id(Connection& connection, std::string_view source_url) {
  return connection.query_int64("SELECT id FROM observation_source WHERE source_url=?", source_url);
}

// Returns the keys of this source and those of all sources from a single statement, so both counts
// come from the same state. An unknown source falls back to id -1, which no key is expected to
// carry: with ten keys stored it gives 0 and 10.
Result<ObservationKeyCounts> count_observation_keys(Connection& connection, std::string_view source_url) {
  auto stmt = connection.prepare(
      "SELECT (SELECT COUNT(*) FROM observation_key WHERE source_id=COALESCE((SELECT id FROM observation_source "
      "WHERE source_url=?),-1)),(SELECT COUNT(*) FROM observation_key)");
  if (!stmt) return pass(stmt);
  KELDO_LEDGER_CHECK(stmt->bind_all(source_url));
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return base::fail(kNoRowsText);
  return ObservationKeyCounts{stmt->column_int64(0), stmt->column_int64(1)};
}

// Byte order is asked for explicitly, so the sequence does not depend on the collation of the
// column.
Result<std::vector<ObservationKeyLabel>> read_observation_keys(Connection& connection, std::int64_t source_id) {
  return read_pairs(connection,
                    "SELECT key_text,raw_label FROM observation_key WHERE source_id=? ORDER BY key_text COLLATE BINARY",
                    source_id);
}

// No order is requested here, so callers must not rely on one.
Result<std::vector<ObservationKeyLabel>> read_observation_collisions(Connection& connection, std::int64_t source_id) {
  return read_pairs(connection, "SELECT key_text,raw_label FROM observation_collision WHERE source_id=?", source_id);
}

// The counter comes back as the stored text, and turning it into a number is left to the caller. A
// missing setting is an error and is not read as 0.
Result<std::string> read_presence_counter(Connection& connection) {
  auto value = get_setting(connection, schema::kPresenceCounterKey);
  if (!value) return pass(value);
  if (!*value) return base::fail(kNoRowsText);
  return **value;
}

// Tokens must lie between 1 and the counter and occur once, sequences must not be negative, and
// the attempt mark is 0 or 1. With counter 5, the tokens 1, 2 and 5 pass because gaps are allowed,
// while a 6 or a second 5 makes the result true.
Result<bool> presence_tokens_invalid(Connection& connection, std::int64_t counter) {
  auto invalid = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE presence_token<=0 OR presence_token>? OR request_seq<0 "
      "OR cover_seq<0 OR observation_attempt NOT IN (0,1)) OR EXISTS(SELECT presence_token FROM anime_urls "
      "GROUP BY presence_token HAVING COUNT(*)>1)",
      counter);
  if (!invalid) return pass(invalid);
  return invalid->value_or(0) != 0;
}

}  // namespace keldo::storage
