// The editorial view: which title, description and cover the user sees, the notes that explain it, and the
// viewing summaries and batched viewing states the views are built from.
#include <gtest/gtest.h>

#include <string>

#include "base/digest.hpp"
#include "library/editorial_view.hpp"
#include "library/viewing.hpp"
#include "records/lookup_cache_records.hpp"
#include "service_fixture.hpp"
#include "storage/player_store.hpp"
#include "storage/data_root.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::library {
namespace {

using storage::ManualWatchState;
using test::ServiceFixture;

const std::string kUrl = "https://www.animeworld.so/play/serie.1";

// One row of the table: the fields up to consent say what is stored before the view is resolved,
// the last four what the view must then show. A null pointer means that no row is written, which
// differs from a stored blank such as the three-space source title.
struct ViewCase {
  const char* name;
  const char* preference;          // stored title preference, or null
  const char* custom;              // custom metadata row, or null
  const char* anilist;             // AniList selection row, or null
  bool variant_cache;              // a current title-variant cache (romaji "Cache Romaji")
  const char* source_title;        // series row title
  const char* acquisition;         // acquisition row, or null
  bool consent;                    // outside lookups allowed
  std::optional<std::string> title;
  EditorialOrigin origin;
  std::optional<std::string> note;
  bool pending;
};

// The romaji title is blank rather than null, so a romaji preference has to treat blank text as
// missing. English is null and native is filled, which gives the cases one variant that can be
// used and others that cannot.
constexpr const char* kSelection =
    R"({"id":10,"id_mal":null,"title":"Titolo AniList","romaji":"  ","english":null,"native":"ネイティブ",)"
    R"("description":"Trama AniList","year":2020,"format":"TV","episodes":12,"poster_mime":null})";
// Names AniList entry 10 as the source's own reference, without any selection being stored. The
// pending cases rest on this.
constexpr const char* kWithAniListReference =
    R"({"phase":"ready","message":"ok","checked_at":null,"poster_mime":null,)"
    R"("references":{"anilist":{"id":10,"url":"https://anilist.co/anime/10"},"myanimelist":null}})";

class EditorialCases : public ::testing::TestWithParam<ViewCase> {};

// Each case starts from a fresh fixture, stores its rows, then reads the series and the status
// back through storage before handing them to the resolver.
TEST_P(EditorialCases, TitleAndNote) {
  const auto& c = GetParam();
  ServiceFixture f;
  f.add({kUrl});
  f.series(kUrl, c.source_title, "in corso", "sub ita", {{"01", "Uno"}});
  if (c.preference) f.put(storage::kTitlePreferenceKey, c.preference);
  if (c.custom) f.put(storage::custom_metadata_key(kUrl), c.custom);
  if (c.anilist) f.put(storage::anilist_selection_key(kUrl), c.anilist);
  if (c.acquisition) f.put(storage::acquisition_status_key(kUrl), c.acquisition);
  if (c.consent) f.put(storage::kExternalMetadataLookupKey, "true");
  if (c.variant_cache) {
    // Computed after the rows above are stored, so the cache carries the fingerprint of the source
    // as the view will find it. The cache's id 10 is also the id in kSelection.
    auto fingerprint = storage::source_metadata_fingerprint(f.c(), kUrl);
    ASSERT_TRUE(fingerprint);
    records::TitleVariantCache cache{kUrl, *fingerprint, 10, std::nullopt, "Cache Romaji", std::nullopt};
    f.put(storage::title_variants_key(kUrl), records::write(cache));
  }
  auto series = storage::read_series(f.c(), kUrl);
  ASSERT_TRUE(series && *series);
  // A case without an acquisition row still gets a status value here, so the dereference below
  // holds for every case.
  auto status = storage::read_acquisition_status(f.c(), kUrl);
  ASSERT_TRUE(status);
  auto view = resolve_editorial_view(f.root(), f.c(), kUrl, &**series, *status);
  ASSERT_TRUE(view) << view.error().internal;
  EXPECT_EQ(view->effective_title, c.title);
  EXPECT_EQ(view->title_origin, c.origin);
  EXPECT_EQ(view->title_display_note, c.note);
  EXPECT_EQ(view->title_variants_pending, c.pending);
}

// Only the title is customised; the null description and poster leave those parts to other
// origins.
constexpr const char* kCustomTitle = R"({"title":"Mio titolo","description":null,"poster_mime":null})";

// The rows show the order of choice. A custom title wins even over a romaji preference. Next comes
// the preferred variant, from the selection or else the cache, and failing both the usual title
// with a note: with a blank romaji and no cache, "Titolo AniList" and kNoteVariantMissing. The two
// reference cases differ only in consent, and only the one with consent is pending. The name field
// becomes the test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Preferences, EditorialCases,
    ::testing::Values(
        ViewCase{"custom_wins_over_current", nullptr, kCustomTitle, nullptr, false, "Fonte", nullptr, false,
                 "Mio titolo", EditorialOrigin::custom, kNoteCustomTitle, false},
        ViewCase{"current_shows_selection", R"("current")", nullptr, kSelection, false, "Fonte", nullptr, false,
                 "Titolo AniList", EditorialOrigin::ani_list, std::nullopt, false},
        ViewCase{"source_preference", R"("source")", nullptr, kSelection, false, "Fonte", nullptr, false, "Fonte",
                 EditorialOrigin::source, kNoteSourceTitle, false},
        ViewCase{"source_preference_blank_title", R"("source")", nullptr, kSelection, false, "   ", nullptr, false,
                 "Titolo AniList", EditorialOrigin::ani_list, kNoteSourceTitleMissing, false},
        ViewCase{"native_from_selection", R"("native")", nullptr, kSelection, false, "Fonte", nullptr, false,
                 "ネイティブ", EditorialOrigin::ani_list, kNoteNative, false},
        ViewCase{"blank_romaji_falls_back_to_cache", R"("romaji")", nullptr, kSelection, true, "Fonte", nullptr,
                 false, "Cache Romaji", EditorialOrigin::ani_list, kNoteRomaji, false},
        ViewCase{"romaji_without_candidate", R"("romaji")", nullptr, kSelection, false, "Fonte", nullptr, false,
                 "Titolo AniList", EditorialOrigin::ani_list, kNoteVariantMissing, false},
        ViewCase{"romaji_pending_with_reference_and_consent", R"("romaji")", nullptr, nullptr, false, "Fonte",
                 kWithAniListReference, true, "Fonte", EditorialOrigin::source, kNoteVariantMissing, true},
        ViewCase{"romaji_not_pending_without_consent", R"("romaji")", nullptr, nullptr, false, "Fonte",
                 kWithAniListReference, false, "Fonte", EditorialOrigin::source, kNoteVariantMissing, false},
        ViewCase{"custom_beats_romaji", R"("romaji")", kCustomTitle, kSelection, true, "Fonte", nullptr, false,
                 "Mio titolo", EditorialOrigin::custom, kNoteCustomTitle, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored rows disagree on purpose: the selection has AniList 10, MyAnimeList 77 and 12
// episodes, while the source refers to 11 and 78 and lists two episodes.
TEST(EditorialView, MismatchTextsAndDescription) {
  ServiceFixture f;
  f.add({kUrl});
  f.series(kUrl, "Fonte", "in corso", "sub ita", {{"01", "Uno"}, {"02", "Due"}});
  f.put(storage::anilist_selection_key(kUrl),
        R"({"id":10,"id_mal":77,"title":"T","romaji":null,"english":null,"native":null,"description":"D",)"
        R"("year":null,"format":null,"episodes":12,"poster_mime":null})");
  const std::string status_text =
      R"({"phase":"ready","message":"ok","checked_at":null,"poster_mime":null,"references":{)"
      R"("anilist":{"id":11,"url":"https://anilist.co/anime/11"},)"
      R"("myanimelist":{"id":78,"url":"https://myanimelist.net/anime/78"}}})";
  f.put(storage::acquisition_status_key(kUrl), status_text);
  auto series = storage::read_series(f.c(), kUrl);
  auto status = storage::read_acquisition_status(f.c(), kUrl);
  ASSERT_TRUE(series && *series && status);
  auto view = resolve_editorial_view(f.root(), f.c(), kUrl, &**series, *status);
  ASSERT_TRUE(view) << view.error().internal;
  EXPECT_EQ(view->episode_mismatch, "AniList indica 12 episodi; la fonte ne espone 2.");
  // Both catalogues differ, so the note holds two sentences joined by a space, AniList first.
  EXPECT_EQ(view->reference_mismatch,
            "La fonte indica AniList #11, mentre la scheda scelta è #10. La fonte indica MyAnimeList #78, AniList "
            "riporta #77.");
  EXPECT_EQ(view->description, "D");
  EXPECT_EQ(view->description_origin, EditorialOrigin::ani_list);
  EXPECT_EQ(view->selected_catalog, records::MetadataCatalog::ani_list);
}

// An unreadable selection row fails the whole view instead of counting as no selection. The
// parser's own message is passed on; column 2 is the "b", where a quoted key should begin. A null
// series is accepted, as the cover test also relies on.
TEST(EditorialView, BrokenAniListSelectionFailsTheView) {
  ServiceFixture f;
  f.add({kUrl});
  f.put(storage::anilist_selection_key(kUrl), "{broken");
  auto view = resolve_editorial_view(f.root(), f.c(), kUrl, nullptr, storage::default_acquisition_status());
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().internal, "key must be a string at line 1 column 2");
}

// The first readable cover wins; a row whose type differs from the canonical one, even only in case, is passed
// over, and without a row the legacy file is read.
TEST(EditorialView, CoverCandidates) {
  // The length is given because the bytes contain a zero, at which a plain literal would be cut
  // short.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  // Builds a cover row as stored: a JSON pair of the type and the base64 text of the image.
  const auto payload = [&](const std::string& type) {
    return R"([")" + type + R"(",")" + base::base64_encode(png) + R"("])";
  };
  ServiceFixture f;
  f.add({kUrl});
  f.put(storage::custom_metadata_key(kUrl), R"({"title":null,"description":null,"poster_mime":"image/png"})");
  f.put(storage::poster_data_key(kUrl, storage::PosterOrigin::custom), payload("image/PNG"));
  // This status is passed straight to the resolver and never stored.
  auto status = storage::default_acquisition_status();
  status.poster_mime = "image/png";

  auto view = resolve_editorial_view(f.root(), f.c(), kUrl, nullptr, status);
  ASSERT_TRUE(view);
  // The custom row is passed over and the legacy file does not exist yet, so the view succeeds
  // with neither a cover nor an origin.
  EXPECT_FALSE(view->poster_data_url);
  EXPECT_FALSE(view->poster_origin);

  const auto legacy =
      storage::metadata_dir(f.root()) / ("animeworld-poster-" + storage::source_key_digest(kUrl) + ".bin");
  std::filesystem::create_directories(legacy.parent_path());
  // The legacy file holds the raw image bytes, not base64; the view encodes them for the data URL.
  // The temporary stream closes here, before the view reads the file.
  std::ofstream(legacy, std::ios::binary) << png;
  view = resolve_editorial_view(f.root(), f.c(), kUrl, nullptr, status);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->poster_data_url, "data:image/png;base64," + base::base64_encode(png));
  EXPECT_EQ(view->poster_origin, EditorialOrigin::source);

  // With the type now spelled as in the metadata row, the custom cover goes ahead of the legacy
  // file, which is still there.
  f.put(storage::poster_data_key(kUrl, storage::PosterOrigin::custom), payload("image/png"));
  view = resolve_editorial_view(f.root(), f.c(), kUrl, nullptr, status);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->poster_origin, EditorialOrigin::custom);
  EXPECT_TRUE(view->has_custom);
}

