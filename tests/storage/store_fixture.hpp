// A fresh version 8 library database in a private temporary folder, for the store tests; more connections to
// the same file can be opened to play a competing writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage_test_util.hpp"

namespace keldo::storage::test {

struct StoreFixture {
  TempDir dir;
  std::optional<CacheDatabase> db;

  StoreFixture() { db = open_one(); }

  std::filesystem::path path() const { return dir.path() / "kel-do.sqlite3"; }

  std::optional<CacheDatabase> open_one() {
    auto opened = open_database(path(), dir.path() / "root");
    EXPECT_TRUE(opened) << opened.error().internal;
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }

  // A plain second connection to the same file with the given busy timeout.
  Connection second_connection(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(0)) {
    auto c = Connection::open(path(), OpenMode::read_write);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->set_busy_timeout(busy_timeout));
    EXPECT_TRUE(c->exec("PRAGMA foreign_keys = 1"));
    return std::move(*c);
  }

  Connection& c() { return db->connection(); }

  std::optional<std::string> setting(std::string_view key) {
    auto got = get_setting(c(), key);
    EXPECT_TRUE(got) << got.error().internal;
    return got ? *got : std::nullopt;
  }
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(put_setting(c(), key, value)); }
  void exec(const char* sql) {
    auto r = c().exec(sql);
    ASSERT_TRUE(r) << r.error().internal;
  }
  std::int64_t int_of(std::string_view sql, std::string_view arg) {
    auto v = c().query_int64(sql, arg);
    EXPECT_TRUE(v && v->has_value()) << sql;
    return v && v->has_value() ? **v : -1;
  }
};

// A competing writer that lets go while the caller waits for the lock: `other` takes the write lock and writes
// one row at once; the returned thread commits after `delay` (join it).
inline std::thread writer_committing_later(Connection& other, std::chrono::milliseconds delay) {
  auto held = std::make_shared<std::optional<Transaction>>();
  if (auto begun = Transaction::immediate(other)) held->emplace(std::move(*begun));
  EXPECT_TRUE(*held && put_setting(other, "held.v1", "1"));
  return std::thread([held, delay] {
    std::this_thread::sleep_for(delay);
    if (*held) {
      EXPECT_TRUE((*held)->commit());
    }
  });
}

}  // namespace keldo::storage::test
