// The fixture of the download attempt suites: one queued episode of a series, its media on a loopback https
// server, and one attempt run at a time against them with its own space ledger.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "download_fixture.hpp"
#include "downloads/download_attempt.hpp"
#include "downloads/missing_episodes.hpp"
#include "downloads/requests.hpp"
#include "loopback_client.hpp"
#include "media_server.hpp"
#include "net/http/http_client.hpp"

namespace keldo::downloads::test {

namespace fs = std::filesystem;
using keldo::test::MediaFaults;
using keldo::test::MediaServer;
using namespace std::chrono_literals;

inline constexpr const char* kMediaHost = "cdn.animeworld.so";
inline constexpr const char* kMediaPath = "/v/ep3.mp4";
// 1 MiB and 12345 bytes, 1060921 in all. It is no multiple of the checkpoint intervals used here,
// so the file ends in a short range: at 65536 bytes there are 16 full intervals and 12345 bytes
// over.
inline constexpr std::uint64_t kSize = 1024 * 1024 + 12345;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The client sends port 443 connections to the loopback server and accepts the test CA, so the
// attempt can use an ordinary https URL with the media host's name. A failed creation is reported,
// but the result is still dereferenced at the end.
inline net::HttpClient media_client(const MediaServer& server) {
  net::HttpClientOptions options;
  options.total_timeout = 30s;
  auto parsed = net::parse_connect_overrides(server.connect_to_entry("", 443));
  EXPECT_TRUE(parsed);
  options.connect_overrides = *parsed;
  options.ca_file = keldo::test::test_ca_file();
  auto c = net::HttpClient::create(std::move(options));
  EXPECT_TRUE(c) << (c ? "" : c.error().internal);
  return std::move(*c);
}

// The database, its lock, the destinations and the staging files outlive a single attempt, so
// calling attempt() twice in a test shows whether the second resumes the first. The space ledger
// and the measurements are made anew for each run. Faults come in through the hooks, the media
// server or the two atomic flags.
struct AttemptFixture : DownloadFixture, ::testing::Test {
  MediaServer media;
  std::optional<net::HttpClient> client;
  std::unique_ptr<CoordinatorDatabaseLock> lock;
  DestinationList destinations;
  // The attempt holds a pointer to this flag, so a hook or another thread can raise it in mid
  // transfer. Nothing lowers it between attempts; a test that reuses the fixture must do so
  // itself.
  std::atomic<bool> cancel{false};
  std::int64_t a = 0, item = 0;
  fs::path folder;
  std::atomic<bool> volume_full{false};  // once raised, the attempt's volume reports almost no free space
  // The connections an attempt may use for the file, and its smallest segment; what the last attempt saw.
  std::uint64_t connections = 1;
  std::uint64_t segment_minimum = kSegmentMinimumBytes;
  AttemptMeasurements measured;

  void SetUp() override {
    use_library_root();
    add_series(kSeriesA, "Cielo di Vetro", {{"3", "Il ritorno"}});
    a = presence(kSeriesA);
    folder = series_folder("Cielo di Vetro");
    item = insert_item(kSeriesA, a, "3", "queued");
    insert_request(rid(1), kSeriesA, a);
    insert_interest(rid(1), item);
    media.add_generated(kMediaHost, kMediaPath, kSize, 7);
    client.emplace(media_client(media));
    // The fixture keeps the lock for the whole test and lends attempts a plain pointer, so
    // successive attempts run under the same holder.
    auto taken = take_coordinator_database_lock(database_path());
    ASSERT_TRUE(taken) << taken.error().internal;
    lock = std::move(*taken);
  }
  std::string served() const { return keldo::test::generated_bytes(0, kSize, 7); }
  fs::path published() const { return folder / "Il ritorno.mp4"; }

