// The title lookup against a loopback catalogue and AniList: the page's numbering rules, consent withdrawn or
// the series refreshed while AniList answers, and the permit of the player's worker.
#include "metadata/title_lookup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "anilist_fake.hpp"
#include "e2e/e2e_support.hpp"
#include "library/service_fixture.hpp"
#include "loopback_client.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "metadata/skip_store.hpp"
#include "storage/player_store.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::metadata {
namespace {

using keldo::test::ScriptedResponse;
using records::AniSkipEligibilityKind;
using Reason = AniSkipUnavailableReason;

const std::string kUrl = "https://www.animeworld.so/play/cielo.Ab";
const std::string kTitle = "Cielo di Vetro";

// `episodes` goes into the JSON as raw text, so "12" becomes a number and "null" a JSON null. The
// expected results carry the `idMal` value 12345, not the 7 of `id`.
std::string title_search_answer(const std::string& episodes = "12") {
  return R"({"Page":{"pageInfo":{"hasNextPage":false},"media":[{"id":7,"idMal":12345,"format":"TV","episodes":)" +
         episodes + R"(,"title":{"romaji":"Cielo di Vetro","english":null,"native":null},"synonyms":[]}]}})";
}

class TitleLookup : public ::testing::Test, public library::test::ServiceFixture {
 protected:
  void SetUp() override {
    add({kUrl});
    put(storage::kExternalMetadataLookupKey, "true");
    // The episode count is null so that one answer suits every numbering case, from 2 labels to
    // 2000, and the page alone decides.
    fake.answer_data(std::string(kTitleSearchQuery), title_search_answer("null"));
  }
  // Stored episodes and page labels are separate because the numbering cases need them to
  // disagree. Calling it again replaces the page served for the series.
  void seed(const std::vector<std::string>& stored, const std::vector<std::string>& page_labels) {
    std::vector<library::test::Episode> episodes;
    for (const auto& n : stored) episodes.push_back({n, "Ep " + n});
    series(kUrl, kTitle, "in corso", "sub ita", episodes);
    server.route(keldo::test::e2e::kCatalogueHost, "/play/cielo.Ab",
                 ScriptedResponse::ok(keldo::test::e2e::series_page(kTitle, "In corso", page_labels, "cielo.Ab")));
  }
  // Keeps the catalogue's own client options and only redirects the connections to the loopback
  // server.
  net::HttpClient client() {
    return *catalogue::catalogue_http_client(keldo::test::via_loopback(server, catalogue::catalogue_client_options()));
  }
  // Uses the direct requests, which ask for no permit; the gated ones have their own test below.
  FileEligibility lookup(std::string_view episode = "01") {
    return run_title_lookup(root(), kUrl, episode, FileEligibility{}, direct_title_lookup_requests(client()),
                            std::nullopt, std::nullopt);
  }
  std::optional<std::string> cache_row() { return storage::get_setting(c(), storage::aniskip_catalog_key(kUrl)).value(); }
  // Counts title searches only, so fetching the series page does not show here.
  std::size_t searches() const { return fake.count(std::string(kTitleSearchQuery)); }

  // Must stay above the fake, which is constructed from it.
  keldo::test::LoopbackServer server;
  keldo::test::AniListFake fake{server};
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(TitleLookup, NumberingOfThePage) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> labels;
    std::string asked;
    FileEligibility expected;
  };
  const FileEligibility found = FileEligibility::of(AniSkipEligibilityKind::catalog_title_n_to_n, 12345, 1);
  const FileEligibility ambiguous = FileEligibility::unavailable(Reason::ambiguous_mapping);
  auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The page's labels have to run from 1 without a gap or a repeat, and the asked episode has to
  // be among them: 13 is stored in the library but fails on a page of 12. The limit of 2000 labels
  // is inclusive. A raw "1.0" counts as fractional although its value is 1.
  const Case cases[] = {
      {"1 to 12", numbers(1, 12), numbers(1, 12), "01", found},
      {"1, 2, 2", numbers(1, 2), {"1", "2", "2"}, "01", ambiguous},
      {"1, 2, 4", {"1", "2", "4"}, {"1", "2", "4"}, "01", ambiguous},
      {"13 asked of 12", numbers(1, 13), numbers(1, 12), "13", ambiguous},
      {"2000 labels", numbers(1, 2000), numbers(1, 2000), "01", found},
      {"2001 labels", numbers(1, 2000), numbers(1, 2001), "01", ambiguous},
      {"decimal raw number", {"1", "2"}, {"1.0", "2"}, "01", FileEligibility::unavailable(Reason::special_or_fractional_episode)},
      {"special stored", with({"SP"}, numbers(1, 2)), numbers(1, 2), "SP",
       FileEligibility::unavailable(Reason::special_or_fractional_episode)},
  };
  for (const Case& k : cases) {
    // A row left by an earlier case could answer this one and hide the search being counted.
    exec("DELETE FROM settings WHERE key LIKE 'library.aniskip_catalog.v1.%'");
    seed(k.stored, k.labels);
    const std::size_t before = searches();
    EXPECT_EQ(lookup(k.asked), k.expected) << k.name;
    // Only a found id is stored. The refused cases must also make no search, which shows that the
    // numbering is judged before AniList is asked.
    const bool stored = k.expected == found;
    EXPECT_EQ(searches() - before, stored ? 1u : 0u) << k.name;
    EXPECT_EQ(cache_row().has_value(), stored) << k.name;
  }
  // The stored cache: the id, the page's labels and the fingerprint of the series as it was.
  seed(numbers(1, 12), numbers(1, 12));
  ASSERT_EQ(lookup(), found);
  auto cache = storage::read_aniskip_catalog(c(), kUrl);
  ASSERT_TRUE(cache && *cache);
  EXPECT_EQ((*cache)->mal_id, 12345u);
  EXPECT_EQ((*cache)->labels.size(), 12u);
  // The fingerprint ties the row to the episodes as they were.
  EXPECT_EQ((*cache)->fingerprint, *storage::source_episode_fingerprint(c(), kUrl));
}

