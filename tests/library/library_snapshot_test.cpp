// The library snapshot and the series detail over a seeded database: whole JSON texts against fixtures, the
// sort order, never-read series, viewing summaries, orphaned marks and the local states of the detail.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/digest.hpp"
#include "catalogue/episode_keys.hpp"
#include "library/library_snapshot.hpp"
#include "library/series_detail.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/series_records.hpp"
#include "service_fixture.hpp"
#include "storage/data_root.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::library {
namespace {

using storage::ManualWatchState;
using test::ServiceFixture;

const std::string kZeta = "https://www.animeworld.so/play/zeta.1";
const std::string kAlpha = "https://www.animeworld.so/play/alpha.2";
// Differs from kAlpha in the case of one letter as well as in its ending, which the sorting test
// uses to break a tie between equal titles.
const std::string kAlphaUpper = "https://www.animeworld.so/play/Alpha.5";
// kNever gets a title typed by the user but no series row; kUnread gets neither, so its item has
// no title at all.
const std::string kNever = "https://www.animeworld.so/play/never.3";
const std::string kUnread = "https://www.animeworld.so/play/unread.4";
const std::string kGone = "https://www.animeworld.so/play/gone.6";

// The eight PNG signature bytes and a little more: enough to count as a PNG cover.
std::string tiny_png() { return std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16); }

