// A library database with a few helpers for the follow and observation ledger tests: adding and removing
// sources, watchlist states that re-synchronise the follow ledger, and plain reads of the ledger rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/follow_ledger.hpp"
#include "storage/sources.hpp"
#include "storage/watchlist.hpp"
#include "store_fixture.hpp"

namespace keldo::storage::test {

inline constexpr std::string_view kSeries = "https://www.animeworld.so/play/serie.abc12";
// Sorts before kSeries, which the due-order test relies on when both are due at the same time.
inline constexpr std::string_view kOtherSeries = "https://www.animeworld.so/play/altra.xyz34";
// A fixed time in place of the clock, so deadlines can be compared exactly.
inline constexpr std::int64_t kNow = 1'767'225'600;

// One follow_source row, with the fields in the order that row() selects its columns. The optional
// fields keep NULL apart from 0.
struct FollowRowView {
  std::int64_t presence = 0;
  std::string mode;
  bool enabled = false;
  std::int64_t epoch = 0;
  bool baseline = false;
  std::optional<std::int64_t> next_due, retry_until;
  std::int64_t failures = 0;
  std::optional<std::int64_t> complete;
  std::string last_result;
};

struct LedgerFixture : StoreFixture {
  // A failed ASSERT leaves only this helper, not the calling test, which runs on with the failure
  // recorded.
  void add(std::string_view url) {
    const std::vector<std::string> one{std::string(url)};
    auto r = insert_library_sources(c(), one);
    ASSERT_TRUE(r) << r.error().internal;
  }
  void remove(std::string_view url) {
    const std::vector<std::string> one{std::string(url)};
    auto r = delete_library_source(c(), one, kNow);
    ASSERT_TRUE(r) << r.error().internal;
  }
  // Stores the state the way the library does: the watchlist write re-synchronises the follow row.
  void watch(std::string_view url, WatchlistState state, std::int64_t now = kNow) {
    // Adapts the ledger sync to the callback type: the returned state is dropped, but an error is
    // passed on so that the watchlist write sees it.
    const FollowSync sync = [](Connection& connection, std::string_view address, std::int64_t at) -> Result<void> {
      auto synced = sync_follow_source(connection, address, at);
      if (!synced) return std::unexpected(synced.error());
      return {};
    };
    auto r = write_watchlist_state(c(), url, state, [](std::string_view) { return true; }, sync, now);
    ASSERT_TRUE(r) << r.error().internal;
  }
  // ASSERT needs a void function, so a failure is recorded with EXPECT and a default state is
  // returned. An address outside the library counts as a failure here.
  FollowSyncState sync(std::string_view url, std::int64_t now = kNow) {
    auto r = sync_follow_source(c(), url, now);
    EXPECT_TRUE(r && r->has_value()) << (r ? "not in library" : r.error().internal);
    return r && *r ? **r : FollowSyncState{};
  }
  FollowRowView row(std::string_view url) {
    auto stmt = c().prepare(
        "SELECT presence,mode,enabled,epoch,baseline,next_due,retry_until,failures,complete,last_result "
        "FROM follow_source WHERE source_url=?");
    EXPECT_TRUE(stmt && stmt->bind_all(url));
    auto found = stmt->step();
    EXPECT_TRUE(found && *found) << "no follow row";
    if (!found || !*found) return {};
    // Values are matched by position, so a new column must take the same place in the SELECT, this
    // list and FollowRowView.
    return {stmt->column_int64(0),          stmt->column_text(1),          stmt->column_int64(2) != 0,
            stmt->column_int64(3),          stmt->column_int64(4) != 0,    stmt->column_optional_int64(5),
            stmt->column_optional_int64(6), stmt->column_int64(7),         stmt->column_optional_int64(8),
            stmt->column_text(9)};
  }
  // The SQL needs exactly one placeholder, which receives arg.
  std::int64_t count(const char* sql, std::string_view arg) { return int_of(sql, arg); }
  std::vector<std::string> texts(const char* sql, std::string_view arg) {
    std::vector<std::string> out;
    auto stmt = c().prepare(sql);
    EXPECT_TRUE(stmt && stmt->bind_all(arg));
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      // Stops at the end of the rows and also on an error, where the rows read so far are returned
      // and the test is already marked as failed.
      if (!row || !*row) break;
      out.push_back(stmt->column_text(0));
    }
    return out;
  }
};

}  // namespace keldo::storage::test
