// Per-source settings rows: key names, readers with their fallbacks, the content fingerprints against golden
// texts, the cover stores under their ticket, and the library-wide settings.
#include "storage/source_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "storage/player_store.hpp"
#include "storage/source_keys.hpp"
#include "store_fixture.hpp"

namespace keldo::storage {
namespace {

using test::StoreFixture;

// The addresses are used as exact text: keys are derived from their characters, and the expected
// digests below hold for this spelling alone.
const std::string kA = "https://www.animeworld.so/play/a.1";
const std::string kB = "https://www.animeworld.so/play/b.2";

TEST(SourceKeys, DigestIsTheTwoHashesZeroPadded) {
  // Expected values from an independent implementation of the two hashes.
  EXPECT_EQ(source_key_digest(""), "cbf29ce4842223259e3779b185ebca87");
  EXPECT_EQ(source_key_digest(kA), "e65fc35b4931244bd5b80c4a28aed89a");
  // One capital letter changes the whole digest, so addresses are hashed as written, with no
  // folding of case.
  EXPECT_EQ(source_key_digest("https://www.animeworld.so/play/A.1"), "d057235aab78f16b0b4dc22509297596");
  // Chosen for its leading zeros: both sixteen-digit halves, 089c3c07b5458ad2 and
  // 04c71dd1a9a49f54, start with one. Without padding the halves would have uneven lengths and the
  // key would change.
  EXPECT_EQ(source_key_digest("aj"), "089c3c07b5458ad204c71dd1a9a49f54");

  EXPECT_EQ(acquisition_status_key(kA), "library.acquisition.v1.e65fc35b4931244bd5b80c4a28aed89a");
  EXPECT_EQ(italian_synopsis_key(kA), "library.italian_synopsis.v1.e65fc35b4931244bd5b80c4a28aed89a");
  // Poster rows take the SHA-256 of the address instead of the shorter digest, with the origin in
  // front, so each origin has a row of its own for the same source.
  EXPECT_EQ(poster_data_key(kA, PosterOrigin::anilist), "library.poster_data.v1.anilist." + base::sha256_hex(kA));
}

TEST(SourceRecords, FallbacksForMissingAndUnreadableRows) {
  StoreFixture f;
  // Missing rows.
  EXPECT_EQ(*read_acquisition_status(f.c(), kA), default_acquisition_status());
  EXPECT_EQ(read_acquisition_status(f.c(), kA)->message, "Dettagli non ancora richiesti.");
  EXPECT_EQ(*read_custom_metadata(f.c(), kA), CustomMetadata{});
  // A missing selection is a successful read of nothing; the dereference is of the result, and the
  // optional inside it is what is empty.
  EXPECT_EQ(*read_anilist_selection(f.c(), kA), std::nullopt);
  EXPECT_EQ(*read_editorial_catalog(f.c(), kA), std::nullopt);
  EXPECT_EQ(*read_title_preference(f.c()), TitlePreference::current);
  EXPECT_TRUE(read_aniskip_source_episodes(f.c(), kA)->empty());
  EXPECT_TRUE(read_scan_links(f.c())->empty());

  // Broken rows: readers with a fallback use it, the others fail; nothing is repaired.
  for (const auto& key : {acquisition_status_key(kA), custom_metadata_key(kA), anilist_selection_key(kA),
                          myanimelist_selection_key(kA), editorial_catalog_key(kA), aniskip_source_episodes_key(kA),
                          std::string(kTitlePreferenceKey), std::string(kScanLinksKey)}) {
    // Not valid JSON, so each reader meets a row that exists but cannot be parsed, a different
    // path from the missing rows above.
    f.put(key, "{broken");
  }
  EXPECT_EQ(*read_acquisition_status(f.c(), kA), default_acquisition_status());
  EXPECT_EQ(*read_custom_metadata(f.c(), kA), CustomMetadata{});
  EXPECT_EQ(*read_title_preference(f.c()), TitlePreference::current);
  EXPECT_TRUE(read_aniskip_source_episodes(f.c(), kA)->empty());
  // For these four a fallback would make a damaged record look like one that was never made, so
  // the error has to reach the caller.
  EXPECT_FALSE(read_anilist_selection(f.c(), kA));
  EXPECT_FALSE(read_myanimelist_selection(f.c(), kA));
  EXPECT_FALSE(read_editorial_catalog(f.c(), kA));
  EXPECT_FALSE(read_scan_links(f.c()));
  // Reading had no side effect: the damaged text is still there, byte for byte.
  EXPECT_EQ(f.setting(custom_metadata_key(kA)), "{broken");

  f.put(custom_metadata_key(kA), R"({"title":"Mio","description":null,"poster_mime":null})");
  EXPECT_EQ(read_custom_metadata(f.c(), kA)->title, "Mio");
  // The row holds a JSON string, so the double quotes are part of the stored text.
  f.put(editorial_catalog_key(kA), R"("ani_list")");
  EXPECT_EQ(*read_editorial_catalog(f.c(), kA), MetadataCatalog::ani_list);
  f.put(std::string(kTitlePreferenceKey), R"("romaji")");
  EXPECT_EQ(*read_title_preference(f.c()), TitlePreference::romaji);
}

TEST(SourceRecords, LanguageEvidenceNeedsASeriesRow) {
  StoreFixture f;
  // The row is valid, but the null series pointer below wins: without a series the answer is
  // unknown, whatever the row says.
  f.put(language_evidence_key(kA), R"("observed")");
  EXPECT_EQ(*read_language_evidence(f.c(), kA, nullptr), LanguageEvidence::unknown);
  // Built in memory and never saved. The reader goes by the pointer it is handed and does not look
  // for the series in the database.
  const AnimeMetadata series = new_anime_metadata("T", "finito", "ita", kA, {{"1", 1, "", ""}});
  EXPECT_EQ(*read_language_evidence(f.c(), kA, &series), LanguageEvidence::observed);
  // With a series present, unreadable evidence becomes legacy and not unknown, which stays
  // reserved for the case without a series.
  f.put(language_evidence_key(kA), "nonsense");
  EXPECT_EQ(*read_language_evidence(f.c(), kA, &series), LanguageEvidence::legacy);
}

TEST(SourceRecords, ScanLinks) {
  StoreFixture f;
  // An empty or whitespace text counts as no links, although neither is valid JSON.
  for (const char* blank : {"", "  \n"}) {
    f.put(kScanLinksKey, blank);
    EXPECT_TRUE(read_scan_links(f.c())->empty());
  }
  f.put(kScanLinksKey, R"({"https://x/a":"/srv/a","https://x/b":"/srv/b"})");
  EXPECT_EQ(*read_scan_links(f.c()),
            (std::map<std::string, std::string>{{"https://x/a", "/srv/a"}, {"https://x/b", "/srv/b"}}));
  // These are valid JSON of the wrong shape: an array, a number where a path belongs, and null.
  // None of them is taken for an empty map, not even null.
  for (const char* bad : {"[]", R"({"https://x/a":1})", "null"}) {
    f.put(kScanLinksKey, bad);
    EXPECT_FALSE(read_scan_links(f.c())) << bad;
  }
}

TEST(LibrarySettings, RootPathFallsBackToTheLegacyFolder) {
  struct Case {
    std::optional<std::string> root;
    std::optional<std::string> legacy;
    std::optional<std::string> expected;
  };
  // Both settings are trimmed and must be absolute. "relative/dir" is passed over for "/old", and
  // a root of blanks counts as not set. With no root and the relative "vx-downloads" as legacy
  // folder nothing is left, so the answer is a successful none.
  const std::vector<Case> cases{
      {"  /srv/anime \t", "/old", "/srv/anime"},
      {"relative/dir", "/old", "/old"},
      {"   ", " /old ", "/old"},
      {std::nullopt, "/old", "/old"},
      {std::nullopt, "vx-downloads", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new database for each case, so a root written by one case cannot answer for the next.
    StoreFixture f;
    // A fresh database is seeded with a download_path. It has to go, or the cases without a legacy
    // folder would not be testing a missing row.
    f.exec("DELETE FROM settings WHERE key='download_path'");
    if (c.root) f.put(kLibraryRootPathKey, *c.root);
    if (c.legacy) f.put(kLegacyDownloadPathKey, *c.legacy);
    auto got = library_root_path(f.c());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->string()) : std::nullopt, c.expected)
        << c.root.value_or("<none>");
  }
}

TEST(LibrarySettings, MyAnimeListDefaultIsOffOnlyForTheWordFalse) {
  StoreFixture f;
  // With no row stored the default is on.
  EXPECT_TRUE(*myanimelist_default_enabled(f.c()));
  // The comparison ignores case but does not trim: "fAlSe" turns the default off, " false" with
  // its blank does not. "0", "no" and the empty text leave it on as well.
  for (auto [text, enabled] : std::vector<std::pair<const char*, bool>>{
           {"false", false}, {"FALSE", false}, {"fAlSe", false}, {"0", true}, {"no", true}, {" false", true},
           {"false ", true}, {"true", true}, {"", true}}) {
    f.put(kMyAnimeListDefaultEnabledKey, text);
    EXPECT_EQ(*myanimelist_default_enabled(f.c()), enabled) << "'" << text << "'";
  }
}

TEST(LibrarySettings, SourceAndConsentRequirements) {
  StoreFixture f;
  ASSERT_TRUE(insert_library_sources(f.c(), std::vector<std::string>{kA}));
  EXPECT_TRUE(require_source_in_library(f.c(), kA));
  // A single trailing slash is enough to make it another source; addresses are not normalised
  // before the lookup.
  auto missing = require_source_in_library(f.c(), kA + "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "La fonte non è presente nella libreria");

  // Consent works the other way round from the MyAnimeList default: a missing row means no, and
  // the error text is the one shown to the user.
  auto off = require_metadata_consent(f.c());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(),
            "Le consultazioni metadati esterne sono inattive. Attivale nelle Impostazioni prima di inviare una "
            "richiesta.");
  // The capital letter is deliberate input: the word is accepted in this spelling too.
  f.put(kExternalMetadataLookupKey, "True");
  EXPECT_TRUE(require_metadata_consent(f.c()));
}

// A small library: one series with two episodes and some of its per-source rows.
void fill_fixture(StoreFixture& f) {
  ASSERT_TRUE(insert_library_sources(f.c(), std::vector<std::string>{kA}));
  // The second episode has an empty title, so the golden texts cover that case. The save time is a
  // fixed text, which keeps the clock out of the fixture.
  ASSERT_TRUE(save_scraped_series(f.c(),
                                  new_anime_metadata("Frieren", "in corso", "sub ita", kA,
                                                     {{"1", 1, "Il viaggio", "https://x/ep/1"},
                                                      {"2", 2, "", "https://x/ep/2"}}),
                                  kA, "2026-01-02 03:04:05", {}));
  // Adjacent raw literals are joined without a break, so the row holds one unbroken line of JSON.
  f.put(acquisition_status_key(kA),
        R"({"phase":"ready","message":"ok","checked_at":null,"poster_mime":null,)"
        R"("references":{"anilist":{"id":154587,"url":"https://anilist.co/anime/154587"},"myanimelist":null}})");
  f.put(aniskip_source_generation_key(kA), "gen-7");
  // Written as raw text and not through a store function. The fingerprints count the spelling of
  // such rows, so even an added blank here would no longer match the golden digest.
  f.put(anilist_selection_key(kA), R"({"id":154587})");
  f.put(editorial_catalog_key(kA), R"("ani_list")");
  f.put(aniskip_source_episodes_key(kA), R"([{"episode_number":"1","raw_number":"01"}])");
}

// Returns the lines without their newlines. A missing file gives an empty list and no error here;
// the caller has to check the count.
std::vector<std::string> golden_lines(const char* name) {
  std::ifstream in(std::filesystem::path(KELDO_SOURCE_DIR) / "tests/storage/golden" / name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SourceFingerprints, MatchTheGoldenTextsAndDigests) {
  StoreFixture f;
  fill_fixture(f);
  // Pairs a golden file with the two functions it covers: one returns the text that is
  // fingerprinted, the other its digest. Comparing the text as well shows which member differs
  // when a digest does not match.
  struct Golden {
    const char* file;
    Result<std::string> (*text)(Connection&, std::string_view);
    Result<std::string> (*hex)(Connection&, std::string_view);
  };
  for (const Golden& g : {Golden{"source_metadata_fingerprint.txt", &source_metadata_fingerprint_text,
                                 &source_metadata_fingerprint},
                          Golden{"source_episode_fingerprint.txt", &source_episode_fingerprint_text,
                                 &source_episode_fingerprint}}) {
    const auto lines = golden_lines(g.file);
    // Line one is the text, line two its digest. The count is asserted first because both are then
    // read by index.
    ASSERT_EQ(lines.size(), 2u) << g.file;
    auto text = g.text(f.c(), kA);
    auto hex = g.hex(f.c(), kA);
    ASSERT_TRUE(text && hex);
    EXPECT_EQ(*text, lines[0]) << g.file;
    EXPECT_EQ(*hex, lines[1]) << g.file;
  }
}

TEST(SourceFingerprints, AnyFingerprintedRowChangesTheDigest) {
  StoreFixture f;
  fill_fixture(f);
  // The two fingerprints cover different rows, so each change below is checked against both sides:
  // what must move and what must stay.
  const std::string before = *source_metadata_fingerprint(f.c(), kA);
  const std::string episodes_before = *source_episode_fingerprint(f.c(), kA);
  // Same record, other spelling: raw texts count.
  f.put(anilist_selection_key(kA), R"({ "id":154587})");
  EXPECT_NE(*source_metadata_fingerprint(f.c(), kA), before);
  // The AniList selection is no part of the episode fingerprint, so editing it must not make the
  // cached episode catalogue stale.
  EXPECT_EQ(*source_episode_fingerprint(f.c(), kA), episodes_before);
  f.put(aniskip_source_episodes_key(kA), "[]");
  EXPECT_NE(*source_episode_fingerprint(f.c(), kA), episodes_before);
  // Without a series row the metadata member is null, still a digest.
  auto empty = source_metadata_fingerprint_text(f.c(), kB);
  ASSERT_TRUE(empty);
  // References are an object with two nulls and not null themselves. The address is part of the
  // text, so two sources without any rows still get different digests. Members stand in
  // alphabetical order, and a change of order would change every digest.
  EXPECT_EQ(*empty,
            R"({"anilist":null,"catalog":null,"custom":null,"generation":null,"metadata":null,"myanimelist":null,)"
            R"("references":{"anilist":null,"myanimelist":null},"source":"https://www.animeworld.so/play/b.2"})");
}

TEST(SourceFingerprints, CachesReadOnlyForTheirSourceAndCurrentFingerprint) {
  StoreFixture f;
  fill_fixture(f);
  const std::string fp = *source_metadata_fingerprint(f.c(), kA);
  // The cache carries the source and the fingerprint it was made from; the reader compares both
  // with the present state before handing it out.
  TitleVariantCache cache{kA, fp, 154587, 52991, "Sousou no Frieren", std::nullopt};
  f.put(title_variants_key(kA), records::serialize_title_variant_cache(cache));
  EXPECT_EQ(*read_title_variants(f.c(), kA), cache);

  // The row still lies under the key of kA, but its content names kB, so it is not used.
  cache.source = kB;
  f.put(title_variants_key(kA), records::serialize_title_variant_cache(cache));
  EXPECT_EQ(*read_title_variants(f.c(), kA), std::nullopt);
  cache.source = kA;
  f.put(title_variants_key(kA), records::serialize_title_variant_cache(cache));
  // The cache is correct again when written, then a new custom title changes the metadata
  // fingerprint. The row itself is untouched and is stale all the same, so nobody has to delete
  // it.
  f.put(custom_metadata_key(kA), R"({"title":"Altro"})");
  EXPECT_EQ(*read_title_variants(f.c(), kA), std::nullopt);
  // A damaged cache reads as none and not as an error, unlike a damaged selection: it can be
  // treated as if it had never been filled.
  f.put(title_variants_key(kA), "{broken");
  EXPECT_EQ(*read_title_variants(f.c(), kA), std::nullopt);

  const std::string efp = *source_episode_fingerprint(f.c(), kA);
  AniSkipCatalogCache catalog{kA, efp, 52991, {{"1", "01"}}};
  f.put(aniskip_catalog_key(kA), records::serialize_aniskip_catalog_cache(catalog));
  EXPECT_EQ(*read_aniskip_catalog(f.c(), kA), catalog);
  // Source and fingerprint still match here, so the id alone is to blame: 0 is not accepted.
  catalog.mal_id = 0;
  f.put(aniskip_catalog_key(kA), records::serialize_aniskip_catalog_cache(catalog));
  EXPECT_EQ(*read_aniskip_catalog(f.c(), kA), std::nullopt);
  catalog.mal_id = 52991;
  // The id is valid again, but this is the metadata fingerprint. The catalogue must be tied to the
  // episode fingerprint, so a digest of the other kind counts as out of date.
  catalog.fingerprint = fp;
  f.put(aniskip_catalog_key(kA), records::serialize_aniskip_catalog_cache(catalog));
  EXPECT_EQ(*read_aniskip_catalog(f.c(), kA), std::nullopt);
}

TEST(SourceFingerprints, TitleVariantApplies) {
  AcquisitionStatus none = default_acquisition_status();
  AcquisitionStatus with_refs = none;
  // With these references both ids are fixed, 10 and 20, and the cases using with_refs have to
  // match the two of them.
  with_refs.references.anilist = records::SourceReference{10, "u"};
  with_refs.references.myanimelist = records::SourceReference{20, "v"};
  const MyAnimeListSelection mal{20, "t", std::nullopt, std::nullopt};
  AniListSelection ani;
  ani.id = 10;
  // The three AniList selections differ in one point each: id 10 without a MyAnimeList id, id 10
  // with 20, and id 11.
  AniListSelection ani_mal = ani;
  ani_mal.id_mal = 20;
  AniListSelection other = ani;
  other.id = 11;
  using C = MetadataCatalog;
  struct Case {
    std::int64_t a;
    std::optional<std::int64_t> m;
    // Points at one of the two local statuses above, which outlive the table.
    const AcquisitionStatus* status;
    std::optional<C> catalog;
    std::optional<MyAnimeListSelection> mal;
    std::optional<AniListSelection> ani;
    bool expected;
  };
  // With no catalogue chosen, known references must match: 10 and 20 pass, 11, 21 or a missing
  // second id do not. Choosing a catalogue requires that catalogue's selection: 20 against mal
  // passes, 21 fails, no selection fails. For ani_list the id must be 10, and the second id is
  // compared once the selection has one. An AniList selection with another id is ignored while no
  // catalogue is chosen, yet one with the same id still demands its 20, as the last case shows.
  const std::vector<Case> cases{
      {0, 20, &none, std::nullopt, std::nullopt, std::nullopt, false},
      {10, 20, &none, std::nullopt, std::nullopt, std::nullopt, true},
      {11, 20, &with_refs, std::nullopt, std::nullopt, std::nullopt, false},
      {10, std::nullopt, &with_refs, std::nullopt, std::nullopt, std::nullopt, false},
      {10, 21, &with_refs, std::nullopt, std::nullopt, std::nullopt, false},
      {10, 20, &with_refs, std::nullopt, std::nullopt, std::nullopt, true},
      {10, 20, &none, C::my_anime_list, std::nullopt, std::nullopt, false},
      {10, 20, &none, C::my_anime_list, mal, std::nullopt, true},
      {10, 21, &none, C::my_anime_list, mal, std::nullopt, false},
      {10, 20, &none, std::nullopt, std::nullopt, other, true},
      {10, 20, &none, C::ani_list, std::nullopt, std::nullopt, false},
      {10, 20, &none, C::ani_list, std::nullopt, other, false},
      {10, std::nullopt, &none, C::ani_list, std::nullopt, ani, true},
      {10, 20, &none, C::ani_list, std::nullopt, ani_mal, true},
      {10, 21, &none, C::ani_list, std::nullopt, ani_mal, false},
      {10, std::nullopt, &none, std::nullopt, std::nullopt, ani_mal, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Cases are numbered from 0 in the failure text.
    EXPECT_EQ(title_variant_applies(c.a, c.m, *c.status, c.catalog, c.mal, c.ani), c.expected) << "case " << i;
  }
}

TEST(CoverStores, WriteOnlyWhileTheTicketIsCurrent) {
  StoreFixture f;
  ASSERT_TRUE(insert_library_sources(f.c(), std::vector<std::string>{kA}));
  // Reserving again outdates the earlier ticket, so from the next line on older is no longer
  // current.
  auto older = reserve_cover_sequence(f.c(), kA);
  auto newer = reserve_cover_sequence(f.c(), kA);
  ASSERT_TRUE(older && newer);
  AcquisitionStatus status = default_acquisition_status();
  status.phase = records::AcquisitionPhase::ready;
  status.poster_mime = "image/png";
  const std::string poster = R"(["image/png","iVBORw0KGgo="])";

  // An outdated ticket is a normal outcome and not an error, hence the dereference. Neither the
  // poster nor the status may be written.
  EXPECT_EQ(*store_catalogue_cover(f.c(), *older, poster, status), CoverStoreOutcome::not_current);
  EXPECT_EQ(f.setting(poster_data_key(kA, PosterOrigin::animeworld)), std::nullopt);
  EXPECT_EQ(f.setting(acquisition_status_key(kA)), std::nullopt);
  // The refusal must also close the transaction it worked in, or the next store on this connection
  // would run inside it.
  EXPECT_FALSE(f.c().in_transaction());

  EXPECT_EQ(*store_catalogue_cover(f.c(), *newer, poster, status), CoverStoreOutcome::stored);
  EXPECT_EQ(f.setting(poster_data_key(kA, PosterOrigin::animeworld)), poster);
  EXPECT_EQ(*read_acquisition_status(f.c(), kA), status);

  AniListSelection selection;
  selection.id = 5;
  selection.title = "T";
  EXPECT_EQ(*store_anilist_selection(f.c(), *older, std::nullopt, selection), CoverStoreOutcome::not_current);
  EXPECT_EQ(*read_anilist_selection(f.c(), kA), std::nullopt);
  // The same ticket has already stored a cover. Storing does not use a ticket up; a later
  // reservation or the end of the source does.
  EXPECT_EQ(*store_anilist_selection(f.c(), *newer, std::nullopt, selection), CoverStoreOutcome::stored);
  EXPECT_EQ(*read_anilist_selection(f.c(), kA), selection);
  // Storing a selection also makes its catalogue the chosen one, in the same call.
  EXPECT_EQ(f.setting(editorial_catalog_key(kA)), R"("ani_list")");
  // No poster was passed, so no poster row appears for this origin.
  EXPECT_EQ(f.setting(poster_data_key(kA, PosterOrigin::anilist)), std::nullopt);

  // A new life of the address with the same sequence number is another ticket.
  ASSERT_TRUE(delete_library_source(f.c(), std::vector<std::string>{kA}));
  ASSERT_TRUE(insert_library_sources(f.c(), std::vector<std::string>{kA}));
  // The count starts anew with the new source row, so two reservations are needed to reach the
  // number newer had.
  ASSERT_TRUE(reserve_cover_sequence(f.c(), kA));
  auto renewed = reserve_cover_sequence(f.c(), kA);
  // Checked first, because with unequal numbers the refusal below would prove nothing: it must
  // come from something in the ticket other than the sequence.
  ASSERT_EQ(renewed->cover_seq, newer->cover_seq);
  EXPECT_EQ(*store_catalogue_cover(f.c(), *newer, poster, status), CoverStoreOutcome::not_current);
}

TEST(CoverStores, CustomMetadataKeepsOrDropsItsRows) {
  StoreFixture f;
  ASSERT_TRUE(insert_library_sources(f.c(), std::vector<std::string>{kA}));
  // Every call makes a new reservation and thereby outdates the tickets taken before it.
  const auto ticket = [&] { return *reserve_cover_sequence(f.c(), kA); };
  const std::string cover_key = poster_data_key(kA, PosterOrigin::custom);

  auto first = ticket();
  CustomMetadata titled;
  titled.title = "Mio titolo";
  // titled names no image type. The type read back below comes from the poster, so the record and
  // the cover row agree.
  EXPECT_EQ(*store_custom_metadata(f.c(), first, EncodedPoster{"image/png", "[\"image/png\",\"AA==\"]"}, titled),
            CoverStoreOutcome::stored);
  EXPECT_EQ(read_custom_metadata(f.c(), kA)->poster_mime, "image/png");
  EXPECT_EQ(f.setting(cover_key), "[\"image/png\",\"AA==\"]");

  // Emptied texts with an earlier cover keep only its type; a reservation made since wins over this ticket.
  CustomMetadata kept_cover;
  kept_cover.poster_mime = "image/png";
  auto second = ticket();
  // first was valid for the store above and is refused now because second has been reserved. The
  // empty record must not wipe the title.
  EXPECT_EQ(*store_custom_metadata(f.c(), first, std::nullopt, CustomMetadata{}), CoverStoreOutcome::not_current);
  EXPECT_EQ(read_custom_metadata(f.c(), kA)->title, "Mio titolo");
  // No poster is passed, which means leaving the cover row alone and not deleting it; the record
  // then holds the image type and no texts.
  EXPECT_EQ(*store_custom_metadata(f.c(), second, std::nullopt, kept_cover), CoverStoreOutcome::stored);
  EXPECT_EQ(*read_custom_metadata(f.c(), kA), kept_cover);

  // Nothing left to keep: no record row.
  EXPECT_EQ(*store_custom_metadata(f.c(), second, std::nullopt, CustomMetadata{}), CoverStoreOutcome::stored);
  // An empty record removes its row instead of storing empty JSON. The cover row survives this, as
  // the check after the refused clear shows.
  EXPECT_EQ(f.setting(custom_metadata_key(kA)), std::nullopt);

  EXPECT_EQ(*clear_custom_metadata_rows(f.c(), first), CoverStoreOutcome::not_current);
  EXPECT_TRUE(f.setting(cover_key));
  EXPECT_EQ(*clear_custom_metadata_rows(f.c(), second), CoverStoreOutcome::stored);
  // Clearing when nothing is left still reports stored: the outcome speaks about the ticket, not
  // about rows removed.
  EXPECT_EQ(*clear_custom_metadata_rows(f.c(), ticket()), CoverStoreOutcome::stored);
  EXPECT_EQ(f.setting(cover_key), std::nullopt);
}

}  // namespace
}  // namespace keldo::storage
