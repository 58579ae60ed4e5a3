/*
 * Tests whether the database behind a connection can be used as schema version 6, 7 or 8, only
 * reading from it. Each verifier runs its steps in order and returns the first error, so later
 * steps may rely on what earlier ones proved. A verifier compares the version number first, then
 * hands the same depth down to the verifier below it, and only then looks at the tables its own
 * version needs. The helpers keep no state between calls; all they share is the connection.
 */
#include "storage/verify.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "storage/schema.hpp"
#include "storage/schema_version.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {
namespace {

// The column lists are views of temporaries that live only as long as the call they are written
// in, so a TableShape must not be stored.
struct TableShape {
  const char* table;
  std::initializer_list<const char*> columns;
};

// Preparing the select is enough: a missing table or column fails the prepare with SQLite's own text.
Result<void> check_shape(Connection& connection, std::initializer_list<TableShape> tables) {
  for (const TableShape& shape : tables) {
    // For example, download_interest with its three columns gives "SELECT
    // request_id,item_id,active FROM download_interest LIMIT 0". Names stay unquoted on
    // purpose-critical ground: SQLite can read an unknown double-quoted name as a string literal,
    // and a missing column would then pass.
    std::string sql = "SELECT ";
    bool first = true;
    for (const char* column : shape.columns) {
      if (!first) sql += ",";
      sql += column;
      first = false;
    }
    sql += fmt::format(" FROM {} LIMIT 0", shape.table);
    // The statement is never stepped, so the compile itself has to be the test. A kept statement
    // from `prepare` could come back without noticing that a column is gone.
    auto stmt = connection.prepare_fresh(sql);
    if (!stmt) return std::unexpected(stmt.error());
  }
  return {};
}

Result<void> check_foreign_keys(Connection& connection, std::initializer_list<const char*> tables,
                                const char* failure_text) {
  for (const char* table : tables) {
    // Table names here are constants of this file.
    auto stmt = connection.prepare(fmt::format("PRAGMA foreign_key_check({})", table));
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // One row already proves a broken reference, so the rest are not read; no row means the table
    // passes.
    if (*row) return base::fail(failure_text);
  }
  return {};
}

// `lowest` is a floor, not an exact match, because newer verifiers call older ones: number 8
// passes the floors 8, 7 and 6, while number 7 stops at floor 8.
Result<void> check_version_in(Connection& connection, int lowest) {
  auto version = read_schema_version(connection);
  if (!version) return std::unexpected(version.error());
  if (!version->supported || version->number < lowest) return base::fail(kMigrationIncompleteText);
  return {};
}

Result<void> check_integrity(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA integrity_check");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A sound file gives a single row "ok"; otherwise the rows describe problems, and the fixed text
  // replaces them. The missing-row test must stay first, since the column reads need a row.
  if (!*row || stmt->column_type(0) != ColumnType::text || stmt->column_text(0) != "ok") {
    return base::fail(kIntegrityFailedText);
  }
  return {};
}

// The stored counter is the upper bound for every token in anime_urls. With counter 5, tokens 1
// and 5 pass while 0 and 6 fail; two rows sharing token 3 pass the range query and are caught by
// the duplicate query.
Result<void> check_presence_tokens(Connection& connection) {
  auto counter_text = get_setting(connection, schema::kPresenceCounterKey);
  if (!counter_text) return std::unexpected(counter_text.error());
  // Two layers are unwrapped: the outer one tells whether the read worked, the inner one whether
  // the setting exists.
  if (!*counter_text) return base::fail(kNoRowsText);
  auto counter = parse_i64(**counter_text);
  if (!counter) return std::unexpected(counter.error());
  if (*counter < 0) return base::fail(kInvalidPresenceCounterText);
  auto out_of_range = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE presence_token<=0 OR presence_token>? OR request_seq<0 "
      "OR cover_seq<0 OR observation_attempt NOT IN (0,1))",
      *counter);
  if (!out_of_range) return std::unexpected(out_of_range.error());
  if (out_of_range->value_or(0) != 0) return base::fail(kInvalidPresenceCounterText);
  auto duplicated = connection.query_int64(
      "SELECT EXISTS(SELECT 1 FROM anime_urls GROUP BY presence_token HAVING count(*)>1)");
  if (!duplicated) return std::unexpected(duplicated.error());
  if (duplicated->value_or(0) != 0) return base::fail(kInvalidPresenceCounterText);
  return {};
}

}  // namespace