// The order matters for kGone: it must be added and marked before it is removed, or no orphaned
// mark would be left to report.
void seed_library(ServiceFixture& f) {
  f.add({kZeta, kAlpha, kAlphaUpper, kNever, kUnread, kGone});
  f.series(kZeta, "Zeta", "in corso", "sub ita", {{"01", "Inizio"}, {"02", "Seguito"}, {"03", "Fine"}});
  // "1" and "1.0" name one episode twice: the summary cannot say which was seen.
  f.series(kAlpha, "alpha", "finito", "ita", {{"1", "Uno"}, {"1.0", "Uno bis"}});
  f.series(kAlphaUpper, "Alpha", "finito", "ita", {{"01", "Primo"}});
  f.series(kGone, "Gone", "finito", "ita", {{"01", "Unico"}});
  // One episode of Zeta is marked watched, the second has an unfinished resume point and the third
  // is untouched. The summary test derives its numbers from this.
  f.mark(kZeta, "01", ManualWatchState::watched);
  f.progress(kZeta, "02", 30.0, false);
  f.mark(kGone, "01", ManualWatchState::watching);
  f.remove(kGone);
  f.put(storage::custom_metadata_key(kNever), R"({"title":"Mai letto","description":null,"poster_mime":null})");
  f.put(storage::acquisition_status_key(kZeta),
        R"({"phase":"ready","message":"Scheda aggiornata.","checked_at":"2026-01-01T10:00:00.000000",)"
        R"("poster_mime":"image/png","references":{"anilist":null,"myanimelist":null}})");
  // A cover is stored as a JSON array of two texts, the media type and the base64 data:
  // ["image/png","..."].
  f.put(storage::poster_data_key(kZeta, storage::PosterOrigin::animeworld),
        std::string(R"([")") + "image/png" + R"(",")" + base::base64_encode(tiny_png()) + R"("])");
  // The snapshot is compared as one whole text, so a time that changed from run to run would break
  // the match.
  f.fix_watchlist_times();
}

TEST(LibrarySnapshot, SeededLibraryMatchesItsFixture) {
  ServiceFixture f;
  seed_library(f);
  auto snapshot = read_library_snapshot(f.root());
  ASSERT_TRUE(snapshot) << snapshot.error().internal;
  test::expect_golden("snapshot.json", test::pretty_json(*snapshot));
}

TEST(LibrarySnapshot, SortsByLowerCasedTitleThenAddressBytes) {
  ServiceFixture f;
  seed_library(f);
  auto snapshot = read_library_snapshot(f.root());
  ASSERT_TRUE(snapshot) << snapshot.error().internal;
  // Addresses are collected, not titles, because kUnread has no title. kGone is missing from the
  // expected order since it was removed.
  std::vector<std::string> order;
  for (const auto& item : snapshot->items) order.push_back(item.url);
  // "Alpha" and "alpha" share their key: address bytes decide, and 'A' comes before 'a'. The untitled series
  // sorts by its lower-cased address ("https://…"), between "alpha" and "mai letto".
  EXPECT_EQ(order, (std::vector<std::string>{kAlphaUpper, kAlpha, kUnread, kNever, kZeta}));
}

TEST(LibrarySnapshot, SummariesAndNeverReadSeries) {
  ServiceFixture f;
  seed_library(f);
  auto snapshot = read_library_snapshot(f.root());
  ASSERT_TRUE(snapshot) << snapshot.error().internal;
  // Returns a copy. An unknown address fails the test but still gives an empty item.
  const auto item = [&](const std::string& url) {
    for (const auto& i : snapshot->items)
      if (i.url == url) return i;
    ADD_FAILURE() << url;
    return LibraryItem{};
  };
  const auto zeta = item(kZeta);
  ASSERT_TRUE(zeta.viewing_summary);
  // One of three episodes is watched, "02" is the first one left, and its unfinished resume point
  // alone makes the state watching, with no mark set on it.
  EXPECT_EQ(*zeta.viewing_summary,
            (ViewingSummary{ViewingStatus::available, 1, 3, std::string("02"), ManualWatchState::watching}));
  EXPECT_EQ(item(kAlpha).viewing_summary->status, ViewingStatus::ambiguous);
  // An ambiguous summary leaves the watched count empty, so readers must not take it for zero.
  EXPECT_FALSE(item(kAlpha).viewing_summary->watched);

  const auto never = item(kNever);
  EXPECT_EQ(never.title, "Mai letto");
  // The custom title is all this source has; each value that would come from a series row stays
  // empty.
  EXPECT_FALSE(never.status || never.language || never.last_updated || never.viewing_summary || never.episode_count);
  EXPECT_EQ(never.language_evidence, records::LanguageEvidence::unknown);
  EXPECT_FALSE(item(kUnread).title);

  // The mark of the removed source is kept and reported here instead of vanishing with its item.
  ASSERT_EQ(snapshot->manual_watch_missing_sources.size(), 1u);
  EXPECT_EQ(snapshot->manual_watch_missing_sources[0].source_url, kGone);
  EXPECT_TRUE(snapshot->manual_watch_missing_sources[0].source_missing);
  EXPECT_TRUE(zeta.poster_data_url && zeta.poster_data_url->starts_with("data:image/png;base64,"));
}

// What the editorial view reads of a source beside its series row: the linked catalogues and the choice between
// them, the user's own texts, the title variants, the synopsis and covers of each origin.
void seed_editorial(ServiceFixture& f) {
  // This link, the catalogue choice and the romaji preference stored below together give the title
  // "Zeta Romaji" that the test expects.
  f.put(storage::anilist_selection_key(kZeta),
        records::write(records::AniListSelection{77, 7, "Zeta AniList", "Zeta Romaji", std::nullopt, "ゼータ",
                                                 "Descrizione AniList", 2024, "TV", 4, "image/png"}));
  // The two extra letters make this cover differ from the one seed_library stored for the same
  // source, so a test can tell which origin was chosen.
  f.put(storage::poster_data_key(kZeta, storage::PosterOrigin::anilist),
        std::string(R"([")") + "image/png" + R"(",")" + base::base64_encode(tiny_png() + "al") + R"("])");
  f.put(storage::myanimelist_selection_key(kAlpha),
        records::write(records::MyAnimeListSelection{8, "Alpha MAL", "Descrizione MAL", std::nullopt}));
  f.put(storage::editorial_catalog_key(kZeta), records::write(records::MetadataCatalog::ani_list));
  // Holds a description but no title, a case where the user's texts cover just part of the item.
  f.put(storage::custom_metadata_key(kAlphaUpper),
        records::write(records::CustomMetadata{std::nullopt, "Mia descrizione", std::nullopt}));
  f.put(storage::kTitlePreferenceKey, records::write(records::TitlePreference::romaji));
  // The cached variants carry a fingerprint of the source's metadata, so it is taken after
  // seed_library has written the series row. Changing that row later would leave the cache with an
  // old fingerprint.
  auto fingerprint = storage::source_metadata_fingerprint(f.c(), kAlpha);
  ASSERT_TRUE(fingerprint) << fingerprint.error().internal;
  f.put(storage::title_variants_key(kAlpha),
        records::write(records::TitleVariantCache{kAlpha, *fingerprint, 9, 8, "Arufa", std::nullopt}));
  // A legacy cover kept as a file: the settings row is absent and the file is read instead.
  f.put(storage::acquisition_status_key(kAlphaUpper),
        R"({"phase":"ready","message":"Scheda aggiornata.","checked_at":null,"poster_mime":"image/png",)"
        R"("references":{"anilist":{"url":"https://anilist.co/anime/5","id":5},"myanimelist":null}})");
  // The file name contains a digest of the address, not the address itself, which has slashes. The
  // file holds bare image bytes; the media type stands in the status row above.
  const auto legacy = storage::metadata_dir(f.root()) /
                      ("animeworld-poster-" + storage::source_key_digest(kAlphaUpper) + ".bin");
  std::filesystem::create_directories(legacy.parent_path());
  // The unnamed stream is closed at the end of this statement, so the bytes are on disk before any
  // snapshot is read.
  std::ofstream(legacy, std::ios::binary) << tiny_png() << "legacy";
}

// Both ways of reading must agree on every kind of row, so a new row the batched read learns to
// answer needs a seed here as well.
TEST(LibrarySnapshot, BatchedAndOneAtATimeReadsGiveOneSnapshot) {
  ServiceFixture f;
  seed_library(f);
  seed_editorial(f);
  // Adds finished and unfinished progress and one more mark on top of the seeds. Zeta's third
  // episode is now finished while its second is not, so the watched episodes have a gap.
  f.progress(kAlphaUpper, "01", 1400.0, true);
  f.progress(kZeta, "03", 1400.0, true);
  f.progress(kAlpha, "1", 12.0, false);
  f.mark(kAlpha, "1", ManualWatchState::watched);
  auto batched = read_library_snapshot(f.root(), SnapshotReads::batched);
  auto single = read_library_snapshot(f.root(), SnapshotReads::one_at_a_time);
  // The message takes the error of whichever read failed; asking a successful result for its error
  // would be invalid.
  ASSERT_TRUE(batched && single) << (batched ? single.error().internal : batched.error().internal);
  EXPECT_EQ(test::pretty_json(*batched), test::pretty_json(*single));
  EXPECT_EQ(batched->watchlist.watched_episodes, single->watchlist.watched_episodes);
  // The seeds took effect: each is a row the batched read answers from its picture.
  const auto item = [&](const std::string& url) {
    for (const auto& i : batched->items)
      if (i.url == url) return i;
    ADD_FAILURE() << url;
    return LibraryItem{};
  };
  // Without these checks two snapshots that both ignored the seeds would still be equal and the
  // test would prove nothing.
  EXPECT_EQ(item(kZeta).title, "Zeta Romaji");
  EXPECT_EQ(item(kAlpha).title, "Arufa");
  // The ending tells covers apart: the 16 plain bytes encode to a text ending in "==", while 18
  // bytes with "al" added fill whole groups of three and need no padding.
  EXPECT_TRUE(item(kZeta).poster_data_url && item(kZeta).poster_data_url->ends_with(base::base64_encode(tiny_png() + "al")));
  EXPECT_TRUE(item(kAlphaUpper).poster_data_url &&
              item(kAlphaUpper).poster_data_url->ends_with(base::base64_encode(tiny_png() + "legacy")));

  // A settings row that is not text fails both reads with the same words.
  f.exec("UPDATE settings SET value=x'00' WHERE key LIKE 'library.myanimelist.v1.%'");
  batched = read_library_snapshot(f.root(), SnapshotReads::batched);
  single = read_library_snapshot(f.root(), SnapshotReads::one_at_a_time);
  // Both have to fail. If one read skipped the bad row, the choice of read mode would change what
  // the user sees.
  ASSERT_FALSE(batched);
  ASSERT_FALSE(single);
  EXPECT_EQ(batched.error().internal, single.error().internal);
}

// Statements the connection starts while the snapshot is read, counted by SQLite's own trace.
struct StatementCount {
  // SQLite keeps the address of count, so the object must stay where it is, and the connection
  // must still be open when it is destroyed. Each run of a prepared statement is counted, even
  // when the statement is reused.
  explicit StatementCount(storage::Connection& c) : handle(c.handle()) {
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT,
                     [](unsigned, void* counter, void*, void*) {
                       ++*static_cast<int*>(counter);
                       return 0;
                     },
                     &count);
  }
  // Removes the trace, or SQLite would go on writing to a counter that no longer exists. A
  // connection has one trace callback at a time, so two counters on the same connection must not
  // overlap.
  ~StatementCount() { sqlite3_trace_v2(handle, 0, nullptr, nullptr); }
  sqlite3* handle;
  // Set to zero before the constructor body hands out its address, so counting starts from a known
  // value.
  int count = 0;
};

// A library of `size` series, each with episodes, a cover, an AniList link, a mark, a resume point and a
// watchlist entry, written in one transaction.
void seed_many(ServiceFixture& f, int size) {
  std::vector<std::string> urls;
  for (int i = 0; i < size; ++i) urls.push_back("https://www.animeworld.so/play/serie-" + std::to_string(i) + ".Ab");
  f.add(urls);
  // Skips waiting for the disk, which a throwaway database does not need. It has to run before the
  // transaction, since SQLite does not let this setting change inside one.
  f.exec("PRAGMA synchronous=OFF");
  {
    // One transaction for the whole library; otherwise each write would be committed on its own,
    // which is slow for hundreds of series.
    auto tx = storage::Transaction::immediate(f.c());
    ASSERT_TRUE(tx);
    for (const auto& url : urls) {
      std::vector<records::EpisodeRecord> episodes;
      for (int e = 1; e <= 4; ++e) episodes.push_back({std::to_string(e), double(e), "Episodio", url + "/" + std::to_string(e)});
      // The last six characters of the address keep titles apart: serie-7.Ab gives "Serie e-7.Ab"
      // and serie-299.Ab gives "Serie 299.Ab".
      auto metadata = storage::new_anime_metadata("Serie " + url.substr(url.size() - 6), "in corso", "ita", url,
                                                  std::move(episodes));
      ASSERT_TRUE(storage::save_scraped_series(f.c(), metadata, url, "2026-01-01T10:00:00.000000", {}));
      ASSERT_TRUE(storage::put_setting(f.c(), storage::anilist_selection_key(url),
                                       records::write(records::AniListSelection{1, 2, "AniList", "Romaji", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt})));
      ASSERT_TRUE(storage::put_setting(f.c(), storage::poster_data_key(url, storage::PosterOrigin::animeworld),
                                       std::string(R"([")") + "image/png" + R"(",")" +
                                           base::base64_encode(tiny_png()) + R"("])"));
    }
    ASSERT_TRUE(tx->commit());
  }
  f.put(storage::kTitlePreferenceKey, records::write(records::TitlePreference::romaji));
  // Size 3 gives step 1 and marks all three series; size 300 gives step 30 and marks ten. Without
  // the lower bound of 1, a size below 10 would give step 0 and the loop would never end.
  for (int i = 0; i < size; i += std::max(1, size / 10)) {
    f.mark(urls[i], "1", ManualWatchState::watched);
    f.progress(urls[i], "2", 300.0, false);
  }
}

TEST(LibrarySnapshot, TheBatchedReadRunsAsManyStatementsForAFewSeriesAsForHundreds) {
  std::map<int, int> batched, single;
  for (int size : {3, 300}) {
    // A fresh database for each size, so the second library does not contain the first.
    ServiceFixture f;
    seed_many(f, size);
    {
      // Created after the seeding, so that its writes are not counted. The enclosing block ends
      // this counter before the next one is set on the same connection.
      StatementCount counted(f.c());
      // The connection is passed in because the trace sees just the statements of the handle it
      // was set on.
      auto snapshot = read_library_snapshot(f.root(), f.c(), SnapshotReads::batched);
      ASSERT_TRUE(snapshot) << snapshot.error().internal;
      ASSERT_EQ(snapshot->items.size(), static_cast<std::size_t>(size));
      batched[size] = counted.count;
    }
    StatementCount counted(f.c());
    ASSERT_TRUE(read_library_snapshot(f.root(), f.c(), SnapshotReads::one_at_a_time));
    single[size] = counted.count;
  }
  // Equal counts for 3 and 300 series mean no statement is run per series. One added lookup per
  // source would raise the second count by hundreds.
  EXPECT_EQ(batched[3], batched[300]);
  // The equality alone would also accept a large fixed number, so this sets a ceiling as well.
  EXPECT_LT(batched[300], 30);
  // The counter sees what a read source by source costs.
  EXPECT_GT(single[300], 10 * single[3]);
}

// A library with no sources is a valid result with zero counts, not an error.
TEST(LibrarySnapshot, EmptyLibraryIsReady) {
  ServiceFixture f;
  auto snapshot = read_library_snapshot(f.root());
  ASSERT_TRUE(snapshot) << snapshot.error().internal;
  EXPECT_TRUE(snapshot->items.empty());
  EXPECT_EQ(snapshot->storage_state, "ready");
  EXPECT_EQ(snapshot->watchlist.total, 0u);
  EXPECT_TRUE(snapshot->manual_watch_missing_sources.empty());
}

TEST(SeriesDetail, SeededSeriesMatchesItsFixture) {
  ServiceFixture f;
  seed_library(f);
  auto detail = read_series_detail(f.root(), kZeta);
  ASSERT_TRUE(detail) << detail.error().internal;
  // The result wraps an optional: the first check covers a failed read, this one an address that
  // is not in the library. Both must hold before the double dereference.
  ASSERT_TRUE(*detail);
  test::expect_golden("detail_zeta.json", test::pretty_json(**detail));

  // A source that was added but never read still has a detail, unlike an address outside the
  // library.
  auto never = read_series_detail(f.root(), kNever);
  ASSERT_TRUE(never && *never);
  test::expect_golden("detail_never_read.json", test::pretty_json(**never));
}

TEST(SeriesDetail, AddressesOutsideTheLibraryGiveNone) {
  ServiceFixture f;
  seed_library(f);
  // A removed source, a trailing slash and a change of case. Each gives a successful read with
  // nothing in it, so callers must check for none separately from an error.
  for (const auto& url : {kGone, kZeta + "/", std::string("https://www.animeworld.so/play/ZETA.1")}) {
    auto detail = read_series_detail(f.root(), url);
    ASSERT_TRUE(detail) << detail.error().internal;
    EXPECT_FALSE(*detail) << url;
  }
}

TEST(SeriesDetail, LocalStatesFollowTheLibraryFolder) {
  ServiceFixture f;
  f.add({kZeta, kAlpha});
  f.series(kZeta, "Zeta", "in corso", "sub ita", {{"01", "Inizio"}, {"02", "Seguito"}});
  // A title that cannot be a folder name: its series folder cannot be determined.
  f.series(kAlpha, "..", "finito", "ita", {{"01", "Uno"}});

  // Read before any root is stored, so the detail and each of its episodes report that no folder
  // is configured, not that files are absent.
  auto unset = read_series_detail(f.root(), kZeta);
  ASSERT_TRUE(unset && *unset);
  EXPECT_EQ((*unset)->verification, DetailVerification::not_configured);
  for (const auto& e : *(*unset)->episodes) EXPECT_EQ(e.local_state, EpisodeLocalState::not_configured);

  const auto library = f.scratch() / "library";
  std::filesystem::create_directories(library);
  f.put(storage::kLibraryRootPathKey, library.string());
  auto series = storage::read_series(f.c(), kZeta);
  ASSERT_TRUE(series && *series);
  // The path comes from the same planning function as the library's own, so the test need not
  // repeat its naming rules. Only the first episode gets a file; the second must then be absent.
  auto plan = catalogue::series_library_folder(**series, library);
  ASSERT_TRUE(plan) << plan.error().internal;
  keldo::test::touch(plan->episodes[0].path);

  auto set = read_series_detail(f.root(), kZeta);
  ASSERT_TRUE(set && *set);
  EXPECT_EQ((*set)->verification, DetailVerification::available);
  ASSERT_EQ((*set)->episodes->size(), 2u);
  EXPECT_EQ((*(*set)->episodes)[0].local_state, EpisodeLocalState::present);
  EXPECT_EQ((*(*set)->episodes)[1].local_state, EpisodeLocalState::absent);

  auto unsafe = read_series_detail(f.root(), kAlpha);
  ASSERT_TRUE(unsafe && *unsafe);
  // The library folder itself is usable, so the detail says available; the trouble with the title
  // ".." shows in the state of the episode.
  EXPECT_EQ((*unsafe)->verification, DetailVerification::available);
  EXPECT_EQ((*(*unsafe)->episodes)[0].local_state, EpisodeLocalState::unverifiable);
}

// A folder the scan linked is planned first; a link that no longer lies under the library folder is ignored
// and the series' own folder is planned instead.
TEST(SeriesDetail, LinkedFolderComesFirst) {
  ServiceFixture f;
  f.add({kZeta});
  f.series(kZeta, "Zeta", "in corso", "sub ita", {{"01", "Inizio"}, {"02", "Seguito"}});
  const auto library = f.scratch() / "library";
  const auto linked = library / "Serie scaricate" / "Zeta vecchia";
  std::filesystem::create_directories(linked);
  // The file of episode "02" exists in the linked folder and not in the series' own, so finding it
  // proves that the link was followed.
  keldo::test::touch(linked / "Seguito");
  f.put(storage::kLibraryRootPathKey, library.string());
  // Stores a JSON object that maps the address to one folder, replacing the links stored before.
  const auto links = [&](const std::filesystem::path& folder) {
    f.put(storage::kScanLinksKey, R"({")" + kZeta + R"(":")" + folder.string() + R"("})");
  };
  links(linked);
  auto detail = read_series_detail(f.root(), kZeta);
  ASSERT_TRUE(detail && *detail) << (detail ? "" : detail.error().internal);
  EXPECT_EQ((*(*detail)->episodes)[0].local_state, EpisodeLocalState::absent);
  EXPECT_EQ((*(*detail)->episodes)[1].local_state, EpisodeLocalState::present);

  // The file is still in the old linked folder, but the new link points beside the library and is
  // ignored. The series' own folder has no such file, so "02" turns absent.
  links(f.scratch() / "altrove");
  detail = read_series_detail(f.root(), kZeta);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*(*detail)->episodes)[1].local_state, EpisodeLocalState::absent);
}

