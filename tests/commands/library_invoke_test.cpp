// The library commands end to end: desktop_invoke, as the page would call them, against a loopback catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.hpp"
#include "desktop_invoke_run.hpp"
#include "e2e/e2e_support.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"

using namespace keldo;
namespace json = base::json;
using test::ScriptedResponse;

namespace {

// Has to equal the host inside the two series addresses, or the routes would not match the
// requests.
constexpr const char* kHost = "www.animeworld.so";
const std::string kSeriesA = "https://www.animeworld.so/play/esempio.AbCd";
const std::string kSeriesB = "https://www.animeworld.so/play/altra.EfGh";
constexpr std::string_view kGeneric = "Operazione non riuscita. Consulta la diagnostica locale.";

// Binary mode keeps line endings as stored, which the golden comparison needs. A file that can't
// be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Times of day change from run to run; the golden replies hold a placeholder.
std::string without_times(std::string text) {
  // Matches a whole quoted string that starts with a date and a T, up to its closing quote:
  // "2024-05-01T10:00:00Z" becomes "<time>". A date without the T is left alone.
  static const std::regex time(R"("\d{4}-\d\d-\d\dT[^"]*")");
  return std::regex_replace(text, time, "\"<time>\"");
}

// Each test gets its own server and scratch folder, so a library starts empty and is filled
// through the commands themselves.
class LibraryInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first series starts with two episodes and the second with one; later counts build on
    // these numbers.
    serve("esempio.AbCd", "Esempio", {"1", "2"});
    serve("altra.EfGh", "Altra", {"1"});
  }

  // Calling this again for a slug changes what the catalogue offers, which is how a test makes new
  // episodes appear.
  void serve(const std::string& slug, const std::string& title, const std::vector<std::string>& numbers) {
    server.route(kHost, "/play/" + slug, ScriptedResponse::ok(test::e2e::series_page(title, "In corso", numbers, slug)));
  }

  // One invocation per run, so each sees the effects of the one before; the answer's "ok" or "err" value.
  json::Value call(const std::string& name, const std::string& args = "{}", bool* ok = nullptr) {
    auto answers = run.invoke({"[\"" + name + "\"," + args + "]"}, {},
                              {{"KEL_DO_NET_CONNECT_TO", server.connect_to_entry()},
                               {"KEL_DO_NET_CA_FILE", test::test_ca_file().string()}});
    auto line = json::parse(answers[1]);
    EXPECT_TRUE(line) << answers[1];
    if (!line) return {};
    // Tests for the member's presence, not its value, so a reply of "ok":null still counts as a
    // success.
    if (ok) *ok = line->find("ok") != nullptr;
    if (const auto* value = line->find("ok")) return *value;
    if (const auto* text = line->find("err")) return *text;
    // Recorded as a failure because the empty value returned next could otherwise pass for a
    // genuine null answer.
    ADD_FAILURE() << answers[1];
    return {};
  }
  // Drops the difference between "ok" and "err": an error comes back as a quoted JSON string, so
  // expected error texts are quoted the same way.
  std::string call_text(const std::string& name, const std::string& args = "{}") {
    return json::write_compact(call(name, args));
  }
  // The text goes through the JSON writer because pastes hold line breaks, which must be escaped.
  json::Value add(const std::string& text) {
    json::Object args;
    args.push_back("rawUrls", text);
    return call("library_add", json::write_compact(args));
  }
  // Nothing is escaped here, and `rest` has to bring its own leading comma: key "url", address U
  // and rest ,"mode":"off" give {"url":"U","mode":"off"}.
  std::string url_args(const std::string& key, const std::string& url, const std::string& rest = "") {
    return "{\"" + key + "\":\"" + url + "\"" + rest + "}";
  }

  // Directory order is unspecified, so the joined text is fit for searching but not for comparing.
  std::string read_file_logs() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(run.scratch.path() / "logs")) all += read_file(entry.path());
    return all;
  }

  test::LoopbackServer server;
  test::InvokeRun run;
};

}  // namespace

