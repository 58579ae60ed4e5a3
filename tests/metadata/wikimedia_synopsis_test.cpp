/*
 * Runs the Italian synopsis lookup against a loopback server that plays Wikidata and Wikipedia,
 * then checks the helpers it is built from with plain inputs. The fixture routes an HTTP client to
 * that server, and FakeArticle describes one consistent article from which WikimediaFake answers.
 * The large table changes that article or replaces single answers, and compares the outcome by
 * name. The remaining tests cover cancellation between requests, address building and parsing,
 * wikitext cleaning and the licence notice check, which need no server except for cancellation.
 */
#include "metadata/wikimedia_synopsis.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/time.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "wikimedia_fake.hpp"

using namespace keldo::metadata;
using keldo::test::FakeArticle;
using keldo::test::json_answer;
using keldo::test::ScriptedResponse;
using keldo::test::WikimediaFake;

namespace {

// The text expected when the default FakeArticle is found. It has to change together with that
// article's plot.
const std::string kPlot =
    "Un misterioso farmacista viaggia nel Giappone dell'epoca Edo e affronta i mononoke, spiriti nati dai rancori "
    "degli uomini & delle cose.";

class WikimediaLookup : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the client can be given the server's routing and
  // the address of the clock.
  WikimediaLookup() : fake(server) {
    keldo::net::HttpClientOptions options = keldo::test::via_loopback(server);
    // A Retry-After date is turned into seconds relative to this clock, so a manual one gives
    // exact, repeatable delays.
    options.clock = &clock;
    client.emplace(*synopsis_http_client(options));
  }

  // The default callback keeps the lookup current to its end; the cancellation test passes one
  // that turns false.
  SynopsisLookupOutcome lookup(const FakeArticle& a, const StillCurrent& current = [] { return true; }) {
    return fetch_italian_synopsis(*client, a.mal_id, a.anilist_id, current);
  }

  // Declaration order matters: the fake is built on the server, and the client holds a pointer to
  // the clock. Destruction runs in reverse, so the client goes first.
  keldo::test::LoopbackServer server;
  WikimediaFake fake;
  keldo::base::ManualClock clock;  // 2026-01-01T00:00:00Z
  // Optional because the client can be made only once its options are filled in, in the
  // constructor body.
  std::optional<keldo::net::HttpClient> client;
};

TEST_F(WikimediaLookup, ValidArticleGivesTheExcerptWithItsAttribution) {
  const FakeArticle article;
  fake.article(article);
  const auto outcome = lookup(article);
  // Fatal on purpose: std::get below throws if the outcome holds another alternative.
  ASSERT_EQ(synopsis_outcome_name(outcome), "Found");
  EXPECT_EQ(std::get<Excerpt>(outcome),
            (Excerpt{kPlot, "https://it.wikipedia.org/wiki/Mononoke_(anime)", 140'000'001, "Q1047",
                     "https://creativecommons.org/licenses/by-sa/4.0/", "Creative Commons Attribution-Share Alike 4.0"}));
  // Both catalogue ids are set, so there are two Wikidata queries; the article itself then takes
  // five Wikipedia requests. The table below uses the same figures as upper bounds.
  EXPECT_EQ(fake.sparql_requests(), 2u);
  EXPECT_EQ(fake.wikipedia_requests(), 5u);
  // Covers the requests to both services, since they all arrive at the one loopback server.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("accept"), "application/json") << request.target;
    EXPECT_EQ(request.header("user-agent"), synopsis_user_agent());
  }
  // Only the two ends are pinned, so the text between the parentheses can change without touching
  // this test.
  EXPECT_TRUE(synopsis_user_agent().starts_with("Kel-Do/0.6 (Italian synopsis; "));
  EXPECT_TRUE(synopsis_user_agent().ends_with(")"));
}

