// Library sources: presence tokens over removals, cancellation of a removed source's downloads, cover
// sequences, and the series rows read back.
#include "storage/sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/schema.hpp"
#include "storage/watchlist.hpp"
#include "store_fixture.hpp"

namespace keldo::storage {
namespace {

using test::StoreFixture;

// The two addresses differ only in their last part, so kA sorts before kB byte by byte, and the
// expected listings below rely on that.
const std::string kA = "https://www.animeworld.so/play/a.1";
const std::string kB = "https://www.animeworld.so/play/b.2";

// Gives a braced list its vector type and puts its commas inside parentheses. The preprocessor
// would split a bare {kA, kB} within ASSERT_TRUE or EXPECT_EQ into separate macro arguments.
std::vector<std::string> list(std::initializer_list<std::string> items) { return items; }

// The read has two layers: the outer one fails on an error, the inner one is empty when the
// address has no token. Either case records a test failure and yields -1, so the calling test goes
// on with a value that matches no expected token.
std::int64_t token_of(StoreFixture& f, const std::string& address) {
  auto t = read_presence_token(f.c(), address);
  EXPECT_TRUE(t && t->has_value());
  return t && t->has_value() ? **t : -1;
}

// Stores a valid observation without needing the address in the library. A failed ASSERT_TRUE
// leaves only this helper, so the calling test still runs its next line.
void add_observation(StoreFixture& f, const std::string& address, std::int64_t revision = 4) {
  auto r = f.c().execute(
      "INSERT INTO observation_source(source_url,key_rule,baseline_final_url,revision,current_valid) "
      "VALUES (?,1,?,?,1)",
      address, address, revision);
  ASSERT_TRUE(r) << r.error().internal;
}

TEST(LibrarySources, TokensAreNeverReusedAcrossRemoveAndAddAgain) {
  StoreFixture f;
  // Tokens follow the order of the list, and the counter keeps the last one given: it starts at
  // "0", kA takes 1, kB takes 2, and "2" is stored.
  ASSERT_TRUE(insert_library_sources(f.c(), list({kA, kB})));
  EXPECT_EQ(token_of(f, kA), 1);
  EXPECT_EQ(token_of(f, kB), 2);
  EXPECT_EQ(f.setting(schema::kPresenceCounterKey), "2");

  // Adding a present address changes nothing but still makes sure it has a watchlist row.
  f.exec("DELETE FROM local_series_watchlist");
  ASSERT_TRUE(insert_library_sources(f.c(), list({kA})));
  EXPECT_EQ(token_of(f, kA), 1);
  EXPECT_EQ(f.setting(schema::kPresenceCounterKey), "2");
  EXPECT_EQ(f.int_of("SELECT count(*) FROM local_series_watchlist WHERE source_url=? AND state='planned'", kA), 1);

  // Revision 4 is the start of a trace: removing the source makes it 5 and adding it again makes
  // it 6, so both changes can be told apart from the first state.
  add_observation(f, kA, 4);
  ASSERT_TRUE(delete_library_source(f.c(), list({kA}), 100));
  EXPECT_FALSE(*library_source_exists(f.c(), kA));
  // The old observation is no longer current once its source is gone.
  EXPECT_EQ(f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kA), 5);
  EXPECT_EQ(f.int_of("SELECT current_valid FROM observation_source WHERE source_url=?", kA), 0);

  // Removal does not lower the counter, so the same address now gets 3 and not its former 1. Rows
  // that still carry token 1 therefore cannot be mistaken for rows of the new life.
  ASSERT_TRUE(insert_library_sources(f.c(), list({kA})));
  EXPECT_EQ(token_of(f, kA), 3);
  EXPECT_EQ(f.int_of("SELECT observation_reason FROM anime_urls WHERE url=?", kA), kReasonPresenceChanged);
  EXPECT_EQ(f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kA), 6);
  // Without an older observation the reason stays as it was.
  EXPECT_EQ(f.int_of("SELECT observation_reason FROM anime_urls WHERE url=?", kB), 0);
  // kA now holds the higher token, 3 against 2, yet is listed first: the order comes from the
  // address and not from the time of adding.
  EXPECT_EQ(*list_library_urls(f.c()), list({kA, kB}));
}

