// The four metadata commands through the real kel-do against a loopback catalogue, MyAnimeList and AniList:
// without consent AniList hears nothing while the MyAnimeList completion links; with consent the search, the
// completion and the association reach AniList and store what they say.
#include <gtest/gtest.h>

#include "anilist_fake.hpp"
#include "base/json.hpp"
#include "e2e_support.hpp"
#include "metadata/anilist_client.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "metadata/title_lookup.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using keldo::test::ScriptedResponse;

namespace {

// Host and path have to agree with the page routed in SetUp, or the add there finds nothing to
// read.
constexpr const char* kUrl = "https://www.animeworld.so/play/cielo.Ab";
// Compared in full with the logged line, so a change of wording in the program has to be made here
// too.
constexpr const char* kConsentOff =
    "Le consultazioni metadati esterne sono inattive. Attivale nelle Impostazioni prima di inviare una richiesta.";
constexpr const char* kLinked = "Scheda AniList collegata. Gli episodi restano quelli della fonte.";

// Both tests start from a library that already holds one series, whose page links to AniList entry
// 303 and MyAnimeList entry 202. The commands get their answers from the loopback server, and the
// tests check three things: what kel-do prints, what it logs and what it leaves in the settings
// table.
class MetadataCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string page = keldo::test::e2e::series_page("Cielo di Vetro", "In corso", {"1", "2"}, "cielo.Ab");
    // Puts the links just before the last closing body tag. The tag has to be in the page: with no
    // match, rfind gives npos and insert throws.
    page.insert(page.rfind("</body>"),
                "<div class=player><a href='https://anilist.co/anime/303'>AniList</a>"
                "<a href='https://myanimelist.net/anime/202/Cielo'>MyAnimeList</a></div>");
    server.route(keldo::test::e2e::kCatalogueHost, "/play/cielo.Ab", ScriptedResponse::ok(page));
    server.route("myanimelist.net", "/anime/202",
                 ScriptedResponse::ok("<html><body><h1 class=\"title-name\"><strong>Cielo MAL</strong></h1>"
                                      "</body></html>"));
    // Runs before any consent is given, so the AniList count of 0 in the first test covers this
    // add too. A fatal failure here makes GoogleTest skip the test body.
    ASSERT_EQ(run({"add", kUrl}).exit_status, 0);
  }
  keldo::test::RunResult run(const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, keldo::test::e2e::site_options(dir.path(), server));
  }
  // Nullopt means that the key has no row; value() unwraps only the outer result, which tells
  // whether the read itself worked. The library is opened anew at each call, so it shows what the
  // last command stored.
  std::optional<std::string> setting(std::string_view key) const {
    auto db = keldo::storage::open_database(dir.path() / "root" / "data" / "kel-do.sqlite3", dir.path() / "root");
    EXPECT_TRUE(db);
    return keldo::storage::get_setting(db->connection(), key).value();
  }
  // The first test relies on each call giving only what was logged since the one before: it
  // compares the result with a single line after each of three commands, where a log read from the
  // start would show two lines the second time.
  std::string failures() const { return keldo::test::e2e::logged_failures(dir.path() / "logs", true); }

  keldo::test::TempDir dir;
  keldo::test::LoopbackServer server;
  // Built from server, so it must stay declared after it: members are constructed in the order of
  // their declaration and destroyed in reverse.
  keldo::test::AniListFake fake{server};
};

TEST_F(MetadataCommands, WithoutConsentOnlyMyAnimeListLinks) {
  // The result is dropped on purpose: it clears away what SetUp logged, so the first comparison
  // below sees one command's line only.
  failures();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"anilist-search", kUrl, "Cielo"}, {"anilist-complete", kUrl}, {"anilist-associate", kUrl, "303"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_status, 1) << args[0];
    EXPECT_EQ(failures(), std::string(kConsentOff) + "\n") << args[0];
  }
  // Counts everything since the fixture was built: the add in SetUp and the three refused
  // commands.
  EXPECT_EQ(fake.total(), 0u);

  auto linked = run({"myanimelist-complete", kUrl});
  ASSERT_EQ(linked.exit_status, 0) << linked.standard_error;
  auto report = json::parse(linked.standard_output);
  ASSERT_TRUE(report);
  // Compares the whole object as text, key order included. The served page has a title and nothing
  // else, so description and poster_mime must be there as null, not left out.
  EXPECT_EQ(json::write_compact(*report->find("selection")),
            R"({"id":202,"title":"Cielo MAL","description":null,"poster_mime":null})");
  EXPECT_EQ(*report->find("message")->as_string(),
            "Scheda MyAnimeList collegata. Gli episodi restano quelli della fonte.");
}