TEST_F(LibraryInvoke, APasteOfNewDuplicateEmptyAndInvalidPieces) {
  // Splitting at commas, semicolons and line breaks gives the address twice, two blanks and one
  // bad piece. Blanks leave no entry and use up no index, hence three entries numbered 0 to 2, and
  // the bad piece is reported without its leading space.
  auto report = add(kSeriesA + "," + kSeriesA + ";;\n not-a-series");
  EXPECT_EQ(*report.find("added"), json::Value(1));
  EXPECT_EQ(*report.find("duplicates"), json::Value(1));
  EXPECT_EQ(*report.find("invalid"), json::Value(1));
  const auto* entries = report.find("entries")->as_array();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 3u);
  const char* outcomes[] = {"added", "already_present", "invalid"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*(*entries)[i].find("index"), json::Value(i));
    EXPECT_EQ(*(*entries)[i].find("outcome"), json::Value(outcomes[i]));
  }
  EXPECT_EQ(*(*entries)[2].find("url"), json::Value("not-a-series"));

  // A paste of separators alone is a valid request with an empty report, not an error.
  auto empty = add(" ,;\r\n ");
  EXPECT_EQ(json::write_compact(empty), R"({"added":0,"duplicates":0,"invalid":0,"acquisitions":[],"entries":[]})");
}

TEST_F(LibraryInvoke, SnapshotAndDetailMatchTheirGoldenReplies) {
  add(kSeriesA);
  const std::filesystem::path golden = std::filesystem::path(KELDO_SOURCE_DIR) / "tests/commands/golden";
  // Compared byte for byte once times are replaced, so a changed field order or a trailing newline
  // in the golden file fails too.
  EXPECT_EQ(without_times(call_text("library_snapshot")), read_file(golden / "snapshot.json"));
  EXPECT_EQ(without_times(call_text("library_detail", url_args("url", kSeriesA))), read_file(golden / "detail.json"));
  // The catalogue serves this series, but it was never added; the detail is looked up in the
  // library and answers null.
  EXPECT_EQ(call_text("library_detail", url_args("url", kSeriesB)), "null");
}

TEST_F(LibraryInvoke, SourceCommandsOnMissingAndPresentSources) {
  EXPECT_EQ(call_text("library_refresh_all"), R"({"entries":[]})");
  // Removing an absent source succeeds and says so with false; the same call at the end, with the
  // source present, gives true.
  EXPECT_EQ(call_text("library_remove", url_args("url", kSeriesA)), R"({"removed":false})");
  add(kSeriesA);
  bool ok = false;
  // An optional argument may be sent as null.
  auto refreshed = call("library_refresh", url_args("url", kSeriesA, ",\"forDownload\":null"), &ok);
  EXPECT_TRUE(ok) << json::write_compact(refreshed);
  EXPECT_EQ(*refreshed.find("url"), json::Value(kSeriesA));
  EXPECT_EQ(*refreshed.find("episode_count"), json::Value(2));
  // Refused because this scratch library never had a folder chosen. The reason is meant for the
  // user, so it arrives in full and not as the generic text.
  EXPECT_EQ(call_text("library_link_local_series", url_args("sourceUrl", kSeriesA, ",\"relativePath\":\"Esempio\"")),
            json::write_compact(json::Value(std::string("Scegli una cartella della libreria prima di collegare"))));
  EXPECT_EQ(call_text("library_remove", url_args("url", kSeriesA)), R"({"removed":true})");
}