TEST(LibrarySources, ListedAddressesAreInBinaryOrder) {
  StoreFixture f;
  // 'Z' is 0x5A and 'a' is 0x61, so a bytewise order puts this address first. An order that
  // ignores case would put it last.
  const std::string upper = "https://www.animeworld.so/play/Z.9";
  ASSERT_TRUE(insert_library_sources(f.c(), list({kB, upper, kA})));
  EXPECT_EQ(*list_library_urls(f.c()), list({upper, kA, kB}));
}

TEST(LibrarySources, AddingIsAllOrNothing) {
  StoreFixture f;
  // The first address takes the last token there is; the second finds the counter exhausted.
  f.put(schema::kPresenceCounterKey, "9223372036854775806");
  auto added = insert_library_sources(f.c(), list({kA, kB}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().internal, "Presence token exhausted");
  // kA could have been added by itself, but the failure on kB takes back both its row and the
  // counter's step to 9223372036854775807.
  EXPECT_EQ(f.setting(schema::kPresenceCounterKey), "9223372036854775806");
  EXPECT_TRUE(list_library_urls(f.c())->empty());

  // The counter is stored as text and has to parse. Falling back to 0 would hand out tokens that
  // earlier lives have already used.
  f.put(schema::kPresenceCounterKey, "not a number");
  added = insert_library_sources(f.c(), list({kA}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().internal, "invalid digit found in string");

  // A missing counter is an error as well, for the same reason: starting a new count could repeat
  // old tokens.
  f.exec("DELETE FROM settings WHERE key='observation.presence_counter.v1'");
  EXPECT_FALSE(insert_library_sources(f.c(), list({kA})));
  EXPECT_TRUE(list_library_urls(f.c())->empty());
}

TEST(LibrarySources, ReAddingFailsWholeWhenTheObservationRevisionIsExhausted) {
  StoreFixture f;
  // Adding kA has to raise this revision by one, which INT64_MAX does not allow. kB stands first
  // in the list, so the failure comes after a source that had no such obstacle, and the checks
  // show that neither its row nor its token stayed.
  add_observation(f, kA, INT64_MAX);
  auto added = insert_library_sources(f.c(), list({kB, kA}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().internal, "Observation revision exhausted");
  EXPECT_TRUE(list_library_urls(f.c())->empty());
  EXPECT_EQ(f.setting(schema::kPresenceCounterKey), "0");
}

// Downloads carry the address together with the presence token it had when they were made. Removal
// has to match on both, because rows from another life of the same address can still be in the
// tables.
TEST(LibrarySources, RemovalCancelsOnlyTheCurrentLifesActiveDownloads) {
  StoreFixture f;
  ASSERT_TRUE(insert_library_sources(f.c(), list({kA})));
  const auto p = token_of(f, kA);
  const auto add_request = [&](const char* id, std::int64_t presence, const char* state) {
    ASSERT_TRUE(f.c().execute("INSERT INTO download_request(request_id,payload_digest,source_url,presence,kind,state,"
                              "created_at) VALUES (?,zeroblob(32),?,?,'target',?,1)",
                              id, kA, presence, state));
  };
  // Returns a value, so it has to use EXPECT_TRUE: the ASSERT macros expand to a plain return,
  // which compiles only in functions returning void.
  const auto add_item = [&](std::int64_t presence, const char* key, const char* state) -> std::int64_t {
    EXPECT_TRUE(f.c().execute(
        "INSERT INTO download_item(source_url,presence,episode_key,state,created_at) VALUES (?,?,?,?,1)", kA,
        presence, key, state));
    // Has to be read before the next insert on this connection replaces it. The id links the
    // interests below and finds the row again after the removal.
    return f.c().last_insert_rowid();
  };
  add_request("r-active", p, "active");
  add_request("r-done", p, "done");
  // Same address with another token, so this request stands for a different life and has to stay
  // active.
  add_request("r-old", p + 7, "active");
  struct Item {
    const char* key;
    std::int64_t presence;
    const char* before;
    const char* after;
    const char* reason;  // nullptr: untouched
  };
  // A running item only moves to 'cancelling', while queued, paused and interrupted ones end as
  // 'cancelled' at once. Items in 'verify', 'completed' or already 'cancelling' keep their state
  // and get no reason. Item 8 differs from item 2 only in its token, which alone spares it.
  const std::vector<Item> items{
      {"1", p, "running", "cancelling", "source_removed"},  {"2", p, "queued", "cancelled", "source_removed"},
      {"3", p, "paused", "cancelled", "source_removed"},    {"4", p, "interrupted", "cancelled", "source_removed"},
      {"5", p, "verify", "verify", nullptr},                {"6", p, "completed", "completed", nullptr},
      {"7", p, "cancelling", "cancelling", nullptr},        {"8", p + 7, "queued", "queued", nullptr},
  };
  std::vector<std::int64_t> ids;
  for (const auto& item : items) ids.push_back(add_item(item.presence, item.key, item.before));
  // Indexes start at 0 and keys at 1, so ids[1] is item "2" of the current life and ids[7] below
  // is item "8" of the other one.
  ASSERT_TRUE(f.c().execute("INSERT INTO download_interest(request_id,item_id,active) VALUES ('r-active',?,1)",
                            ids[1]));
  ASSERT_TRUE(f.c().execute("INSERT INTO download_interest(request_id,item_id,active) VALUES ('r-old',?,1)",
                            ids[7]));

  // kB was never added, and naming it is no error. The last argument is the time that cancelled
  // requests get as finished_at.
  ASSERT_TRUE(delete_library_source(f.c(), list({kA, kB}), 1234));

  for (std::size_t i = 0; i < items.size(); ++i) {
    auto stmt = f.c().prepare("SELECT state, reason FROM download_item WHERE id=?");
    ASSERT_TRUE(stmt->bind(1, ids[i]));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), items[i].after) << items[i].key;
    // A nullptr reason expects SQL NULL and not empty text, so this also shows that nothing was
    // written to the untouched rows.
    EXPECT_EQ(stmt->column_optional_text(1), items[i].reason ? std::optional<std::string>(items[i].reason)
                                                             : std::nullopt)
        << items[i].key;
  }
  auto request = f.c().prepare("SELECT state, terminal_result, finished_at FROM download_request WHERE request_id=?");
  ASSERT_TRUE(request->bind(1, "r-active"));
  ASSERT_TRUE(*request->step());
  EXPECT_EQ(request->column_text(0), "cancelled");
  EXPECT_EQ(request->column_text(1), "source_removed");
  EXPECT_EQ(request->column_int64(2), 1234);
  // int_of reads whole numbers only, so a text state is checked by counting the rows that have it.
  EXPECT_EQ(f.int_of("SELECT count(*) FROM download_request WHERE state='active' AND request_id=?", "r-old"), 1);
  EXPECT_EQ(f.int_of("SELECT count(*) FROM download_request WHERE state='done' AND request_id=?", "r-done"), 1);
  // An interest is switched off together with its request: r-active loses its own, r-old keeps it.
  EXPECT_EQ(f.int_of("SELECT active FROM download_interest WHERE request_id=?", "r-active"), 0);
  EXPECT_EQ(f.int_of("SELECT active FROM download_interest WHERE request_id=?", "r-old"), 1);
  // The watchlist row stays behind for the detached listing.
  EXPECT_EQ(f.int_of("SELECT count(*) FROM local_series_watchlist WHERE source_url=?", kA), 1);
}

TEST(LibrarySources, CoverSequencesGrowPerSource) {
  StoreFixture f;
  auto missing = reserve_cover_sequence(f.c(), kA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().internal, "Source is not in the library");

  ASSERT_TRUE(insert_library_sources(f.c(), list({kA})));
  auto first = reserve_cover_sequence(f.c(), kA);
  auto second = reserve_cover_sequence(f.c(), kA);
  ASSERT_TRUE(first && second);
  // Only the last number moves between the two calls. The outer parentheses keep the commas of the
  // braced value from splitting the macro arguments.
  EXPECT_EQ(*first, (CoverTicket{kA, 1, 1}));
  EXPECT_EQ(*second, (CoverTicket{kA, 1, 2}));

  // The next number would overflow, so the call has to refuse. It must also leave no transaction
  // open on that path, or the next BEGIN on this connection would fail.
  ASSERT_TRUE(f.c().execute("UPDATE anime_urls SET cover_seq=? WHERE url=?", INT64_MAX, kA));
  auto exhausted = reserve_cover_sequence(f.c(), kA);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().internal, "Cover request sequence exhausted");
  EXPECT_FALSE(f.c().in_transaction());
}

