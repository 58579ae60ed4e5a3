// The library snapshot read while the page is still loading: the page's first call takes it only while it is
// still what the database holds.
#include "commands/library_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_kit.hpp"
#include "storage/library_database.hpp"
#include "storage/sources.hpp"

using namespace keldo;
using keldo::test::CommandBench;
namespace json = base::json;

namespace {

const std::string kFirst = "https://www.animeworld.so/play/primo.AbCd";
const std::string kSecond = "https://www.animeworld.so/play/secondo.EfGh";

// Members are built in the order root, data_root, bench, so the bench comes up with the variable
// already naming the temporary folder, and it is destroyed before the variable and the folder go.
// SetUp stores kFirst before a test body starts.
class SnapshotPrefetch : public ::testing::Test {
 protected:
  void SetUp() override { add(kFirst); }

  // Another connection, as another command or the kel-do program would write.
  void add(const std::string& url) {
    auto database = storage::open_library_database(root.path());
    ASSERT_TRUE(database) << database.error().internal;
    std::vector<std::string> urls{url};
    ASSERT_TRUE(storage::insert_library_sources(database->connection(), urls));
  }

  // Asks through the command, as the page does, and keeps the order of the answer. An answer
  // without an items array gives an empty list, so the caller's comparison fails instead of
  // following a null pointer.
  std::vector<std::string> snapshot_urls() {
    auto answer = bench.call("library_snapshot", "null");
    EXPECT_TRUE(answer.ok) << json::write_compact(answer.value);
    std::vector<std::string> urls;
    const auto* items = answer.value.find("items");
    if (items == nullptr || !items->is_array()) return urls;
    for (const auto& item : *items->as_array()) urls.push_back(*item.find("url")->as_string());
    return urls;
  }

  void read_ahead() {
    auto done = commands::prefetch_library_snapshot(bench.shell);
    ASSERT_TRUE(done.valid());
    // Waiting here fixes the order: a write made after read_ahead() returns cannot be part of what
    // was read.
    done.wait();
  }

  test::TempDir root;
  test::ScopedEnv data_root{"KEL_DO_DATA_ROOT", root.path().string()};
  CommandBench bench;
};

}  // namespace

TEST_F(SnapshotPrefetch, TheFirstCallSeesEveryWriteMadeAfterTheReadAhead) {
  struct Case {
    const char* what;
    bool write_after_read;
    std::vector<std::string> first, second;
  } cases[] = {
      {"nothing written: the read ahead answers", false, {kFirst}, {kFirst}},
      {"a source added after it: read again", true, {kFirst, kSecond}, {kFirst, kSecond}},
  };
  // Both cases share one database, so the one that writes must come last: kSecond, once added,
  // would also turn up where the other case expects {kFirst}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    read_ahead();
    if (c.write_after_read) add(kSecond);
    EXPECT_EQ(snapshot_urls(), c.first);
    EXPECT_EQ(snapshot_urls(), c.second);
  }
}

TEST_F(SnapshotPrefetch, ItIsTakenOnceAndLaterCallsReadTheDatabase) {
  read_ahead();
  EXPECT_EQ(snapshot_urls(), std::vector<std::string>{kFirst});
  // The first call has used up the read ahead, so this write must show in the next answer.
  add(kSecond);
  EXPECT_EQ(snapshot_urls(), (std::vector<std::string>{kFirst, kSecond}));
}

TEST_F(SnapshotPrefetch, AReadAheadThatFailedLeavesTheFirstCallToReadTheDatabase) {
  // While the read ahead runs, the data root is a plain file: the library database cannot be opened.
  const std::filesystem::path away = root.path().string() + ".away";
  std::filesystem::rename(root.path(), away);
  std::ofstream(root.path()) << "not a folder";
  read_ahead();
  std::filesystem::remove(root.path());
  std::filesystem::rename(away, root.path());

  // The folder is back with kFirst in it, so the answer has to come from a new read and not from
  // the earlier failure.
  EXPECT_EQ(snapshot_urls(), std::vector<std::string>{kFirst});
}