  Result<void> attempt(AttemptHooks hooks = {}, std::uint64_t interval = 65536) {
    return attempt_with(http_media_fetch(*client), std::move(hooks), interval);
  }
  // Claims the item again (a new attempt) and runs one attempt with its own space ledger.
  Result<void> attempt_with(MediaFetch fetch, AttemptHooks hooks, std::uint64_t interval = 65536) {
    // A claim takes queued items, and a stopped attempt leaves the item in another state. Setting
    // it back by hand lets the next attempt start without going through the failure handling.
    if (item_state(item) != "queued") run("UPDATE download_item SET state='queued' WHERE id=?", item);
    auto claimed = claim_next_download(c(), 8);
    EXPECT_TRUE(claimed && *claimed);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the empty claim is turned into an error before it is dereferenced below.
    if (!claimed || !*claimed) return base::fail("not claimed");
    auto plan = plan_missing_episodes(c(), kSeriesA);
    EXPECT_TRUE(plan) << plan.error().text();
    if (!plan) return base::fail("no plan");
    // The volume's identity is the real one and just the free space is made up: 2^42 bytes
    // normally, 4096 once volume_full is raised. The flag is read at each query, so raising it
    // during a transfer takes effect at the next one.
    SpaceLedger space([this](const fs::path& p) -> Result<VolumeStatus> {
      auto v = volume_identity(p);
      if (v) v->free_bytes = volume_full.load() ? 4096 : std::uint64_t{1} << 42;
      return v;
    });
    measured = {};
    DownloadAttempt run_one;
    run_one.database_path = database_path();
    run_one.lock = lock.get();
    run_one.library_root = library();
    run_one.item = **claimed;
    run_one.plan_source_url = std::string(kSeriesA);
    // SetUp adds a single episode, so the first entry of the plan is the one the claimed item
    // names.
    run_one.entry = plan->plan.episodes[0];
    run_one.media.resolve = [] { return Result<std::string>(std::string("https://") + kMediaHost + kMediaPath); };
    run_one.media.fetch = std::move(fetch);
    run_one.space = &space;
    run_one.destinations = &destinations;
    // 512 MiB, far below the 2^42 free bytes normally reported and far above the 4096 of a full
    // volume.
    run_one.reserve = 536870912;
    run_one.cancel = &cancel;
    run_one.checkpoint_interval = interval;
    run_one.connections = connections;
    run_one.segment_minimum = segment_minimum;
    run_one.measurements = &measured;
    run_one.hooks = std::move(hooks);
    return run_download_attempt(run_one);
  }
  // Stops the attempt (as a kill would) once the checkpoint reached `bytes`.
  static AttemptHooks stop_after(std::uint64_t bytes) {
    AttemptHooks hooks;
    hooks.fault = [bytes](AttemptStep step, std::uint64_t received) -> Result<void> {
      // The stop falls on the first checkpoint at or past the bound, not on the bound itself, so
      // tests read checkpoint() for the real figure.
      if (step == AttemptStep::progress && received >= bytes) return base::fail("stopped");
      return {};
    };
    return hooks;
  }
  std::vector<fs::path> staging_paths() const {
    std::vector<fs::path> out;
    // The iterator throws when the folder does not exist, so something must have made it before
    // this is called.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".part") out.push_back(e.path());
    return out;
  }
  std::size_t staging_files() const { return staging_paths().size(); }
  // Writes `text` into every staging file at `offset`, as something else writing beside the transfer would.
  void write_into_staging(std::uint64_t offset, const std::string& text) const {
    for (const auto& path : staging_paths()) {
      // Opening for both reading and writing keeps the bytes already there; opening for writing
      // alone would empty the file.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(offset));
      f << text;
    }
  }
  // This is the greatest figure among the item's attempts, so an older attempt that got further
  // hides a newer one.
  std::int64_t checkpoint() { return integer("SELECT max(received) FROM download_attempt WHERE item_id=?", item); }
  std::vector<keldo::test::MediaRequest> requests() const { return media.requests_for(kMediaPath); }
  // Completion must also leave nothing to resume from: the proof is cleared, and the attempt rows
  // and the staging file are gone.
  void expect_completed() {
    EXPECT_EQ(item_state(item) + "/" + item_reason(item), "completed/<null>");
    EXPECT_EQ(file_text(published()), served());
    EXPECT_EQ(text("SELECT proof FROM download_item WHERE id=?", item), "<null>");
    EXPECT_EQ(integer("SELECT count(*) FROM download_attempt"), 0);
    EXPECT_EQ(staging_files(), 0u);
  }
};

}  // namespace keldo::downloads::test
