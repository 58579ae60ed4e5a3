// Watchlist states and manual watch marks: defaults, detached rows, the follow re-synchronisation inside the
// write, the revision that guards removals, and the summary counts.
#include "storage/watchlist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"
#include "store_fixture.hpp"

namespace keldo::storage {
namespace {

using test::StoreFixture;

// The fixture puts all three addresses in the library and then deletes kGone, so kGone is the
// source that has left. Tests index results as kA, kB, kGone and pick single rows by the endings
// b.2 and c.3, so a change to these texts reaches into the SQL patterns below.
const std::string kA = "https://www.animeworld.so/play/a.1";
const std::string kB = "https://www.animeworld.so/play/b.2";
const std::string kGone = "https://www.animeworld.so/play/c.3";

bool http_only(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// Succeeds without touching the database, for writes whose follow step is not under test.
const FollowSync kNoFollow = [](Connection&, std::string_view, std::int64_t) -> Result<void> { return {}; };

// Marks alone decide here: without a mark nothing says an episode was started.
const ViewingStateReader kMarksOnly = [](Connection&, std::string_view, std::string_view,
                                         const ManualWatchMark* mark) -> Result<std::optional<ManualWatchState>> {
  // Hands back the mark's own state, so the watched totals below follow directly from the marks a
  // test writes.
  if (mark) return mark->state;
  return std::nullopt;
};

// The ASSERT inside returns from this helper only. The calling test goes on after a failed save,
// with the failure recorded.
void add_series(StoreFixture& f, const std::string& address, std::vector<std::string> numbers) {
  std::vector<EpisodeRecord> episodes;
  double sort = 0;
  // The sort value rises before use, so episodes get 1, 2, 3 in list order, even where two numbers
  // mean the same key.
  for (auto& n : numbers) episodes.push_back({n, ++sort, "", ""});
  auto saved = save_scraped_series(f.c(), new_anime_metadata("T", "finito", "ita", address, std::move(episodes)),
                                   address, std::nullopt, {});
  ASSERT_TRUE(saved) << saved.error().internal;
}

// Deleting kGone leaves its watchlist row behind, which the detached-row test relies on. The
// checks are EXPECT because a fatal gtest assertion needs a function returning void, which a
// constructor is not.
struct WatchlistFixture : StoreFixture {
  WatchlistFixture() {
    const std::vector<std::string> sources{kA, kB, kGone};
    EXPECT_TRUE(insert_library_sources(c(), sources));
    EXPECT_TRUE(delete_library_source(c(), std::vector<std::string>{kGone}));
  }
};

TEST(Watchlist, MissingTableReadsEverySourceAsPlanned) {
  WatchlistFixture f;
  // The drop also takes the row kept for kGone, so just the two library sources remain to be
  // listed, each with the default state and an empty time.
  f.exec("DROP TABLE local_series_watchlist");
  auto states = read_watchlist_states(f.c());
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::vector<WatchlistEntry>{{kA, WatchlistState::planned, "", false},
                                                  {kB, WatchlistState::planned, "", false}}));
  // The first write makes the table again.
  ASSERT_TRUE(write_watchlist_state(f.c(), kB, WatchlistState::on_hold, http_only, kNoFollow));
  states = read_watchlist_states(f.c());
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  // Only kB was written, so kA still has no time: making the table again does not stamp the other
  // sources.
  EXPECT_EQ((*states)[0].updated_at, "");
  EXPECT_EQ((*states)[1].state, WatchlistState::on_hold);
}

TEST(Watchlist, DetachedRowsAreListedInOrderButNotCounted) {
  WatchlistFixture f;
  ASSERT_TRUE(write_watchlist_state(f.c(), kA, WatchlistState::watching, http_only, kNoFollow));
  // Raw SQL is needed here, since write_watchlist_state refuses a source that is not in the
  // library.
  f.exec("UPDATE local_series_watchlist SET state='dropped' WHERE source_url LIKE '%c.3'");
  auto states = read_watchlist_states(f.c());
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].source_url, kA);
  EXPECT_EQ((*states)[0].state, WatchlistState::watching);
  // This write runs on the real clock, so the test can only ask that a time was stored, not which
  // one.
  EXPECT_FALSE((*states)[0].updated_at.empty());
  EXPECT_EQ((*states)[2].source_url, kGone);
  EXPECT_TRUE((*states)[2].detached);

  add_series(f, kA, {"1", "2"});
  add_series(f, kB, {"1"});
  auto summary = read_watchlist_entries(f.c(), kMarksOnly);
  ASSERT_TRUE(summary);
  // kA is watching and kB is planned, which makes a total of 2. The dropped kGone row appears
  // among the three entries but in no count: the fields left out of the initialiser are zero, so
  // the comparison also fails if a dropped source is counted.
  EXPECT_EQ(summary->total, 2u);
  EXPECT_EQ(summary->counts, (WatchlistCounts{.planned = 1, .watching = 1}));
  // Two episodes of kA and one of kB; no marks exist, so none is watched.
  EXPECT_EQ(summary->listed_episodes, 3u);
  EXPECT_EQ(summary->watched_episodes, 0u);
  EXPECT_EQ(summary->entries.size(), 3u);
}