// Puts the given state straight into an entry beside a default mark, so the summary can be tested
// without a database. An empty state stands for an episode not yet begun.
EpisodeEntry entry(std::string key, std::optional<ManualWatchState> state) {
  return EpisodeEntry{key, default_manual_watch_mark("", key), state, key, "", EpisodeLocalState::not_configured};
}

TEST(ViewingSummary, Cases) {
  // No episodes give the default summary, not an error.
  EXPECT_EQ(summarize_viewing({}), ViewingSummary{});
  // "01" and "01.0" are the same number written in two ways, so progress cannot be assigned to one
  // episode and the summary is ambiguous.
  EXPECT_EQ(summarize_viewing({entry("01", ManualWatchState::watched), entry("01.0", std::nullopt)}).status,
            ViewingStatus::ambiguous);
  // One of three is watched. The next episode is the first unwatched one in list order, "02",
  // although "03" is already started; the last field is the state of "02", which has none.
  EXPECT_EQ(summarize_viewing({entry("01", ManualWatchState::watched), entry("02", std::nullopt),
                               entry("03", ManualWatchState::watching)}),
            (ViewingSummary{ViewingStatus::available, 1, 3, std::string("02"), std::nullopt}));
  // With everything watched there is no next episode, but the summary stays available.
  EXPECT_EQ(summarize_viewing({entry("01", ManualWatchState::watched)}),
            (ViewingSummary{ViewingStatus::available, 1, 1, std::nullopt, std::nullopt}));
}

