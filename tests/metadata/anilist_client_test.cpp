// The AniList client without a network: the strict title search over scripted answers, the reference parse,
// the cleaning of service texts and the candidate parse.
#include "metadata/anilist_client.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace keldo::metadata {
namespace {

namespace json = base::json;
using Kind = TitleSearchOutcome::Kind;

// A sender that answers every request with `body` (status 200) and records what was sent.
struct ScriptedPost {
  explicit ScriptedPost(std::string answer) : body(std::move(answer)) {}
  std::string body;
  std::uint16_t status = 200;
  std::vector<std::string> sent;
  // The returned sender captures `this`, so the ScriptedPost must stay alive and in place for as
  // long as the sender is used. Address and cap are checked inside the sender, which covers every
  // request a test lets through.
  AniListPost post() {
    return [this](std::string_view address, std::string_view request, std::uint64_t cap) -> Result<AniListResponse> {
      EXPECT_EQ(address, kAniListEndpoint);
      EXPECT_EQ(cap, kAniListAnswerCap);
      sent.emplace_back(request);
      // `body` is copied into the answer, so one object can answer several requests with the same
      // text.
      return AniListResponse{status, std::nullopt, body};
    };
  }
};

// Extra fields go after the base members, so "episodes":11 yields an object that holds 12 first
// and 11 last. An empty argument must add no comma, or the JSON would end in a dangling one and
// the page would not parse.
std::string element(const std::string& fields) {
  return R"({"id":7,"idMal":12345,"format":"TV","episodes":12,"title":{"romaji":"Cielo di Vetro","english":null,"native":null},"synonyms":[])" +
         std::string(fields.empty() ? "" : ",") + fields + "}";
}

// `has_next` is pasted in as raw JSON, not quoted: "true" becomes the literal true. The media
// strings are likewise joined unchecked, which lets a case slip in a malformed element.
std::string page(const std::vector<std::string>& media, const std::string& has_next = "false") {
  std::string out = R"({"data":{"Page":{"pageInfo":{"hasNextPage":)" + has_next + R"(},"media":[)";
  for (size_t i = 0; i < media.size(); ++i) out += (i ? "," : "") + media[i];
  return out + "]}}}";
}

// Replaces one member of a compact element (the later key wins when read).
std::string with(const std::string& member) { return element(member); }

TEST(StrictTitleSearch, Outcomes) {
  // `expected_id` is an AniList id that the caller already holds; with a value, a sole match whose
  // id differs is ambiguous, not found. The base element has id 7, so 7 confirms the match and 99
  // contradicts it.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::int64_t> expected_id;
    Kind kind;
  };
  const std::string other = R"({"id":8,"idMal":5,"format":"TV","episodes":12,"title":{"romaji":"Altro","english":null,"native":null},"synonyms":[]})";
  // Ambiguous stands for doubt about the page: two matches, a further or unknown next page, or an
  // element that cannot be read. No match stands for a readable page on which nothing qualifies.
  // Null episodes are accepted as not yet known, while a missing key is not. 4294967296 is 2^32,
  // one more than a 32-bit id can hold.
  const Case cases[] = {
      {"single TV match", page({element(""), other}), std::nullopt, Kind::found},
      {"match by synonym", page({R"({"id":7,"idMal":12345,"format":"ONA","episodes":null,"title":{"romaji":"X Y Z W","english":null,"native":null},"synonyms":["cielo  DI vetro"]})"}),
       std::nullopt, Kind::found},
      {"two romaji matches", page({element(""), R"({"id":9,"idMal":6,"format":"TV","episodes":12,"title":{"romaji":"CIELO di vetro","english":null,"native":null},"synonyms":[]})"}),
       std::nullopt, Kind::ambiguous},
      {"next page", page({element("")}, "true"), std::nullopt, Kind::ambiguous},
      {"next page missing", R"({"data":{"Page":{"media":[]}}})", std::nullopt, Kind::ambiguous},
      {"invalid element", page({R"({"id":7,"title":{"romaji":"Cielo di Vetro","english":null},"synonyms":[]})"}), std::nullopt,
       Kind::ambiguous},
      {"synonym not a string", page({with(R"("synonyms":[1])")}), std::nullopt, Kind::ambiguous},
      {"other expected id", page({element("")}), 99, Kind::ambiguous},
      {"expected id", page({element("")}), 7, Kind::found},
      {"film", page({with(R"("format":"MOVIE")")}), std::nullopt, Kind::no_match},
      {"too few episodes", page({with(R"("episodes":11)")}), std::nullopt, Kind::no_match},
      {"fractional episodes", page({with(R"("episodes":12.5)")}), std::nullopt, Kind::no_match},
      {"episodes key missing", page({R"({"id":7,"idMal":12345,"format":"TV","title":{"romaji":"Cielo di Vetro","english":null,"native":null},"synonyms":[]})"}),
       std::nullopt, Kind::no_match},
      {"episodes null", page({with(R"("episodes":null)")}), std::nullopt, Kind::found},
      {"no MyAnimeList id", page({with(R"("idMal":null)")}), std::nullopt, Kind::no_match},
      {"MyAnimeList id beyond 32 bits", page({with(R"("idMal":4294967296)")}), std::nullopt, Kind::no_match},
      {"nothing matches", page({other}), std::nullopt, Kind::no_match},
  };
  for (const Case& c : cases) {
    // A fresh sender for each case keeps the count of sent requests at one per search.
    ScriptedPost post{c.answer};
    // The blanks and the "(ITA)" suffix are there to be stripped: the search text and the
    // comparison both have to work from "Cielo di Vetro".
    auto got = search_anilist_titles(post.post(), "  Cielo di Vetro (ITA) ", 12, c.expected_id);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->kind, c.kind) << c.name;
    // The id is checked for a found title alone; the other kinds promise nothing about it.
    if (c.kind == Kind::found) {
      EXPECT_EQ(got->mal_id, 12345u) << c.name;
    }
    // One request even where the page announces another: the search settles on ambiguous instead
    // of reading on.
    ASSERT_EQ(post.sent.size(), 1u) << c.name;
    auto body = json::parse(post.sent[0]);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body->find("query")->as_string(), kTitleSearchQuery);
    // Comparing the whole variables object also shows that no further variable is sent, such as
    // the episode count, which is judged locally.
    EXPECT_EQ(json::write_compact(*body->find("variables")), R"({"search":"Cielo di Vetro"})") << c.name;
  }
}