AnimeMetadata series_of(const std::string& address, std::vector<EpisodeRecord> episodes) {
  return new_anime_metadata("Titolo", "in corso", "sub ita", address, std::move(episodes));
}

TEST(SeriesRows, SavedSeriesReadsBackInSortOrder) {
  StoreFixture f;
  // Given out of order on purpose. Sorting the numbers as text would give 1, 10, 2, while the sort
  // value gives 1, 2, 10, which also decides the first and last episode.
  const std::vector<EpisodeRecord> episodes{{"10", 10, "Dieci", "https://x/10"},
                                            {"1", 1, "Uno", "https://x/1"},
                                            {"2", 2, "Due", "https://x/2"}};
  {
    auto tx = Transaction::immediate(f.c());
    const std::vector<std::pair<std::string, std::string>> pairs{{"k.one", "1"}, {"k.two", "2"}};
    // The pairs end up as settings, written in the same transaction as the series, so both are
    // kept or lost together.
    ASSERT_TRUE(save_scraped_series(f.c(), series_of(kA, episodes), kA, "2026-01-02", pairs));
    ASSERT_TRUE(tx->commit());
  }
  auto read = read_series(f.c(), kA);
  ASSERT_TRUE(read && read->has_value());
  const AnimeMetadata& s = **read;
  EXPECT_EQ(s.title, "Titolo");
  EXPECT_EQ(s.first_episode, "1");
  EXPECT_EQ(s.last_episode, "10");
  EXPECT_EQ(s.total_episodes, 3u);
  EXPECT_EQ(s.last_updated, "2026-01-02");
  ASSERT_EQ(s.episodes.size(), 3u);
  EXPECT_EQ(s.episodes[0], (EpisodeRecord{"1", 1, "Uno", "https://x/1"}));
  EXPECT_EQ(s.episodes[2].episode_number, "10");
  EXPECT_EQ(f.setting("k.two"), "2");

  // A second save replaces the episodes as a whole.
  ASSERT_TRUE(save_scraped_series(f.c(), series_of(kA, {{"7", 7, "", ""}}), kA, std::nullopt, {}));
  read = read_series(f.c(), kA);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->total_episodes, 1u);
  // Passing no date clears the earlier 2026-01-02 instead of keeping it.
  EXPECT_EQ((*read)->last_updated, std::nullopt);

  // Without episodes the series reads as absent, as does one never saved.
  f.exec("DELETE FROM episodes");
  EXPECT_EQ(*read_series(f.c(), kA), std::nullopt);
  EXPECT_EQ(*read_series(f.c(), kB), std::nullopt);
}

