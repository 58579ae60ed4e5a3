// The series refresh end to end against a loopback catalogue site (and MyAnimeList, and the picture hosts):
// what a refresh stores and returns, the observation of a new episode, the page refusals, the catalogue's
// requested wait, a source removed while its page is on the way, the exiting flag, the cover and the
// MyAnimeList step of each variant.
#include "catalogue/series_refresh.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "base/exiting.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "catalogue/myanimelist_page.hpp"
#include "catalogue/source_refresh_claim.hpp"
#include "refresh_fixture.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/observations.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::catalogue::test {
namespace {

using records::AcquisitionPhase;

TEST(SourceGeneration, ProcessTimeAndAFreshSequenceEachTime) {
  const std::string first = new_source_generation();
  const std::string second = new_source_generation();
  EXPECT_NE(first, second);
  for (const std::string& text : {first, second}) {
    const auto dash = text.find('-');
    const auto last = text.rfind('-');
    // Requires two separate dashes; with fewer, the substrings below would be cut at the wrong
    // places or throw.
    ASSERT_TRUE(dash != std::string::npos && last != dash) << text;
    EXPECT_EQ(text.substr(0, dash), std::to_string(::getpid()));
    EXPECT_GT(std::stoll(text.substr(dash + 1, last - dash - 1)), 0);
  }
  // The last part comes from a counter that rises by one per call, so two texts made by one
  // process at the same moment still differ. The check holds because nothing else asks for a
  // generation between the two calls.
  EXPECT_EQ(std::stoull(second.substr(second.rfind('-') + 1)), std::stoull(first.substr(first.rfind('-') + 1)) + 1);
}

// Adds readers for what a refresh left in the database. They go back to the stored rows, so a test
// can compare the returned result with what was really written.
class SeriesRefreshTest : public RefreshFixture {
 protected:
  // The exiting flag belongs to the whole process. Left raised by one test, it would make the
  // refreshes of the following tests stop with the exiting text.
  void TearDown() override { base::exiting_flag().store(false); }

  // A failed read gives the same default status as a source without observations, so checks for a
  // baseline or a pending episode also prove that the read worked.
  storage::ObservationStatus observation() {
    auto s = with_db([](storage::Connection& c) { return storage::read_observation_status(c, kSeriesUrl); });
    return s ? *s : storage::ObservationStatus{};
  }
  records::AcquisitionStatus stored_status() {
    auto s = with_db([](storage::Connection& c) { return storage::read_acquisition_status(c, kSeriesUrl); });
    return s ? *s : records::AcquisitionStatus{};
  }
  // Empty both when no series is stored and when the read fails.
  std::optional<storage::AnimeMetadata> stored_series() {
    auto s = with_db([](storage::Connection& c) { return storage::read_series(c, kSeriesUrl); });
    return s ? *s : std::nullopt;
  }
  // These two numbers tell one request for a source from another: the presence token differs once
  // a source is removed and added again, the sequence number counts its requests.
  std::pair<std::int64_t, std::int64_t> presence_and_seq() {
    auto p = with_db([](storage::Connection& c) {
      return c.query_int64("SELECT presence_token FROM anime_urls WHERE url=?", kSeriesUrl);
    });
    auto s = with_db([](storage::Connection& c) {
      return c.query_int64("SELECT request_seq FROM anime_urls WHERE url=?", kSeriesUrl);
    });
    // Two layers are unwrapped, the outcome of the query and the value that may be absent. Either
    // one missing gives -1.
    return {p && *p ? **p : -1, s && *s ? **s : -1};
  }
  // Follows the source as of kNow, the moment that the expected retry time is later measured
  // against.
  void follow() {
    with_db([](storage::Connection& c) { return storage::set_follow_mode(c, kSeriesUrl, "on", kNow); });
  }
  // The column name is joined into the statement because SQL cannot bind a name as a parameter, so
  // callers must pass fixed column names. The address is bound as usual.
  std::optional<std::int64_t> follow_int(const char* column) {
    auto v = with_db([&](storage::Connection& c) {
      return c.query_int64(std::string("SELECT ") + column + " FROM follow_source WHERE source_url=?", kSeriesUrl);
    });
    return v ? *v : std::nullopt;
  }
  // A page that cannot be used is not a failed call: the call returns a result whose status holds
  // the error. The optional parts must then be absent, and the stored status must equal the
  // returned one. The assertion that ends this helper early does not end the calling test.
  void expect_error_result(const base::Result<SeriesRefreshResult>& got, std::string_view text) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status.phase, AcquisitionPhase::error);
    EXPECT_EQ(got->status.message, "Aggiornamento non riuscito: " + std::string(text));
    EXPECT_FALSE(got->title || got->episode_count || got->download_guard || got->poster_cached);
    EXPECT_EQ(stored_status(), got->status);
  }
};