TEST_F(LibraryInvoke, ManualMarksAndTheirRevision) {
  add(kSeriesA);
  const std::string viewing_missing = call_text("library_episode_viewing", url_args("url", kSeriesB));
  EXPECT_EQ(viewing_missing, R"({"source_url":")" + kSeriesB +
                                 R"(","availability":"source_missing","manual_watch_revision":null,"episodes":[],"viewing_summary":null})");

  // A revision exists before any mark does, so a page can prepare a change from an empty snapshot.
  auto empty = call("library_manual_watch_snapshot", url_args("sourceUrl", kSeriesA));
  ASSERT_TRUE(empty.find("revision") && empty.find("revision")->is_string()) << json::write_compact(empty);
  EXPECT_EQ(json::write_compact(*empty.find("marks")), "[]");

  // Starts as true so that the false checked below must come from the call.
  bool ok = true;
  // Variant names are case-sensitive, and a wrong one fails while arguments are decoded, before
  // the command does any work. The next call shows the object form, {"watched":null}, being
  // accepted.
  auto refused = call("library_set_manual_watch_state",
                      url_args("sourceUrl", kSeriesA, R"(,"episodeNumber":"1","watchState":"Watched")"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(refused.as_string()->starts_with(
      "invalid args `watchState` for command `library_set_manual_watch_state`: unknown variant `Watched`"))
      << *refused.as_string();

  auto mark = call("library_set_manual_watch_state",
                   url_args("sourceUrl", kSeriesA, R"(,"episodeNumber":"1","watchState":{"watched":null})"), &ok);
  EXPECT_TRUE(ok) << json::write_compact(mark);
  EXPECT_EQ(*mark.find("state"), json::Value("watched"));
  EXPECT_EQ(*mark.find("source_missing"), json::Value(false));

  auto snapshot = call("library_manual_watch_snapshot", url_args("sourceUrl", kSeriesA));
  // Both values are taken from the snapshot because a removal has to quote them back as the
  // program wrote them.
  const std::string revision = *snapshot.find("revision")->as_string();
  const std::string key = *(*snapshot.find("marks")->as_array())[0].find("episode_number")->as_string();
  auto removal = [&](const std::string& keys, const std::string& rev) {
    return call_text("library_remove_manual_watch",
                     url_args("sourceUrl", kSeriesA, ",\"episodeKeys\":" + keys + ",\"revision\":\"" + rev + "\""));
  };
  const std::string generic = json::write_compact(json::Value(std::string(kGeneric)));
  // Four refusals: no keys, the same key twice, a revision with a plus sign, and a negative one.
  // None may disturb the mark or its revision, since the removal that follows still relies on
  // both.
  for (const auto& [keys, rev] : std::vector<std::pair<std::string, std::string>>{
           {"[]", revision}, {"[\"" + key + "\",\"" + key + "\"]", revision}, {"[\"" + key + "\"]", "+" + revision},
           {"[\"" + key + "\"]", "-1"}})
    EXPECT_EQ(removal(keys, rev), generic) << keys << " " << rev;
  EXPECT_EQ(removal("[\"" + key + "\"]", revision), "null");
  EXPECT_EQ(removal("[\"" + key + "\"]", revision), generic);  // prepared from the same, now stale, snapshot
  // The page saw the generic text, so the real reason can be found only in the log.
  EXPECT_NE(read_file_logs().find("Le marcature sono cambiate: ricarica la scheda"), std::string::npos);
}

TEST_F(LibraryInvoke, WatchlistStateWithAndWithoutAState) {
  add(kSeriesA);
  // A null state on a series that has none yet files it as planned.
  auto planned = call("library_set_watchlist_state", url_args("url", kSeriesA, ",\"personalState\":null"));
  EXPECT_EQ(*(*planned.find("entries")->as_array())[0].find("state"), json::Value("planned")) << json::write_compact(planned);
  auto dropped = call("library_set_watchlist_state", url_args("url", kSeriesA, ",\"personalState\":\"dropped\""));
  EXPECT_EQ(*(*dropped.find("entries")->as_array())[0].find("state"), json::Value("dropped"));
  EXPECT_EQ(*dropped.find("counts")->find("dropped"), json::Value(1));
  EXPECT_EQ(*dropped.find("counts")->find("planned"), json::Value(0));
  // Leaving the key out keeps the state already set: the series stays dropped and does not fall
  // back to planned.
  auto unchanged = call("library_set_watchlist_state", url_args("url", kSeriesA));
  EXPECT_EQ(json::write_compact(unchanged), json::write_compact(dropped));
}

TEST_F(LibraryInvoke, FollowModeReplies) {
  add(kSeriesA);
  // Modes are case-sensitive too, but here the refusal is the generic text, unlike the argument
  // error for a bad watch state.
  EXPECT_EQ(call_text("library_followed_set", url_args("url", kSeriesA, ",\"mode\":\"ON\"")),
            json::write_compact(json::Value(std::string(kGeneric))));
  auto off = call("library_followed_set", url_args("url", kSeriesA, ",\"mode\":\"off\""));
  ASSERT_TRUE(off.is_object()) << json::write_compact(off);
  std::vector<std::string> keys;
  // Collects the names in reply order, so an added, missing or moved field fails the comparison.
  for (const auto& member : off.as_object()->members()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"sourceUrl", "mode", "enabled", "baseline", "complete", "nextDue",
                                            "lastResult", "pending", "pendingBlocked", "runtimeRunning"}));
  EXPECT_EQ(*off.find("mode"), json::Value("off"));
  EXPECT_EQ(*off.find("enabled"), json::Value(false));
  EXPECT_EQ(*off.find("runtimeRunning"), json::Value(false));
  EXPECT_EQ(call_text("library_followed_status", url_args("url", kSeriesB)), "\"Fonte non trovata\"");
}

