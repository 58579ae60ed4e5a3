// Outside references against a loopback AniList and MyAnimeList: where the consent is checked, what a link
// stores, the answers AniList may lie with, the user's own texts and cover, the cover ticket, and the
// title-variant refresh overtaken while AniList answers.
#include "library/outside_references.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "anilist_fake.hpp"
#include "base/digest.hpp"
#include "catalogue/page_fetch.hpp"
#include "loopback_client.hpp"
#include "metadata/anilist_client.hpp"
#include "service_fixture.hpp"
#include "storage/player_store.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::library::test {
namespace {

using keldo::test::AniListFake;
using keldo::test::ScriptedResponse;
namespace json = base::json;

const std::string kUrl = "https://www.animeworld.so/play/cielo.Ab";
const std::string kAniListRef = "https://anilist.co/anime/303";
const std::string kMalRef = "https://myanimelist.net/anime/202";

// Each test gets its own temporary data root, database, server and fake. MyAnimeList is answered
// from SetUp on, while the AniList answers are scripted by the test that needs them.
class OutsideReferences : public ::testing::Test, public ServiceFixture {
 protected:
  // The completion functions take their ids from the status written here, so a test that
  // overwrites that row changes what they find.
  void SetUp() override {
    add({kUrl});
    series(kUrl, "Cielo di Vetro", "in corso", "sub ita", {{"1", "Uno"}, {"2", "Due"}});
    records::AcquisitionStatus status = storage::default_acquisition_status();
    status.phase = records::AcquisitionPhase::ready;
    status.references.anilist = records::SourceReference{303, kAniListRef};
    status.references.myanimelist = records::SourceReference{202, kMalRef};
    put(storage::acquisition_status_key(kUrl), records::write(status));
    server.route("myanimelist.net", "/anime/202",
                 ScriptedResponse::ok("<html><body><h1 class=\"title-name\"><strong>Cielo MAL</strong></h1>"
                                      "</body></html>"));
  }
  void consent(bool on) {
    auto saved = storage::save_player_preferences(c(), {false, false, on});
    ASSERT_TRUE(saved) << saved.error().internal;
  }
  // Returns a factory, which builds a client with the catalogue's options pointed at the loopback
  // server. The lambda holds this, so the fixture must outlive the call it is given to.
  OutsideClient client() {
    return [this] {
      auto options = catalogue::catalogue_client_options();
      return catalogue::catalogue_http_client(keldo::test::via_loopback(server, options));
    };
  }
  std::optional<std::string> setting(std::string_view key) { return storage::get_setting(c(), key).value(); }
  std::string candidate_by_id(std::int64_t id) { return R"({"id":)" + std::to_string(id) + "}"; }
  void answer_303() {
    fake.answer_data(std::string(metadata::kCandidateByIdQuery),
                     R"({"Media":)" + keldo::test::anilist_media_json(303, 12345, "Cielo AniList", fake.cover("c.png")) +
                         "}",
                     candidate_by_id(303));
  }

  // Must stay above the fake: members are built in declaration order, and the fake is given a
  // reference to the server.
  keldo::test::LoopbackServer server;
  AniListFake fake{server};
};

TEST_F(OutsideReferences, WithoutConsentAniListIsNeverAskedButMyAnimeListLinks) {
  consent(false);
  const std::string off = storage::kMetadataConsentOffText;
  // The source is in the library and declares a reference, so only the consent stands in the way.
  // The zero total below shows that all three calls refuse before sending anything.
  EXPECT_EQ(search_anilist_for_source(root(), kUrl, "Cielo", client()).error().text(), off);
  EXPECT_EQ(complete_anilist_reference(root(), kUrl, client()).error().text(), off);
  EXPECT_EQ(associate_anilist_reference(root(), kUrl, 303, client()).error().text(), off);
  EXPECT_EQ(fake.total(), 0u);
  auto linked = complete_myanimelist_reference(root(), kUrl, client());
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->selection.id, 202);
  EXPECT_EQ(linked->selection.title, "Cielo MAL");
  EXPECT_EQ(setting(storage::editorial_catalog_key(kUrl)), "\"my_anime_list\"");
  // No consent and an unknown source both apply here. The text names the unknown source, so the
  // library is checked before the consent.
  EXPECT_EQ(search_anilist_for_source(root(), "https://other.example/x", "Cielo", client()).error().text(),
            storage::kSourceNotInLibraryText);
}