// A user refresh on its own thread whose series page the server holds back until `finish` (or the end of the
// test, so that a failed assertion cannot leave the thread waiting).
class HeldRefresh {
 public:
  // The thread keeps references to the client, the root, the clock and this object, so the first
  // three must outlive it and the object must stay where it was built.
  HeldRefresh(LoopbackServer& server, const net::HttpClient& client, const std::filesystem::path& root,
              const base::Clock& clock) {
    ScriptedResponse held = ScriptedResponse::ok(SeriesPage{}.html());
    // Gate and response share ownership, so the server can go on waiting on it without depending
    // on this object's lifetime.
    held.hold = gate_;
    server.route("", std::string(kSeriesPath), held);
    // Started last: the held page must be in place before the refresh can ask for it.
    thread_ = std::jthread([this, &client, root, &clock] {
      result_ = refresh_series(root, kSeriesUrl, client, clock);
    });
  }
  // Runs before the members are destroyed. The thread's own destructor then joins, which could
  // never finish while the gate was still shut.
  ~HeldRefresh() { gate_->open(); }
  // Joining before reading makes the thread's write to result_ visible here. May be called once,
  // since a thread that is already joined cannot be joined again.
  base::Result<SeriesRefreshResult> finish() {
    gate_->open();
    thread_.join();
    return result_;
  }

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Holds an error until the thread stores the real outcome.
  base::Result<SeriesRefreshResult> result_ = std::unexpected(base::Error{});
  // Declared last and therefore destroyed first, so the thread has ended before the result it
  // writes and the gate go away.
  std::jthread thread_;
};

TEST_F(SeriesRefreshTest, ThreeEpisodesAreStoredThenANewEpisodeIsObservedOnce) {
  add();
  serve_series(SeriesPage::of(3));
  // The first refresh of an added source sets the baseline: its three episodes count as known and
  // none is pending, as the checks below show.
  auto first = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->url, kSeriesUrl);
  EXPECT_EQ(first->status.phase, AcquisitionPhase::ready);
  EXPECT_EQ(first->status.message, "Scheda aggiornata: 3 episodi disponibili.");
  EXPECT_TRUE(first->status.checked_at);
  EXPECT_EQ(first->title, "Cielo di Vetro");
  EXPECT_EQ(first->episode_count, 3u);
  EXPECT_FALSE(first->poster_cached);
  const auto [presence, seq] = presence_and_seq();
  // The guard carries the presence token and the request number as decimal text, equal to what the
  // source's row holds after the refresh.
  EXPECT_EQ(first->download_guard, (DownloadRefreshGuard{std::to_string(presence), std::to_string(seq)}));
  EXPECT_EQ(stored_status(), first->status);

  const auto series = stored_series();
  ASSERT_TRUE(series);
  ASSERT_EQ(series->episodes.size(), 3u);
  EXPECT_EQ(series->episodes[0].episode_number, "1");
  EXPECT_EQ(series->episodes[0].title, "Episodio 01");
  EXPECT_EQ(series->episodes[2].direct_url, std::string(kSeriesUrl) + "/ep3");
  EXPECT_TRUE(setting(storage::aniskip_source_generation_key(kSeriesUrl)));
  EXPECT_TRUE(observation().baseline);
  EXPECT_TRUE(observation().pending.empty());

  serve_series(SeriesPage::of(4));
  auto second = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->status.message, "Scheda aggiornata: 4 episodi disponibili.");
  // A newer refresh must give another guard, so that one handed out earlier can be told from the
  // current one.
  EXPECT_NE(second->download_guard, first->download_guard);
  const storage::ObservationStatus seen = observation();
  // Episodes 1 to 3 belong to the baseline, so of the four on the page just number 4 is new.
  EXPECT_EQ(seen.new_count, 1);
  ASSERT_EQ(seen.pending.size(), 1u);
  EXPECT_EQ(seen.pending[0].key, "4");

  const std::string json = series_refresh_result_json(*second);
  // Fixes the order of the leading keys as well as their values. The rest is searched for in
  // pieces because the guard's numbers vary.
  EXPECT_TRUE(json.starts_with("{\"url\":\"" + std::string(kSeriesUrl) + "\",\"status\":{\"phase\":\"ready\""));
  EXPECT_NE(json.find(",\"title\":\"Cielo di Vetro\",\"episode_count\":4,\"poster_cached\":false,"
                      "\"download_guard\":{\"presence\":"),
            std::string::npos)
      << json;
}

