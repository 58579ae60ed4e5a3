// What a durable download checkpoint costs, side by side in one run: 64 KiB writes with fdatasync alone; the
// same with a ledger checkpoint (record_download_progress) after every chunk, every 1 MiB and every 4 MiB, with
// the rollback journal (synchronous FULL) and with WAL (synchronous NORMAL for the progress writes); and, as the
// bar, libcurl reading the same bytes from a loopback TLS server on one connection. The whole attempt against
// that server runs last, with the interval the attempt ships with.
//
// The files live in the current folder (run it from the build folder: a tmpfs would make fdatasync free).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "downloads/claims.hpp"
#include "downloads/download_attempt.hpp"
#include "downloads/missing_episodes.hpp"
#include "loopback_client.hpp"
#include "media_server.hpp"
#include "net/http/http_client.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"
#include "timing_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keldo;

// Both are powers of two, so a full pass is exactly 32 MiB / 64 KiB = 512 chunks and the last
// write ends on kBytes. The generated media file has the same size, so every benchmark reports
// throughput over the same byte count.
constexpr std::uint64_t kBytes = 32 * 1024 * 1024;
constexpr std::size_t kChunk = 65536;
constexpr const char* kUrl = "https://www.animeworld.so/play/banco.b1";
constexpr const char* kMediaHost = "cdn.animeworld.so";

// Fixed to an absolute path on the first call, which main makes before anything else, so all paths
// built from it agree for the whole run.
fs::path& work() {
  static fs::path dir = fs::absolute("download-checkpoint-bench");
  return dir;
}

// A data root whose ledger holds one running item with its attempt row.
struct Ledger {
  fs::path root;
  std::optional<storage::CacheDatabase> db;
  std::int64_t item = 0;

  // Starts from an empty folder each time, so rows from an earlier run or an earlier call cannot
  // collide with these. The order of the inserts matters: the source must exist before its
  // presence token is read, and the item before the rows that point at it.
  explicit Ledger(const std::string& name) : root(work() / name) {
    fs::remove_all(root);
    fs::create_directories(root / "library");
    db = std::move(*storage::open_library_database(root));
    auto& c = db->connection();
    (void)storage::insert_library_sources(c, std::vector<std::string>{kUrl});
    (void)storage::put_setting(c, storage::kLibraryRootPathKey, (root / "library").string());
    // The first star unwraps the result, the second the optional token inside it; the source was
    // inserted just above, so there is a token to find.
    const auto presence = **storage::read_presence_token(c, kUrl);
    (void)c.execute("INSERT INTO download_item (source_url,presence,episode_key,state,attempt,created_at) "
                    "VALUES (?,?,'1','running',1,0)",
                    std::string(kUrl), presence);
    // Read straight after the item's insert, because the next insert on this connection moves
    // last_insert_rowid. The interest and attempt rows below need the item's id.
    item = c.last_insert_rowid();
    const std::vector<std::uint8_t> digest(32, 0);
    (void)c.execute("INSERT INTO download_request (request_id,payload_digest,source_url,presence,kind,state,"
                    "created_at) VALUES ('00000000000000000000000000000001',?,?,?,'target','active',0)",
                    storage::Blob(digest), std::string(kUrl), presence);
    (void)c.execute("INSERT INTO download_interest VALUES ('00000000000000000000000000000001',?,1)", item);
    (void)c.execute("INSERT INTO download_attempt (item_id,attempt,presence,stage_path,destination,device,file_id) "
                    "VALUES (?,1,?,'/s','/d','1','2')",
                    item, presence);
  }
  // Puts the progress back to zero so each iteration's checkpoints start over. The item stays
  // running and its attempt row stays, since write_run reports progress for attempt 1.
  void reset() { (void)db->connection().execute("UPDATE download_item SET received=0,total=NULL WHERE id=?", item); }
};