TEST_F(OutsideReferences, SearchShowsCandidatesWithTheirCovers) {
  consent(true);
  const std::string media = keldo::test::anilist_media_json(303, 12345, "Re:Zero", fake.cover("r.png"));
  const std::string bare = keldo::test::anilist_media_json(304, std::nullopt, "Re:Zero 2", std::nullopt, "ONA", {});
  fake.answer_data(std::string(metadata::kCandidateSearchQuery), R"({"Page":{"media":[)" + media + "," + bare + "]}}");
  // The colon does not make this a link, and the outer spaces are cut: the one request carries
  // Re:Zero.
  auto found = search_anilist_for_source(root(), kUrl, "  Re:Zero ", client());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(fake.variables(std::string(metadata::kCandidateSearchQuery)),
            std::vector<std::string>{R"({"search":"Re:Zero"})"});
  ASSERT_EQ(found->candidates.size(), 2u);
  EXPECT_EQ(found->candidates[0].cover_data_url,
            "data:image/png;base64," + base::base64_encode(AniListFake::png_bytes()));
  EXPECT_EQ(found->candidates[0].year, 2024);
  // An entry without a cover or an episode count is still listed, with those fields empty, and
  // does not fail the search.
  EXPECT_EQ(found->candidates[1].cover_data_url, std::nullopt);
  EXPECT_EQ(found->candidates[1].episodes, std::nullopt);
  EXPECT_EQ(found->candidates[1].format, "ONA");

  // An id, typed or as a link, reads that one entry.
  answer_303();
  auto by_link = search_anilist_for_source(root(), kUrl, "https://anilist.co/anime/303/x", client());
  ASSERT_TRUE(by_link) << by_link.error().text();
  ASSERT_EQ(by_link->candidates.size(), 1u);
  EXPECT_EQ(by_link->candidates[0].title, "Cielo AniList");
}

TEST_F(OutsideReferences, CompleteAndAssociateStoreTheSelection) {
  consent(true);
  answer_303();
  // No id is passed: 303 comes from the reference in the acquisition status. One call stores the
  // selection, the poster under its AniList origin and the choice of editorial catalogue.
  auto completed = complete_anilist_reference(root(), kUrl, client());
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->message, "Scheda AniList collegata. Gli episodi restano quelli della fonte.");
  EXPECT_EQ(completed->selection.poster_mime, "image/png");
  EXPECT_EQ(completed->selection.description, "Una descrizione .");
  EXPECT_EQ(setting(storage::editorial_catalog_key(kUrl)), "\"ani_list\"");
  EXPECT_TRUE(setting(storage::poster_data_key(kUrl, storage::PosterOrigin::anilist)));
  auto stored = records::read<records::AniListSelection>(*setting(storage::anilist_selection_key(kUrl)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, completed->selection);

  // The caller names the id here. Linking an entry that is already linked asks AniList again, so
  // the count reaches 2.
  auto associated = associate_anilist_reference(root(), kUrl, 303, client());
  ASSERT_TRUE(associated) << associated.error().text();
  EXPECT_EQ(fake.count(std::string(metadata::kCandidateByIdQuery)), 2u);

  // Without a declared AniList reference the completion asks nothing.
  put(storage::acquisition_status_key(kUrl), records::write(storage::default_acquisition_status()));
  // The consent is on, so the missing references alone cause these refusals.
  EXPECT_EQ(complete_anilist_reference(root(), kUrl, client()).error().text(), kNoAniListReference);
  EXPECT_EQ(complete_myanimelist_reference(root(), kUrl, client()).error().text(), kNoMyAnimeListReference);
  EXPECT_EQ(fake.count(std::string(metadata::kCandidateByIdQuery)), 2u);
}