TEST(Watchlist, SummaryCountsDistinctKeysAndDropsTotalsForAnUnreadSeries) {
  WatchlistFixture f;
  // Four numbers but three keys: "1" and "1.0" are the same episode, and " 3 " is trimmed to "3".
  // With the "9" of kB the summary lists 4.
  add_series(f, kA, {"1", "1.0", "2", " 3 "});
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "1", ManualWatchState::watched, http_only));
  // A mark of watching does not count as watched, so the watched total stays at 1.
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "3", ManualWatchState::watching, http_only));
  add_series(f, kB, {"9"});
  auto summary = read_watchlist_entries(f.c(), kMarksOnly);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->listed_episodes, 4u);
  EXPECT_EQ(summary->watched_episodes, 1u);

  // The series of kB stays but has no episodes left. The totals then become empty instead of
  // showing the 3 keys of kA as if they were complete, while the counts by state still cover both
  // sources.
  f.exec("DELETE FROM episodes WHERE anime_url LIKE '%b.2'");
  summary = read_watchlist_entries(f.c(), kMarksOnly);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->listed_episodes, std::nullopt);
  EXPECT_EQ(summary->watched_episodes, std::nullopt);
  EXPECT_EQ(summary->counts.planned, 2u);

  // kA still has episodes, so the reader is called. Its error fails the whole summary and arrives
  // with its text unchanged.
  const ViewingStateReader failing = [](Connection&, std::string_view, std::string_view,
                                        const ManualWatchMark*) -> Result<std::optional<ManualWatchState>> {
    return base::fail("progress unreadable");
  };
  auto failed = read_watchlist_entries(f.c(), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().internal, "progress unreadable");
}

TEST(Watchlist, WriteChecksTheAddressAndResynchronisesInsideItsTransaction) {
  WatchlistFixture f;
  auto bad = write_watchlist_state(f.c(), "ftp://x/y", WatchlistState::watching, http_only, kNoFollow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().internal, "Invalid watchlist source URL");
  // kGone passes the address check and is refused at the next one: its leftover watchlist row does
  // not make it a library source.
  auto gone = write_watchlist_state(f.c(), kGone, WatchlistState::watching, http_only, kNoFollow);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().internal, "Watchlist source is not in the library");

  std::vector<std::string> seen;
  // Runs in the middle of the write, on the connection that is writing, so its query sees the new
  // state before the commit. An entry in seen therefore proves that the state was stored before
  // the follow step began.
  const FollowSync observing = [&](Connection& c, std::string_view address, std::int64_t now) -> Result<void> {
    EXPECT_TRUE(c.in_transaction());
    // 77 is the time given to the write, which must reach the follow step as it is.
    EXPECT_EQ(now, 77);
    auto state = c.query_int64("SELECT state='watching' FROM local_series_watchlist WHERE source_url=?", address);
    seen.push_back(std::string(address) + (state && **state ? " watching" : " other"));
    return {};
  };
  ASSERT_TRUE(write_watchlist_state(f.c(), kA, WatchlistState::watching, http_only, observing, 77));
  // Writing no state is allowed too, and the follow step still runs; it must find kB not watching.
  ASSERT_TRUE(write_watchlist_state(f.c(), kB, std::nullopt, http_only, observing, 77));
  EXPECT_EQ(seen, (std::vector<std::string>{kA + " watching", kB + " other"}));

  // A failing re-synchronisation leaves the old state.
  const FollowSync failing = [](Connection&, std::string_view, std::int64_t) -> Result<void> {
    return base::fail("follow ledger failed");
  };
  // kA was left watching above. Reading watching again, not dropped, shows that the state and the
  // follow step are kept or undone together.
  auto refused = write_watchlist_state(f.c(), kA, WatchlistState::dropped, http_only, failing);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(f.c().in_transaction());
  EXPECT_EQ(read_watchlist_states(f.c())->front().state, WatchlistState::watching);
}

