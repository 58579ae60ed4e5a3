// Adding, refreshing and removing sources, and the personal marks, over a real database with the catalogue
// side played by a recording fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/page_fetch.hpp"
#include "catalogue/providers.hpp"
#include "library/library_sources.hpp"
#include "library/personal_marks.hpp"
#include "service_fixture.hpp"
#include "storage/sources.hpp"

namespace keldo::library {
namespace {

using records::AcquisitionPhase;
using test::ServiceFixture;

// The three addresses sort as kUnity, kA, kB. Expected lists read back from the library or from a
// full refresh follow that order, not the order of insertion.
const std::string kA = "https://www.animeworld.so/play/serie-a.1";
const std::string kB = "https://www.animeworld.so/play/serie-b.2";
const std::string kUnity = "https://www.animeunity.to/anime/12-serie";

// Refreshes answer ready for catalogue addresses and unsupported for the others; a listed address fails.
struct FakeCatalogue {
  // Holds each address handed to a refresh, in call order and including the ones that fail, so a
  // test can tell an attempt that failed from one never made.
  std::vector<std::string> refreshed;
  std::vector<std::string> looked_up;
  // Compared as exact text, so an address with an extra trailing slash does not fail along with
  // the plain one.
  std::vector<std::string> failing;
  // The hook reads this at the moment it is called, so a test can change it between two
  // operations.
  bool exiting = false;

  // The hooks capture this object by pointer and write into its vectors. The fake must therefore
  // outlive each operation that is given them.
  SourceRefresh hooks() {
    const auto refresh = [this](const std::filesystem::path&, std::string_view url,
                                const net::HttpClient&) -> Result<SeriesRefreshResult> {
      refreshed.emplace_back(url);
      if (std::ranges::find(failing, url) != failing.end()) {
        return base::fail("Connessione ad AnimeWorld non riuscita");
      }
      SeriesRefreshResult result;
      result.url = std::string(url);
      // The real provider lookup decides what is supported, so the fake needs no address list of
      // its own. kA and kB come out ready, kUnity unsupported.
      const bool supported = catalogue::provider_of(url) == catalogue::kCatalogueProvider;
      result.status.phase = supported ? AcquisitionPhase::ready : AcquisitionPhase::unsupported;
      result.status.message = supported ? "Scheda aggiornata." : "Fonte non supportata.";
      if (supported) result.title = "Titolo";
      return result;
    };
    // One closure serves both refresh hooks, so the recorded addresses do not show whether an
    // operation went through `added` or `user`.
    return SourceRefresh{
        .client = [] { return catalogue::catalogue_http_client(); },
        .added = refresh,
        .user = refresh,
        .title_lookup = [this](const std::filesystem::path&, std::string_view url,
                               const net::HttpClient&) { looked_up.emplace_back(url); },
        .exiting = [this] { return exiting; },
    };
  }
};

// A failed read is recorded as a test failure and gives an empty list, so the calling test carries
// on to its own comparison.
std::vector<std::string> library_of(ServiceFixture& f) {
  auto urls = storage::list_library_urls(f.c());
  EXPECT_TRUE(urls);
  return urls ? *urls : std::vector<std::string>{};
}

// The text mixes commas, semicolons and both line endings. Empty pieces vanish and outer blanks
// are trimmed, while the blanks inside "parola a caso" stay, which leaves five entries. The second
// kA repeats an entry of the same text and kB repeats a stored source, and both count as
// duplicates: 2 added + 2 duplicates + 1 invalid = 5.
TEST(AddSources, PerEntryOutcomes) {
  ServiceFixture f;
  f.add({kB});
  FakeCatalogue fake;
  const std::string text = "parola a caso, " + kA + "\n" + kA + " ;\r\n" + kUnity + ";;" + kB + " ,  ";
  auto added = add_sources_from_text(f.root(), text, fake.hooks());
  ASSERT_TRUE(added) << added.error().internal;
  EXPECT_EQ(added->added, 2u);
  EXPECT_EQ(added->duplicates, 2u);
  EXPECT_EQ(added->invalid, 1u);
  ASSERT_EQ(added->entries.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"parola a caso", "invalid"}, {kA, "added"}, {kA, "already_present"}, {kUnity, "added"},
      {kB, "already_present"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(added->entries[i].index, i);
    EXPECT_EQ(added->entries[i].url, expected[i].first) << i;
    EXPECT_EQ(added->entries[i].outcome, expected[i].second) << i;
    EXPECT_EQ(added->entries[i].acquisition.has_value(), expected[i].second == "added") << i;
  }
  // An unsupported provider does not stop a source from being added; it shows in the acquisition
  // phase alone.
  EXPECT_EQ(added->entries[3].acquisition->phase, AcquisitionPhase::unsupported);
  ASSERT_EQ(added->acquisitions.size(), 2u);
  EXPECT_EQ(added->acquisitions[0].url, kA);
  EXPECT_EQ(fake.refreshed, (std::vector<std::string>{kA, kUnity}));
  // Only the series whose page was read get a title lookup.
  EXPECT_EQ(fake.looked_up, (std::vector<std::string>{kA}));
  EXPECT_EQ(library_of(f), (std::vector<std::string>{kUnity, kA, kB}));
  // Checks the start of the written JSON, which fixes the order of the leading keys and that
  // counts are written as numbers.
  EXPECT_TRUE(records::write(*added).starts_with(R"({"added":2,"duplicates":2,"invalid":1,"acquisitions":[{"url":)"));
}

// Text without a single entry is a success with zero counts, not an error, and both lists are
// written as empty arrays instead of being left out.
TEST(AddSources, SeparatorsOnlyAddNothing) {
  ServiceFixture f;
  FakeCatalogue fake;
  auto added = add_sources_from_text(f.root(), " ,;\n\r ,\t; ", fake.hooks());
  ASSERT_TRUE(added) << added.error().internal;
  EXPECT_EQ(records::write(*added), R"({"added":0,"duplicates":0,"invalid":0,"acquisitions":[],"entries":[]})");
  EXPECT_TRUE(fake.refreshed.empty());
}

// Addresses are not normalised, so a trailing slash makes a second source. The shorter address is
// a prefix of the longer and sorts first.
TEST(AddSources, AddressesAreStoredAsTyped) {
  ServiceFixture f;
  FakeCatalogue fake;
  ASSERT_TRUE(add_sources_from_text(f.root(), kA + "/", fake.hooks()));
  auto again = add_sources_from_text(f.root(), kA, fake.hooks());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries[0].outcome, "added");
  EXPECT_EQ(library_of(f), (std::vector<std::string>{kA, kA + "/"}));
}

// kB is in the library although its refresh never ran, which shows that the sources are inserted
// before the first refresh. An error then ends the run without undoing them, unlike the full
// refresh, which goes on past a failure.
TEST(AddSources, RefreshErrorEndsTheOperationAndKeepsTheInsertedSources) {
  ServiceFixture f;
  FakeCatalogue fake;
  fake.failing = {kA};
  auto added = add_sources_from_text(f.root(), kA + "," + kB, fake.hooks());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().internal, "Connessione ad AnimeWorld non riuscita");
  EXPECT_EQ(fake.refreshed, (std::vector<std::string>{kA}));
  EXPECT_TRUE(fake.looked_up.empty());
  EXPECT_EQ(library_of(f), (std::vector<std::string>{kA, kB}));
}

