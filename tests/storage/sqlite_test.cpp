/*
 * Exercises the SQLite wrapper on in-memory databases, and on files in a temporary folder where
 * opening, the log or copying matters. Calls return either a value or an error, and a step that
 * succeeds still says whether there is a row, so many checks look at two layers. Transactions,
 * savepoints and write scopes undo their work when they are destroyed unfinished, which makes the
 * inner braces part of what is tested. The row counts after such a block show what survived it.
 */
#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage_test_util.hpp"

namespace keldo::storage {
namespace {

using test::TempDir;

// Each ":memory:" connection has its own empty database that disappears with it, so tests share no
// tables.
Connection open_memory() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c) << c.error().internal;
  return std::move(*c);
}

TEST(Sqlite, BindsAndReadsEveryKindOfValue) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  // The explicit length 3 keeps the NUL and the 'b' after it; built from the literal alone, the
  // string would end at "a". The value must come back whole, so binding and reading have to go by
  // length.
  const std::string with_nul("a\0b", 3);
  auto changed = c.execute("INSERT INTO t VALUES (?,?,?,?,?)", std::int64_t{INT64_MAX}, 2.5, with_nul, Blob(bytes),
                           std::optional<std::string>{});
  ASSERT_TRUE(changed) << changed.error().internal;
  // On success execute gives the number of changed rows.
  EXPECT_EQ(*changed, 1);

  auto stmt = c.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(stmt);
  auto row = stmt->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(stmt->column_int64(0), INT64_MAX);
  EXPECT_DOUBLE_EQ(stmt->column_double(1), 2.5);
  EXPECT_EQ(stmt->column_text(2), with_nul);
  EXPECT_EQ(stmt->column_blob(3), bytes);
  EXPECT_TRUE(stmt->column_is_null(4));
  EXPECT_FALSE(stmt->column_optional_text(4).has_value());
  EXPECT_TRUE(stmt->column_text_strict(2));
  // The strict read refuses a column that does not hold text, where SQLite itself would convert
  // the integer. The error names the type, the index and the column.
  auto strict = stmt->column_text_strict(0);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().internal, "Invalid column type Integer at index: 0, name: i");
  auto done = stmt->step();
  ASSERT_TRUE(done);
  // The end of the rows is a successful step that yields false, not an error.
  EXPECT_FALSE(*done);
}

TEST(Sqlite, EmptyTextBindsAsEmptyNotNull) {
  Connection c = open_memory();
  auto stmt = c.prepare("SELECT typeof(?)");
  ASSERT_TRUE(stmt);
  // A default string_view has a null data pointer, and sqlite3_bind_text turns a null pointer into
  // SQL NULL. The binding has to treat this case apart, or typeof would answer "null".
  ASSERT_TRUE(stmt->bind(1, std::string_view{}));
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_text(0), "text");
}

TEST(Sqlite, HostileTextStaysData) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(s TEXT)"));
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?)", hostile));
  // Finding the row by the same bound text shows two things: the table still exists, and the text
  // was stored unchanged.
  auto count = c.query_int64("SELECT count(*) FROM t WHERE s = ?", hostile);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value_or(-1), 1);
}

TEST(Sqlite, ErrorsCarrySqliteText) {
  Connection c = open_memory();
  // SQLite resolves names while compiling, so an unknown table is already reported by prepare,
  // before any step.
  auto bad = c.prepare("SELECT nope FROM missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().internal, "no such table: missing");
  ASSERT_TRUE(c.exec("CREATE TABLE t(v TEXT NOT NULL)"));
  auto null_insert = c.execute("INSERT INTO t VALUES (?)", null_value);
  ASSERT_FALSE(null_insert);
  EXPECT_EQ(null_insert.error().internal, "NOT NULL constraint failed: t.v");
  // The extended code belongs to the connection's latest failed call, so it is read before
  // anything else runs on c.
  EXPECT_EQ(c.extended_error_code(), SQLITE_CONSTRAINT_NOTNULL);
}

TEST(Sqlite, OpenFailureIsReported) {
  TempDir dir;
  // SQLite can create a database file but not the folder above it.
  auto c = Connection::open(dir.path() / "missing" / "x.sqlite3");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().internal, "unable to open database file");
  // This mode opens existing files only: the call must fail and also leave no empty file behind.
  auto ro = Connection::open(dir.path() / "absent.sqlite3", OpenMode::read_write);
  EXPECT_FALSE(ro);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.sqlite3"));
}