TEST_F(SeriesRefreshTest, FetchedPageBuildsEpisodeRecordsAndKeepsEveryLabel) {
  // The generated page is edited in place. If a searched text were missing, find would return npos
  // and replace would throw, so a change in the page builder cannot pass unnoticed.
  std::string page = SeriesPage::of(2).with_myanimelist(202).html();
  const std::string first_link = "data-episode-num=\"1\"";
  page.replace(page.find(first_link), first_link.size(), "data-episode-num=\" 12.0 \" data-episode-title=\"Il vetro\"");
  const std::string second_link = "data-episode-num=\"2\"";
  page.replace(page.find(second_link), second_link.size(), "data-episode-num=\"13.0\"");
  // Empties the text of the second link. With neither attribute nor text to use, the title must be
  // built from the number as "Episodio 13".
  page.replace(page.find(">2</a>"), 6, "></a>");
  server.route("", std::string(kSeriesPath), ScriptedResponse::ok(page));
  auto got = fetch_series_page(*client, std::string(kSeriesUrl) + "?x=1#y", true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->metadata.source_url, std::string(kSeriesUrl) + "?x=1#y");  // the address as passed
  // Query and fragment are kept in the address of the record but do not appear in the final
  // address.
  EXPECT_EQ(got->final_url, kSeriesUrl);
  ASSERT_EQ(got->metadata.episodes.size(), 2u);
  EXPECT_EQ(got->metadata.episodes[0].episode_number, "12");
  EXPECT_EQ(got->metadata.episodes[0].title, "Il vetro");
  EXPECT_EQ(got->metadata.episodes[1].episode_number, "13");
  EXPECT_EQ(got->metadata.episodes[1].title, "Episodio 13");
  EXPECT_EQ(got->metadata.total_episodes, 2u);
  ASSERT_EQ(got->source_episode_labels.size(), 2u);
  // The blanks around " 12.0 " are gone, but the decimal part stays in the raw label, while the
  // episode number above is shortened to "12".
  EXPECT_EQ(got->source_episode_labels[0].raw_number, "12.0");
  ASSERT_TRUE(got->references.myanimelist);
  EXPECT_EQ(got->references.myanimelist->id, 202);
  EXPECT_FALSE(got->cover.image || got->cover.notice);  // the page names no cover

  auto other = fetch_series_page(*client, "https://www.animeunity.to/anime/1-x", true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kNotCatalogueSource);
}

TEST_F(SeriesRefreshTest, PagesThatCannotBeUsedAreRecordedAsErrors) {
  add();
  struct Case {
    ScriptedResponse response;
    std::string text;
  };
  std::vector<Case> cases;
  // One above the limit; the same source with exactly 2000 episodes is accepted at the end of this
  // test.
  cases.push_back({ScriptedResponse::ok(SeriesPage::of(2001).html()), std::string(kSeriesPageTooManyEpisodes)});
  cases.push_back({ScriptedResponse::ok(SeriesPage::of(0).html()), std::string(kSeriesPageNoEpisodes)});
  cases.push_back({ScriptedResponse::ok(SeriesPage{}.with_title(" ").html()), std::string(kSeriesPageNoTitle)});
  cases.push_back({ScriptedResponse::status_only(404), "AnimeWorld ha risposto con HTTP 404"});
  cases.push_back({ScriptedResponse::ok(""), std::string(kEmptySeriesPage)});
  cases.push_back({ScriptedResponse::ok(SeriesPage{}.html(), "application/json"), std::string(kSeriesPageNotHtml)});
  // The added byte opens a two-byte UTF-8 character that never ends, so the text as a whole cannot
  // be decoded.
  cases.push_back({ScriptedResponse::ok(SeriesPage{}.html() + "\xC3"), "AnimeWorld ha restituito testo non leggibile"});
  for (const Case& c : cases) {
    // Names the case in failure output, since the checks sit in a helper and would otherwise all
    // point at the same lines.
    SCOPED_TRACE(c.text);
    // Each pass replaces the answer for the same path, so the refreshes run one after another
    // against one source.
    server.route("", std::string(kSeriesPath), c.response);
    expect_error_result(refresh_added_series(root(), kSeriesUrl, *client, clock), c.text);
  }
  // None of the refused pages may leave a series behind, not even those that could be read in
  // part.
  EXPECT_FALSE(stored_series());

  serve_series(SeriesPage::of(2000));
  auto most = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(most->status.message, "Scheda aggiornata: 2000 episodi disponibili.");
}

