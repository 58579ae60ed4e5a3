// The metadata commands: the account-sync simulation's preview, confirm and cancel as the page drives them, the
// synopsis scope's tokens, and the arguments refused before any task; then, through desktop_invoke against a
// loopback catalogue, the user's own title, description and cover as the page sends them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "command_kit.hpp"
#include "desktop_invoke_run.hpp"
#include "anilist_fake.hpp"
#include "e2e/e2e_support.hpp"
#include "metadata/anilist_client.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "metadata/account_sync.hpp"
#include "metadata/synopsis_refresh.hpp"

using namespace keldo;
namespace json = base::json;

namespace {

// The answer expected where the page is not told the reason of a failure: in these tests a cover
// type the library does not keep and a clear of a series it does not hold.
constexpr std::string_view kGeneric = "Operazione non riuscita. Consulta la diagnostica locale.";

// Runs the commands in this process on a bench that holds just the two states they work on, so an
// answer depends on nothing but the calls the test has made before it.
class MetadataCommands : public ::testing::Test {
 protected:
  // Runs anew for each test, so revisions and scope tokens start over; the scope test counts on
  // its first token being 1.
  void SetUp() override {
    bench.shell.states().manage(std::make_shared<metadata::FixtureSyncState>());
    bench.shell.states().manage(std::make_shared<metadata::SynopsisScope>());
  }
  test::Answer call(const std::string& name, const std::string& args) { return bench.call(name, args); }
  // A string answer comes back without its JSON quotes, so an error can be compared with a plain
  // constant; any other value is written as compact JSON for the failure output.
  std::string text(const test::Answer& answer) {
    const auto* s = answer.value.as_string();
    return s ? *s : json::write_compact(answer.value);
  }
  test::CommandBench bench;
};

TEST_F(MetadataCommands, TheFixtureProposalIsConfirmedOnlyAsThePageShowedIt) {
  // The arguments are well formed, so this refusal comes from there being no proposal yet and not
  // from parsing.
  auto cancel_none = call("account_sync_fixture_cancel", R"({"request":{"revision":"1","token":"x"}})");
  EXPECT_FALSE(cancel_none.ok);
  EXPECT_EQ(text(cancel_none), metadata::kFixtureNoProposal);

  // The scenario as a string or as a one-key object; anything else is an argument error.
  auto preview = call("account_sync_fixture_preview", R"({"request":{"scenario":"partial_failure"}})");
  ASSERT_TRUE(preview.ok) << text(preview);
  EXPECT_EQ(*preview.value.find("scenario"), json::Value("partial_failure"));
  // The request may also be an array of its fields in order. This second preview replaces the
  // first one, which the stale confirm below depends on.
  auto again = call("account_sync_fixture_preview", R"({"request":[{"partial_failure":null}]})");
  ASSERT_TRUE(again.ok) << text(again);
  auto bad = call("account_sync_fixture_preview", R"({"request":{"scenario":"other"}})");
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 can match nowhere but at the start, so this checks the prefix and leaves
  // the parser's own wording after it open.
  EXPECT_EQ(text(bad).rfind("invalid args `request` for command `account_sync_fixture_preview`: ", 0), 0u) << text(bad);

  // Only the newest preview counts: the first one's revision no longer matches.
  auto token_of = [](const json::Value& preview) {
    // Takes the token of the first provider that has a proposal, passing over those where it is
    // absent or null. With none it returns an empty string, which the assertion below turns into a
    // failure.
    for (const auto& provider : *preview.find("providers")->as_array())
      if (const auto* proposal = provider.find("proposal"); proposal && !proposal->is_null())
        return *proposal->find("token")->as_string();
    return std::string();
  };
  const std::string old_revision = *preview.value.find("revision")->as_string();
  const std::string revision = *again.value.find("revision")->as_string();
  const std::string token = token_of(again.value);
  ASSERT_FALSE(token.empty());
  // With equal revisions the stale confirm would be a valid one and the check after it would prove
  // nothing.
  ASSERT_NE(old_revision, revision);
  // The token is the current one, so the old revision alone causes the mismatch. The refusal must
  // leave the proposal in place, since the next confirm still has to find it.
  auto stale = call("account_sync_fixture_confirm",
                    R"({"request":{"revision":")" + old_revision + R"(","token":")" + token + R"("}})");
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(text(stale), metadata::kFixtureProposalMismatch);

  // The array form again, in the order revision, token.
  auto confirmed = call("account_sync_fixture_confirm", R"({"request":[")" + revision + R"(",")" + token + R"("]})");
  ASSERT_TRUE(confirmed.ok) << text(confirmed);
  // Compared as written text, so the order of the keys counts as well as their values.
  EXPECT_EQ(json::write_compact(confirmed.value),
            R"({"provider":"my_anime_list","state":"confirmed","message":")" + std::string(metadata::kFixtureConfirmed) +
                R"("})");
  // The proposal was consumed.
  auto twice = call("account_sync_fixture_confirm", R"({"request":[")" + revision + R"(",")" + token + R"("]})");
  EXPECT_EQ(text(twice), metadata::kFixtureNoProposal);
  // No proposal is left by now, yet the answer is the argument error and not the missing proposal:
  // the arguments are read before the state is looked at.
  auto missing = call("account_sync_fixture_confirm", R"({"request":{"revision":"1"}})");
  EXPECT_EQ(text(missing).rfind("invalid args `request` for command `account_sync_fixture_confirm`: ", 0), 0u);
}