// A statement given back is kept for the next prepare of the same text, as new: reset, its bindings cleared.
// Two users at once get two statements; a kept one meets a changed table at its first step; and the kept
// statements never hold the file open after the connection closes.
TEST(SqliteStatementCache, KeptStatementsAreReusedAsNewAndNeverOutliveTheConnection) {
  TempDir dir;
  const auto path = dir.path() / "t.sqlite3";
  {
    auto opened = Connection::open(path);
    ASSERT_TRUE(opened);
    Connection c = std::move(*opened);
    // WAL mode is what gives the last check its meaning. A statement that is never finalized would
    // keep the connection from closing fully, and the -wal file would stay.
    ASSERT_TRUE(c.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES (1,'x');"));
    const char* select = "SELECT b FROM t WHERE a=?";
    sqlite3_stmt* first_handle = nullptr;
    {
      auto first = c.prepare(select);
      ASSERT_TRUE(first && first->bind_all(std::int64_t{1}));
      ASSERT_TRUE(*first->step());  // left mid-read: its reset gives the read lock back
      first_handle = first->handle();
      // The first statement is still in the middle of its read, so sharing its handle would let
      // one user reset or rebind the other's query.
      auto beside = c.prepare(select);
      ASSERT_TRUE(beside);
      EXPECT_NE(beside->handle(), first_handle);
    }
    // Locals are destroyed in reverse order, so beside was given back before first, and the handle
    // handed out now is the one from first.
    auto again = c.prepare(select);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first_handle);
    auto row = again->step();  // no binding left over: NULL matches nothing
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
    // Assigning an empty statement gives the handle back, so the prepare after the schema change
    // can meet the kept one.
    again = Statement();
    EXPECT_FALSE(c.in_transaction());

    ASSERT_TRUE(c.exec("ALTER TABLE t RENAME COLUMN b TO c"));
    // Succeeds although column b is gone, because the kept statement is not compiled again here.
    // SQLite notices the changed schema at the first step, recompiles the text and only then
    // fails.
    auto stale = c.prepare(select);
    ASSERT_TRUE(stale);
    ASSERT_TRUE(stale->bind_all(std::int64_t{1}));
    auto failed = stale->step();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().internal, "no such column: b");
    // Compiles the text against the present schema, so the same error already arrives at prepare.
    auto fresh = c.prepare_fresh(select);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().internal, "no such column: b");
  }
  // The last connection closed for real: its log was checkpointed and removed.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST(SqliteTransaction, DroppedUnfinishedRollsBackAndCommitKeeps) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)"));
  {
    // Left without a commit at the end of the block, so the insert is rolled back and the count
    // below is 0.
    auto tx = Transaction::immediate(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t")->value_or(-1), 0);
  {
    auto tx = Transaction::deferred(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    // Once committed, the object no longer counts as active and its destruction leaves the row
    // alone.
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t")->value_or(-1), 1);
}

TEST(SqliteTransaction, DropAfterSqliteLeftTheTransactionDoesNothing) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)"));
  auto tx = Transaction::immediate(c);
  ASSERT_TRUE(tx);
  // Ends the transaction behind the back of tx, which still exists and has not been told.
  ASSERT_TRUE(c.exec("ROLLBACK"));
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3)"));  // autocommit now
  tx = std::unexpected(base::Error{"gone", {}});       // destroys the transaction object
  // Row 3 was committed on its own, so destroying tx must neither remove it nor fail.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t")->value_or(-1), 1);
}

TEST(SqliteTransaction, NestedBeginIsAnError) {
  Connection c = open_memory();
  auto outer = Transaction::immediate(c);
  ASSERT_TRUE(outer);
  auto inner = Transaction::immediate(c);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().internal, "cannot start a transaction within a transaction");
  // The refused inner begin must not end the outer transaction, which still belongs to its owner.
  EXPECT_TRUE(c.in_transaction());
}

