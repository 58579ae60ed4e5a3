// The download commands through desktop_invoke: the program's jobs make the one coordinator on first use over
// the data root, as kel-do-desktop does.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop_invoke_run.hpp"
#include "e2e/e2e_support.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"

using namespace keldo;
namespace json = base::json;

namespace {

// The loopback server below answers for this host and path, so the address has to match the route
// given to it.
const std::string kSeries = "https://www.animeworld.so/play/esempio.AbCd";
const std::string kId = "0123456789abcdef0123456789abcdef";

// The scratch folder outlives each invocation, so what one call stores is there for the next. That
// lets a repeated start be told from a first one.
TEST(DownloadInvoke, OneJobForTheSameRequestIdAndNullWithoutHistory) {
  test::LoopbackServer server;
  server.route("www.animeworld.so", "/play/esempio.AbCd",
               test::ScriptedResponse::ok(test::e2e::series_page("Esempio", "In corso", {"1", "2"}, "esempio.AbCd")));
  test::InvokeRun run;
  const std::vector<test::EnvChange> env = {{"KEL_DO_NET_CONNECT_TO", server.connect_to_entry()},
                                            {"KEL_DO_NET_CA_FILE", test::test_ca_file().string()}};
  // Replies are indexed by their "seq", so the first command's answer is at 1. Without the stored
  // source the later calls would have no series to work on.
  auto added = run.invoke({R"(["library_add",{"rawUrls":")" + kSeries + R"("}])"}, {}, env);
  ASSERT_NE(added[1].find(R"("added":1)"), std::string::npos) << added[1];
  {
    // The library folder goes straight into the settings table. The braces close this connection
    // before the program is invoked again over the same data root.
    auto db = storage::open_library_database(run.scratch.path() / "data");
    ASSERT_TRUE(db);
    std::filesystem::create_directories(run.scratch.path() / "library");
    ASSERT_TRUE(storage::put_setting(db->connection(), storage::kLibraryRootPathKey,
                                     (run.scratch.path() / "library").string()));
  }

  const std::string url = R"("url":")" + kSeries + R"(")";
  const std::string start = R"(["library_download_start",{)" + url + R"(,"requestId":")" + kId + R"("}])";
  // With no job yet, asking for status gives null with or without a job id, while cancelling an
  // unknown job is an error. A null reservation answers 2147483648 bytes, which is 2 GiB, as a
  // decimal string.
  auto answers = run.invoke({R"(["library_download_status",{)" + url + "}]",
                             R"(["library_download_cancel",{)" + url + R"(,"jobId":"ffffffffffffffffffffffffffffffff"}])",
                             R"(["library_download_status",{)" + url + R"(,"jobId":"ffffffffffffffffffffffffffffffff"}])",
                             R"(["library_download_reserve",{"bytes":null}])"},
                            {}, env);
  EXPECT_EQ(answers[1], R"({"seq":1,"ok":null})");
  EXPECT_EQ(answers[2], R"({"seq":2,"err":"Richiesta download non corrispondente alla fonte"})");
  EXPECT_EQ(answers[3], R"({"seq":3,"ok":null})");
  EXPECT_EQ(answers[4], R"({"seq":4,"ok":"2147483648"})");

  auto first = json::parse(run.invoke({start}, {}, env)[1]);
  // The same text sent twice: the second answer carries the first job's id with "replayed" true.
  auto second = json::parse(run.invoke({start}, {}, env)[1]);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->find("ok") && second->find("ok")) << json::write_compact(*first) << json::write_compact(*second);
  EXPECT_EQ(*first->find("ok")->find("jobId"), json::Value(kId));
  EXPECT_EQ(*first->find("ok")->find("replayed"), json::Value(false));
  EXPECT_EQ(*second->find("ok")->find("jobId"), json::Value(kId));
  EXPECT_EQ(*second->find("ok")->find("replayed"), json::Value(true));
  // Without a "jobId" the status finds the job by the series alone.
  auto latest = json::parse(run.invoke({R"(["library_download_status",{)" + url + "}]"}, {}, env)[1]);
  ASSERT_TRUE(latest && latest->find("ok"));
  EXPECT_EQ(*latest->find("ok")->find("jobId"), json::Value(kId));
}

}  // namespace