// The exiting flag holds back title lookups but not refreshes. A source that fails keeps its
// entry, with an error text and no acquisition, and the report as a whole still succeeds.
TEST(RefreshSources, AllSourcesWhileExitingRefreshButLookNothingUp) {
  ServiceFixture f;
  f.add({kA, kB, kUnity});
  FakeCatalogue fake;
  fake.failing = {kB};
  fake.exiting = true;
  auto report = refresh_all_sources(f.root(), fake.hooks());
  ASSERT_TRUE(report) << report.error().internal;
  // Address order: every source is refreshed, a failed one keeps its text.
  EXPECT_EQ(fake.refreshed, (std::vector<std::string>{kUnity, kA, kB}));
  EXPECT_TRUE(fake.looked_up.empty());
  ASSERT_EQ(report->entries.size(), 3u);
  EXPECT_FALSE(report->entries[2].acquisition);
  EXPECT_EQ(report->entries[2].error, "Connessione ad AnimeWorld non riuscita");
  EXPECT_TRUE(records::write(report->entries[2])
                  .ends_with(R"("acquisition":null,"error":"Connessione ad AnimeWorld non riuscita"})"));

  // On the second run nothing fails and lookups are allowed again. kUnity is refreshed but gets no
  // lookup, because its phase is unsupported.
  fake.exiting = false;
  fake.failing.clear();
  ASSERT_TRUE(refresh_all_sources(f.root(), fake.hooks()));
  EXPECT_EQ(fake.looked_up, (std::vector<std::string>{kA, kB}));
}

// The lookup list is never cleared here, so the single kA at the end also proves that the download
// refresh and the exiting one added nothing.
TEST(RefreshSources, OneSourceLooksUpTitlesUnlessExitingOrForDownload) {
  ServiceFixture f;
  f.add({kA});
  FakeCatalogue fake;
  ASSERT_TRUE(refresh_source_for_download(f.root(), kA, fake.hooks()));
  EXPECT_TRUE(fake.looked_up.empty());
  fake.exiting = true;
  ASSERT_TRUE(refresh_source(f.root(), kA, fake.hooks()));
  EXPECT_TRUE(fake.looked_up.empty());
  fake.exiting = false;
  auto refreshed = refresh_source(f.root(), kA, fake.hooks());
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status.phase, AcquisitionPhase::ready);
  EXPECT_EQ(fake.looked_up, (std::vector<std::string>{kA}));
}