TEST_F(LibraryInvoke, AcknowledgementsOfNewEpisodes) {
  add(kSeriesA + "\n" + kSeriesB);
  // Changed after the add, so the refresh finds exactly one new episode for each: A goes from two
  // to three and B from one to two.
  serve("esempio.AbCd", "Esempio", {"1", "2", "3"});
  serve("altra.EfGh", "Altra", {"1", "2"});
  call("library_refresh_all");
  auto a = call("library_local_observations", url_args("url", kSeriesA));
  auto b = call("library_local_observations", url_args("url", kSeriesB));
  ASSERT_EQ(a.find("pending")->as_array()->size(), 1u) << json::write_compact(a);
  ASSERT_EQ(b.find("pending")->as_array()->size(), 1u) << json::write_compact(b);
  EXPECT_TRUE(a.find("presence_token")->is_string());
  const std::string a_event = *(*a.find("pending")->as_array())[0].find("id")->as_string();
  const std::string b_event = *(*b.find("pending")->as_array())[0].find("id")->as_string();
  // Takes address, presence and revision from the given status, so a caller decides whether to
  // acknowledge from an old reading or a new one.
  auto ack = [&](const json::Value& status, const std::string& request, const std::string& events) {
    return call_text("library_ack_local_observations",
                     url_args("url", *status.find("source_url")->as_string(),
                              ",\"presence\":\"" + *status.find("presence_token")->as_string() + "\",\"revision\":\"" +
                                  *status.find("revision")->as_string() + "\",\"requestId\":\"" + request +
                                  "\",\"eventIds\":" + events));
  };
  const std::string generic = json::write_compact(json::Value(std::string(kGeneric)));
  EXPECT_EQ(ack(a, "0123456789ABCDEF0123456789abcdef", "[\"" + a_event + "\"]"), generic);  // upper-case id
  // Naming B's event under A's presence and revision never acknowledges it.
  ack(a, "00000000000000000000000000000001", "[\"" + b_event + "\"]");
  auto b_after = call("library_local_observations", url_args("url", kSeriesB));
  EXPECT_EQ(json::write_compact(*b_after.find("pending")), json::write_compact(*b.find("pending")));

  // Read again so the acknowledgement below quotes the current presence and revision.
  a = call("library_local_observations", url_args("url", kSeriesA));
  EXPECT_EQ(ack(a, "0123456789abcdef0123456789abcdef", "[\"" + a_event + "\"]"), "\"applied\"");
  // Repeats the request with the same, by now older, status. The known request id is recognised,
  // so a retry after a lost reply gets an answer and not a refusal.
  EXPECT_EQ(ack(a, "0123456789abcdef0123456789abcdef", "[\"" + a_event + "\"]"), "\"already_applied\"");
  EXPECT_EQ(ack(a, "0123456789abcdef0123456789abcdef", "[]"), generic);  // the same id, other content
  EXPECT_EQ(json::write_compact(*call("library_local_observations", url_args("url", kSeriesA)).find("pending")), "[]");
}