TEST(StrictTitleSearch, NoRequestForTitlesThatCannotMatchAndErrorsForBrokenPages) {
  ScriptedPost post{page({element("")})};
  const std::string long_title(161, 'a');
  // "Abc (ita)" is nine bytes long yet refused like "Abc", so the suffix comes off before the
  // length is judged. Zero episodes and a title of 161 bytes are refused as well. The scripted
  // page would match none of this by accident: the proof is that nothing was sent.
  for (auto [title, episodes] : {std::pair<std::string, std::uint32_t>{"Abc", 12}, {"Abc (ita)", 12},
                                 {"Cielo", 0}, {long_title, 12}}) {
    auto got = search_anilist_titles(post.post(), title, episodes, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Kind::no_match) << title;
  }
  EXPECT_TRUE(post.sent.empty());
  // The scripted page holds another title, so the kind is no_match here too; the request count
  // below is what tells this title from the refused ones.
  EXPECT_EQ(search_anilist_titles(post.post(), std::string(160, 'a'), 1, {})->kind, Kind::no_match);
  EXPECT_EQ(post.sent.size(), 1u);  // 160 bytes are still asked

  // A missing Page or a `media` that is no array is an error, unlike the missing pageInfo of the
  // table above, which still gives an outcome.
  const std::pair<std::string, std::string_view> broken[] = {
      {R"({"data":{}})", kAniListNoPage},
      {R"({"data":{"Page":{"pageInfo":{"hasNextPage":false},"media":{}}}})", kAniListBadResults},
      {"<html>", kAniListNotJson},
  };
  for (const auto& [answer, text] : broken) {
    ScriptedPost p{answer};
    auto got = search_anilist_titles(p.post(), "Cielo di Vetro", 12, {});
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error().text(), text);
  }
}