// Read all at once or one at a time, every episode gets the same answer, a broken row's error included.
TEST(ViewingStates, BatchAnswersAsTheOneRowRead) {
  ServiceFixture f;
  f.progress(kUrl, "01", 1400.0, true);
  f.progress(kUrl, "02", 12.5, false);
  // Position zero and not finished: a row that exists without any progress, unlike "06", which has
  // no row.
  f.progress(kUrl, "03", 0.0, false);
  // A row whose content names another episode than its key: the one-row read refuses it.
  auto key = storage::player_state_key("latest", kUrl, "04", std::nullopt);
  // Takes the valid row of "01" to store it unchanged under the key of "04", so the text parses
  // but the identity inside does not fit.
  auto other = storage::get_setting(f.c(), *storage::player_state_key("latest", kUrl, "01", std::nullopt));
  ASSERT_TRUE(key && other && *other);
  f.put(*key, **other);
  f.put(*storage::player_state_key("latest", kUrl, "05", std::nullopt), "not json");

  auto batch = ViewingStates::load(f.c());
  ASSERT_TRUE(batch) << batch.error().internal;
  const auto single = ViewingStates::one_at_a_time();
  // Covers three sound rows, the misplaced one, the one that is not JSON, an episode without a row
  // and a blank episode number.
  for (const char* episode : {"01", "02", "03", "04", "05", "06", " "}) {
    auto a = batch->from_progress(f.c(), kUrl, episode);
    auto b = single.from_progress(f.c(), kUrl, episode);
    // The direct storage read is the yardstick: both other ways must succeed or fail as it does,
    // and the batch must also give the same error text.
    auto c = storage::episode_viewing_state(f.c(), kUrl, episode, nullptr);
    ASSERT_EQ(a.has_value(), c.has_value()) << episode;
    ASSERT_EQ(b.has_value(), c.has_value()) << episode;
    if (c) {
      EXPECT_EQ(*a, *c) << episode;
      EXPECT_EQ(*b, *c) << episode;
    } else {
      EXPECT_EQ(a.error().internal, c.error().internal) << episode;
    }
  }
  // The loop only proves that the readers agree; these lines fix what they agree on: finished is
  // watched, started is watching, and the misplaced row is an error.
  EXPECT_EQ(*batch->from_progress(f.c(), kUrl, "01"), ManualWatchState::watched);
  EXPECT_EQ(*batch->from_progress(f.c(), kUrl, "02"), ManualWatchState::watching);
  EXPECT_FALSE(batch->from_progress(f.c(), kUrl, "04"));
}

}  // namespace
}  // namespace keldo::library

