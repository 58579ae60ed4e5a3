// A data root with a library database and a library folder for the download tests: series with episodes,
// ledger rows written directly where a test needs a state the public operations reach only slowly, and a dump
// of the five ledger tables to show that a refusal changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"
#include "temp_dir.hpp"

namespace keldo::downloads::test {

using keldo::test::TempDir;

inline constexpr std::string_view kSeriesA = "https://www.animeworld.so/play/alfa.a1";
inline constexpr std::string_view kSeriesB = "https://www.animeworld.so/play/beta.b2";
// One fixed timestamp for the rows written here, so a test can tell a time passed in by its
// offset, as with kNow + 9 for a completion.
inline constexpr std::int64_t kNow = 1'767'225'600;

// Request ids: 32 lower-case hex digits made from a small number.
inline std::string rid(int n) {
  // The buffer holds 32 digits and the terminating zero. "%032x" pads on the left: rid(1) is 31
  // zeros and a 1, rid(26) ends in "1a".
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// db is declared after data, so it is destroyed first and the database closes while its directory
// object still exists.
struct DownloadFixture {
  TempDir data;
  std::optional<storage::CacheDatabase> db;

  // The check is an EXPECT because a gtest ASSERT expands to a return statement that a constructor
  // does not accept.
  DownloadFixture() {
    auto opened = storage::open_library_database(data.path());
    EXPECT_TRUE(opened) << opened.error().internal;
    db = std::move(*opened);
  }

  // The helpers all work on this one connection, so rows they write between a BEGIN and a COMMIT
  // belong to the same transaction as the code under test.
  storage::Connection& c() { return db->connection(); }
  std::filesystem::path library() const { return data.path() / "library"; }
  std::filesystem::path database_path() const { return db->path(); }

  // The constructor does not do this, so a test that needs the library folder calls it first. A
  // failed ASSERT in this or another void helper leaves the helper only; the calling test goes on.
  void use_library_root() {
    std::filesystem::create_directories(library());
    ASSERT_TRUE(storage::put_setting(c(), storage::kLibraryRootPathKey, library().string()));
  }

  // The series' default folder under the library root (status "in corso", language "sub ita").
  std::filesystem::path series_folder(const std::string& title) const {
    // Builds the path without creating it. The title is used as it stands, so "AC/DC" would give
    // two nested folders.
    return library() / "in_corso" / "sub_ita" / title;
  }

  // A library source with its series row; episodes are (number, title) pairs.
  void add_series(std::string_view url, const std::string& title,
                  const std::vector<std::pair<std::string, std::string>>& episodes) {
    const std::string address(url);
    ASSERT_TRUE(storage::insert_library_sources(c(), std::vector<std::string>{address}));
    std::vector<storage::EpisodeRecord> records;
    double sort = 1;
    // sort follows the order of the list, not the episode number: a lone episode "3" of kSeriesA
    // gets sort 1 and the address of the series followed by "/3".
    for (const auto& [number, name] : episodes) records.push_back({number, sort++, name, address + "/" + number});
    auto tx = db->begin_immediate();
    ASSERT_TRUE(tx);
    auto saved = storage::save_scraped_series(
        c(), storage::new_anime_metadata(title, "in corso", "sub ita", address, records), address, std::nullopt, {});
    ASSERT_TRUE(saved) << saved.error().internal;
    ASSERT_TRUE(tx->commit());
  }
  void add_source(std::string_view url) {
    ASSERT_TRUE(storage::insert_library_sources(c(), std::vector<std::string>{std::string(url)}));
  }
  void remove_source(std::string_view url) {
    ASSERT_TRUE(storage::delete_library_source(c(), std::vector<std::string>{std::string(url)}, kNow));
  }
  std::int64_t presence(std::string_view url) {
    auto token = storage::read_presence_token(c(), url);
    EXPECT_TRUE(token && token->has_value());
    // Two levels are checked: the read itself and whether a token was found. The fallback 0 lets
    // the test run on after the failure has been recorded.
    return token && *token ? **token : 0;
  }

  // Takes the SQL without parameters, which suits BEGIN and COMMIT; run() is the one that binds
  // values.
  void exec(const std::string& sql) {
    auto r = c().exec(sql.c_str());
    ASSERT_TRUE(r) << r.error().internal << "\n" << sql;
  }
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto r = c().execute(sql, args...);
    ASSERT_TRUE(r) << r.error().internal << "\n" << sql;
  }
  template <class... Args>
  std::int64_t integer(std::string_view sql, const Args&... args) {
    auto v = c().query_int64(sql, args...);
    EXPECT_TRUE(v && v->has_value()) << sql;
    // -1 stands for a failed query or a missing row, so neither can pass for a count of 0.
    return v && v->has_value() ? **v : -1;
  }
  template <class... Args>
  std::string text(std::string_view sql, const Args&... args) {
    auto stmt = c().prepare(sql);
    EXPECT_TRUE(stmt && stmt->bind_all(args...));
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    // A missing row, an SQL NULL and an empty text give three different results, so comparing with
    // "<null>" proves that the row exists and its column is unset.
    if (!row || !*row) return "<no row>";
    return stmt->column_is_null(0) ? "<null>" : stmt->column_text(0);
  }

  // A ledger item written directly; returns its id.
  std::int64_t insert_item(std::string_view url, std::int64_t presence_token, std::string_view key,
                           std::string_view state, std::int64_t attempt = 0) {
    // Writes no reason, proof or download_attempt row; a test that needs an attempt adds it, as
    // make_staging does in the publication tests.
    auto r = c().execute(
        "INSERT INTO download_item (source_url,presence,episode_key,state,attempt,created_at) VALUES (?,?,?,?,?,?)",
        url, presence_token, key, state, attempt, kNow);
    EXPECT_TRUE(r) << r.error().internal;
    // Has to be read before anything else is inserted on this connection, since SQLite keeps only
    // the latest rowid.
    return c().last_insert_rowid();
  }
  void insert_request(const std::string& id, std::string_view url, std::int64_t presence_token,
                      std::string_view state = "active", std::optional<std::int64_t> finished_at = std::nullopt) {
    const std::vector<std::uint8_t> digest(32, 0);
    // Keeps state and result consistent: "active" has no result, "done" becomes "completed", and
    // another state such as "failed" is its own result. finished_at is not derived and stays NULL
    // unless the caller passes it.
    const std::optional<std::string> terminal =
        state == "active" ? std::nullopt : std::optional<std::string>(state == "done" ? "completed" : std::string(state));
    run("INSERT INTO download_request (request_id,payload_digest,source_url,presence,kind,state,terminal_result,"
        "created_at,finished_at) VALUES (?,?,?,?,'target',?,?,?,?)",
        id, storage::Blob(digest), url, presence_token, state, terminal, kNow, finished_at);
  }
  void insert_interest(const std::string& request, std::int64_t item, bool active = true) {
    run("INSERT INTO download_interest (request_id,item_id,active) VALUES (?,?,?)", request, item, active ? 1 : 0);
  }

  std::string item_state(std::int64_t id) { return text("SELECT state FROM download_item WHERE id=?", id); }
  std::string item_reason(std::int64_t id) { return text("SELECT reason FROM download_item WHERE id=?", id); }
  std::string request_state(const std::string& id) {
    // In SQL, joining text with NULL gives NULL. With coalesce an active request reads "active/"
    // instead of "<null>".
    return text("SELECT state||'/'||coalesce(terminal_result,'') FROM download_request WHERE request_id=?", id);
  }

  // Every row of the five ledger tables, in a fixed order.
  std::string ledger_dump() {
    std::string out;
    for (const char* sql :
         {"SELECT * FROM download_request ORDER BY request_id", "SELECT * FROM download_item ORDER BY id",
          "SELECT * FROM download_interest ORDER BY request_id,item_id",
          "SELECT * FROM download_attempt ORDER BY item_id,attempt", "SELECT * FROM download_scheduler"}) {
      auto stmt = c().prepare(sql);
      EXPECT_TRUE(stmt);
      while (true) {
        auto row = stmt->step();
        EXPECT_TRUE(row);
        // Leaves on the end of the rows and on a failed step alike, so an error cannot loop for
        // ever.
        if (!row || !*row) break;
        for (int i = 0; i < stmt->column_count(); ++i) out += stmt->column_text(i) + "|";
        out += "\n";
      }
      // The marker is added for an empty table too, so a row cannot seem to belong to the
      // neighbouring table.
      out += "--\n";
    }
    return out;
  }
};

}  // namespace keldo::downloads::test
