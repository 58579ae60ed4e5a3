// kel-do download over several connections per file, through the real binary against the loopback media host:
// a host that serves ranges of a file with a strong validator gets it in segments, one that does not gets one
// connection, and a kill in the middle of a segmented transfer resumes each segment to the same bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "download_e2e_fixture.hpp"

using namespace std::chrono_literals;

namespace {

using namespace keldo::test::e2e::downloads;

constexpr std::uint64_t kSize = 34 * 1024 * 1024;  // two segments of the smallest size worth a connection

TEST_F(KelDoDownload, AHostServingRangesGetsTheEpisodeOverSeveralConnections) {
  const std::string url = add_series("segmenti.Sg", "Segmenti", 2, kSize, 500);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  keldo::test::MediaFaults weak;
  weak.etag = keldo::test::Validator::weak;
  media_.set_faults(kCdn, served_["Segmenti/2"].path, weak);

  struct Case {
    std::string episode;
    std::string mode;
    std::uint64_t connections;
    std::vector<std::string> ranges;  // of the requests, "-" for the whole file
  };
  const std::vector<Case> cases = {
      {"1", "segments", 2, {"-", "bytes=17825792-35651583"}},
      {"2", "sequential", 1, {"-"}},  // a weak tag cannot tell two versions of the file apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("episode " + c.episode);
    fs::remove_all(dir_.path() / "logs");
    auto r = run({"download", "--diagnostic", url, "--episode", c.episode});
    ASSERT_EQ(r.exit_status, 0) << failures();
    const auto logged = events("download_diagnostic");
    ASSERT_EQ(logged.size(), 1u);
    const json::Value& a = logged[0].find("details")->find("attempts")->as_array()->at(0);
    EXPECT_EQ(*a.find("mode")->as_string(), c.mode) << json::write_compact(a);
    EXPECT_EQ(a.find("connections")->as_i64(), static_cast<std::int64_t>(c.connections)) << json::write_compact(a);
    std::vector<std::string> ranges;
    for (const auto& asked : media_.requests_for(served_["Segmenti/" + c.episode].path))
      ranges.push_back(asked.range.value_or("-"));
    EXPECT_EQ(ranges, c.ranges);
  }
  const auto files = published();
  ASSERT_EQ(files.size(), 2u);
  // Told apart by the file's own name: the full path runs through the test's temporary folder, whose random
  // name may hold any digit.
  for (const auto& [name, path] : files) {
    const std::string file = path.filename().string();
    const auto& served = served_[file.starts_with("Episodio 02") ? "Segmenti/2" : "Segmenti/1"];
    EXPECT_TRUE(read_file(path) == keldo::test::generated_bytes(0, kSize, served.seed)) << name;
  }
}

TEST_F(KelDoDownload, AKillDuringASegmentedTransferResumesEachSegmentToTheSameBytes) {
  const std::string url = add_series("ripresa.Rs", "Ripresa", 1, kSize, 600);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  const std::string media = served_.begin()->second.path;
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 8 * 1024 * 1024;  // a connection
  media_.set_faults(kCdn, media, paced);
  const fs::path db = dir_.path() / "root" / "data" / "kel-do.sqlite3";

  // Killed once a segment's checkpoint is in the ledger (a read that meets the writer's lock prints nothing,
  // which counts as none yet).
  const pid_t child = spawn({"download"}, options());
  ASSERT_GT(child, 0);
  bool checkpointed = false;
  for (int i = 0; i < 4000 && !checkpointed; ++i) {
    std::this_thread::sleep_for(5ms);
    checkpointed = sql(db, "SELECT count(*) FROM sqlite_master WHERE name='download_segment'") == "1\n" &&
                   std::strtoull(sql(db, "SELECT count(*) FROM download_segment WHERE received>0").c_str(), nullptr,
                                 10) > 0;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(checkpointed);
  EXPECT_TRUE(published().empty()) << "nothing under the episode's name before it is proven";
  ASSERT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n");

  const std::string wanted = unfinished_segment_ranges(db);
  ASSERT_NE(wanted, "\n") << "a segment still to finish";
  const std::size_t before = media_.requests_for(media).size();
  media_.set_faults(kCdn, media, {});
  auto rerun = run({"download"});
  ASSERT_EQ(rerun.exit_status, 0) << failures() << rerun.standard_error;
  const auto files = published();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read_file(files.begin()->second) == keldo::test::generated_bytes(0, kSize, served_.begin()->second.seed));
  EXPECT_EQ(asked_ranges(media_.requests_for(media), before), wanted)
      << "each unfinished segment asked from its own checkpoint";
  EXPECT_EQ(sql(db, "SELECT count(*) FROM download_segment"), "0\n") << "the rows went with the published file";
  EXPECT_EQ(sql(db, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