namespace keldo::library {
namespace {

// The synopsis state the view shows, from the first rule that applies.
TEST(EditorialView, ItalianSynopsisStates) {
  // One database is carried through all the steps and earlier rows stay in place, so each new
  // state shows which rule comes first. The order of the steps matters.
  ServiceFixture f;
  f.add({kUrl});
  f.series(kUrl, "Fonte", "in corso", "sub ita", {{"01", "Uno"}});
  // A lambda that returns a value cannot use the fatal assertions. On failure it returns an empty
  // string, which matches none of the expected states.
  const auto status = [&] {
    auto view = synopsis_status_for_view(f.c(), kUrl);
    EXPECT_TRUE(view) << view.error().internal;
    return view ? view->status : std::string();
  };
  EXPECT_EQ(status(), "disabled");
  // Consent alone is not enough: without a reference to a catalogue entry there is nothing to
  // search by.
  f.put(storage::kExternalMetadataLookupKey, "true");
  EXPECT_EQ(status(), "identity_unavailable");

  f.put(storage::acquisition_status_key(kUrl), kWithAniListReference);
  f.put(storage::aniskip_source_generation_key(kUrl), "gen-1");
  records::SynopsisReferenceEvidence evidence;
  // Evidence counts only while its generation equals the one stored for the source. With "gen-1"
  // on both sides the state is not_searched; moving the source to "gen-2" below makes the same
  // evidence useless.
  evidence.generation = "gen-1";
  evidence.references.anilist = records::SourceReference{10, "https://anilist.co/anime/10"};
  f.put(storage::synopsis_reference_evidence_key(kUrl), records::write(evidence));
  EXPECT_EQ(status(), "not_searched");
  f.put(storage::aniskip_source_generation_key(kUrl), "gen-2");
  EXPECT_EQ(status(), "identity_unavailable");

  auto fingerprint = storage::source_metadata_fingerprint(f.c(), kUrl);
  ASSERT_TRUE(fingerprint);
  // A cache with the current fingerprint is enough for "available", although the evidence is still
  // of the older generation.
  records::Cache cache{kUrl, *fingerprint, records::Excerpt{"Trama.", "Serie", 7, "Q1", "https://x", "CC"}};
  f.put(storage::italian_synopsis_key(kUrl), records::write(cache));
  EXPECT_EQ(status(), "available");
  // A cache without an excerpt is an answer too: it reads as absent, not as a search still to be
  // made.
  cache.excerpt.reset();
  f.put(storage::italian_synopsis_key(kUrl), records::write(cache));
  EXPECT_EQ(status(), "absent");

  // The user's own description comes before the cached result, which is still stored. The null
  // title does not matter here.
  f.put(storage::custom_metadata_key(kUrl), R"({"title":null,"description":"Mia trama","poster_mime":null})");
  EXPECT_EQ(status(), "manual");
}

}  // namespace
}  // namespace keldo::library