TEST_F(OutsideReferences, LyingAnswersStoreNothing) {
  consent(true);
  const std::string query(metadata::kCandidateByIdQuery);
  const std::string big(1'048'577, ' ');
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string text;
  };
  // The answers are labelled application/json whatever their body, so the HTML case below is
  // recognised by its text and not by its type.
  auto status = [](int code, std::string body) {
    auto r = ScriptedResponse::ok(std::move(body), "application/json");
    r.status = code;
    return r;
  };
  std::vector<Case> cases;
  // A wait given in seconds goes into the text. With the date form, or with no header, the
  // sentence is the same but names no wait.
  cases.push_back({"429 seconds", status(429, "{}").header("Retry-After", "30"),
                   "AniList ha raggiunto il limite di richieste. Riprova tra 30 secondi."});
  cases.push_back({"429 date", status(429, "{}").header("Retry-After", "Wed, 21 Oct 2037 07:28:00 GMT"),
                   "AniList ha raggiunto il limite di richieste."});
  cases.push_back({"429 bare", status(429, "{}"), "AniList ha raggiunto il limite di richieste."});
  // Tags are removed from AniList's message and runs of spaces reduced to one. Without an errors
  // list, as in the next case, the text falls back to the HTTP code.
  cases.push_back({"400 tagged", status(400, R"({"errors":[{"message":"<b>Variabile</b>  errata"}]})"),
                   "AniList: Variabile errata"});
  cases.push_back({"400 bare", status(400, R"({"data":null})"), "AniList ha risposto con HTTP 400"});
  cases.push_back({"not json", status(200, "<html></html>"), "AniList ha restituito una risposta non leggibile"});
  // The body is just {} while the announced length is one byte over 1 MiB, so the refusal rests on
  // the header.
  ScriptedResponse declared = status(200, "{}");
  declared.mode = ScriptedResponse::Body::cut;
  declared.declared_length = 1'048'577;
  cases.push_back({"declared over 1 MiB", declared, "La risposta di AniList supera il limite consentito"});
  // Here the body itself is too long: 11 bytes, then 1,048,577 spaces, then 1 byte give 1,048,589,
  // against a limit of 1,048,576. The comma before the closing brace also makes it invalid JSON,
  // so the expected text shows that the size is judged before the parsing.
  ScriptedResponse chunked = status(200, "{\"data\":{}," + big + "}");
  chunked.mode = ScriptedResponse::Body::chunked;
  cases.push_back({"body over 1 MiB", chunked, "La risposta di AniList supera il limite consentito"});
  cases.push_back({"no Media", status(200, R"({"data":{"Media":null}})"), "AniList non ha trovato questa scheda anime"});
  const auto seq = [&] { return c().query_int64("SELECT cover_seq FROM anime_urls").value().value_or(-1); };
  for (const Case& k : cases) {
    fake.answer(query, k.response);
    // Read again for each case, because a failed attempt also uses up a number: the cover sequence
    // is reserved before the answer is judged and is not given back.
    const auto before = seq();
    auto got = associate_anilist_reference(root(), kUrl, 303, client());
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error().text(), k.text) << k.name;
    EXPECT_EQ(setting(storage::anilist_selection_key(kUrl)), std::nullopt) << k.name;
    EXPECT_EQ(setting(storage::editorial_catalog_key(kUrl)), std::nullopt) << k.name;
    EXPECT_EQ(seq(), before + 1) << k.name;  // only the reservation moved
  }
}

TEST_F(OutsideReferences, CustomTextLimits) {
  struct Case {
    std::optional<std::string> text;
    std::size_t limit;
    std::optional<std::string> kept;
    bool fails;
  };
  // 299 letters and one è are 300 characters but 301 bytes in UTF-8. The first case passes a limit
  // of 300, so characters are counted; one more letter fails.
  const std::string a300 = std::string(299, 'a') + "è";
  // Spaces and control characters alone, U+0085 among them, count as no text and are not an error.
  // Inside a text, CR LF becomes one LF and a tab becomes a space.
  const Case cases[] = {
      {a300, 300, a300, false},
      {a300 + "b", 300, std::nullopt, true},
      {" \x01\x7f\xc2\x85\t ", 300, std::nullopt, false},
      {"uno\r\ndue\tfine", 8000, "uno\ndue\tfine", false},
      {std::nullopt, 300, std::nullopt, false},
  };
  for (const Case& k : cases) {
    auto got = check_custom_text(k.text, k.limit, kCustomTitleLabel);
    if (k.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Il titolo personalizzato supera il limite consentito");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, k.kept);
    }
  }
}

