/*
 * Checks how a download address is found on an episode page or in the answers of the site's
 * services. The first tests read a link straight from the HTML, by element id and then by label.
 * The next ones build the two service requests, for episode info and for the download API, each
 * with its own rules for picking an id and a token. The last parse the JSON answers and confirm
 * where the service addresses point. Across the readers an empty optional means nothing usable was
 * found, while an error is kept for addresses that cannot be parsed.
 */
#include "catalogue/episode_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "catalogue_test_util.hpp"

namespace keldo::catalogue {
namespace {

// Relative links resolve against this address: y becomes /play/x.AbCd/y because the last segment
// is replaced.
constexpr const char* kEpisodePage = "https://www.animeworld.so/play/x.AbCd/Ef12";

template <class T>
T value_of(const base::Result<T>& result) {
  // A failed result is recorded here and a default value returned. Where T is an optional, that
  // default is empty, so without this expectation an error would pass for a correct empty answer.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().internal);
  return result ? *result : T{};
}

// Applied to both sides of a comparison, so the order in which a request lists its pairs does not
// matter.
std::vector<NameValue> sorted(std::vector<NameValue> pairs) {
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(EpisodePage, DownloadButtonsByIdOrder) {
  EXPECT_EQ(value_of(download_button_link(kEpisodePage, read_fixture("episode_download_button.html"))),
            "https://www.animeworld.so/dl/ep12.mp4");
  // The order of ids decides, not the order on the page: alternativeDownloadLink wins although
  // customDownloadButton stands before it. Elements other than links are passed over, ids are case
  // sensitive, and blanks around an address are trimmed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<a id=customDownloadButton href=/c></a><a id=alternativeDownloadLink href=/b></a>",
       "https://www.animeworld.so/b"},
      {"<a id=customDownloadButton href=' https://cdn.example.net/c '></a>", "https://cdn.example.net/c"},
      {"<div id=downloadLink></div><a id=customDownloadButton href=/c></a>", "https://www.animeworld.so/c"},
      // The link found first by id decides, even without an address.
      {"<a id=downloadLink>x</a><a id=customDownloadButton href=/c></a>", std::nullopt},
      {"<a id=downloadlink href=/a></a>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(value_of(download_button_link(kEpisodePage, html)), expected) << html;
  // The unclosed bracket makes the address unparsable. That is an error, unlike a missing link,
  // which gives an empty value.
  EXPECT_FALSE(download_button_link(kEpisodePage, "<a id=downloadLink href='http://[::1'></a>").has_value());
}

TEST(EpisodePage, LinkLabelledScarica) {
  EXPECT_EQ(value_of(labelled_download_link(kEpisodePage, read_fixture("episode_labelled_link.html"))),
            "https://www.animeworld.so/files/ep12.mp4");
  // The label is case sensitive, so neither spelling matches.
  EXPECT_EQ(value_of(labelled_download_link(kEpisodePage, "<a href=/x>scarica</a><a href=/y>SCARICA</a>")), std::nullopt);
  // The first link with the label decides: it has no address, and the second one is not tried.
  EXPECT_EQ(value_of(labelled_download_link(kEpisodePage, "<a>Scarica</a><a href=/y>Scarica</a>")), std::nullopt);
  // The label may be part of a longer text, so Scaricato matches, while the paragraph is no link
  // and is ignored.
  EXPECT_EQ(value_of(labelled_download_link(kEpisodePage, "<p>Scarica</p><a href=y>Scaricato</a>")),
            "https://www.animeworld.so/play/x.AbCd/y");
  EXPECT_FALSE(labelled_download_link(kEpisodePage, "<a href='http://[::1'>Scarica</a>").has_value());
}

TEST(EpisodePage, EpisodeInfoRequestFromFixture) {
  const std::string page = "https://www.animeworld.so/play/x.AbCd/Ab02";
  const auto request = value_of(episode_info_request(page, read_fixture("episode_info_endpoint.html")));
  // Fatal because the request is dereferenced from here on; value_of may have returned an empty
  // optional.
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->url, "https://www.animeworld.so/api/episode/info");
  // The Referer checked below must be this very page, so the test uses its own address and not the
  // shared one.
  EXPECT_EQ(sorted(request->query), sorted({{"id", "3002"}, {"alt", "0"}}));
  // The script's token wins over the meta element's.
  EXPECT_EQ(sorted(request->headers), sorted({{"CSRF-Token", "script-token-17"},
                                              {"Referer", page},
                                              {"X-Requested-With", "XMLHttpRequest"},
                                              {"Accept", "application/json"}}));
}

std::optional<std::string> info_token(const std::string& head) {
  // The player box supplies a valid id, so whether a request comes back depends on the token in
  // `head` alone.
  const auto request = value_of(episode_info_request(kEpisodePage, head + "<div class=player-box data-id=7></div>"));
  if (!request) return std::nullopt;
  for (const auto& [name, value] : request->headers)
    if (name == "CSRF-Token") return value;
  return std::nullopt;
}

std::optional<std::string> info_id(const std::string& body) {
  // The reverse of the token helper: a valid token is supplied, so only the id rules can prevent a
  // request.
  const auto request = value_of(episode_info_request(kEpisodePage, "<meta name=csrf-token content=t>" + body));
  if (!request) return std::nullopt;
  for (const auto& [name, value] : request->query)
    if (name == "id") return value;
  return std::nullopt;
}

TEST(EpisodePage, EpisodeInfoIdRules) {
  // An active link inside an episode item comes first, then the player box, then the first link
  // inside an episode item. So 2 beats the box's 9, but 9 beats the inactive 1. An active link
  // outside an item does not count, and in the third case the nested link 1 wins over 5. An active
  // link without an id ends in no request.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<div class=player-box data-id=9></div><li class=episode><a class=active data-id=2>x</a></li>", "2"},
      {"<li class=episode><a data-id=1>x</a></li><section class=player-box data-id=9></section>", "9"},
      {"<li class=episode><span><a data-id=1>x</a></span></li><a class=active data-id=5>y</a>", "1"},
      {"<a class=active data-id=5>y</a>", std::nullopt},
      {"<li class=episode><a class=active>x</a></li>", std::nullopt},
      {"<div class=player-box></div>", std::nullopt},
      {"<li class=episode><b class=active data-id=3></b></li>", std::nullopt},
  };
  for (const auto& [body, id] : cases) EXPECT_EQ(info_id(body), id) << body;
}

TEST(EpisodePage, EpisodeInfoTokenRules) {
  // A script token comes first, then the meta element with the id, then the one with the name,
  // wherever they stand. The first source found decides even if its value is missing or unusable:
  // a script token with a line break is not replaced by the valid meta token after it. Blanks
  // around the equals sign may include line breaks and no-break spaces. The length limit is 1024.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<script>csrfToken='a1'</script>", "a1"},
      {"<script>window.csrfToken \u00A0=\n \"b2\";</script><meta name=csrf-token content=m>", "b2"},
      {"<meta id=csrf-token content=i><meta name=csrf-token content=n>", "i"},
      {"<meta name=csrf-token content=n><meta id=csrf-token content=i>", "i"},
      {"<meta name=csrf-token content=n>", "n"},
      {"<meta id=csrf-token><meta name=csrf-token content=n>", std::nullopt},
      {"<script>csrfToken = ''</script>", std::nullopt},
      {"<script>csrfToken = x</script>", std::nullopt},
      {"", std::nullopt},
      // A token that would break the header line, or is longer than a header value we send, is refused.
      {"<script>csrfToken = \"a\r\nX-Evil: 1\"</script><meta name=csrf-token content=n>", std::nullopt},
      {"<meta name=csrf-token content='a&#10;b'>", std::nullopt},
      {"<meta name=csrf-token content='a\u0085b'>", std::nullopt},
      {"<meta name=csrf-token content='" + std::string(1025, 'k') + "'>", std::nullopt},
      {"<meta name=csrf-token content='" + std::string(1024, 'k') + "'>", std::string(1024, 'k')},
  };
  // Shortened because two cases carry over a thousand filler characters, which would swamp a
  // failure message.
  for (const auto& [head, token] : cases) EXPECT_EQ(info_token(head), token) << head.substr(0, 80);
}