// 64 KiB writes, fdatasync every `interval` bytes, then (when `ledger`) a checkpoint of the running digest.
void write_run(benchmark::State& state, std::uint64_t interval, Ledger* ledger, bool wal) {
  const std::string chunk(kChunk, 'x');
  if (ledger) {
    // The synchronous setting belongs to the connection, so it is set on the very one that later
    // writes the checkpoints. Each mode has its own database, and the setup stays outside the
    // timed loop.
    auto& c = ledger->db->connection();
    (void)c.exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    (void)c.exec(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
  }
  const fs::path file = work() / "stage.part";
  for (auto _ : state) {
    // Removing the old file, resetting the row and opening the new file are not part of the
    // measured cost.
    state.PauseTiming();
    fs::remove(file);
    if (ledger) ledger->reset();
    // O_EXCL refuses an existing file, so the removal above has to come first; every iteration
    // then writes into a new, empty file.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    base::Sha256 hash;
    state.ResumeTiming();
    std::uint64_t unflushed = 0;
    for (std::uint64_t done = 0; done < kBytes; done += kChunk) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) state.SkipWithError("write");
      // Hashing happens without a ledger too, so the plain fdatasync case carries the same digest
      // work, and its gap to the 64 KiB checkpoint case is the checkpoint itself.
      hash.update(chunk);
      unflushed += kChunk;
      // Flushes when a full interval has built up, and at the final chunk whatever is pending.
      // With 1 MiB, the 16th chunk brings unflushed to 1048576, which gives 32 flushes per pass;
      // with 64 KiB this line never skips, which gives 512.
      if (unflushed < interval && done + kChunk < kBytes) continue;
      ::fdatasync(fd);
      unflushed = 0;
      if (ledger) {
        // Comes after fdatasync so that the ledger never claims bytes that are not yet on disk;
        // the other order could leave a crash with a count ahead of the file. The snapshot gives
        // the digest of the done + kChunk bytes so far, and the same hash goes on with the next
        // chunk. A failed call and a false answer both count as errors.
        auto ok = downloads::record_download_progress(ledger->db->connection(), ledger->item, 1, done + kChunk,
                                                      std::nullopt, base::hex_lower(hash.snapshot()));
        if (!ok || !*ok) state.SkipWithError("checkpoint");
      }
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// One server shared by curl_read and attempt_run. It is built before the client that connects to
// it, so at exit the client is destroyed first.
keldo::test::MediaServer& media() {
  static keldo::test::MediaServer server;
  return server;
}

net::HttpClient& client() {
  // The overrides send connections to the loopback server while the URLs keep the public host
  // name, and the test CA file lets its certificate be verified.
  static net::HttpClient c = [] {
    net::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(60);
    options.connect_overrides = *net::parse_connect_overrides(media().connect_to_entry("", 443));
    options.ca_file = keldo::test::test_ca_file();
    return std::move(*net::HttpClient::create(std::move(options)));
  }();
  return c;
}

// libcurl on one connection, the body read and dropped.
void curl_read(benchmark::State& state) {
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    net::HttpRequest request;
    request.url = std::string("https://") + kMediaHost + "/bench.mp4";
    // Set to the largest value so that no body limit cuts the 32 MiB transfer short.
    request.max_body_bytes = UINT64_MAX;
    auto stream = client().open_stream(request);
    if (!stream) {
      state.SkipWithError("stream");
      return;
    }
    while (true) {
      auto n = stream->read(buffer);
      if (!n || *n == 0) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The real attempt: claim, plan, transfer with checkpoints, proof, publication.
void attempt_run(benchmark::State& state) {
  // The ledger starts with a running item and an attempt row, so both are undone below:
  // claim_next_download needs a queued item to claim.
  Ledger ledger("attempt");
  auto& c = ledger.db->connection();
  (void)c.execute("DELETE FROM download_attempt");
  (void)c.execute("UPDATE download_item SET state='queued',attempt=0 WHERE id=?", ledger.item);
  // The key "1" matches the episode_key of the ledger's item, so the planned episode and the
  // claimed item are the same one.
  std::vector<storage::EpisodeRecord> episodes{{"1", 1, "Episodio 1", std::string(kUrl) + "/1"}};
  auto tx = ledger.db->begin_immediate();
  (void)storage::save_scraped_series(c, storage::new_anime_metadata("Banco", "in corso", "sub ita", kUrl, episodes),
                                     kUrl, std::nullopt, {});
  (void)tx->commit();
  // Held for the whole function, because each attempt only borrows it through a raw pointer.
  auto lock = std::move(*downloads::take_coordinator_database_lock(ledger.db->path()));
  downloads::DestinationList destinations;
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    // Clears the previous pass's output and puts the item, interest and request back to their
    // starting state, so the same episode can be claimed and planned again. The claim and the plan
    // also run while the clock is stopped; only run_download_attempt is timed.
    state.PauseTiming();
    fs::remove_all(ledger.root / "library" / "in_corso");
    (void)c.execute("DELETE FROM download_attempt");
    (void)c.execute("UPDATE download_item SET state='queued',proof=NULL WHERE id=?", ledger.item);
    (void)c.execute("UPDATE download_interest SET active=1");
    (void)c.execute("UPDATE download_request SET state='active',terminal_result=NULL,finished_at=NULL");
    auto claimed = downloads::claim_next_download(c, 8);
    auto plan = downloads::plan_missing_episodes(c, kUrl);
    // Keeps the volume's real identity but reports 2^42 bytes free (4 TiB), so the 512 MiB reserve
    // set below does not make the result depend on how full the disk is.
    downloads::SpaceLedger space([](const fs::path& p) -> base::Result<downloads::VolumeStatus> {
      auto v = downloads::volume_identity(p);
      if (v) v->free_bytes = std::uint64_t{1} << 42;
      return v;
    });
    downloads::DownloadAttempt a;
    a.database_path = ledger.db->path();
    a.lock = lock.get();
    a.library_root = ledger.root / "library";
    a.item = **claimed;
    a.plan_source_url = kUrl;
    a.entry = plan->plan.episodes[0];
    // The same address and the same client as curl_read, so the two benchmarks differ in what is
    // done with the bytes and not in where they come from.
    a.media.resolve = [] { return base::Result<std::string>(std::string("https://") + kMediaHost + "/bench.mp4"); };
    a.media.fetch = downloads::http_media_fetch(client());
    a.space = &space;
    a.destinations = &destinations;
    a.reserve = 536870912;
    a.cancel = &cancel;
    state.ResumeTiming();
    auto done = downloads::run_download_attempt(a);
    if (!done) state.SkipWithError(done.error().internal.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

int main(int argc, char** argv) {
  fs::remove_all(work());
  fs::create_directories(work());
  media().add_generated(kMediaHost, "/bench.mp4", kBytes, 3);
  benchmark::Initialize(&argc, argv);
  // Built after the work folder is cleared, since each ledger makes its own folder inside it. They
  // are static because the registered benchmarks keep pointers to them.
  static Ledger rollback("rollback"), wal("wal");
  benchmark::RegisterBenchmark("fdatasync_per_chunk", [](benchmark::State& s) { write_run(s, kChunk, nullptr, false); });
  struct Mode {
    const char* name;
    Ledger* ledger;
    bool wal;
  };
  for (const Mode& mode : {Mode{"rollback", &rollback, false}, Mode{"wal", &wal, true}}) {
    // The interval in KiB ends up in the name: 1 << 20 gives checkpoint_rollback/1024KiB.
    for (std::uint64_t interval : {std::uint64_t{kChunk}, std::uint64_t{1} << 20, std::uint64_t{2} << 20, std::uint64_t{4} << 20}) {
      const std::string name = std::string("checkpoint_") + mode.name + "/" + std::to_string(interval / 1024) + "KiB";
      // Captures by value, because mode and interval are gone by the time the benchmarks run.
      benchmark::RegisterBenchmark(name.c_str(), [mode, interval](benchmark::State& s) {
        write_run(s, interval, mode.ledger, mode.wal);
      });
    }
  }
  benchmark::RegisterBenchmark("curl_one_connection", curl_read);
  benchmark::RegisterBenchmark("attempt_shipped_interval", attempt_run);
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Null when the curl benchmark has no recorded time, for example when a filter left it out; the
  // table is then skipped.
  const double* curl = reporter.find("curl_one_connection");
  if (curl && *curl > 0) {
    std::printf("\nthroughput as a share of curl on one connection (bar: 0.50):\n");
    // Each time covers one pass of kBytes, so the ratio of times is the ratio of speeds. With curl
    // at 0.1 s, an entry at 0.2 s prints 167.8 MB/s and 0.50 x curl.
    for (const auto& [name, seconds] : reporter.seconds)
      std::printf("  %-40s %6.1f MB/s  %.2f x curl\n", name.c_str(), kBytes / seconds / 1e6, *curl / seconds);
  }
  benchmark::Shutdown();
  // The static ledgers still have their databases open here; Linux allows open files to be
  // unlinked.
  fs::remove_all(work());
  return 0;
}