TEST_F(TitleLookup, NothingAskedWithoutConsentOrWithADeclaredLink) {
  seed(numbers(1, 12), numbers(1, 12));
  put(storage::kExternalMetadataLookupKey, "false");
  EXPECT_EQ(lookup(), FileEligibility::unavailable(Reason::catalog_consent_disabled));
  put(storage::kExternalMetadataLookupKey, "true");
  std::string page = keldo::test::e2e::series_page(kTitle, "In corso", numbers(1, 12), "cielo.Ab");
  // Inserted before the last closing body tag, so the link is part of the page. Its id is 99 to
  // tell it from the 12345 of the title search.
  page.insert(page.rfind("</body>"), "<div class=player><a href='https://myanimelist.net/anime/99'>MyAnimeList</a></div>");
  server.route(keldo::test::e2e::kCatalogueHost, "/play/cielo.Ab", ScriptedResponse::ok(page));
  EXPECT_EQ(lookup(), FileEligibility::of(AniSkipEligibilityKind::source_declared_n_to_n, 99, 1));
  // Covers both lookups above: without consent, and with an id the page itself declares, AniList
  // receives no request of any kind.
  EXPECT_EQ(fake.total(), 0u);
  EXPECT_EQ(cache_row(), std::nullopt);
}

// Holds AniList's answer while `during` runs on another connection.
class HeldAnswer : public TitleLookup {
 protected:
  // Holds the title search open and runs `during` once it has reached the server, so the page has
  // been read and the answer is still to come. The gate opens after `during` returns, and the
  // result is read after the join, when the worker has finished writing it.
  FileEligibility lookup_while(const std::function<void(storage::Connection&)>& during) {
    auto gate = std::make_shared<keldo::test::Gate>();
    // `answer` gets a complete response, so the data envelope is written out here, and the gate
    // can be attached to it.
    auto response = ScriptedResponse::ok("{\"data\":" + title_search_answer() + "}", "application/json");
    response.hold = gate;
    fake.answer(std::string(kTitleSearchQuery), response);
    FileEligibility result;
    std::thread worker([&] { result = lookup(); });
    while (searches() == 0) std::this_thread::yield();
    // A connection of its own, so the change reaches the lookup through the database, as it would
    // from another window.
    auto other = storage::open_library_database(root());
    EXPECT_TRUE(other);
    during(other->connection());
    gate->open();
    worker.join();
    return result;
  }
};

// Consent is off and on again before the answer arrives, so looking at the current setting would
// find nothing wrong. The lookup has to notice that it changed in between.
TEST_F(HeldAnswer, ConsentWithdrawnStoresNothing) {
  seed(numbers(1, 12), numbers(1, 12));
  EXPECT_EQ(lookup_while([](storage::Connection& other) {
              ASSERT_TRUE(storage::save_player_preferences(other, {false, false, false}));
              ASSERT_TRUE(storage::save_player_preferences(other, {false, false, true}));
            }),
            FileEligibility::unavailable(Reason::catalog_consent_disabled));
  EXPECT_EQ(cache_row(), std::nullopt);
}