TEST(GraphqlAnswer, OrderOfTheChecks) {
  struct Case {
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
    std::string body;
    std::string text;
  };
  // The rows fix the precedence. Status 429 wins before the body is read, so "not json" does no
  // harm. Next the body must parse, which is why a 503 with HTML is reported as unreadable and not
  // by its status. A service message then beats the status, and makes even a 200 with data fail;
  // an empty error list falls back to the status.
  const Case cases[] = {
      {429, 30, "not json", "AniList ha raggiunto il limite di richieste. Riprova tra 30 secondi."},
      {429, std::nullopt, "{}", "AniList ha raggiunto il limite di richieste."},
      {400, std::nullopt, R"({"errors":[{"message":"<b>Campo</b>  errato\u0007"}]})", "AniList: Campo errato"},
      {400, std::nullopt, R"({"errors":[]})", "AniList ha risposto con HTTP 400"},
      {200, std::nullopt, R"({"errors":[{"message":"Limite"}],"data":{}})", "AniList: Limite"},
      {503, std::nullopt, "<html>", "AniList ha restituito una risposta non leggibile"},
  };
  for (const Case& c : cases) {
    const AniListPost post = [&](std::string_view, std::string_view, std::uint64_t) -> Result<AniListResponse> {
      return AniListResponse{c.status, c.retry_after, c.body};
    };
    // The request text plays no part here, as the scripted sender ignores its arguments.
    auto got = post_anilist_graphql(post, "{}");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(AniListReference, ParseRules) {
  struct Case {
    std::string text;
    std::optional<AniListReference> value;
    std::string_view error;
  };
  // A value holds either a number or a title. Twenty digits do not fit a signed 64-bit id, so that
  // text is taken as a title instead of failing. Only web links are held to the AniList address
  // form; host and path word are compared without regard to case.
  const Case cases[] = {
      {"  303 ", AniListReference{std::int64_t{303}}, {}},
      {"+7", AniListReference{std::int64_t{7}}, {}},
      {"0", std::nullopt, kAniListIdNotPositive},
      {"-3", std::nullopt, kAniListIdNotPositive},
      {"https://AniList.co/anime/303/cielo-di-vetro", AniListReference{std::int64_t{303}}, {}},
      {"http://www.anilist.co/ANIME/5", AniListReference{std::int64_t{5}}, {}},
      {"https://anilist.co/anime/0", std::nullopt, kAniListIdNotPositive},
      {"https://anilist.co/manga/5", std::nullopt, kAniListBadLink},
      {"https://anilist.co/anime/x", std::nullopt, kAniListBadLink},
      {"https://anilist.co/anime", std::nullopt, kAniListBadLink},
      {"https://myanimelist.net/anime/5", std::nullopt, kAniListBadLink},
      {"Re:Zero", AniListReference{std::string("Re:Zero")}, {}},  // a scheme-like title is still a title
      {"ab:cdef", AniListReference{std::string("ab:cdef")}, {}},
      {"12345678901234567890", AniListReference{std::string("12345678901234567890")}, {}},
      {"Cielo di Vetro", AniListReference{std::string("Cielo di Vetro")}, {}},
      {" \t", std::nullopt, kAniListReferenceEmpty},
      {std::string(161, 'x'), std::nullopt, kAniListReferenceTooLong},
      {std::string(160, 'x'), AniListReference{std::string(160, 'x')}, {}},
  };
  for (const Case& c : cases) {
    auto got = parse_anilist_reference(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

TEST(ServiceText, TagsControlsBlanksAndLimit) {
  EXPECT_EQ(clean_service_text("<b>Bold</b>  word", 240), "Bold word");
  // A tag ends at the first '>' even inside quotes, so `<i attr='>` is removed and `'>c` stays. A
  // '>' with no open tag is ordinary text.
  EXPECT_EQ(clean_service_text("a > b <i attr='>'>c", 240), "a > b '>c");
  // The control character vanishes without leaving a blank, while tab and line break each turn
  // into one.
  EXPECT_EQ(clean_service_text("x\x01y\ttab\nline", 240), "xy tab line");
  // The limit counts characters, not bytes: each of these letters takes two bytes in UTF-8, so 3
  // keeps six bytes.
  EXPECT_EQ(clean_service_text("àèìòù", 3), "àèì");
  // The no-break space folds into the same single blank as ordinary ones, so titles that differ in
  // spacing alone compare equal.
  EXPECT_EQ(folded_text("  CIELO\u00a0di   Vetro "), "cielo di vetro");
}

TEST(Candidate, DisplayTitleAndFields) {
  auto client = net::HttpClient::create({});
  ASSERT_TRUE(client);
  struct Case {
    std::string media;
    std::string title;
    std::string_view error;
  };
  // The title is the first readable one in the order userPreferred, english, romaji, native,
  // judged after cleaning: blanks alone do not count. An object without a readable title and a
  // title that is no object give different errors. The id must be a positive number, so the string
  // "1" is refused.
  const Case cases[] = {
      {R"({"id":1,"title":{"userPreferred":"  ","english":"English","romaji":"Romaji"}})", "English", {}},
      {R"({"id":1,"title":{"romaji":"Romaji","native":"Nativo"}})", "Romaji", {}},
      {R"({"id":1,"title":{"native":" <i>Nativo</i> "}})", "Nativo", {}},
      {R"({"id":1,"title":{"userPreferred":""}})", "", kAniListCandidateNoReadableTitle},
      {R"({"id":1,"title":"x"})", "", kAniListCandidateNoTitle},
      {R"({"id":0,"title":{"romaji":"x"}})", "", kAniListCandidateNoId},
      {R"({"id":"1","title":{"romaji":"x"}})", "", kAniListCandidateNoId},
  };
  for (const Case& c : cases) {
    auto media = json::parse(c.media);
    ASSERT_TRUE(media);
    auto got = parse_anilist_candidate(*client, *media);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.media << ": " << got.error().text();
      EXPECT_EQ(got->title, c.title);
    } else {
      ASSERT_FALSE(got) << c.media;
      EXPECT_EQ(got.error().text(), c.error) << c.media;
    }
  }
  // Optional fields with unusable values are dropped instead of failing the candidate: -2 and -1
  // both become empty. The year comes from seasonYear, since startDate has none, and the line
  // break pair in the description shrinks to one blank.
  auto full = json::parse(
      R"({"id":5,"idMal":-2,"title":{"userPreferred":"T"},"description":"<p>Uno</p>\r\ndue","format":"TV","episodes":-1,"seasonYear":2020,"startDate":{"year":null}})");
  auto got = parse_anilist_candidate(*client, *full);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id_mal, std::nullopt);
  EXPECT_EQ(got->description, "Uno due");
  EXPECT_EQ(got->year, 2020);
  EXPECT_EQ(got->episodes, std::nullopt);
  EXPECT_EQ(got->format, "TV");
  // With no cover in the media there is neither an image nor a notice about one.
  EXPECT_FALSE(got->cover.image || got->cover.notice);
}

}  // namespace
}  // namespace keldo::metadata
