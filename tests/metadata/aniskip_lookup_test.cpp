// The AniSkip client against a loopback AniSkip: the request address, the judging of each entry, the answers
// that fail, and a worker whose consent was withdrawn sending nothing.
#include "metadata/aniskip_lookup.hpp"

#include <gtest/gtest.h>

#include "aniskip_fake.hpp"
#include "child_process.hpp"
#include "program_runner.hpp"
#include "library/service_fixture.hpp"
#include "loopback_client.hpp"
#include "storage/player_store.hpp"

namespace keldo::metadata {
namespace {

using keldo::test::AniSkipEntry;
using keldo::test::ScriptedResponse;
using Kind = AniSkipLookupOutcome::Kind;

const EpisodeIdentity kFile{"https://www.animeworld.so/play/cielo.Ab", "1", "edizione"};

// The digest is made from the same file and mapping that the query carries; a proposal built from
// this query can therefore pass the binding check against kFile.
Query query_for(std::int64_t duration_ms, bool automatic = false) {
  Mapping m{12345, 1, duration_ms, true};
  return Query{m, lookup_binding_digest(kFile, m), automatic, std::nullopt, std::nullopt};
}

class AniSkipClient : public ::testing::Test {
 protected:
  AniSkipLookupOutcome fetch(const Query& q) {
    return fetch_aniskip_intervals(q, keldo::test::via_loopback(server, aniskip_client_options()));
  }
  // `fake` keeps hold of `server`, so the server has to be declared first: it is then built before
  // the fake and destroyed after it.
  keldo::test::LoopbackServer server;
  keldo::test::AniSkipFake fake{server};
};

TEST_F(AniSkipClient, RequestAddressAndOneUsableOpening) {
  // 24 minutes; the ending's length is 20 s off.
  fake.found(12345, 1, {{"op", 80.5, 170.5, 1440.0, "id-op"}, {"ed", 1300, 1390, 1460.0, "id-ed"}});
  // The query is for 1440 s. The opening was timed on 1440 s and gets code 1; the ending was timed
  // on 1460 s and gets code 2. One usable entry is enough for a proposal.
  auto got = fetch(query_for(1'440'000));
  ASSERT_EQ(got.kind, Kind::proposal) << got.error;
  EXPECT_EQ(got.codes, (std::array<std::uint8_t, 2>{1, 2}));
  ASSERT_TRUE(got.proposal);
  EXPECT_EQ(got.proposal->intervals.opening, (records::SkipRange{80.5, 170.5}));
  EXPECT_EQ(got.proposal->intervals.ending, std::nullopt);
  // The id of the rejected ending is left out, so the ids name just what the proposal uses.
  EXPECT_EQ(got.proposal->skip_ids, std::vector<std::string>{"id-op"});
  EXPECT_EQ(got.proposal->origin, kAniSkipApiBase);
  // The mapping is built afresh here, so the binding has to hold by value and not by identity.
  EXPECT_TRUE(check_proposal_binding(*got.proposal, kFile, query_for(1'440'000).mapping));
  // Milliseconds become seconds with three decimals, trailing zeros included: 1,420,500 gives
  // 1420.500. The brackets of the repeated parameter are percent-encoded.
  EXPECT_EQ(aniskip_request_url(query_for(1'420'500)),
            "https://api.aniskip.com/v2/skip-times/12345/1?types%5B0%5D=op&types%5B1%5D=ed&episodeLength=1420.500");
  // The outcome is ignored on purpose; this call is made to see the address as it arrives at the
  // server.
  fetch(query_for(1'420'500));
  EXPECT_EQ(fake.targets().back(), "/v2/skip-times/12345/1?types%5B0%5D=op&types%5B1%5D=ed&episodeLength=1420.500");
}

TEST_F(AniSkipClient, AnswersThatGiveNoProposal) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    Kind kind;
    std::string error;
  };
  // ok() makes a successful answer, whose status is then overwritten, so a case can pair any
  // status with any body.
  auto json = [](int status, std::string body) {
    auto r = ScriptedResponse::ok(std::move(body), "application/json");
    r.status = status;
    return r;
  };
  const std::string two_op = keldo::test::aniskip_found_json(
      {{"op", 10, 100, 1440, "a"}, {"op", 12, 102, 1440, "b"}});
  const std::string overlap = keldo::test::aniskip_found_json(
      {{"op", 10, 200, 1440, "a"}, {"ed", 150, 300, 1440, "b"}});
  // One byte more than 64 KiB. Blanks after a JSON value are allowed, so a body with this tail
  // still parses and can fail by its size alone: without the cap, the two openings would give the
  // unusable marker and the 404 would give no result.
  const std::string big(65'537, ' ');
  std::vector<Case> cases;
  // The marker carries the opening's code and then the ending's. Here 4 reports the doubled
  // opening and 6 the absent ending; in the bad skip id case 6 is the absent opening and 5 the
  // ending with the blank id.
  cases.push_back({"two openings", json(200, two_op), Kind::error, "aniskip_unusable:4:6"});
  cases.push_back({"overlap", json(200, overlap), Kind::error, "AniSkip response_schema_or_intervals"});
  cases.push_back({"404 not found", json(404, keldo::test::aniskip_not_found_json()), Kind::no_result, ""});
  // A 404 means "no result" only together with a readable body that says so; one that claims found
  // is an HTTP error.
  cases.push_back({"404 found", json(404, R"({"found":true,"results":[],"statusCode":404})"), Kind::error,
                   "AniSkip http_status_404"});
  cases.push_back({"404 oversized", json(404, std::string(keldo::test::aniskip_not_found_json()) + big), Kind::error,
                   "AniSkip http_status_404"});
  // The redirect is reported as it stands and not followed.
  cases.push_back({"302", ScriptedResponse::redirect("https://api.aniskip.com/v2/elsewhere", 302), Kind::error,
                   "AniSkip http_status_302"});
  cases.push_back({"500", json(500, "{}"), Kind::error, "AniSkip http_status_500"});
  cases.push_back({"2xx oversized", json(200, two_op + big), Kind::error, "AniSkip response_schema_or_intervals"});
  cases.push_back({"not found in a 200", json(200, R"({"found":false,"results":[],"statusCode":200})"),
                   Kind::no_result, ""});
  cases.push_back({"unknown type", json(200, keldo::test::aniskip_found_json({{"recap", 1, 2, 1440, "r"}})),
                   Kind::error, "AniSkip response_schema_or_intervals"});
  cases.push_back({"bad skip id", json(200, keldo::test::aniskip_found_json({{"ed", 1300, 1390, 1440, " "}})),
                   Kind::error, "aniskip_unusable:6:5"});
  for (const Case& c : cases) {
    // The cases share one mapping, so each must set its own answer before fetching.
    fake.answer(12345, 1, c.response);
    auto got = fetch(query_for(1'440'000));
    EXPECT_EQ(got.kind, c.kind) << c.name << ": " << got.error;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST_F(AniSkipClient, FetchToolPrintsTheOutcome) {
  const auto tool = keldo::test::test_tools_dir() / "aniskip_fetch";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "aniskip_fetch is not built";
  fake.found(12345, 1, {{"op", 80.5, 170.5, 1440.0, "id-op"}, {"ed", 1300, 1390, 1460.0, "id-ed"}});
  keldo::test::RunOptions options;
  // The tool runs as its own process and cannot be handed client options, so the environment
  // directs its connections to the loopback server and names the certificate authority to accept.
  options.environment["KEL_DO_NET_CONNECT_TO"] = server.connect_to_entry();
  options.environment["KEL_DO_NET_CA_FILE"] = keldo::test::test_ca_file().string();
  auto run = keldo::test::run_program(tool.string(), {"12345", "1", "1440000"}, options);
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  auto printed = base::json::parse(run.standard_output);
  ASSERT_TRUE(printed) << run.standard_output;
  EXPECT_EQ(base::json::write_compact(*printed->find("codes")), "[1,2]");
  EXPECT_EQ(*printed->find("proposal")->find("origin")->as_string(), kAniSkipApiBase);
  // Nothing was set up for episode 2, so the fake answers 404 without the not-found body, and the
  // tool prints an error instead of no result.
  run = keldo::test::run_program(tool.string(), {"12345", "2", "1440000"}, options);
  EXPECT_EQ(run.standard_output, "{\"error\":\"AniSkip http_status_404\"}\n");
}

TEST(AniSkipUnusable, Marker) {
  // A valid marker describes an answer in which something was given but nothing could be used. So
  // 6:6 fails, since neither entry was there, and 1:6 fails, since the opening was usable. Code 7
  // is out of range, and a leading plus sign is accepted.
  EXPECT_TRUE(aniskip_unusable_reason("aniskip_unusable:4:6").valid);
  EXPECT_EQ(aniskip_unusable_reason("aniskip_unusable:+2:3").opening, 2);
  for (const char* bad : {"aniskip_unusable:6:6", "aniskip_unusable:1:6", "aniskip_unusable:7:2",
                          "aniskip_unusable:4", "AniSkip timeout"})
    EXPECT_FALSE(aniskip_unusable_reason(bad).valid) << bad;
}

class AniSkipWorker : public ::testing::Test, public library::test::ServiceFixture {};

TEST_F(AniSkipWorker, WithdrawnConsentSendsNothing) {
  keldo::test::LoopbackServer server;
  auto results = std::make_shared<base::Channel<AniSkipLookupMessage>>();
  auto attempts = std::make_shared<base::Channel<AniSkipAttemptNotice>>();
  // Consent is the third flag. It is switched on and then off, so the worker meets a withdrawn
  // consent and not an unset one.
  ASSERT_TRUE(storage::save_player_preferences(c(), {false, false, true}));
  ASSERT_TRUE(storage::save_player_preferences(c(), {false, false, false}));
  for (bool automatic : {true, false}) {
    // The job carries the open generation 7, which must come back in the message for the receiver
    // to tell which opening of a file it belongs to.
    AniSkipLookupJob job{root(), kFile, query_for(1'440'000, automatic), false, 7, results,
                         keldo::test::via_loopback(server, aniskip_client_options()), attempts};
    // Joining first means the worker has ended and its message is already queued, so a receive
    // that does not wait is enough.
    start_aniskip_lookup(job).join();
    auto message = results->try_recv();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->open_generation, 7u);
    EXPECT_EQ(message->outcome.error, kAniSkipAutomaticConsentUnavailable);
    // A refresh without consent has an error of its own; whether the query is automatic changes
    // neither text.
    job.refresh = true;
    start_aniskip_lookup(job).join();
    EXPECT_EQ(results->try_recv()->outcome.error, kAniSkipRefreshConsentUnavailable);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(attempts->try_recv()) << "a lookup that sends no request announces no attempt";
  // A closed channel drops the message.
  results->close();
  // No attempt channel is given this time, which the worker has to tolerate. The options are not
  // redirected to the loopback server, but with consent still off no request goes out. The check
  // is that the join returns.
  AniSkipLookupJob late{root(), kFile, query_for(1'440'000), false, 8, results, aniskip_client_options(), nullptr};
  start_aniskip_lookup(late).join();
}

}  // namespace
}  // namespace keldo::metadata