TEST(Watchlist, WriteWaitsForAnotherWriterAndKeepsNothingWhenItCannotTakeTheLock) {
  WatchlistFixture f;
  Connection other = f.second_connection();

  // Another connection writes and commits while the write waits: the write takes the lock after it and keeps
  // both. (Reading first and asking for the lock later, it could only fail once the other had committed.)
  {
    std::thread release = test::writer_committing_later(other, std::chrono::milliseconds(200));
    auto written = write_watchlist_state(f.c(), kA, WatchlistState::on_hold, http_only, kNoFollow);
    // Joined before the ASSERT: a failed ASSERT returns at once, and destroying a thread that is
    // still joinable ends the whole test program.
    release.join();
    ASSERT_TRUE(written) << written.error().internal;
  }
  EXPECT_EQ(read_watchlist_states(other)->front().state, WatchlistState::on_hold);
  // The other writer's setting is there as well, so neither write displaced the other.
  EXPECT_EQ(f.setting("held.v1"), "1");

  // A writer that holds the lock past the busy timeout: the write fails and keeps nothing.
  ASSERT_TRUE(f.c().set_busy_timeout(std::chrono::milliseconds(0)));
  {
    // An immediate transaction takes the write lock at its start. With the busy timeout at zero
    // the write below gives up at once, and the block's end frees the lock for the later write.
    auto held = Transaction::immediate(other);
    ASSERT_TRUE(held);
    ASSERT_FALSE(write_watchlist_state(f.c(), kA, WatchlistState::completed, http_only, kNoFollow));
    EXPECT_FALSE(f.c().in_transaction());
  }
  EXPECT_EQ(read_watchlist_states(f.c())->front().state, WatchlistState::on_hold);
  // Another connection is reading: with the write-ahead log the write commits all the same, and the reader goes
  // on seeing what it read until it ends.
  {
    auto reading = Transaction::deferred(other);
    ASSERT_TRUE(reading);
    // In SQLite a deferred transaction fixes its view at the first read, not at its start. Without
    // this query the reader could already see the write that follows.
    ASSERT_TRUE(other.query_int64("SELECT count(*) FROM local_series_watchlist"));
    ASSERT_TRUE(write_watchlist_state(f.c(), kA, WatchlistState::completed, http_only, kNoFollow));
    EXPECT_FALSE(f.c().in_transaction());
    EXPECT_EQ(read_watchlist_states(other)->front().state, WatchlistState::on_hold);
  }
  // The read transaction has ended with its block, so the same connection now sees the committed
  // state.
  EXPECT_EQ(read_watchlist_states(other)->front().state, WatchlistState::completed);
}