TEST(SeriesDetail, MarksOfEpisodesNoLongerListedStayOut) {
  ServiceFixture f;
  f.add({kZeta});
  f.series(kZeta, "Zeta", "in corso", "sub ita", {{"01", "Inizio"}, {"02", "Seguito"}});
  f.mark(kZeta, "02", ManualWatchState::watched);
  // Saves the same series again without "02", after that episode was marked. The mark has lost its
  // episode, though its source is still in the library.
  f.series(kZeta, "Zeta", "in corso", "sub ita", {{"01", "Inizio"}});
  auto detail = read_series_detail(f.root(), kZeta);
  ASSERT_TRUE(detail && *detail);
  ASSERT_EQ((*detail)->episodes->size(), 1u);
  // The old mark must not slide onto the episode now in first place.
  EXPECT_FALSE((*(*detail)->episodes)[0].manual_watch.updated_at);
  // The revision still counts the one mark made; saving the series again neither raised nor reset
  // it.
  EXPECT_EQ((*detail)->manual_watch_revision, "1");
}

TEST(EpisodeViewing, StatesOfTheSourceAndItsEpisodes) {
  ServiceFixture f;
  f.add({kZeta, kNever});
  f.series(kZeta, "Zeta", "in corso", "sub ita", {{"01", "Inizio"}, {"02", "Seguito"}});
  f.progress(kZeta, "01", 1400.0, true);
  // kGone was never added in this test. An unknown source is a successful answer with its own
  // availability, a null revision and no episodes.
  auto missing = read_episode_viewing(f.root(), kGone);
  ASSERT_TRUE(missing);
  EXPECT_EQ(records::write(*missing), R"({"source_url":")" + kGone +
                                          R"(","availability":"source_missing","manual_watch_revision":null,)"
                                          R"("episodes":[],"viewing_summary":null})");
  auto unread = read_episode_viewing(f.root(), kNever);
  ASSERT_TRUE(unread);
  // The source is in the library but has no series row, which is kept apart from a missing source.
  EXPECT_EQ(unread->availability, "metadata_unavailable");
  auto available = read_episode_viewing(f.root(), kZeta);
  ASSERT_TRUE(available) << available.error().internal;
  EXPECT_EQ(available->availability, "available");
  ASSERT_EQ(available->episodes.size(), 2u);
  // Finished playback counts as watched without any mark, so the first episode left is "02".
  EXPECT_EQ(available->episodes[0].viewing_state, ManualWatchState::watched);
  EXPECT_EQ(available->viewing_summary->first_key, "02");
  // Playback progress does not move this revision; with no manual mark made it stays at "0".
  EXPECT_EQ(available->manual_watch_revision, "0");
}

}  // namespace
}  // namespace keldo::library