TEST(EpisodePage, DownloadApiRequestFromFixture) {
  const auto request = value_of(download_api_request(kEpisodePage, read_fixture("episode_download_api.html")));
  ASSERT_TRUE(request.has_value());
  // The fields are address, token, referring page and episode key. The address hangs below the
  // page's own folder, /play/x.AbCd/, not below the site root as the info service does.
  EXPECT_EQ(*request, (DownloadApiRequest{"https://www.animeworld.so/play/x.AbCd/api/download/Ef12", "meta-token-42",
                                          kEpisodePage, "12"}));
}

TEST(EpisodePage, ScriptTokenAndMetaTokenGoToTheirOwnReaders) {
  // One page with two different tokens: the info request must take the script's and the download
  // request the meta element's. Swapping the readers would go unnoticed if the values were equal.
  const std::string html =
      "<script>csrfToken = 'script'</script><meta name=csrf-token content=meta>"
      "<li class=episode><a class=active data-id=4 data-episode-id=Ab4>4</a></li>";
  EXPECT_EQ(info_token("<script>csrfToken = 'script'</script><meta name=csrf-token content=meta>"), "script");
  const auto api = value_of(download_api_request(kEpisodePage, html));
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->csrf_token, "meta");
  // The link has no data-episode-num, so the key stays empty; the visible text 4 is not used
  // instead, and the request is still made.
  EXPECT_FALSE(api->episode_key.has_value());
}