TEST(ManualMarks, WriteCanonicalisesTheKeyAndRaisesTheRevision) {
  WatchlistFixture f;
  add_series(f, kA, {"1", "3"});
  // A fixed clock makes the stored time exact: the last 250 milliseconds come back as ".250".
  base::ManualClock clock(base::WallTime(std::chrono::milliseconds(1'798'315'509'250)));
  // " 3.0" is trimmed and reduced to "3", which is the key the series lists. The second write
  // below uses "3" and so replaces this mark instead of adding one.
  auto mark = write_manual_watch_state(f.c(), kA, " 3.0", ManualWatchState::not_watched, http_only, clock);
  ASSERT_TRUE(mark) << mark.error().internal;
  EXPECT_EQ(mark->episode_key, "3");
  EXPECT_EQ(mark->updated_at, "2026-12-26T20:05:09.250+00:00");
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "3", ManualWatchState::watched, http_only, clock));

  auto source = read_source_manual_watch(f.c(), kA);
  ASSERT_TRUE(source);
  // The revision counts changes, not marks: two writes to one key give 2 with a single mark left.
  EXPECT_EQ(source->revision, "2");
  ASSERT_EQ(source->marks.size(), 1u);
  EXPECT_EQ(source->marks[0].state, ManualWatchState::watched);

  // The caller passes the revision it has read. A successful removal raises it as well, from 2 to
  // 3, so "2" cannot be used again.
  ASSERT_TRUE(delete_manual_watch_marks(f.c(), kA, std::vector<std::string>{"3"}, "2"));
  EXPECT_EQ(f.setting(kManualWatchRevisionKey), "3");
  EXPECT_TRUE(read_source_manual_watch(f.c(), kA)->marks.empty());
}

TEST(ManualMarks, WriteRefusals) {
  WatchlistFixture f;
  add_series(f, kA, {"1"});
  struct Case {
    std::string address;
    std::string key;
    std::string text;
  };
  // The key cases are blanks alone, 129 characters, the DEL character and a control character
  // encoded in two bytes (U+009F). The last two rows have a well-formed identity and fail later,
  // on the library and on the series' episode list.
  const std::vector<Case> cases{
      {"not a url", "1", "Invalid source or episode identity"},
      {kA, "   ", "Invalid source or episode identity"},
      {kA, std::string(129, '1'), "Invalid source or episode identity"},
      {kA, "1\x7f", "Invalid source or episode identity"},
      {kA, "1\xc2\x9f", "Invalid source or episode identity"},
      {kGone, "1", "La fonte non è presente nella libreria"},
      {kA, "2", "L'episodio non è esposto da questa fonte"},
  };
  for (const auto& c : cases) {
    auto r = write_manual_watch_state(f.c(), c.address, c.key, ManualWatchState::watched, http_only);
    ASSERT_FALSE(r) << c.address << " " << c.key;
    EXPECT_EQ(r.error().text(), c.text) << c.key;
  }
  // No refusal moved the revision.
  EXPECT_EQ(*read_manual_watch_revision(f.c()), 0);
}

TEST(ManualMarks, RemovalRefusalsChangeNothing) {
  WatchlistFixture f;
  add_series(f, kA, {"1", "2"});
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "1", ManualWatchState::watched, http_only));
  struct Case {
    std::string address;
    std::vector<std::string> keys;
    std::string revision;
    std::string text;
  };
  // One mark exists at revision 1, and the rows depart from a valid removal of it. A revision must
  // be plain digits without a sign or leading zero. Keys must already be in canonical form and
  // unlike each other: "1.0" is refused here, although a write would accept it as "1".
  const std::vector<Case> cases{
      {kA, {}, "1", "Invalid manual watch removal"},
      {kA, std::vector<std::string>(10001, "1"), "1", "Invalid manual watch removal"},
      {kA, {"1"}, "007", "Invalid manual watch removal"},
      {kA, {"1"}, "", "Invalid manual watch removal"},
      {kA, {"1"}, "-1", "Invalid manual watch removal"},
      {kA, {"1"}, "99999999999999999999", "number too large to fit in target type"},
      {kA, {"3", "3"}, "1", "Invalid manual watch episode keys"},
      {kA, {"1.0"}, "1", "Invalid manual watch episode keys"},
      {kA, {" 1"}, "1", "Invalid manual watch episode keys"},
      {kA, {""}, "1", "Invalid manual watch episode keys"},
      {kGone, {"1"}, "1", "La fonte non è presente nella libreria"},
      {kA, {"1"}, "0", "Le marcature sono cambiate: ricarica la scheda"},
      {kA, {"1", "2"}, "1", "Marcature cambiate: ricarica la scheda"},
  };
  for (const auto& c : cases) {
    auto r = delete_manual_watch_marks(f.c(), c.address, c.keys, c.revision);
    ASSERT_FALSE(r) << c.revision << " " << c.keys.size();
    EXPECT_EQ(r.error().text(), c.text) << c.revision << " " << c.keys.size();
  }
  // The last case names the marked episode 1 together with the unmarked 2. That the mark is still
  // there shows a removal takes all its keys or none.
  EXPECT_EQ(f.setting(kManualWatchRevisionKey), "1");
  EXPECT_EQ(read_manual_watch_marks(f.c(), kA, false)->size(), 1u);

  f.exec("DROP TABLE manual_episode_watch");
  // The revision still matches, so this refusal comes from the missing table. Reading without the
  // table gives an empty list instead of an error.
  auto missing = delete_manual_watch_marks(f.c(), kA, std::vector<std::string>{"1"}, "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Marcature non disponibili: ricarica la scheda");
  EXPECT_TRUE(read_manual_watch_marks(f.c(), std::nullopt, false)->empty());
}