TEST_F(MetadataCommands, WithConsentSearchCompleteAndAssociate) {
  ASSERT_EQ(run({"metadata-consent", "on"}).exit_status, 0);
  // The fake finds its answer by the query text, so the tests use the client's own constants and
  // not copies that could drift from them.
  const std::string search(keldo::metadata::kCandidateSearchQuery);
  const std::string by_id(keldo::metadata::kCandidateByIdQuery);
  const std::string media = keldo::test::anilist_media_json(303, 202, "Re:Zero", fake.cover("303.png"));
  // The same entry is wrapped in the two shapes the queries expect: a list under Page for the
  // search, a single object under Media for the lookup by id. The latter is set for the variables
  // with id 303.
  fake.answer_data(search, R"({"Page":{"media":[)" + media + "]}}");
  fake.answer_data(by_id, R"({"Media":)" + media + "}", R"({"id":303})");

  auto found = run({"anilist-search", kUrl, "Re:Zero"});
  ASSERT_EQ(found.exit_status, 0) << failures();
  // One request, with the title passed on unchanged, colon included.
  EXPECT_EQ(fake.variables(search), std::vector<std::string>{R"({"search":"Re:Zero"})"});
  auto candidates = json::parse(found.standard_output);
  ASSERT_TRUE(candidates);
  const auto& first = candidates->find("candidates")->as_array()->at(0);
  EXPECT_EQ(*first.find("id")->as_i64(), 303);
  // The picture comes inside the answer as a data URL, so whoever shows the candidates has no
  // cover to fetch.
  EXPECT_TRUE(first.find("cover_data_url")->as_string()->starts_with("data:image/png;base64,"));

  // anilist-complete is given no id, anilist-associate gets 303 as an argument; both must end at
  // the same entry with the same message.
  for (const auto& args : std::vector<std::vector<std::string>>{{"anilist-complete", kUrl},
                                                                {"anilist-associate", kUrl, "303"}}) {
    auto r = run(args);
    ASSERT_EQ(r.exit_status, 0) << args[0] << failures();
    auto report = json::parse(r.standard_output);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report->find("message")->as_string(), kLinked);
    EXPECT_EQ(*report->find("selection")->find("id")->as_i64(), 303);
    EXPECT_EQ(*report->find("selection")->find("poster_mime")->as_string(), "image/png");
  }
  // One lookup by id for each of the two commands: the second asks again and does not reuse the
  // answer the first one got.
  EXPECT_EQ(fake.count(by_id), 2u);
  EXPECT_TRUE(setting(keldo::storage::anilist_selection_key(kUrl)));
  EXPECT_TRUE(setting(keldo::storage::poster_data_key(kUrl, keldo::storage::PosterOrigin::anilist)));
  // The setting holds JSON, so the quotation marks are part of the stored text.
  EXPECT_EQ(setting(keldo::storage::editorial_catalog_key(kUrl)), "\"ani_list\"");
}

}  // namespace