TEST(SqliteSavepoint, RollbackUndoesOnlyItsPart) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)"));
  auto tx = Transaction::immediate(c);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
  {
    // The three blocks end a savepoint in three ways: rollback undoes 2, release keeps 3, and
    // dropping it undoes 4. With row 1 from outside them, "1,3" remains.
    auto sp = Savepoint::begin(c, "follow_failure");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(sp->rollback());
  }
  {
    auto sp = Savepoint::begin(c, "kept");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(sp->release());
  }
  {
    auto sp = Savepoint::begin(c, "dropped");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (4)"));
  }
  EXPECT_TRUE(c.in_transaction());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(c.query_int64("SELECT group_concat(v) FROM t")->has_value(), true);
  // The inner query sorts the rows first, so that the joined text can be compared exactly.
  auto stmt = c.prepare("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY v)");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(0), "1,3");
}

// A savepoint name cannot be bound as a parameter and has to become part of the SQL text, so only
// plain identifiers are let through.
TEST(SqliteSavepoint, RefusesNamesThatAreNotIdentifiers) {
  Connection c = open_memory();
  for (const char* name : {"", "1abc", "a b", "x; DROP TABLE t", "a-b"}) {
    EXPECT_FALSE(Savepoint::begin(c, name)) << name;
  }
  // SAVEPOINT outside a transaction would open one, so this shows that no refused name reached
  // SQLite.
  EXPECT_FALSE(c.in_transaction());
}

TEST(SqliteWriteScope, StandsAloneOrJoinsTheCallersTransaction) {
  Connection c = open_memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(v INTEGER)"));
  {
    auto alone = WriteScope::immediate(c);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(alone->commit());
  }
  EXPECT_FALSE(c.in_transaction());
  {
    auto outer = Transaction::immediate(c);
    ASSERT_TRUE(outer);
    {
      // A second BEGIN would be an error here, so the scope has to notice the open transaction and
      // work inside it.
      auto joined = WriteScope::immediate(c);
      ASSERT_TRUE(joined) << joined.error().internal;
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
      ASSERT_TRUE(joined->commit());
    }
    {
      // Dropping a joined scope undoes only its own part: row 3 goes, while rows 1 and 2 make up
      // the count of 2 below.
      auto dropped = WriteScope::deferred(c);
      ASSERT_TRUE(dropped);
      ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3)"));
    }
    EXPECT_TRUE(c.in_transaction());  // joining ended nothing of the caller's
    EXPECT_EQ(c.query_int64("SELECT count(*) FROM t")->value_or(-1), 2);
  }
  // The caller gave up: what the joined scope "committed" went with it.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t")->value_or(-1), 1);
}

TEST(SqliteBackup, CopiesEveryPageInSmallSteps) {
  TempDir dir;
  auto src = Connection::open(dir.path() / "src.sqlite3");
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->exec("CREATE TABLE t(v TEXT)"));
  // One transaction around all inserts avoids 6000 separate commits to the file.
  auto tx = Transaction::immediate(*src);
  ASSERT_TRUE(tx);
  // The text alone is 600,000 bytes, at least 147 pages of SQLite's default 4096 bytes, so steps
  // of 32 pages need five or more.
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(src->execute("INSERT INTO t VALUES (?)", std::string(100, 'a' + i % 26)));
  ASSERT_TRUE(tx->commit());
  auto dst = Connection::open(dir.path() / "dst.sqlite3");
  ASSERT_TRUE(dst);
  int pauses = 0;
  BackupOptions options;
  // Takes the place of the real wait between steps, so the test can count the pauses and check
  // their length without sleeping.
  options.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 5);
    ++pauses;
  };
  ASSERT_TRUE(backup_database(*src, *dst, options));
  EXPECT_GT(pauses, 2);  // more than 32 pages: several steps
  EXPECT_EQ(dst->query_int64("SELECT count(*) FROM t")->value_or(-1), 6000);
}

}  // namespace
}  // namespace keldo::storage