Result<void> verify_schema_v6(Connection& connection, VerifyDepth depth) {
  if (auto version = check_version_in(connection, 6); !version) return version;
  if (depth == VerifyDepth::full) {
    // Only this verifier calls the integrity check, so a full version 8 check still runs it once.
    if (auto sound = check_integrity(connection); !sound) return sound;
  }
  auto shape = check_shape(
      connection,
      {
          {"anime_urls", {"url", "presence_token", "request_seq", "cover_seq", "observation_attempt",
                          "observation_reason"}},
          {"observation_source", {"id", "source_url", "key_rule", "baseline_final_url", "revision", "current_valid",
                                  "last_outcome", "last_reason", "observed_count", "new_count",
                                  "baseline_established"}},
          {"observation_key", {"id", "source_id", "key_text", "raw_label"}},
          {"observation_collision", {"source_id", "key_text", "raw_label"}},
          {"observation_event", {"id", "source_id", "key_id", "acknowledged"}},
          {"observation_ack", {"id", "request_id", "source_id", "presence_token", "revision", "item_count"}},
          {"observation_ack_item", {"ack_id", "event_id"}},
      });
  if (!shape) return shape;
  // What follows reads table rows, which the shape depth avoids.
  if (depth == VerifyDepth::shape) return {};
  auto references = check_foreign_keys(connection,
                                       {"observation_key", "observation_collision", "observation_event",
                                        "observation_ack", "observation_ack_item"},
                                       kInvalidObservationReferenceText);
  if (!references) return references;
  // Runs after the shape check, which has shown that the anime_urls columns used in its queries
  // exist.
  return check_presence_tokens(connection);
}

Result<void> verify_schema_v7(Connection& connection, VerifyDepth depth) {
  if (auto version = check_version_in(connection, 7); !version) return version;
  if (auto v6 = verify_schema_v6(connection, depth); !v6) return v6;
  // download_attempt.resume_allowed is deliberately not among the checked columns.
  auto shape = check_shape(
      connection,
      {
          {"download_request", {"request_id", "payload_digest", "source_url", "presence", "kind", "state",
                                "terminal_result", "created_at", "finished_at", "details_compacted"}},
          {"download_item", {"id", "source_url", "presence", "episode_key", "state", "attempt", "reason", "received",
                             "total", "proof", "created_at"}},
          {"download_interest", {"request_id", "item_id", "active"}},
          {"download_attempt", {"item_id", "attempt", "presence", "stage_path", "destination", "device", "file_id",
                                "validator", "expected", "received", "checkpoint_sha256"}},
          {"download_scheduler", {"singleton", "last_source"}},
      });
  if (!shape) return shape;
  if (depth == VerifyDepth::shape) return {};
  return check_foreign_keys(connection, {"download_request", "download_item", "download_interest"},
                            kInvalidDownloadReferenceText);
}

Result<void> verify_schema_v8(Connection& connection, VerifyDepth depth) {
  if (auto version = check_version_in(connection, 8); !version) return version;
  if (auto v7 = verify_schema_v7(connection, depth); !v7) return v7;
  // Both depths do the same here; `depth` matters only through the version 7 call above.
  return check_shape(
      connection,
      {
          {"follow_source", {"source_url", "presence", "mode", "enabled", "epoch", "baseline", "next_due",
                             "retry_until", "failures", "complete", "last_result"}},
          {"follow_key", {"source_url", "presence", "epoch", "key_text"}},
          {"follow_outbox", {"request_id", "source_url", "presence", "epoch", "key_text", "state", "retry_at"}},
      });
}

Result<std::map<std::string, std::string>> collect_table_columns(Connection& connection, std::string_view table) {
  auto stmt = connection.prepare("SELECT name, type FROM pragma_table_info(?)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, table); !bound) return std::unexpected(bound.error());
  std::map<std::string, std::string> columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The map orders columns by name, so their order in the table is lost. An error on a later row
    // discards what was gathered, and the caller never sees a partial map.
    columns.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  return columns;
}

}  // namespace keldo::storage