std::optional<DownloadApiRequest> api_request(const std::string& html) {
  return value_of(download_api_request(kEpisodePage, html));
}

TEST(EpisodePage, DownloadApiIdRules) {
  const std::string meta = "<meta name=csrf-token content=t>";
  // An active link with an id goes first, else the first link that has one. The chosen id must be
  // 1 to 256 ASCII letters, digits, underscores or hyphens, because it is appended to the path,
  // where a slash would add a segment. A bad id ends the search: 12/ab is not skipped in favour of
  // ok.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<a data-episode-id=12_ab-C></a>", "12_ab-C"},
      {"<a data-episode-id=A1></a><a class=active data-episode-id=B2></a>", "B2"},
      {"<a class=active></a><a data-episode-id=A1></a>", "A1"},
      {"<a data-episode-id='12/ab'></a><a data-episode-id=ok></a>", std::nullopt},
      {"<a data-episode-id=''></a>", std::nullopt},
      {"<a data-episode-id='" + std::string(257, 'a') + "'></a>", std::nullopt},
      {"<a data-episode-id='" + std::string(256, 'a') + "'></a>", std::string(256, 'a')},
      {"<a data-episode-id='\u00E8'></a>", std::nullopt},
      {"<span data-episode-id=A1></span>", std::nullopt},
  };
  for (const auto& [links, id] : cases) {
    const auto request = api_request(meta + links);
    // Presence is compared first, so a refused id and an unexpected request both fail, and the
    // address is read only when both sides exist.
    EXPECT_EQ(request.has_value(), id.has_value()) << links.substr(0, 60);
    if (request && id) {
      EXPECT_EQ(request->url, "https://www.animeworld.so/play/x.AbCd/api/download/" + *id);
    }
  }
}

TEST(EpisodePage, DownloadApiTokenRules) {
  // The padded number travels with each case, so an accepted token also shows that the key is
  // trimmed from 3.0 to 3.
  const std::string link = "<a data-episode-id=E1 data-episode-num=' 3.0 '></a>";
  // A match on either id or name is enough, and the first in page order wins. A meta element
  // without a content attribute is passed over here, whereas the info reader stops at one. An
  // empty content does count as found and ends the search without a request.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<meta id=csrf-token name=other content=a>", "a"},
      {"<meta id=other name=csrf-token content=a><meta name=csrf-token content=b>", "b"},
      {"<meta name=csrf-token><meta name=csrf-token content=b>", "b"},
      {"<meta name=csrf-token content=''><meta name=csrf-token content=b>", std::nullopt},
      {"<meta name=csrf-token content='a&#10;b'>", std::nullopt},
      {"<meta name=csrf-token content='a\u009Fb'>", std::nullopt},
      {"<meta name=csrf-token content='" + std::string(1025, 'k') + "'>", std::nullopt},
      {"<div name=csrf-token content=a></div>", std::nullopt},
  };
  for (const auto& [metas, token] : cases) {
    const auto request = api_request(metas + link);
    EXPECT_EQ(request ? std::optional(request->csrf_token) : std::nullopt, token) << metas.substr(0, 60);
    if (request) {
      EXPECT_EQ(request->episode_key, "3");
    }
  }
}