TEST_F(SeriesRefreshTest, RetryAfterDefersTheFollowRowAndTheUsersNextRefresh) {
  add();
  follow();
  // A failure without a named delay postpones nothing beyond the follow back-off.
  server.route("", std::string(kSeriesPath), ScriptedResponse::ok(""));
  expect_error_result(refresh_series(root(), kSeriesUrl, *client, clock), kEmptySeriesPage);
  // An absent value and a stored 0 both mean that no wait was asked for.
  EXPECT_EQ(follow_int("retry_until").value_or(0), 0);

  server.route("", std::string(kSeriesPath), ScriptedResponse::status_only(503).header("Retry-After", "120"));
  expect_error_result(refresh_series(root(), kSeriesUrl, *client, clock), "AnimeWorld ha risposto con HTTP 503");
  const auto retry_until = follow_int("retry_until");
  ASSERT_TRUE(retry_until);
  // Compared as a lower bound: the wait may be longer than the 120 seconds asked for, but not
  // shorter.
  EXPECT_GE(*retry_until, kNow + 120);
  // The empty page and the 503 each count as one failure.
  EXPECT_EQ(follow_int("failures"), 2);

  serve_series(SeriesPage{});
  // The page would now be served correctly, but the wait still holds. The refusal is an error of
  // the call itself, not a status recorded for the source.
  auto waiting = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), storage::kWaitBeforeRetry);
  // A refresh the library started does not wait.
  auto added = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->status.phase, AcquisitionPhase::ready);
}

TEST_F(SeriesRefreshTest, RemovalWhileThePageIsOnTheWaySupersedesAndWritesNothing) {
  add();
  HeldRefresh running(server, *client, root(), clock);
  // Returns once the server has the request, so the first refresh surely holds its claim on the
  // address and is past its start before the next steps interfere.
  ASSERT_TRUE(server.wait_for_requests(1));
  // The same address meanwhile: refused by the claim, the first goes on.
  auto second = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kRefreshAlreadyRunning);
  // The source goes away between request and answer; opening the gate afterwards delivers a valid
  // page that no longer has an owner.
  remove();
  const auto first = running.finish();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), kRefreshSuperseded);
  EXPECT_FALSE(stored_series());
  // The status must read like that of an address never refreshed: being superseded is not recorded
  // as an error.
  EXPECT_EQ(stored_status(), storage::default_acquisition_status());
  EXPECT_FALSE(setting(storage::aniskip_source_generation_key(kSeriesUrl)));
}

// Removed while its page is on the way, added again and asked for again: the new request has the old one's
// number, and only the presence token keeps the old page out.
TEST_F(SeriesRefreshTest, RemovedAndAddedAgainWhileThePageIsOnTheWaySupersedesAndWritesNothing) {
  add();
  HeldRefresh running(server, *client, root(), clock);
  ASSERT_TRUE(server.wait_for_requests(1));
  // Has to be read before the removal, because the new row replaces both numbers.
  const auto [old_presence, old_seq] = presence_and_seq();
  remove();
  add();
  // Issues a request for the new row by hand, which brings its number level with that of the
  // refresh still waiting.
  with_db([this](storage::Connection& c) {
    return storage::begin_observation_request(c, kSeriesUrl, false, std::nullopt, false, clock);
  });
  const auto [presence, seq] = presence_and_seq();
  // Precondition of the test: if the numbers differed, they alone could turn the old page away,
  // and the presence token would not be put to the proof.
  ASSERT_EQ(seq, old_seq);
  ASSERT_NE(presence, old_presence);
  const auto first = running.finish();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), kRefreshSuperseded);
  EXPECT_FALSE(stored_series());
  EXPECT_EQ(stored_status(), storage::default_acquisition_status());
  EXPECT_FALSE(setting(storage::aniskip_source_generation_key(kSeriesUrl)));
}