namespace {

// With consent, adding a series that names no MyAnimeList entry asks AniList for it by title.
class TitleLookupOnAdd : public ::testing::Test {
 protected:
  keldo::test::RunResult run(const std::vector<std::string>& args) const {
    return keldo::test::run_program(KELDO_KEL_DO, args, keldo::test::e2e::site_options(dir.path(), server));
  }
  // Nullopt means that nothing was stored for this address, which the tests below take as the sign
  // that no lookup was kept.
  std::optional<std::string> catalog_row(const std::string& url) const {
    auto db = keldo::storage::open_database(dir.path() / "root" / "data" / "kel-do.sqlite3", dir.path() / "root");
    EXPECT_TRUE(db);
    return keldo::storage::get_setting(db->connection(), keldo::storage::aniskip_catalog_key(url)).value();
  }
  // Routes a page with the given labels and returns its address, ready to be passed to add. What
  // is in extra goes before the last closing body tag; the empty default leaves the page as it is.
  std::string serve(const std::string& slug, const std::vector<std::string>& labels, const std::string& extra = "") {
    std::string page = keldo::test::e2e::series_page("Cielo di Vetro", "In corso", labels, slug);
    page.insert(page.rfind("</body>"), extra);
    server.route(keldo::test::e2e::kCatalogueHost, "/play/" + slug, ScriptedResponse::ok(page));
    return std::string("https://") + keldo::test::e2e::kCatalogueHost + "/play/" + slug;
  }

  keldo::test::TempDir dir;
  keldo::test::LoopbackServer server;
  keldo::test::AniListFake fake{server};
  const std::string search{keldo::metadata::kTitleSearchQuery};
};

TEST_F(TitleLookupOnAdd, OneSearchStoresTheMyAnimeListId) {
  // The one candidate has the title of the served page and 12 episodes, as many as the page has
  // labels, and hasNextPage is false, so there is no second page to ask for.
  fake.answer_data(search, R"({"Page":{"pageInfo":{"hasNextPage":false},"media":[{"id":7,"idMal":12345,)"
                           R"("format":"TV","episodes":12,"title":{"romaji":"Cielo di Vetro","english":null,)"
                           R"("native":null},"synonyms":[]}]}})");
  // This add has to come before consent is turned on: the setting stays in the library, so every
  // later command in this test runs with it.
  const std::string off = serve("spento.Ab", keldo::test::e2e::episode_numbers(12));
  ASSERT_EQ(run({"add", off}).exit_status, 0);
  EXPECT_EQ(fake.total(), 0u);
  EXPECT_EQ(catalog_row(off), std::nullopt);

  ASSERT_EQ(run({"metadata-consent", "on"}).exit_status, 0);
  const std::string url = serve("cielo.Ab", keldo::test::e2e::episode_numbers(12));
  ASSERT_EQ(run({"add", url}).exit_status, 0);
  // The earlier add without consent made no request, so this single search belongs to cielo.Ab
  // alone.
  EXPECT_EQ(fake.count(search), 1u);
  EXPECT_EQ(fake.variables(search), std::vector<std::string>{R"({"search":"Cielo di Vetro"})"});
  auto row = catalog_row(url);
  ASSERT_TRUE(row);
  auto cache = json::parse(*row);
  ASSERT_TRUE(cache);
  // The stored row names the address it was made for and keeps the 12 labels beside the id, so the
  // test can tell which state of the page the id belongs to.
  EXPECT_EQ(*cache->find("source")->as_string(), url);
  EXPECT_EQ(*cache->find("mal_id")->as_u64(), 12345u);
  EXPECT_EQ(cache->find("labels")->as_array()->size(), 12u);
  EXPECT_EQ(cache->find("fingerprint")->as_string()->size(), 64u);

  // A declared MyAnimeList link, or labels with a gap: AniList hears nothing.
  const std::string declared = serve("dichiarato.Ab", keldo::test::e2e::episode_numbers(12),
                                     "<div class=player><a href='https://myanimelist.net/anime/5'>MyAnimeList</a></div>");
  // Label 3 is missing between 2 and 4.
  const std::string gap = serve("buco.Ab", {"1", "2", "4"});
  ASSERT_EQ(run({"add-bulk", declared + "," + gap}).exit_status, 0);
  // Still the one search from before: the two series added together sent none, and neither gets a
  // row.
  EXPECT_EQ(fake.count(search), 1u);
  EXPECT_EQ(catalog_row(declared), std::nullopt);
  EXPECT_EQ(catalog_row(gap), std::nullopt);
}

}  // namespace
