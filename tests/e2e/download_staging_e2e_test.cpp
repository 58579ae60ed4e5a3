// Staging files beside the episodes: one that no attempt can use any more goes, one the ledger still names for a
// resume stays, and nothing that is not ours by name and ledger is touched.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download_e2e_fixture.hpp"

namespace {

using namespace keldo::test::e2e::downloads;
using namespace std::chrono_literals;

class KelDoDownloadStaging : public KelDoDownload {
 protected:
  // Every staging file under the library folder.
  std::vector<fs::path> staged() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(library(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().starts_with(".kel-do-owned-")) out.push_back(it->path());
    return out;
  }
  fs::path db() const { return dir_.path() / "root" / "data" / "kel-do.sqlite3"; }
};

// A resume the server refuses (its file changed) pauses the episode and keeps the checkpoint for the user; the
// next run downloads the new file afresh, and once it is published the old partial file goes too.
TEST_F(KelDoDownloadStaging, ARefusedResumeLeavesNoPartialFileOnceTheFreshCopyIsPublished) {
  constexpr std::uint64_t kSize = 6 * 1024 * 1024;
  const std::string url = add_series("cambio.Cc", "Cambio", 1, kSize, 1000);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  const auto& served = served_["Cambio/1"];
  keldo::test::MediaFaults cut;
  cut.cut_after = 5 * 1024 * 1024;
  media_.set_faults(kCdn, served.path, cut);
  run({"download"});
  ASSERT_EQ(staged().size(), 1u) << "the cut run keeps its checkpoint";

  keldo::test::MediaFaults changed;
  changed.content_generation = 1;
  media_.set_faults(kCdn, served.path, changed);
  run({"download"});
  EXPECT_EQ(sql(db(), "SELECT state||'|'||reason FROM download_item ORDER BY id DESC LIMIT 1"),
            "paused|resume_unverified\n");
  EXPECT_EQ(staged().size(), 1u) << "kept while the pause waits for the user";

  auto fresh = run({"download"});
  EXPECT_EQ(fresh.exit_status, 0) << fresh.standard_error << failures();
  ASSERT_EQ(published().size(), 1u);
  EXPECT_TRUE(read_file(published().begin()->second) == keldo::test::generated_bytes(0, kSize, served.seed, 1));
  EXPECT_TRUE(staged().empty()) << staged().front();
}

// A series removed while its episode streams: the attempt ends, and its file, which no later request of the same
// series can resume, goes with it.
TEST_F(KelDoDownloadStaging, ASeriesRemovedMidTransferLeavesNoPartialFile) {
  const std::string url = add_series("via.Vv", "Via", 1, 12 * 1024 * 1024, 1100);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  keldo::test::MediaFaults paced;
  paced.bytes_per_second = 4 * 1024 * 1024;
  media_.set_faults(kCdn, served_["Via/1"].path, paced);
  const pid_t child = spawn({"download"}, options());
  ASSERT_GT(child, 0);
  bool past_checkpoint = false;
  for (int i = 0; i < 4000 && !past_checkpoint; ++i) {
    std::this_thread::sleep_for(5ms);
    past_checkpoint = std::strtoull(sql(db(), "SELECT max(received) FROM download_item").c_str(), nullptr, 10) > 0;
  }
  ASSERT_TRUE(past_checkpoint);
  ASSERT_EQ(staged().size(), 1u);
  EXPECT_EQ(run({"remove", "1"}).exit_status, 0) << failures();
  int status = 0;
  for (int i = 0; i < 3000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the run did not end once its series was removed";
  }
  EXPECT_TRUE(staged().empty()) << staged().front();
  EXPECT_TRUE(published().empty());
}

// A stop between a staging file's creation and its attempt row leaves an empty file the ledger does not name:
// the next coordinator removes it, and leaves alone what is not ours by name and ledger.
TEST_F(KelDoDownloadStaging, AnEmptyUnrecordedStagingFileGoesAtTheNextStartAndNothingElse) {
  const std::string url = add_series("resto.Rr", "Resto", 1, 100'000, 1200);
  ASSERT_EQ(run({"add", url}).exit_status, 0) << failures();
  choose_library();
  auto first = run({"download"});
  ASSERT_EQ(first.exit_status, 0) << first.standard_error << failures();
  ASSERT_EQ(published().size(), 1u);
  const fs::path folder = published().begin()->second.parent_path();
  auto one = [&](const std::string& statement) {
    const std::string text = sql(db(), statement);
    return text.substr(0, text.find('\n'));
  };
  const std::string item = one("SELECT id FROM download_item");
  const std::string p = one("SELECT presence FROM download_item");
  struct File {
    std::string name;
    std::string bytes;
    bool goes;
  };
  const std::vector<File> files = {
      {".kel-do-owned-" + p + "-" + item + "-9.part", "", true},          // ours, empty, no attempt row
      {".kel-do-owned-" + p + "-" + item + "-8.part", "bytes", false},    // not empty: not proven ours
      {".kel-do-owned-" + p + "-77777-1.part", "", false},                // no such item
      {".kel-do-owned-x-1-1.part", "", false},                            // not our name
  };
  for (const auto& f : files) std::ofstream(folder / f.name, std::ios::binary) << f.bytes;
  run({"download"});
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder / f.name), !f.goes) << f.name;
  EXPECT_EQ(published().size(), 1u) << "the episode itself stays";
}

}  // namespace