TEST_F(SeriesRefreshTest, ExitingStopsBeforeAndDuringTheFetch) {
  add();
  base::raise_exiting();
  // Stopped before it starts, the refresh returns an error. Stopped during the fetch, as further
  // down, it returns a result with an error status, because the request had already begun.
  auto before = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), kExitingText);
  // Lowered again so that the second refresh can get as far as its request.
  base::exiting_flag().store(false);

  HeldRefresh running(server, *client, root(), clock);
  ASSERT_TRUE(server.wait_for_requests(1));
  // Raised while the server still holds the page, so the flag is already up when the gate opens in
  // finish.
  base::raise_exiting();
  expect_error_result(running.finish(), kExitingText);
}

TEST_F(SeriesRefreshTest, UnsupportedProviderIsRecordedWithoutAnyRequest) {
  const std::string other = "https://www.animeunity.to/anime/123-cielo";
  add(other);
  auto got = refresh_series(root(), other, *client, clock);
  ASSERT_TRUE(got) << got.error().text();
  // An unsupported provider is a recorded outcome and not a failed call, hence a result with a
  // phase of its own.
  EXPECT_EQ(got->status.phase, AcquisitionPhase::unsupported);
  EXPECT_EQ(got->status.message, kUnsupportedSourceMessage);
  EXPECT_FALSE(got->title || got->episode_count || got->download_guard);
  EXPECT_TRUE(server.requests().empty());

  // This address was not added in this test. It belongs to the supported catalogue, so the refusal
  // comes from its absence in the library.
  auto absent = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), storage::kSourceNotInLibraryText);
}

TEST_F(SeriesRefreshTest, CatalogueCoverIsStoredOrItsNoticeBecomesTheMessage) {
  add();
  serve_series(SeriesPage{}.with_poster("https://img.animeworld.so/c.png"));
  server.route("img.animeworld.so", "/c.png", ScriptedResponse::ok(kPng, "image/png"));
  auto stored = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->status.phase, AcquisitionPhase::ready);
  EXPECT_TRUE(stored->poster_cached);
  EXPECT_EQ(stored->status.poster_mime, "image/png");
  EXPECT_EQ(stored_status().poster_mime, "image/png");
  // The picture is filed under the catalogue's own origin, apart from pictures of other origins
  // for the same address.
  EXPECT_TRUE(setting(storage::poster_data_key(kSeriesUrl, storage::PosterOrigin::animeworld)));

  server.route("img.animeworld.so", "/c.png", ScriptedResponse::status_only(404));
  auto missing = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(missing) << missing.error().text();
  // A missing cover lowers the phase to partial and its notice takes the place of the usual
  // message, but the episodes are still read and counted.
  EXPECT_EQ(missing->status.phase, AcquisitionPhase::partial);
  EXPECT_EQ(missing->status.message, kCoverUnavailableNotice);
  // False although the refresh before stored a picture: the field speaks of this refresh alone.
  EXPECT_FALSE(missing->poster_cached);
  EXPECT_EQ(missing->episode_count, 3u);
}