TEST(SeriesRows, RepeatedEpisodeNumberFailsTheWholeSave) {
  StoreFixture f;
  ASSERT_TRUE(save_scraped_series(f.c(), series_of(kA, {{"1", 1, "", ""}}), kA, std::nullopt, {}));
  {
    // The failed save is followed by dropping tx without a commit, which undoes whatever was done
    // before the second "2" was met. Episode "1" from the first save is therefore still there.
    auto tx = Transaction::immediate(f.c());
    auto saved = save_scraped_series(f.c(), series_of(kA, {{"2", 2, "", ""}, {"2", 2, "", ""}}), kA, std::nullopt,
                                     {});
    EXPECT_FALSE(saved);
  }
  auto read = read_series(f.c(), kA);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->episodes.front().episode_number, "1");
}

TEST(LibrarySources, PendingVerificationBlocksPlayAndDownload) {
  StoreFixture f;
  ASSERT_TRUE(insert_library_sources(f.c(), list({kA})));
  EXPECT_TRUE(check_no_pending_verification(f.c(), kA));
  // Token 1 is the one kA has just received as the first source of a fresh database. One item in
  // 'verify' is enough to block its address, while kB stays free.
  ASSERT_TRUE(f.c().execute(
      "INSERT INTO download_item(source_url,presence,episode_key,state,created_at) VALUES (?,1,'1','verify',1)", kA));
  auto blocked = check_no_pending_verification(f.c(), kA);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "File da verificare prima di riprodurre o scaricare questa fonte");
  EXPECT_TRUE(check_no_pending_verification(f.c(), kB));
}

}  // namespace
}  // namespace keldo::storage