TEST_F(OutsideReferences, CustomCoverChecksAndStoredRows) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  const std::string jpeg = "\xff\xd8\xff\xe0";
  struct Case {
    std::string mime;
    std::string data;
    std::string_view error;
  };
  // The limit is on decoded bytes, signature included: 786,432 pass and 786,433 do not. The
  // declared type is matched without regard to case or parameters, and the bytes must fit it, so a
  // JPEG start under image/png is refused. An unsupported type is refused even over PNG bytes, and
  // text that is not base64 has its own error.
  const Case cases[] = {
      {"IMAGE/PNG; charset=x", base::base64_encode(png + std::string(786'432 - 8, 'x')), {}},
      {"image/png", base::base64_encode(png + std::string(786'433 - 8, 'x')), kCoverInvalid},
      {"image/png", "", kCoverInvalid},
      {"image/png", base::base64_encode(jpeg), kCoverInvalid},
      {"image/bmp", base::base64_encode(png), kCoverTypeUnsupported},
      {"image/png", "***", kCoverUnreadable},
  };
  for (const Case& k : cases) {
    auto saved = save_custom_metadata(root(), kUrl, {"Titolo", std::nullopt, InlineImageInput{k.mime, k.data}});
    if (k.error.empty()) {
      ASSERT_TRUE(saved) << saved.error().text();
    } else {
      ASSERT_FALSE(saved) << k.mime;
      EXPECT_EQ(saved.error().text(), k.error);
    }
  }
  // Only the first case was saved, so finding its record here shows that the refused covers left
  // the row alone. The type is stored as image/png, not as typed.
  auto record = records::read<records::CustomMetadata>(*setting(storage::custom_metadata_key(kUrl)));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (records::CustomMetadata{"Titolo", std::nullopt, "image/png"}));

  // Emptied texts keep only the cover type; clearing removes both rows, twice over.
  ASSERT_TRUE(save_custom_metadata(root(), kUrl, {" ", "", std::nullopt}));
  EXPECT_EQ(setting(storage::custom_metadata_key(kUrl)), R"({"title":null,"description":null,"poster_mime":"image/png"})");
  ASSERT_TRUE(clear_custom_metadata(root(), kUrl));
  ASSERT_TRUE(clear_custom_metadata(root(), kUrl));
  EXPECT_EQ(setting(storage::custom_metadata_key(kUrl)), std::nullopt);
  EXPECT_EQ(setting(storage::poster_data_key(kUrl, storage::PosterOrigin::custom)), std::nullopt);
  ASSERT_TRUE(save_custom_metadata(root(), kUrl, {std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(setting(storage::custom_metadata_key(kUrl)), std::nullopt);
  EXPECT_EQ(save_custom_metadata(root(), "https://x.example/none", {"T", {}, {}}).error().text(),
            storage::kSourceNotInLibraryText);
}

TEST_F(OutsideReferences, ACoverTicketTakenBeforeTheUsersSaveStoresNothing) {
  auto refresh_ticket = storage::reserve_cover_sequence(c(), kUrl);
  ASSERT_TRUE(refresh_ticket);
  // This save carries no picture, yet it is enough to outdate the ticket.
  ASSERT_TRUE(save_custom_metadata(root(), kUrl, {"Mio titolo", std::nullopt, std::nullopt}));
  records::AcquisitionStatus status = storage::default_acquisition_status();
  status.message = "dal catalogo";
  // A late ticket is an outcome, not an error. Cover and status go together: neither the payload
  // nor the marker message is stored.
  auto late = storage::store_catalogue_cover(c(), *refresh_ticket, std::string("payload"), status);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, storage::CoverStoreOutcome::not_current);
  EXPECT_EQ(setting(storage::poster_data_key(kUrl, storage::PosterOrigin::animeworld)), std::nullopt);
  EXPECT_NE(storage::read_acquisition_status(c(), kUrl)->message, "dal catalogo");
}

class TitleVariants : public OutsideReferences {
 protected:
  void SetUp() override {
    OutsideReferences::SetUp();
    consent(true);
    put(storage::kTitlePreferenceKey, "\"romaji\"");
  }
  void answer(std::shared_ptr<keldo::test::Gate> hold = nullptr) {
    auto r = ScriptedResponse::ok(
        R"({"data":{"Media":{"id":303,"idMal":202,"title":{"romaji":"Garasu no Sora","native":"ガラスの空"}}}})",
        "application/json");
    r.hold = std::move(hold);
    fake.answer(std::string(metadata::kTitleVariantsQuery), r);
  }
  // Runs the refresh while the answer is held; `during` changes something once the request arrived.
  bool refresh_with(const std::function<void(storage::Connection&)>& during) {
    auto gate = std::make_shared<keldo::test::Gate>();
    answer(gate);
    // Written by the worker and read only after the join, so it needs no lock.
    Result<bool> result = false;
    std::thread worker([&] { result = refresh_title_variants(root(), kUrl, client()); });
    // Once the request has arrived, the refresh is past the checks it makes before asking, so the
    // change falls between them and the answer. A failed expectation does not leave the function
    // here, which matters because destroying a std::thread that was not joined ends the program.
    EXPECT_TRUE(server.wait_for_requests(1));
    auto other = storage::open_library_database(root());
    EXPECT_TRUE(other);
    during(other->connection());
    // Opened after the change, or the refresh could finish first, and before the join, which would
    // otherwise wait on a held answer.
    gate->open();
    worker.join();
    EXPECT_TRUE(result) << result.error().text();
    // A failed refresh counts as true, so the callers, which expect false, fail as well.
    return result.value_or(true);
  }
};

TEST_F(TitleVariants, StoredWhenNothingChanged) {
  answer();
  auto refreshed = refresh_title_variants(root(), kUrl, client());
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_TRUE(*refreshed);
  auto cache = storage::read_title_variants(c(), kUrl);
  ASSERT_TRUE(cache && *cache);
  EXPECT_EQ((*cache)->romaji, "Garasu no Sora");
  EXPECT_EQ((*cache)->mal_id, 202);
  // Nothing pending any more: no second request.
  EXPECT_FALSE(*refresh_title_variants(root(), kUrl, client()));
  EXPECT_EQ(fake.count(std::string(metadata::kTitleVariantsQuery)), 1u);
}

TEST_F(TitleVariants, PreferenceChangeDuringTheRequestStoresNothing) {
  EXPECT_FALSE(refresh_with([](storage::Connection& other) {
    ASSERT_TRUE(storage::put_setting(other, storage::kTitlePreferenceKey, "\"native\""));
  }));
  EXPECT_EQ(setting(storage::title_variants_key(kUrl)), std::nullopt);
}

TEST_F(TitleVariants, ConsentWithdrawnDuringTheRequestStoresNothing) {
  // The consent is on again before the answer is let through, so comparing its value before and
  // after would show no change. The refresh must still notice the withdrawal in between.
  EXPECT_FALSE(refresh_with([](storage::Connection& other) {
    ASSERT_TRUE(storage::save_player_preferences(other, {false, false, false}));
    ASSERT_TRUE(storage::save_player_preferences(other, {false, false, true}));
  }));
  EXPECT_EQ(setting(storage::title_variants_key(kUrl)), std::nullopt);
}

TEST_F(TitleVariants, NoRequestWithoutConsentOrWithAMismatchedReference) {
  consent(false);
  EXPECT_FALSE(*refresh_title_variants(root(), kUrl, client()));
  // With the consent back on, the second refusal comes from the reference: id 304 beside a link to
  // 303. The total stays 0, so the mismatch is found without asking AniList.
  consent(true);
  records::AcquisitionStatus status = storage::default_acquisition_status();
  status.references.anilist = records::SourceReference{304, kAniListRef};
  put(storage::acquisition_status_key(kUrl), records::write(status));
  EXPECT_FALSE(*refresh_title_variants(root(), kUrl, client()));
  EXPECT_EQ(fake.total(), 0u);
}

}  // namespace
}  // namespace keldo::library::test