TEST_F(SeriesRefreshTest, MyAnimeListStepFollowsTheDefaultSetting) {
  add();
  serve_series(SeriesPage{}.with_myanimelist(202));
  server.route("myanimelist.net", "/anime/202", ScriptedResponse::ok(myanimelist_html("Cielo di Vetro")));
  auto linked = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->status.phase, AcquisitionPhase::ready);
  // The MyAnimeList outcome is added as a second sentence, so the catalogue's own message stays
  // readable whatever that step does.
  EXPECT_EQ(linked->status.message, "Scheda aggiornata: 3 episodi disponibili. Metadati MyAnimeList aggiornati.");
  ASSERT_TRUE(linked->status.references.myanimelist);
  EXPECT_EQ(linked->status.references.myanimelist->id, 202);
  EXPECT_TRUE(setting(storage::myanimelist_selection_key(kSeriesUrl)));
  EXPECT_EQ(stored_status(), linked->status);

  // A limit set by MyAnimeList makes the refresh partial but does not undo the catalogue's part,
  // nor does it hold up the user's next refresh below.
  server.route("myanimelist.net", "/anime/202", ScriptedResponse::status_only(429));
  auto limited = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(limited) << limited.error().text();
  EXPECT_EQ(limited->status.phase, AcquisitionPhase::partial);
  EXPECT_EQ(limited->status.message, "Scheda aggiornata: 3 episodi disponibili. Metadati MyAnimeList non aggiornati: "
                                     "MyAnimeList ha limitato le richieste.");

  // The setting is text, and its upper case spelling must switch the step off too.
  put(storage::kMyAnimeListDefaultEnabledKey, "FALSE");
  const std::size_t asked = server.request_count("/anime/202");
  auto off = refresh_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(off) << off.error().text();
  // Ready and not partial: a step switched off by the user is no failure, although the message
  // still mentions it.
  EXPECT_EQ(off->status.phase, AcquisitionPhase::ready);
  EXPECT_EQ(off->status.message, "Scheda aggiornata: 3 episodi disponibili. Metadati MyAnimeList non aggiornati: "
                                 "disattivati nelle Impostazioni.");
  // The count is compared with the one taken before the refresh, since the two earlier refreshes
  // had already asked for this page.
  EXPECT_EQ(server.request_count("/anime/202"), asked);
}

TEST_F(SeriesRefreshTest, FollowedRefreshReadsNoCoverAndNoMyAnimeList) {
  add();
  follow();
  serve_series(SeriesPage{}.with_poster("https://img.animeworld.so/c.png").with_myanimelist(202));
  // Picture and MyAnimeList page are both on offer, so the zero counts below show that the
  // followed refresh did not ask, not that there was nothing to find.
  server.route("img.animeworld.so", "/c.png", ScriptedResponse::ok(kPng, "image/png"));
  server.route("myanimelist.net", "/anime/202", ScriptedResponse::ok(myanimelist_html("Cielo di Vetro")));
  const auto presence = follow_int("presence");
  const auto epoch = follow_int("epoch");
  ASSERT_TRUE(presence && epoch);
  // Presence and epoch come from the follow row and tie the refresh to the state of the follow in
  // which it was planned.
  auto got = refresh_followed_series(root(), kSeriesUrl, *client, *presence, *epoch, clock);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status.phase, AcquisitionPhase::ready);
  EXPECT_EQ(got->status.message, "Scheda aggiornata: 3 episodi disponibili.");
  EXPECT_FALSE(got->poster_cached);
  EXPECT_FALSE(got->status.poster_mime);
  EXPECT_TRUE(got->download_guard);
  EXPECT_EQ(server.request_count("/c.png"), 0u);
  EXPECT_EQ(server.request_count("/anime/202"), 0u);

  // An epoch that differs from the stored one stands for a follow that has changed since. The
  // refresh is refused as an error instead of being recorded as a status.
  auto stale = refresh_followed_series(root(), kSeriesUrl, *client, *presence, *epoch + 1, clock);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), storage::kFollowEpochSuperseded);
}

TEST_F(SeriesRefreshTest, UnavailableObservationGivesNoDownloadGuardAndCountsAFollowFailure) {
  add();
  follow();
  // Two links whose labels give one key: the page is stored, its keys cannot be compared.
  std::string page = SeriesPage::of(2).html();
  const std::string second_link = "data-episode-num=\"2\"";
  // Labels "1" and "1.0" shorten to the same key "1".
  page.replace(page.find(second_link), second_link.size(), "data-episode-num=\"1.0\"");
  server.route("", std::string(kSeriesPath), ScriptedResponse::ok(page));
  auto got = refresh_added_series(root(), kSeriesUrl, *client, clock);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->title, "Cielo di Vetro");
  EXPECT_TRUE(got->episode_count);
  // Without comparable keys no guard is given, even though title and episode count are present.
  EXPECT_FALSE(got->download_guard);
  // The reason must be present and must not be blank text; an absent one counts as empty here and
  // fails the check.
  EXPECT_FALSE(observation().reason.value_or("").empty());
  // For the follow this counts as a failure, although the refresh itself returned a result.
  EXPECT_EQ(follow_int("failures"), 1);
}

}  // namespace
}  // namespace keldo::catalogue::test