TEST_F(MetadataCommands, EveryScopeChangeGivesANewTokenAndAnOldTokenIsCancelled) {
  // The same address twice still counts as two changes: the tokens are 1 and 2, so a token tells
  // one visit to a series from the next.
  auto first = call("library_set_synopsis_scope", R"({"url":"https://www.animeworld.so/play/a.1"})");
  auto second = call("library_set_synopsis_scope", R"({"url":"https://www.animeworld.so/play/a.1"})");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(json::write_compact(first.value), "1");
  EXPECT_EQ(json::write_compact(second.value), "2");
  // An absent url and a null one are both accepted, and both take a token, 3 and 4.
  EXPECT_EQ(json::write_compact(call("library_set_synopsis_scope", "{}").value), "3");
  EXPECT_EQ(json::write_compact(call("library_set_synopsis_scope", R"({"url":null})").value), "4");
  auto scope = bench.shell.states().get<metadata::SynopsisScope>();
  // The lock may fail to be had, so it is asserted before the state behind it is read. After the
  // null url the scope holds no address.
  auto state = scope->state().lock();
  ASSERT_TRUE(state);
  EXPECT_FALSE((*state)->address.has_value());
}

TEST_F(MetadataCommands, ArgumentsAreRefusedBeforeAnyTask) {
  // The id rows try a string, a fraction and 9223372036854775808, which is one more than the
  // largest signed 64-bit integer. The token rows show that a negative number and a fraction are
  // refused too.
  struct Case {
    const char* name;
    const char* args;
    // The argument the error has to name. It is the outermost one: a cover without its data is
    // still reported under `input`.
    const char* key;
  } cases[] = {
      {"library_anilist_associate", R"({"url":"u","id":"123"})", "id"},
      {"library_anilist_associate", R"({"url":"u","id":1.5})", "id"},
      {"library_anilist_associate", R"({"url":"u","id":9223372036854775808})", "id"},
      {"library_anilist_search", R"({"url":"u"})", "input"},
      {"library_myanimelist_complete", R"({})", "url"},
      {"library_refresh_italian_synopsis", R"({"url":"u","token":-1})", "token"},
      {"library_refresh_italian_synopsis", R"({"url":"u","token":1.5})", "token"},
      {"library_save_custom", R"({"url":"u","input":[null,null]})", "input"},
      {"library_save_custom", R"({"url":"u","input":{"cover":{"mime":"image/png"}}})", "input"},
      {"library_save_custom", R"({"url":"u","input":"title"})", "input"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name << " " << c.args;
    EXPECT_EQ(text(answer).rfind(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.name), 0), 0u)
        << c.args << " -> " << text(answer);
  }
  // Two rows of the table once more, for the part after the prefix: a missing inner field is
  // named, and an array of the wrong length is told how many elements were expected.
  auto cover = call("library_save_custom", R"({"url":"u","input":{"cover":{"mime":"image/png"}}})");
  EXPECT_NE(text(cover).find("missing field `dataBase64`"), std::string::npos) << text(cover);
  auto length = call("library_save_custom", R"({"url":"u","input":[null,null]})");
  EXPECT_NE(text(length).find("expected struct CustomMetadataInput with 3 elements"), std::string::npos) << text(length);
  // Nothing ran: no operation was opened.
  EXPECT_EQ(bench.log_text().find("desktop_library_"), std::string::npos);
}

// ---- Through desktop_invoke --------------------------------------------------------------------------------

constexpr const char* kHost = "www.animeworld.so";
const std::string kSeries = "https://www.animeworld.so/play/esempio.AbCd";

// Counts pieces and not bytes: 300 times "è" is 300 characters but 600 bytes in UTF-8, which is
// how the tests tell a limit on characters from one on bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each call of run_lines is a run of its own of the program, on the same stored library. What one
// run saves is therefore read back from storage by the next, not from memory.
class EditInvoke : public ::testing::Test {
 protected:
  // The series page must be routed before library_add runs, and the series must be in the library
  // before a test can edit it; hence the assertion at the end, which stops the test if the add
  // failed.
  void SetUp() override {
    server.route(kHost, "/play/esempio.AbCd",
                 test::ScriptedResponse::ok(test::e2e::series_page("Esempio", "In corso", {"1", "2"}, "esempio.AbCd")));
    json::Object args;
    args.push_back("rawUrls", kSeries);
    auto added = answer_of(run_lines({"[\"library_add\"," + json::write_compact(args) + "]"})[1]);
    ASSERT_TRUE(added.find("ok")) << json::write_compact(added);
  }

  // The two variables lead the program's connections to the loopback server and give it the test's
  // certificate authority, so the tests can keep the real https addresses. Answers are keyed by
  // the line's place, counted from 1.
  std::map<std::uint64_t, std::string> run_lines(const std::vector<std::string>& lines) {
    return run.invoke(lines, {},
                      {{"KEL_DO_NET_CONNECT_TO", server.connect_to_entry()},
                       {"KEL_DO_NET_CA_FILE", test::test_ca_file().string()}});
  }
  // A line that cannot be parsed, such as the empty string a missing answer gives through
  // operator[], fails the test here and yields a null value.
  static json::Value answer_of(const std::string& line) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    return parsed ? *parsed : json::Value();
  }
  // One save per run: the answer ("ok" value or "err" text), as compact JSON.
  std::string save(const json::Value& input) {
    // A stored save reads "null" and an error reads as its bare text, so one string column in a
    // table covers both. A line with neither key is returned whole, to show up in the failed
    // comparison.
    json::Object args;
    args.push_back("url", kSeries);
    args.push_back("input", input);
    auto line = answer_of(run_lines({"[\"library_save_custom\"," + json::write_compact(args) + "]"})[1]);
    if (const auto* ok = line.find("ok")) return json::write_compact(*ok);
    if (const auto* err = line.find("err")) return *err->as_string();
    return json::write_compact(line);
  }
  // Asks in a later run, so it sees what was really stored. Null stands for a failed detail as
  // well as for one without the editorial part.
  json::Value editorial() {
    auto line = answer_of(run_lines({"[\"library_detail\",{\"url\":\"" + kSeries + "\"}]"})[1]);
    const auto* ok = line.find("ok");
    return ok && ok->find("editorial") ? *ok->find("editorial") : json::Value();
  }
  // Takes raw bytes and encodes them here, so the sizes in the tests are those of the decoded
  // picture: 786432 bytes travel as 1048576 base64 characters.
  static json::Value cover(const std::string& mime, const std::string& bytes) {
    json::Object c;
    c.push_back("mime", mime);
    c.push_back("dataBase64", base::base64_encode(bytes));
    return c;
  }
  // All three keys are sent even when unset, with null for "not given"; the tests of {} and of the
  // array form build their input without this helper.
  static json::Value custom(json::Value title, json::Value description, json::Value cover) {
    json::Object input;
    input.push_back("title", std::move(title));
    input.push_back("description", std::move(description));
    input.push_back("cover", std::move(cover));
    return input;
  }

  // Declared before the runner and so destroyed after it.
  test::LoopbackServer server;
  test::InvokeRun run;
};

TEST_F(EditInvoke, TheCustomTitleDescriptionAndCoverAsThePageSendsThem) {
  // Just the leading signature followed by filler, 64 bytes in all. It passes as a cover, so the
  // check goes by the first bytes and does not need a whole picture.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j');
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(60, 'p');
  const std::string title300 = repeat("è", 300);
  // The rows share one library and are saved in order. The last one accepted leaves a JPEG cover
  // behind, which the poster_origin check further down relies on. For the size rows the filler is
  // counted from the 64 bytes of jpeg: 786433 - 64 = 786369 more bytes go just over, one fewer is
  // accepted.
  struct Case {
    json::Value input;
    std::string answer;
  } cases[] = {
      // 300 characters of two bytes each pass, 301 do not; blanks only are no title.
      {custom(title300, nullptr, nullptr), "null"},
      {custom(title300 + "è", nullptr, nullptr), "Il titolo personalizzato supera il limite consentito"},
      {custom(nullptr, repeat("ü", 8001), nullptr), "La descrizione personalizzata supera il limite consentito"},
      // An upper-case image/jpg with a parameter is JPEG; a PNG declared as GIF and one byte too many are not.
      {custom(nullptr, nullptr, cover("IMAGE/JPG; q=1", jpeg)), "null"},
      {custom(nullptr, nullptr, cover("image/gif", png)), "La copertina selezionata non è un'immagine valida entro il limite"},
      {custom(nullptr, nullptr, cover("image/jpeg", jpeg + std::string(786433 - jpeg.size(), 'x'))),
       "La copertina selezionata non è un'immagine valida entro il limite"},
      {custom(nullptr, nullptr, cover("image/jpeg", jpeg + std::string(786432 - jpeg.size(), 'x'))), "null"},
      {custom(nullptr, nullptr, json::Array{json::Value("image/png"), json::Value("%%%")}),
       "La copertina selezionata non è leggibile"},
      // A type the library does not keep, and a series it does not hold: the page reads the generic text.
      {custom(nullptr, nullptr, cover("image/bmp", "BM")), std::string(kGeneric)},
  };
  // The input is cut to 120 bytes in the output, because the large covers would print over a
  // million characters.
  for (const auto& c : cases) EXPECT_EQ(save(c.input), c.answer) << json::write_compact(c.input).substr(0, 120);

  // A title of blanks leaves no title; [null, null, null] and {} clear both texts and keep the cover.
  EXPECT_EQ(save(custom(title300, "Trama mia", nullptr)), "null");
  // Both texts are seen in place before the clearing starts; otherwise the nulls expected later
  // could come from a save that stored nothing.
  auto shown = editorial();
  EXPECT_EQ(*shown.find("custom_title"), json::Value(title300));
  EXPECT_EQ(*shown.find("custom_description"), json::Value("Trama mia"));
  EXPECT_EQ(save(custom("   ", nullptr, nullptr)), "null");
  EXPECT_EQ(*editorial().find("custom_title"), json::Value());
  // Puts both texts back, so that the array of nulls has something to clear.
  EXPECT_EQ(save(custom(title300, "Trama mia", nullptr)), "null");
  EXPECT_EQ(save(json::Array{nullptr, nullptr, nullptr}), "null");
  shown = editorial();
  EXPECT_EQ(*shown.find("custom_title"), json::Value());
  EXPECT_EQ(*shown.find("custom_description"), json::Value());
  // The cover comes from the table above, as no save since then has sent one: a null cover leaves
  // the stored one alone, unlike a null text.
  EXPECT_EQ(*shown.find("poster_origin"), json::Value("custom"));
  // A title again, so that the empty object is seen to clear it.
  EXPECT_EQ(save(custom("Mio", nullptr, nullptr)), "null");
  EXPECT_EQ(save(json::Object{}), "null");
  EXPECT_EQ(*editorial().find("custom_title"), json::Value());

  // Clearing what is there, and a series the library does not hold.
  auto cleared = run_lines({"[\"library_clear_custom\",{\"url\":\"" + kSeries + "\"}]",
                            "[\"library_clear_custom\",{\"url\":\"https://www.animeworld.so/play/altro.Zz\"}]"});
  // Both lines went in one run: the refusal of the second does not touch the answer of the first.
  EXPECT_EQ(cleared[1], R"({"seq":1,"ok":null})");
  EXPECT_EQ(cleared[2], R"({"seq":2,"err":")" + std::string(kGeneric) + R"("})");
}

// The scope is state of the running program, so the two changes and the refresh have to share one
// run for token 1 to be out of date.
TEST_F(EditInvoke, ARefreshWithAnOldScopeTokenIsCancelledAndStoresNothing) {
  // The token the page got first is overtaken by the second change of scope, though both name this series.
  auto answers = run_lines({"[\"library_set_synopsis_scope\",{\"url\":\"" + kSeries + "\"}]",
                            "[\"library_set_synopsis_scope\",{\"url\":\"" + kSeries + "\"}]",
                            "[\"library_refresh_italian_synopsis\",{\"url\":\"" + kSeries + "\",\"token\":1}]"});
  EXPECT_EQ(answers[1], R"({"seq":1,"ok":1})");
  EXPECT_EQ(answers[2], R"({"seq":2,"ok":2})");
  // An overtaken refresh is an ordinary outcome and answers under "ok", not "err"; the page has to
  // tell it by the value.
  EXPECT_EQ(answers[3], R"({"seq":3,"ok":"cancelled"})");
  EXPECT_EQ(*editorial().find("italian_synopsis")->find("excerpt"), json::Value());
}

TEST_F(EditInvoke, AniListCandidatesAsThePageReadsThem) {
  test::AniListFake anilist(server);
  // The optional values are left out, so the checks at the end can show that the candidate still
  // carries their keys, with null in them.
  const std::string bare = test::anilist_media_json(304, std::nullopt, "Esempio 2", std::nullopt, "ONA", {});
  // The fake gives this answer to the candidate search query.
  anilist.answer_data(std::string(metadata::kCandidateSearchQuery), R"({"Page":{"media":[)" + bare + "]}}");
  // The search needs the user's consent to outside lookups, which the settings carry.
  const std::string consent =
      R"(["library_save_settings",{"input":{"libraryPath":null,"preferences":{"automatic_intro_skip":false,)"
      R"("automatic_next_episode":false,"external_metadata_lookup":true}}}])";
  const std::string search = R"(["library_anilist_search",{"url":")" + kSeries + R"(","input":" Esempio "}])";
  // The refusal alone would not show that the network was left alone; the fake's count of 0
  // requests does.
  auto before = answer_of(run_lines({search})[1]);
  EXPECT_EQ(before.find("ok"), nullptr) << json::write_compact(before);
  EXPECT_EQ(anilist.total(), 0u);
  // Consent is saved in one run and used in the next, so the search must find it in the stored
  // settings.
  auto saved = answer_of(run_lines({consent})[1]);
  ASSERT_TRUE(saved.find("ok")) << json::write_compact(saved);
  auto found = answer_of(run_lines({search})[1]);
  ASSERT_TRUE(found.find("ok")) << json::write_compact(found);
  const auto* candidates = found.find("ok")->find("candidates")->as_array();
  ASSERT_TRUE(candidates && candidates->size() == 1u) << json::write_compact(found);
  std::vector<std::string> keys;
  // Keys are collected in the order they arrive and compared as a list, so a renamed, added or
  // moved key fails the test.
  for (const auto& [key, value] : (*candidates)[0].as_object()->members()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "year", "format", "episodes", "cover_data_url", "cover_notice"}));
  EXPECT_EQ(*(*candidates)[0].find("id"), json::Value(304));
  EXPECT_EQ(*(*candidates)[0].find("episodes"), json::Value());
  EXPECT_EQ(*(*candidates)[0].find("cover_data_url"), json::Value());
}

}  // namespace
