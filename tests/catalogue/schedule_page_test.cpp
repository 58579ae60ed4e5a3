/*
 * Follows the airing calendar from the site's page to a list of times for one series.
 * parse_schedule_page works on text alone and is tested with a stored page and generated rows;
 * fetch_schedule_page adds the request and must verify where the redirects ended, the content type
 * and the encoding before any time is returned. Refusals have texts of their own, while an HTTP
 * failure status stays recognisable as a SourceHttpError. The parser for request sequence numbers
 * is tested here too and is independent of both.
 */
#include "catalogue/schedule_page.hpp"

#include <gtest/gtest.h>

#include "catalogue/page_fetch.hpp"
#include "catalogue_test_util.hpp"
#include "loopback_client.hpp"

namespace keldo::catalogue {
namespace {

using test::LoopbackServer;
using test::ScriptedResponse;

constexpr std::string_view kSeries = "https://www.animeworld.so/play/serie.abc12";
constexpr std::string_view kOther = "https://www.animeworld.so/play/altra.xyz34";

TEST(ScheduleAddress, IsTheSitesMainHostWithWww) {
  EXPECT_EQ(schedule_address(), "https://www.animeworld.so/schedule");
}

// Times are Unix milliseconds. The three expected values are 604,800,000 apart, exactly one week,
// so they are three airings of a weekly series.
TEST(ParseSchedulePage, TakesTheRowTimesOfLinksToTheSeriesInCanonicalForm) {
  const std::string page = read_fixture("schedule_week.html");
  // Relative, query, fragment and trailing-slash links all name the series; the duplicate airing counts once;
  // negative, zero, non-numeric, empty, overflowing and out-of-calendar times, rows of another class, links
  // outside a row and links to other sites give nothing.
  EXPECT_EQ(*parse_schedule_page(page, kSeries), (std::vector<std::int64_t>{1767373200000, 1767978000000, 1768582800000}));
  // The series address is compared in canonical form too.
  EXPECT_EQ(*parse_schedule_page(page, "https://www.animeworld.so/play/serie.abc12/?x=1"),
            *parse_schedule_page(page, kSeries));
  // The same page gives another series only its own time, so rows are selected by their link.
  EXPECT_EQ(*parse_schedule_page(page, kOther), (std::vector<std::int64_t>{1767380400000}));
  EXPECT_TRUE(parse_schedule_page(page, "https://www.animeworld.so/play/nessuna.000")->empty());
  EXPECT_TRUE(parse_schedule_page("", kSeries)->empty());

  // An address of another site is an error, whereas a series of this site that is not in the
  // calendar, or an empty page, gives an empty list.
  auto foreign = parse_schedule_page(page, "https://www.animeunity.to/anime/1-serie");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "Fonte calendario non valida");
}

// The limit counts distinct times, and going over it fails the whole page instead of cutting the
// list short.
TEST(ParseSchedulePage, AtMost256DistinctTimes) {
  // Builds n rows one millisecond apart and then repeats the first time. rows(256) therefore has
  // 257 rows and still passes, while rows(257) has one distinct time too many.
  auto rows = [](int n) {
    std::string page = "<ul>";
    for (int i = 1; i <= n; ++i)
      page += "<li class=\"sch-row\" data-at=\"" + std::to_string(1767225600000 + i) +
              "\"><a href=\"/play/serie.abc12\">x</a></li>";
    // A repeated time does not count twice.
    page += "<li class=\"sch-row\" data-at=\"1767225600001\"><a href=\"/play/serie.abc12\">x</a></li>";
    return page + "</ul>";
  };
  EXPECT_EQ(parse_schedule_page(rows(256), kSeries)->size(), 256u);
  auto over = parse_schedule_page(rows(257), kSeries);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Calendario troppo esteso");
}

TEST(ParseRequestSequence, SignedDecimalOnly) {
  // The whole text must be the number, so blanks, exponents and a lone or doubled sign fail. Both
  // ends of the 64-bit range are accepted: the lowest value has a magnitude one above the highest,
  // so it cannot be read as a positive number and then negated.
  const std::pair<std::optional<std::string_view>, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_request_sequence(text), expected) << text.value_or("(none)");
}

class FetchSchedulePage : public ::testing::Test {
 protected:
  LoopbackServer server;
  net::HttpClient client() {
    auto c = catalogue_http_client(test::via_loopback(server, catalogue_client_options()));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // The temporary client lives until the end of the full expression, so it is valid for the whole
  // fetch. Each fetch starts with a new one.
  base::Result<std::vector<std::int64_t>> fetch() { return fetch_schedule_page(client(), kSeries); }
};

// The final address may lack "www" and end in extra slashes and still count as the schedule, and
// the content type is matched without regard to case.
TEST_F(FetchSchedulePage, ReadsTheScheduleAndAcceptsTheBareHostWithATrailingSlash) {
  const std::string page = read_fixture("schedule_week.html");
  server.route("www.animeworld.so", "/schedule", ScriptedResponse::redirect("https://animeworld.so/schedule//"));
  server.route("animeworld.so", "/schedule//", ScriptedResponse::ok(page, "Text/HTML; charset=UTF-8"));
  auto times = fetch();
  ASSERT_TRUE(times) << times.error().internal;
  EXPECT_EQ(times->size(), 3u);
}

// The identity check is stricter than the one for series addresses: there, other listed domains
// and sub-domains of the site are accepted, here both are refused. Since the targets answer with
// valid HTML, the refusal can only come from the address.
TEST_F(FetchSchedulePage, RefusesPagesThatAreNotTheSitesScheduleOrNotReadable) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string text;
  };
  const Case cases[] = {
      {"another path", ScriptedResponse::redirect("https://www.animeworld.so/schedules"), "Identità calendario non verificata"},
      {"another host", ScriptedResponse::redirect("https://www.animeworld.tv/schedule"), "Identità calendario non verificata"},
      {"a subdomain", ScriptedResponse::redirect("https://m.animeworld.so/schedule"), "Identità calendario non verificata"},
      {"json", ScriptedResponse::ok("[]", "application/json"), "Calendario non HTML"},
      {"not UTF-8", ScriptedResponse::ok("<p>\xff\xfe</p>"), unreadable_page_text_error().text()},
  };
  for (const auto& c : cases) {
    // Every redirect target serves a page; only the first address answers with the case's response.
    server.route("", "/schedule", ScriptedResponse::ok("<html></html>"));
    server.route("", "/schedules", ScriptedResponse::ok("<html></html>"));
    // A route for a named host takes precedence over the one for any host, and this call replaces
    // the response of the previous case.
    server.route("www.animeworld.so", "/schedule", c.response);
    auto result = fetch();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }

  server.route("www.animeworld.so", "/schedule", ScriptedResponse::status_only(503).header("Retry-After", "120"));
  auto refused = fetch();
  ASSERT_FALSE(refused);
  // The status and delay must survive the trip through the schedule's own error handling, so that
  // a caller can still see how long the site asked it to wait.
  const auto http = SourceHttpError::from_error(refused.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->status, 503);
  EXPECT_EQ(http->retry_after, 120u);
}

}  // namespace
}  // namespace keldo::catalogue