TEST(ManualMarks, TwoPagesThatSawOneRevisionCannotBothRemove) {
  WatchlistFixture f;
  add_series(f, kA, {"1", "2"});
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "1", ManualWatchState::watched, http_only));
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "2", ManualWatchState::watched, http_only));
  Connection other = f.second_connection(std::chrono::milliseconds(5000));
  // Two writes made the revision 2, and both pages hold it. This removal raises it to 3, so the
  // second page is refused even though its own mark, on episode 2, still exists.
  ASSERT_TRUE(delete_manual_watch_marks(f.c(), kA, std::vector<std::string>{"1"}, "2"));
  auto second = delete_manual_watch_marks(other, kA, std::vector<std::string>{"2"}, "2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Le marcature sono cambiate: ricarica la scheda");
  EXPECT_EQ(read_manual_watch_marks(f.c(), kA, false)->size(), 1u);
}

TEST(ManualMarks, DetachedMarksAndRevisionRules) {
  WatchlistFixture f;
  add_series(f, kA, {"1"});
  ASSERT_TRUE(write_manual_watch_state(f.c(), kA, "1", ManualWatchState::watching, http_only));
  // Removing the source keeps its marks. They are listed as detached when asked for without an
  // address, and can still be found by address and key.
  ASSERT_TRUE(delete_library_source(f.c(), std::vector<std::string>{kA}));
  auto detached = read_manual_watch_marks(f.c(), std::nullopt, true);
  ASSERT_TRUE(detached);
  ASSERT_EQ(detached->size(), 1u);
  EXPECT_TRUE(detached->front().detached);
  EXPECT_TRUE(*manual_mark_exists(f.c(), kA, "1"));

  // A stored revision that is not canonical is an error, the empty text included; it is not read
  // as 0.
  for (const char* bad : {"007", "", "x1"}) {
    f.put(kManualWatchRevisionKey, bad);
    auto r = read_manual_watch_revision(f.c());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().internal, "Invalid manual watch revision");
  }
  // The largest signed 64-bit value: one more would overflow, so raising it fails and the stored
  // text stays.
  f.put(kManualWatchRevisionKey, "9223372036854775807");
  auto bumped = bump_manual_watch_revision(f.c(), *read_manual_watch_revision(f.c()));
  ASSERT_FALSE(bumped);
  EXPECT_EQ(bumped.error().internal, "Manual watch revision exhausted");
  EXPECT_EQ(f.setting(kManualWatchRevisionKey), "9223372036854775807");
}

TEST(ManualMarks, UtcTimeTexts) {
  using std::chrono::nanoseconds;
  // Each case adds nanoseconds to this whole second. The fraction is left out when zero and
  // otherwise takes 3, 6 or 9 digits, the fewest that lose nothing: 250'100'000 gives ".250100".
  const std::int64_t base_ns = 1'798'315'509'000'000'000;
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "2026-12-26T20:05:09+00:00"},
      {250'000'000, "2026-12-26T20:05:09.250+00:00"},
      {250'100'000, "2026-12-26T20:05:09.250100+00:00"},
      {1, "2026-12-26T20:05:09.000000001+00:00"},
  };
  for (const auto& [extra, text] : cases) {
    // The one-nanosecond case passes only if WallTime holds nanoseconds; a coarser duration would
    // cut it to the whole second.
    EXPECT_EQ(base::rfc3339_utc_text(base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
                  nanoseconds(base_ns + extra)))),
              text);
  }
}

}  // namespace
}  // namespace keldo::storage