TEST_F(HeldAnswer, ARefreshInBetweenStoresNothing) {
  seed(numbers(1, 12), numbers(1, 12));
  EXPECT_EQ(lookup_while([&](storage::Connection& other) {
              // The refresh brings a single episode with a new title in place of the twelve, so
              // the page read earlier no longer describes the stored series.
              auto metadata = storage::new_anime_metadata(kTitle, "in corso", "sub ita", kUrl,
                                                          {{"1", 1, "Nuovo", kUrl + "/1"}});
              // The save runs in a transaction that has to be committed before the gate opens;
              // otherwise the lookup would still see the old episodes.
              auto tx = storage::Transaction::immediate(other);
              ASSERT_TRUE(tx);
              ASSERT_TRUE(storage::save_scraped_series(other, metadata, kUrl, "2026-02-01T10:00:00.000000", {}));
              ASSERT_TRUE(tx->commit());
            }),
            FileEligibility::unavailable(Reason::ambiguous_mapping));
  EXPECT_EQ(cache_row(), std::nullopt);
}

TEST_F(TitleLookup, AChangedGenerationStopsEveryGatedRequest) {
  // The process's own data root is another folder: the permit's checks open the library in the job's root, so
  // nothing (lock, check stamp, registry entry) appears in the process's.
  keldo::test::TempDir process_root;
  keldo::test::ScopedEnv process_default("KEL_DO_DATA_ROOT", process_root.path().string());
  seed(numbers(1, 12), numbers(1, 12));
  // The library is at "gen-2" while the permit below expects "gen-1", as if the source had changed
  // after the permit was made.
  put(storage::aniskip_source_generation_key(kUrl), "gen-2");
  const EpisodeIdentity identity{kUrl, "1", "edizione"};
  auto permit = std::make_shared<const TitleLookupPermit>(
      TitleLookupPermit{client(), root() / "data" / "kel-do.sqlite3", root(), identity, std::nullopt, "gen-1"});
  // Both kinds of request check the permit before sending: the page fetch and the post each fail
  // with the same text, and the server sees neither.
  auto requests = gated_title_lookup_requests(permit);
  auto fetched = requests.fetch_page(kUrl, kTitleLookupPageCap);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), kTitleLookupNotPermitted);
  auto posted = requests.post(kAniListEndpoint, "{}", kAniListAnswerCap);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().text(), kTitleLookupNotPermitted);
  EXPECT_TRUE(server.requests().empty());

  // Through the worker: the outcome comes back on the job's channel.
  auto results = std::make_shared<base::Channel<std::pair<std::uint64_t, FileEligibility>>>();
  // The first field, 4, comes back with the result, so a receiver can tell which job it belongs
  // to. The client is passed as a function that the job calls itself.
  TitleLookupJob job{4, identity, kUrl, "01", root() / "data" / "kel-do.sqlite3", std::nullopt, "gen-1",
                     FileEligibility{}, results, root(), [this] { return Result<net::HttpClient>(client()); }};
  start_title_lookup(job).join();
  // A receive that does not wait is enough, because the join above guarantees that the worker has
  // finished.
  auto message = results->try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->first, 4u);
  // The refused permit reaches the receiver as a failed lookup, not as the permit's own text.
  EXPECT_EQ(message->second, FileEligibility::unavailable(Reason::catalog_lookup_failed));
  EXPECT_TRUE(server.requests().empty());
  // With the generation it captured, the same job finds the id.
  job.expected_generation = "gen-2";
  start_title_lookup(job).join();
  EXPECT_EQ(results->try_recv()->second, FileEligibility::of(AniSkipEligibilityKind::catalog_title_n_to_n, 12345, 1));
  // Checked last, so it covers the direct requests and both worker runs.
  EXPECT_TRUE(std::filesystem::is_empty(process_root.path()));
}

TEST(CatalogEligibility, Rules) {
  // 4294967296 is 2 to the 32nd, one more than a 32-bit unsigned id can hold. It is refused as a
  // missing link and not cut down to 0.
  EXPECT_EQ(catalog_eligibility(4294967296ull, "1"), FileEligibility::unavailable(Reason::no_explicit_source_mal_link));
  // The episode must be plain digits, above zero and within 32 bits: "+1" is refused although many
  // parsers would read it as 1.
  for (const char* raw : {"", "0", "1.5", "+1", "4294967296"})
    EXPECT_EQ(catalog_eligibility(5, raw), FileEligibility::unavailable(Reason::special_or_fractional_episode)) << raw;
  // Leading zeros are accepted and dropped, so "007" gives episode 7.
  EXPECT_EQ(catalog_eligibility(5, "007"), FileEligibility::of(AniSkipEligibilityKind::catalog_title_n_to_n, 5, 7));
}

}  // namespace
}  // namespace keldo::metadata