// Each row starts from a valid article and breaks one thing. NotFound stands for answers that
// could be read but fail a rule, such as a wrong item or licence; Unavailable stands for answers
// that cannot be used, such as malformed JSON fields, a 503 or an oversized body.
TEST_F(WikimediaLookup, EveryLyingAnswerHasItsOutcome) {
  using Edit = std::function<void(FakeArticle&)>;
  using After = std::function<void(WikimediaFake&, keldo::test::LoopbackServer&, const FakeArticle&)>;
  struct Case {
    const char* name;
    // Applied before the fake registers the article, so every answer derived from it carries the
    // change.
    Edit edit;
    // Applied after registration, to replace one answer while the others still describe the valid
    // article.
    After after;
    std::string outcome;
    // Compared only when the outcome is SynopsisRateLimited; there, nullopt means that no delay
    // was given.
    std::optional<std::uint64_t> retry_after = std::nullopt;
  };
  // Replaces the result of one id query. With P8729 changed and P4086 left alone, the two ids
  // contradict each other.
  auto answer = [](std::string property, std::int64_t id, std::string body) {
    // Captures by copy, because the returned function outlives the parameters of the call that
    // made it.
    return [=](WikimediaFake& f, keldo::test::LoopbackServer&, const FakeArticle&) {
      f.sparql(property, id, json_answer(body));
    };
  };
  const std::string entity = keldo::test::wikidata_entity("Q1047");
  const std::string address = "https://it.wikipedia.org/wiki/Mononoke_(anime)";
  auto article_address = [](std::string url) { return [url](FakeArticle& a) { a.article_url = url; }; };
  // Swaps the first occurrence of a fragment in the summary. The fragment must be present: with
  // npos as position, replace throws std::out_of_range.
  auto summary_says = [](std::string from, std::string to) {
    return [=](WikimediaFake& f, keldo::test::LoopbackServer&, const FakeArticle& a) {
      std::string body = a.summary_body();
      body.replace(body.find(from), from.size(), to);
      f.summary(a.title, json_answer(body));
    };
  };
  auto sections = [](std::string json) { return [json](FakeArticle& a) { a.sections_json = json; }; };
  // The raw string needs the j delimiter because the title ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  const std::string plot_entry = R"j({"toclevel":1,"hLevel":2,"line":"Trama","index":"1","fromtitle":"Mononoke_(anime)"})j";
  auto summary_response = [](ScriptedResponse r) {
    return [r](WikimediaFake& f, keldo::test::LoopbackServer&, const FakeArticle& a) { f.summary(a.title, r); };
  };
  // Pads the summary to an exact byte count. The spaces go before the closing brace, so the JSON
  // stays valid and only its size differs. The size must not be below the body's own length, or
  // the unsigned subtraction wraps.
  auto sized_summary = [](std::size_t size) {
    return [size](WikimediaFake& f, keldo::test::LoopbackServer&, const FakeArticle& a) {
      std::string body = a.summary_body();
      body.insert(body.size() - 1, size - body.size(), ' ');
      f.summary(a.title, json_answer(body));
    };
  };
  // Real do-nothing functions rather than empty ones: the loop calls both steps for each row, and
  // calling an empty std::function throws.
  const Edit none = [](FakeArticle&) {};
  const After nothing = [](WikimediaFake&, keldo::test::LoopbackServer&, const FakeArticle&) {};

  // Some rows mark exact borders. An id of 0 gives NotFound even though the other id is valid. A
  // body of 524,288 bytes (512 * 1024) is read and one byte more is not. With the clock at
  // midnight, a Retry-After date of 00:02:00 gives 120 seconds, and a date already past gives 0
  // rather than a negative or missing delay.
  const Case cases[] = {
      {"MyAnimeList id alone", [](FakeArticle& a) { a.anilist_id.reset(); }, nothing, "Found"},
      {"AniList id alone", [](FakeArticle& a) { a.mal_id.reset(); }, nothing, "Found"},
      {"no id at all", [](FakeArticle& a) { a.mal_id.reset(), a.anilist_id.reset(); }, nothing, "NotFound"},
      {"an id of 0", [](FakeArticle& a) { a.mal_id = 0; }, nothing, "NotFound"},
      {"ids name two items", none, answer("P8729", 21, keldo::test::sparql_bindings({{keldo::test::wikidata_entity("Q9"), address}})),
       "NotFound"},
      {"ids name two articles", none,
       answer("P8729", 21, keldo::test::sparql_bindings({{entity, "https://it.wikipedia.org/wiki/Altro"}})), "NotFound"},
      {"two bindings", none, answer("P4086", 21, keldo::test::sparql_bindings({{entity, address}, {entity, address + "_2"}})),
       "NotFound"},
      {"binding without article", none, answer("P4086", 21, keldo::test::sparql_bindings({{entity, std::nullopt}})),
       "NotFound"},
      {"bindings not an array", none, answer("P4086", 21, R"({"results":{"bindings":{}}})"), "Unavailable"},
      {"item outside the entity namespace", none,
       answer("P4086", 21, keldo::test::sparql_bindings({{"https://www.wikidata.org/entity/Q1047", address}})),
       "NotFound"},
      {"item id with a leading zero", none,
       answer("P4086", 21, keldo::test::sparql_bindings({{keldo::test::wikidata_entity("Q01047"), address}})),
       "NotFound"},
      {"article with a fragment", article_address(address + "#Trama"), nothing, "NotFound"},
      {"article with a query", article_address(address + "?action=view"), nothing, "NotFound"},
      {"article with a port", article_address("https://it.wikipedia.org:8443/wiki/Mononoke_(anime)"), nothing,
       "NotFound"},
      {"article over http", article_address("http://it.wikipedia.org/wiki/Mononoke_(anime)"), nothing, "NotFound"},
      {"mobile article", article_address("https://it.m.wikipedia.org/wiki/Mononoke_(anime)"), nothing, "NotFound"},
      {"article title with a bad escape", article_address("https://it.wikipedia.org/wiki/Mononoke_%ZZ"), nothing,
       "Unavailable"},
      {"disambiguation page", none, summary_says(R"("standard")", R"("disambiguation")"), "NotFound"},
      {"page in another language", none, summary_says(R"("lang":"it")", R"("lang":"en")"), "NotFound"},
      {"page of another item", none, summary_says(R"("Q1047")", R"("Q9")"), "NotFound"},
      {"revision 0", none, summary_says(R"("140000001")", R"("0")"), "NotFound"},
      {"licence over http", [](FakeArticle& a) { a.licence_url = "http://creativecommons.org/licenses/by-sa/4.0/"; },
       nothing, "NotFound"},
      {"licence in its Italian deed form",
       [](FakeArticle& a) { a.licence_url = "https://creativecommons.org/licenses/by-sa/4.0/deed.it"; }, nothing,
       "Found"},
      {"licence in other words", [](FakeArticle& a) { a.licence_title = "CC BY-SA 4.0"; }, nothing, "NotFound"},
      {"attribution of another wiki", [](FakeArticle& a) { a.site_id = "enwiki"; }, nothing, "NotFound"},
      {"copyright template", [](FakeArticle& a) { a.templates.push_back("Template:Copyviol"); }, nothing, "NotFound"},
      {"translation notice in the text", [](FakeArticle& a) { a.page_wikitext += "\nTradotto da en.wikipedia."; },
       nothing, "NotFound"},
      {"plot section as a sub-heading",
       sections(R"j([{"toclevel":1,"hLevel":3,"line":"Trama","index":"1","fromtitle":"Mononoke_(anime)"}])j"), nothing,
       "NotFound"},
      {"plot section of a transcluded page",
       sections(R"([{"toclevel":1,"hLevel":2,"line":"Trama","index":"1","fromtitle":"Altra pagina"}])"), nothing,
       "NotFound"},
      {"two plot sections", sections("[" + plot_entry + "," + plot_entry + "]"), nothing, "NotFound"},
      {"camel-case section keys",
       sections(R"j([{"tocLevel":1,"hLevel":2,"line":"Trama","index":"1","fromTitle":"Mononoke (anime)"}])j"), nothing,
       "Found"},
      {"section index not all digits",
       sections(R"j([{"toclevel":1,"hLevel":2,"line":"Trama","index":"T-1","fromtitle":"Mononoke_(anime)"}])j"), nothing,
       "Unavailable"},
      {"section wikitext missing", none,
       [](WikimediaFake& f, keldo::test::LoopbackServer&, const FakeArticle& a) {
         // The revision matches but the wikitext member is absent, so the answer counts as
         // unusable, not as a page without a plot. The "1" is the index of the plot section in the
         // section list.
         f.parse(a.revision, "wikitext", "1", json_answer(R"({"parse":{"revid":140000001}})"));
       },
       "Unavailable"},
      {"section of another revision", none,
       [](WikimediaFake& f, keldo::test::LoopbackServer&, const FakeArticle& a) {
         // One revision further than the article's 140000001. Text from another revision is
         // refused, since the excerpt is returned with the revision number it was taken from.
         f.parse(a.revision, "wikitext", "1",
                 json_answer(R"({"parse":{"revid":140000002,"wikitext":{"*":"Testo."}}})"));
       },
       "NotFound"},
      {"plot with a bullet list", [](FakeArticle& a) { a.plot_wikitext = "Inizio.\n* voce"; }, nothing, "NotFound"},
      {"body of 524,288 bytes", none, sized_summary(524'288), "Found"},
      {"body of 524,289 bytes", none, sized_summary(524'289), "Unavailable"},
      {"429 with 120 seconds", none, summary_response(ScriptedResponse::status_only(429).header("Retry-After", "120")),
       "RateLimited", 120},
      {"429 with a date two minutes ahead", none,
       summary_response(ScriptedResponse::status_only(429).header("Retry-After", "Thu, 01 Jan 2026 00:02:00 GMT")),
       "RateLimited", 120},
      {"429 with a past date", none,
       summary_response(ScriptedResponse::status_only(429).header("Retry-After", "Wed, 31 Dec 2025 00:00:00 GMT")),
       "RateLimited", 0},
      {"429 without a delay", none, summary_response(ScriptedResponse::status_only(429)), "RateLimited"},
      {"429 with a large body", none,
       summary_response([] {
         // 600,000 bytes is over the body limit, yet the outcome stays RateLimited: the 429 status
         // counts for more than the size of its body.
         auto r = ScriptedResponse::ok(std::string(600'000, 'x'));
         r.status = 429;
         return r;
       }()),
       "RateLimited"},
      {"server error", none, summary_response(ScriptedResponse::status_only(503)), "Unavailable"},
      {"redirect", none, summary_response(ScriptedResponse::redirect("https://it.wikipedia.org/wiki/Altro")),
       "Unavailable"},
      {"not JSON", none, summary_response(ScriptedResponse::ok("<html></html>")), "Unavailable"},
  };
  for (const auto& c : cases) {
    // A server and fake of its own for each row, so that replaced answers and request counts do
    // not carry over to the next.
    keldo::test::LoopbackServer site;
    WikimediaFake f(site);
    FakeArticle article;
    c.edit(article);
    f.article(article);
    // Must follow the registration above, whose answers it replaces.
    c.after(f, site, article);
    keldo::net::HttpClientOptions options = keldo::test::via_loopback(site);
    options.clock = &clock;
    const auto own = *synopsis_http_client(options);
    // Called directly instead of through the fixture's lookup, which would use the fixture's
    // client and server.
    const auto outcome = fetch_italian_synopsis(own, article.mal_id, article.anilist_id, [] { return true; });
    EXPECT_EQ(synopsis_outcome_name(outcome), c.outcome) << c.name;
    if (const auto* limited = std::get_if<SynopsisRateLimited>(&outcome)) {
      EXPECT_EQ(limited->retry_after, c.retry_after) << c.name;
    }
    // The deed address must come back as the page gave it, not shortened to the plain licence
    // address. The row is picked by the word "deed" in its name, so keep that word when renaming
    // it.
    if (c.outcome == "Found" && std::string(c.name).find("deed") != std::string::npos) {
      EXPECT_EQ(std::get<Excerpt>(outcome).license_url, "https://creativecommons.org/licenses/by-sa/4.0/deed.it");
    }
    // Upper bounds, not equalities: a lookup refused early sends fewer requests.
    EXPECT_LE(f.sparql_requests(), 2u) << c.name;
    EXPECT_LE(f.wikipedia_requests(), 5u) << c.name;
  }
}

// The callback turns false after a growing number of checks, which shows how many requests went
// out before the lookup noticed.
TEST_F(WikimediaLookup, CheckAroundEveryRequestStopsTheLookup) {
  const FakeArticle article;
  fake.article(article);
  // Current for the first n checks only: before and after each request there is one.
  for (int allowed = 0; allowed < 4; ++allowed) {
    int checks = 0;
    // The server keeps counting across the rounds, so each round is measured from its own start.
    const auto before = server.requests().size();
    const auto outcome = lookup(article, [&] { return checks++ < allowed; });
    EXPECT_EQ(synopsis_outcome_name(outcome), "Cancelled") << allowed;
    // With 0 checks allowed nothing is sent. With 1, the first request goes out and the check
    // after it stops the lookup. With 2, the check before the second request stops it, so the
    // count is still 1. With 3 it is 2.
    EXPECT_EQ(server.requests().size() - before, static_cast<std::size_t>((allowed + 1) / 2)) << allowed;
  }
}

TEST(WikimediaAddresses, BuiltFromFixedPartsAndData) {
  // Spaces become plus signs in the query string, and the id is sent as a quoted string literal.
  // The limit of 3 leaves room for more than one binding, which the lookup needs to see in order
  // to refuse an ambiguous id.
  EXPECT_EQ(wikidata_sparql_url("P4086", 21),
            "https://query.wikidata.org/sparql?query=SELECT+%3Fitem+%3Farticle+WHERE+%7B+%3Fitem+"
            "%3Chttp%3A%2F%2Fwww.wikidata.org%2Fprop%2Fdirect%2FP4086%3E+%2221%22.+OPTIONAL+%7B+%3Farticle+"
            "%3Chttp%3A%2F%2Fschema.org%2Fabout%3E+%3Fitem%3B+%3Chttp%3A%2F%2Fschema.org%2FisPartOf%3E+"
            "%3Chttps%3A%2F%2Fit.wikipedia.org%2F%3E.+%7D+%7D+LIMIT+3&format=json");
  // The slash in the title is escaped so that it does not split the path, and an empty last part
  // adds no trailing slash.
  EXPECT_EQ(wikipedia_page_url("api/rest_v1/page/summary", "Fate/Zero", ""),
            "https://it.wikipedia.org/api/rest_v1/page/summary/Fate%2FZero");
  // Slashes around the prefix are not doubled. In a path a space becomes %20, not a plus, and the
  // percent sign is itself escaped.
  EXPECT_EQ(wikipedia_page_url("/w/rest.php/attribution/v0-beta/pages/", "100% Chi?#", "signals"),
            "https://it.wikipedia.org/w/rest.php/attribution/v0-beta/pages/100%25%20Chi%3F%23/signals");
  EXPECT_EQ(wikipedia_api_url({{"action", "parse"}, {"oldid", "7"}, {"prop", "templates|wikitext"}}),
            "https://it.wikipedia.org/w/api.php?format=json&action=parse&oldid=7&prop=templates%7Cwikitext");
}

TEST(WikimediaAddresses, ArticleTitles) {
  struct Case {
    std::string address;
    std::optional<std::string> title;
  };
  // A plus stays a plus, since this is a path and not a form. Refused are an empty title, cut-off
  // escapes, control characters (%01, and %C2%85, which is U+0085) and bytes that are not UTF-8
  // (%FF). The expected "Ma\xC3\xAF" "a" is split because the hex escape would otherwise take in
  // the following a.
  const Case cases[] = {
      {"https://it.wikipedia.org/wiki/Mononoke_(anime)", "Mononoke_(anime)"},
      {"https://it.wikipedia.org/wiki/Fate%2FZero", "Fate/Zero"},
      {"https://it.wikipedia.org/wiki/Ma%c3%afa", "Ma\xC3\xAF" "a"},
      {"https://it.wikipedia.org/wiki/A+B", "A+B"},
      {"https://it.wikipedia.org/wiki/", std::nullopt},
      {"https://it.wikipedia.org/wiki/100%", std::nullopt},
      {"https://it.wikipedia.org/wiki/A%4", std::nullopt},
      {"https://it.wikipedia.org/wiki/A%01", std::nullopt},
      {"https://it.wikipedia.org/wiki/A%C2%85", std::nullopt},
      {"https://it.wikipedia.org/wiki/A%FF", std::nullopt},
  };
  // Two stages: the address itself is accepted for all of these rows, and a bad title is found
  // only on decoding.
  for (const auto& c : cases) {
    const auto url = italian_wikipedia_url(c.address);
    ASSERT_TRUE(url.has_value()) << c.address;
    EXPECT_EQ(wikipedia_article_title(*url), c.title) << c.address;
  }
  // Refused at the first stage: user info, a path outside /wiki/, a query mark even with nothing
  // after it, another language and text that is no URL.
  for (const char* refused : {"https://user@it.wikipedia.org/wiki/A", "https://it.wikipedia.org/w/index.php",
                              "https://it.wikipedia.org/wiki/A?", "https://en.wikipedia.org/wiki/A", "not a url"}) {
    EXPECT_FALSE(italian_wikipedia_url(refused).has_value()) << refused;
  }
  // Q followed by 1 to 15 digits, the first not zero; the refused list holds a 16-digit number.
  for (const char* id : {"Q1", "Q1047", "Q123456789012345"}) EXPECT_TRUE(is_wikidata_qid(id)) << id;
  for (const char* id : {"Q", "Q0", "Q01", "q1", "Q1234567890123456", "Q12a", "P31"}) {
    EXPECT_FALSE(is_wikidata_qid(id)) << id;
  }
}

// Cleaning yields the first paragraph as plain text, or nothing at all when it meets markup it
// does not handle; it does not return a partly cleaned text.
TEST(CleanWikitext, PlainParagraphOrNothing) {
  struct Case {
    const char* name;
    std::string wikitext;
    std::optional<std::string> text;
  };
  const std::string four_thousand(4000, 'a');
  // Headings and see-also templates before the paragraph are skipped, and a blank line ends it. A
  // list directly under the text refuses the whole, rather than being cut off. The limit of 4,000
  // applies to the cleaned text: the last row has 4,006 characters with its quotes and still
  // passes.
  const Case cases[] = {
      {"plain", "Una storia.", "Una storia."},
      {"lines joined, CR dropped", "  Prima riga\r\nseconda riga.  \n\nDopo il vuoto.", "Prima riga seconda riga."},
      {"heading and see-also before", "== Trama ==\n\n{{Vedi anche|Altro}}\n\nTesto.", "Testo."},
      {"see-also in capitals", "{{VEDI ANCHE|Altro}}\nTesto.", "Testo."},
      {"link target alone", "Va a [[Tokyo]].", "Va a Tokyo."},
      {"link with label", "Va a [[Tokyo (città)|Tokyo]].", "Va a Tokyo."},
      {"file link with three parts", "[[File:X.jpg|thumb|Didascalia]] Testo.", std::nullopt},
      {"namespace link", "Vedi [[Categoria:Anime]].", std::nullopt},
      {"empty link part", "[[|Tokyo]]", std::nullopt},
      {"stray bracket", "Un [ solo.", std::nullopt},
      {"magic word", "__NOTOC__ Testo.", std::nullopt},
      {"bold and italic", "'''Mononoke''' è ''bella''.", "Mononoke è bella."},
      {"character reference", "Tom &amp; Jerry&#33;", "Tom & Jerry!"},
      {"bullet list", "Testo.\n* voce", std::nullopt},
      {"numbered list first", "# voce", std::nullopt},
      {"template inside", "Testo {{cn}}.", std::nullopt},
      {"table", "{| class=wikitable\n|}", std::nullopt},
      {"markup", "Testo<ref>nota</ref>.", std::nullopt},
      {"nothing but headings", "== Trama ==\n\n", std::nullopt},
      {"white space only", " \n \t ", std::nullopt},
      {"4,000 characters", four_thousand, four_thousand},
      {"4,001 characters", four_thousand + "a", std::nullopt},
      {"4,000 after the quotes go", "'''" + four_thousand + "'''", four_thousand},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_wikitext(c.wikitext), c.text) << c.name;
}

TEST(LicenceText, NoticesRefuseThePage) {
  // Both arguments are pasted in as raw JSON, so a string value must bring its own quotes. That
  // also allows values of the wrong type.
  auto answer = [](std::string templates, std::string wikitext) {
    return *keldo::base::json::parse(R"({"parse":{"templates":)" + templates + R"(,"wikitext":{"*":)" + wikitext +
                                     "}}}");
  };
  EXPECT_EQ(reject_licence_text(answer(R"([{"*":"Template:Nihongo"}])", R"("Testo.")")), LicenceTextCheck::accept);
  // The notice is found in capitals too, with no template present.
  EXPECT_EQ(reject_licence_text(answer("[]", R"("ALL RIGHTS RESERVED")")), LicenceTextCheck::reject);
  EXPECT_EQ(reject_licence_text(answer(R"([{"*":"Template:Cc-by-sa"}])", R"("Testo.")")), LicenceTextCheck::reject);
  EXPECT_EQ(reject_licence_text(answer(R"([{"*":"Template:Crediti"}])", R"("Testo.")")), LicenceTextCheck::reject);
  // From here on the answer has the wrong shape: a template without its "*" name, templates that
  // are not an array, wikitext that is a number. These give invalid, kept apart from reject, which
  // means a notice was found.
  EXPECT_EQ(reject_licence_text(answer(R"([{"name":"x"}])", R"("Testo.")")), LicenceTextCheck::invalid);
  EXPECT_EQ(reject_licence_text(answer(R"({})", R"("Testo.")")), LicenceTextCheck::invalid);
  EXPECT_EQ(reject_licence_text(answer("[]", "7")), LicenceTextCheck::invalid);
}

}  // namespace