// An address that is not in the library gives a successful result holding false. An error is thus
// kept apart from having nothing to remove.
TEST(RemoveSources, OnlyExactLibraryAddresses) {
  ServiceFixture f;
  f.add({kA});
  auto missing = remove_selected_sources(f.root(), kA + "/");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto removed = remove_selected_sources(f.root(), kA);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(library_of(f).empty());
}

// The fixture holds no source at all, yet each error is about the arguments, so they are checked
// before the source is looked for. The identity must be exactly 32 lowercase hex digits: the first
// three cases have capitals, 31 digits and a final g. The large event number is one above the
// greatest signed 64-bit value.
TEST(Acknowledgement, IdentityAndNumbersAreCheckedFirst) {
  ServiceFixture f;
  const std::vector<std::string> events{"1"};
  struct Case {
    const char* request;
    const char* presence;
    std::vector<std::string> events;
    const char* error;
  };
  const std::vector<Case> cases{
      {"ABCDEFABCDEFABCDEFABCDEFABCDEFAB", "1", events, "Invalid acknowledgement identity"},
      {"0123456789abcdef0123456789abcde", "1", events, "Invalid acknowledgement identity"},
      {"0123456789abcdef0123456789abcdeg", "1", events, "Invalid acknowledgement identity"},
      {"0123456789abcdef0123456789abcdef", "", events, "cannot parse integer from empty string"},
      {"0123456789abcdef0123456789abcdef", "1", {"9223372036854775808"}, "number too large to fit in target type"},
      {"0123456789abcdef0123456789abcdef", "1", {"1x"}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto outcome = acknowledge_local_observations(f.root(), kA, c.presence, "1", c.request, c.events);
    ASSERT_FALSE(outcome) << c.request;
    EXPECT_EQ(outcome.error().internal, c.error) << c.request;
  }
  // Each pair of digits becomes one byte in reading order: "00" gives byte 0, "ff" byte 1 and the
  // last pair "ab" byte 15.
  auto id = parse_acknowledgement_id("00ff0123456789abcdef0123456789ab");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[1], 0xff);
  EXPECT_EQ((*id)[15], 0xab);
}

// The steps build on one another: the mark made halfway is counted by the next overview, then
// cleared by the last call on it. Reordering them changes the expected counts.
TEST(PersonalMarks, FollowWatchlistAndMarks) {
  ServiceFixture f;
  f.add({kA});
  f.series(kA, "Serie A", "in corso", "sub ita", {{"01", "Uno"}, {"02", "Due"}});

  auto unknown = read_followed_status(f.root(), kB);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Fonte non trovata");
  auto bad_mode = set_followed_state(f.root(), kA, "sempre");
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().text(), "Preferenza controllo non valida");
  auto on = set_followed_state(f.root(), kA, "on");
  ASSERT_TRUE(on) << on.error().internal;
  auto status = read_followed_status(f.root(), kA);
  ASSERT_TRUE(status) << status.error().internal;
  EXPECT_EQ(status->mode, "on");
  EXPECT_TRUE(status->enabled);

  auto overview = save_watchlist_state(f.root(), kA, WatchlistState::watching);
  ASSERT_TRUE(overview) << overview.error().internal;
  EXPECT_EQ(overview->counts.watching, 1u);
  EXPECT_EQ(overview->listed_episodes, 2u);

  // Blanks around the episode number are trimmed before it is matched, so " 02 " marks episode
  // "02".
  auto mark = save_manual_watch_state(f.root(), kA, " 02 ", ManualWatchState::watched);
  ASSERT_TRUE(mark) << mark.error().internal;
  EXPECT_EQ(mark->episode_number, "02");
  EXPECT_TRUE(mark->updated_at);
  // Saving the same state again is accepted and returns freshly computed counts, which now include
  // the mark.
  overview = save_watchlist_state(f.root(), kA, WatchlistState::watching);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->watched_episodes, 1u);

  const std::vector<std::string> keys{"02"};
  // The text number must match the current state of the marks. After one mark "0" is out of date
  // and refused, and "1" is still accepted afterwards, so the refusal did not move it on.
  auto stale = clear_manual_watch(f.root(), kA, "0", keys);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Le marcature sono cambiate: ricarica la scheda");
  ASSERT_TRUE(clear_manual_watch(f.root(), kA, "1", keys));

  auto observations = read_local_observations(f.root(), kA);
  ASSERT_TRUE(observations) << observations.error().internal;
  EXPECT_EQ(observations->source_url, kA);
  EXPECT_TRUE(observations->pending.empty());
}

}  // namespace
}  // namespace keldo::library