TEST(EpisodePage, GrabberAnswer) {
  // The address must be a string with a full web scheme. An address without a scheme, ftp, a
  // number, an array at the top and broken JSON all give an empty result and no error.
  EXPECT_EQ(episode_info_grabber_url(R"({"grabber":"https://cdn.example.net/x.mp4","target":"x"})"),
            "https://cdn.example.net/x.mp4");
  for (const char* answer : {R"({"grabber":"//cdn/x.mp4"})", R"({"grabber":"ftp://cdn/x.mp4"})", R"({"grabber":5})",
                             R"(["https://cdn/x.mp4"])", R"({})", "not json", ""})
    EXPECT_EQ(episode_info_grabber_url(answer), std::nullopt) << answer;
}

TEST(EpisodePage, DownloadLinksAnswer) {
  // For episode 5, entry 0 is no object and is skipped, a offers only an ftp address, and b holds
  // 5.0, which trims to 5, so its link is used. One unusable candidate does not end the search.
  const std::string answer = R"({"links":{
      "b":{"5.0":{"alternativeLink":"https://b.example.net/5.mp4"}},
      "a":{"5":{"customDownload":"ftp://a.example.net/5.mp4"}, "6":{"customDownload":"https://a.example.net/6.mp4"}},
      "0":"not an object"}})";
  EXPECT_EQ(download_links_from_json(answer, "5"), "https://b.example.net/5.mp4");
  // The requested key is trimmed like the names in the answer, so padding on either side still
  // matches.
  EXPECT_EQ(download_links_from_json(answer, " 6.0 "), "https://a.example.net/6.mp4");
  EXPECT_EQ(download_links_from_json(answer, "7"), std::nullopt);
  // Within one episode, the custom download comes before the alternative link; names are visited in byte order.
  EXPECT_EQ(download_links_from_json(
                R"({"links":{"s":{"9.0":{"customDownload":"https://x/2"},"9":{"alternativeLink":"https://x/1","customDownload":"https://x/0"}}}})",
                "9"),
            "https://x/0");
  // Both levels must be objects: a list of links, or an address directly under the episode, gives
  // nothing.
  for (const char* bad : {R"({"links":[]})", R"({"links":{"a":{"5":"https://x/5"}}})", R"([])", "{", ""})
    EXPECT_EQ(download_links_from_json(bad, "5"), std::nullopt) << bad;
}

TEST(EpisodePage, ServiceAddressesOnTheCatalogueHost) {
  // The link carries both ids: data-id serves the info query, while data-episode-id goes into the
  // download path.
  const std::string html =
      "<meta name=csrf-token content=t><li class=episode><a class=active data-id=1 data-episode-id=Ef12></a></li>";
  const auto info = value_of(episode_info_request(kEpisodePage, html));
  const auto api = value_of(download_api_request(kEpisodePage, html));
  ASSERT_TRUE(info && api);
  EXPECT_EQ(info->url, "https://www.animeworld.so/api/episode/info");
  EXPECT_EQ(api->url, "https://www.animeworld.so/play/x.AbCd/api/download/Ef12");
  // The page address is the base for both services, so one that cannot be parsed is an error even
  // though the HTML holds all the ids and tokens needed.
  EXPECT_FALSE(episode_info_request("not a url", html).has_value());
  EXPECT_FALSE(download_api_request("not a url", html).has_value());
}

}  // namespace
}  // namespace keldo::catalogue
