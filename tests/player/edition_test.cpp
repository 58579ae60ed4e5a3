/*
 * Checks how a media file gets its identity: a SHA-256 over the file's bytes, joined to a source
 * and a normalised episode number. The tests write real files into temporary directories and hash
 * them, using a liveness callback both to withdraw the selection and to interfere with the file at
 * a chosen moment. Later tests go through the preparation path, which adds a parse result, an
 * optional identity step, an in-memory cache and a database that outlives it. That cache is shared
 * by the whole process, so tests whose hits or misses matter clear it first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "player/player_session.hpp"
#include "temp_dir.hpp"

namespace keldo::player {
namespace {

namespace fs = std::filesystem;

// A selection that stays current, for tests in which nothing may be given up as superseded.
const Liveness kAlive = [] { return true; };
// Stands for a finished parse. The 4 is carried through unchanged and comes back as parse_status
// in the cache test.
const std::function<base::Result<int>()> kParsed = [] { return base::Result<int>(4); };

// Writes in pieces of at most 1 MiB, so a file of many hash chunks needs no buffer of its own
// size; 8 MiB takes eight writes. An existing file is truncated first, which the rewriting tests
// rely on, and size 0 leaves an empty file.
fs::path write_bytes(const fs::path& path, std::size_t size, char fill = 'k') {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(std::min<std::size_t>(size, 1 << 20), fill);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

TEST(Edition, IsTheSha256OfTheWholeFile) {
  keldo::test::TempDir dir;
  // The 17 bytes past the third chunk make the last read a short one, so a hash that dropped or
  // padded the tail would differ from sha256sum's.
  const auto file = write_bytes(dir.path() / "ep.mkv", 3 * kEditionChunkBytes + 17, 'z');
  auto edition = identify_edition(file, "https://example.org/anime/a", " 12.0 ", kAlive);
  ASSERT_TRUE(edition) << edition.error().internal;
  auto sum = keldo::test::run_program("/usr/bin/sha256sum", {file.string()});
  ASSERT_EQ(sum.exit_code, 0);
  // sha256sum prints 64 hex digits followed by the file name, so the digits alone are compared.
  EXPECT_EQ(edition->identity.edition_id, "sha256:" + sum.out.substr(0, 64));
  EXPECT_EQ(edition->identity.episode_id, "12");
  EXPECT_EQ(edition->identity.series_id, "https://example.org/anime/a");
}

TEST(Edition, EpisodeAndSourceTextsAreChecked) {
  struct Case {
    std::string source;
    std::string episode;
    std::string expected;  // the episode id, or the error
  };
  // "12.0" loses its empty fraction while "1.5" keeps its own. "-1" and "inf" read as numbers and
  // are still refused, and an empty source has an error of its own although the episode is fine.
  const Case cases[] = {{"s", "12.0", "12"},          {"s", " 7 ", "7"},
                        {"s", "abc", "Invalid episode identity"}, {"s", "-1", "Invalid episode identity"},
                        {"s", "inf", "Invalid episode identity"}, {"s", "SP", "Invalid episode identity"},
                        {"", "1", "Missing source identity"},     {"s", "1.5", "1.5"}};
  for (const auto& c : cases) {
    auto id = episode_identity_episode_id(c.source, c.episode);
    EXPECT_EQ(id ? *id : id.error().internal, c.expected) << c.episode;
  }
}

TEST(Edition, OnlyARegularFileIsAFinalMediaFile) {
  keldo::test::TempDir dir;
  const auto file = write_bytes(dir.path() / "ep.mkv", 10);
  // The link points at a file that is accepted under its own name, so its refusal shows that the
  // link itself is examined and not its target.
  fs::create_symlink(file, dir.path() / "link.mkv");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(require_final_media_file(file));
  for (const auto& p : {dir.path() / "link.mkv", dir.path() / "fifo", dir.path()}) {
    EXPECT_EQ(require_final_media_file(p).error().internal, "Expected final media file") << p;
  }
  // Here the refusal alone is checked, not its text, since a missing path may fail with a
  // different error than a path of the wrong kind.
  EXPECT_FALSE(require_final_media_file(dir.path() / "missing"));
}

TEST(Edition, SupersedeWhileHashingStopsWithinOneChunk) {
  keldo::test::TempDir dir;
  // Sixty-four chunks leave plenty unread after the tenth, so stopping early can't be confused
  // with reaching the end.
  const auto file = write_bytes(dir.path() / "big.mkv", 64 * kEditionChunkBytes);
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> checks{0};
  std::atomic<bool> current{true};
  // The user picks another episode once ten chunks are hashed.
  const Liveness liveness = [&] {
    if (bytes.load() >= 10 * kEditionChunkBytes) current = false;
    ++checks;
    return current.load();
  };
  EditionOptions options;
  options.bytes_read = &bytes;
  auto edition = identify_edition(file, "s", "1", liveness, options);
  ASSERT_FALSE(edition);
  EXPECT_EQ(edition.error().text(), kSelectionSuperseded);
  // Exact equality holds because the selection is asked about again after the tenth chunk is
  // counted and before an eleventh is read.
  EXPECT_EQ(bytes.load(), 10 * kEditionChunkBytes);
}

TEST(Edition, FileTouchedWhileHashingIsRefused) {
  keldo::test::TempDir dir;
  const auto file = write_bytes(dir.path() / "ep.mkv", 4 * kEditionChunkBytes);
  int checks = 0;
  const Liveness liveness = [&] {
    // The touch comes from inside the hash, at the third liveness question. It sets the access
    // time to now and the modification time to 12345 s after the epoch; size and bytes stay the
    // same, so the refusal rests on the file's times.
    if (++checks == 3) {
      struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    // The selection stays current, so the error must come from the changed file and not from a
    // supersede.
    return true;
  };
  auto edition = identify_edition(file, "s", "1", liveness);
  ASSERT_FALSE(edition);
  EXPECT_EQ(edition.error().internal, "Media changed while identifying edition");
}

TEST(Edition, CacheKeepsTheSixteenNewestIdentifications) {
  clear_edition_cache();
  keldo::test::TempDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 17; ++i) {
    // The lengths run from 100 to 116 bytes, so no two files share their content or their edition.
    files.push_back(write_bytes(dir.path() / ("ep" + std::to_string(i) + ".mkv"), 100 + i));
  }
  const auto prepare = [&](const fs::path& f) {
    auto p = prepare_selection_media(f, "s", "1", kAlive, kParsed);
    EXPECT_TRUE(p) << p.error().internal;
    return *p;
  };
  const auto first = prepare(files[0]);
  EXPECT_FALSE(first.cache_hit);
  EXPECT_EQ(first.parse_status, 4);
  EXPECT_TRUE(prepare(files[0]).cache_hit);
  // With the first file these fifteen fill the cache to its sixteen entries without pushing any
  // out.
  for (int i = 1; i < 16; ++i) EXPECT_FALSE(prepare(files[i]).cache_hit);
  EXPECT_TRUE(prepare(files[1]).cache_hit);  // moves to the front; the first file is now the oldest
  // The seventeenth file needs a place, which costs the first file its entry.
  EXPECT_FALSE(prepare(files[16]).cache_hit);
  const auto again = prepare(files[0]);
  EXPECT_FALSE(again.cache_hit);  // pushed out: hashed again, to the same edition
  EXPECT_EQ(again.identity, first.identity);
  // This hit proves that the earlier one moved the file forward. In plain insertion order, taking
  // the first file back in would have pushed this one out.
  EXPECT_TRUE(prepare(files[1]).cache_hit);

  // A rewritten file misses even with its old length.
  write_bytes(files[1], 101, 'q');
  // The second file had 100 + 1 bytes from the start, so its length can't give the rewrite away.
  const auto rewritten = prepare(files[1]);
  EXPECT_FALSE(rewritten.cache_hit);
}

// A later run takes the kept edition of an unchanged file instead of hashing it again; anything that may have
// changed its bytes (new times, another file at the path, other content) hashes it again.
TEST(Edition, AnUnchangedFileIsHashedOnceAcrossRuns) {
  keldo::test::TempDir dir;
  // That is 12293 bytes: three full chunks of 4096 and a last one of 5.
  const fs::path file = write_bytes(dir.path() / "ep.mkv", 3 * 4096 + 5, 'a');
  std::atomic<std::uint64_t> hashed{0};
  const EditionOptions options{.chunk_bytes = 4096,
                               .bytes_read = &hashed,
                               .database_path = dir.path() / "kel-do.sqlite3",
                               .data_root = dir.path() / "root"};
  // Each call is a new run: only what the library keeps survives it.
  const auto run = [&](std::string_view episode = "1") {
    // Empties the memory cache, so a later hit has to come from the database named in the options.
    clear_edition_cache();
    hashed = 0;
    auto p = prepare_selection_media(file, "s", episode, kAlive, kParsed, options);
    EXPECT_TRUE(p) << p.error().internal;
    return *p;
  };
  const auto first = run();
  EXPECT_FALSE(first.cache_hit);
  EXPECT_EQ(hashed.load(), fs::file_size(file));
  // The episode is spelled differently from the first run. The kept hash belongs to the file, and
  // the episode id is worked out anew as "1".
  const auto second = run("1.0");
  EXPECT_TRUE(second.cache_hit);
  EXPECT_EQ(hashed.load(), 0u);
  EXPECT_EQ(second.identity.edition_id, first.identity.edition_id);
  EXPECT_EQ(second.identity.episode_id, "1");

  struct Change {
    const char* name;
    std::function<void()> apply;
    bool same_bytes;
  };
  // The changes build on one another, each acting on the file the previous one left. The copy is
  // renamed over the path, which puts a different file there with the same bytes.
  const std::vector<Change> changes = {
      {"times changed", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }, true},
      {"another file put in place",
       [&] {
         fs::copy_file(file, dir.path() / "copy.mkv");
         fs::rename(dir.path() / "copy.mkv", file);
       },
       true},
      {"other content of the same size", [&] { write_bytes(file, 3 * 4096 + 5, 'b'); }, false},
  };
  std::string edition = first.identity.edition_id;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    const auto after = run();
    EXPECT_FALSE(after.cache_hit);
    EXPECT_EQ(hashed.load(), fs::file_size(file));
    // A new hash need not mean a new edition: the first two changes lead back to the same id, and
    // the third must not.
    EXPECT_EQ(after.identity.edition_id == edition, change.same_bytes);
    edition = after.identity.edition_id;
    EXPECT_TRUE(run().cache_hit);  // and kept again for the run after
  }
}

TEST(Edition, PreparationEndsWithTheSelectionOrAChangedFile) {
  clear_edition_cache();
  keldo::test::TempDir dir;
  const auto file = write_bytes(dir.path() / "ep.mkv", 1000);
  bool current = true;
  const Liveness liveness = [&] { return current; };
  // The page moves on while libVLC parses: nothing is cached.
  auto superseded = prepare_selection_media(file, "s", "1", liveness, [&] {
    // The selection ends while the parse is being awaited, so it has to be checked again after the
    // parse returns.
    current = false;
    return base::Result<int>(4);
  });
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().text(), kSelectionSuperseded);
  current = true;
  auto changed = prepare_selection_media(file, "s", "1", liveness, [&] {
    // the hash has finished by the time the file is touched only when the worker is fast; either refusal holds
    struct timespec times[2] = {{0, UTIME_NOW}, {54321, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return base::Result<int>(4);
  });
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().internal == "Media changed while preparing playback" ||
              changed.error().internal == "Media changed while identifying edition")
      << changed.error().internal;
  // The touched file prepares normally, and its miss shows that the refused attempt left no entry
  // matching the file as it is now.
  auto fine = prepare_selection_media(file, "s", "1", liveness, kParsed);
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->cache_hit);
}

TEST(Edition, TheIdentityStepRunsBeforeTheParseIsAwaitedAndItsFailureCachesNothing) {
  clear_edition_cache();
  keldo::test::TempDir dir;
  const auto file = write_bytes(dir.path() / "ep.mkv", 1000);
  std::vector<std::string> order;
  const std::function<base::Result<int>()> parse = [&] {
    order.push_back("parse");
    return base::Result<int>(4);
  };
  const auto step = [&](bool ok) {
    // `ok` is captured by value because it is a parameter of the enclosing lambda and is gone by
    // the time the step runs.
    return IdentityStep([&order, ok](const records::EpisodeIdentity& identity) -> base::Result<void> {
      order.push_back("identity " + identity.episode_id);
      if (!ok) return base::fail("resume state unreadable");
      return {};
    });
  };
  // A failing step on a miss: its error, no parse awaited, and the next preparation hashes again.
  auto failed = prepare_selection_media(file, "s", "1", kAlive, parse, {}, step(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().internal, "resume state unreadable");
  EXPECT_EQ(order, std::vector<std::string>{"identity 1"});
  // The first round misses, since the failed step cached nothing, and the second hits. Both run
  // the identity step, so a cache hit doesn't skip it.
  for (const bool hit : {false, true}) {
    order.clear();
    auto prepared = prepare_selection_media(file, "s", "1", kAlive, parse, {}, step(true));
    ASSERT_TRUE(prepared) << prepared.error().internal;
    EXPECT_EQ(prepared->cache_hit, hit);
    EXPECT_EQ(order, (std::vector<std::string>{"identity 1", "parse"}));
  }
}

TEST(Edition, AJobDroppedUnfinishedStopsItsHashWithinAChunk) {
  clear_edition_cache();
  keldo::test::TempDir dir;
  // 8 MiB is 2048 chunks of 4096 bytes, far more than the few read before the hash is held.
  const std::size_t size = 8 << 20;
  const auto file = write_bytes(dir.path() / "ep.mkv", size);
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<bool> dropping{false};
  std::atomic<int> asked{0};
  // The selection stays current; a few chunks in, the open gives up on the file.
  const Liveness liveness = [&] {
    // Holds the hash at its third question until the test is about to drop the job, so it can't
    // finish early on a fast machine.
    if (++asked == 3)
      while (!dropping) std::this_thread::yield();
    return true;
  };
  {
    auto job = begin_edition(file, "s", "1", liveness, {.chunk_bytes = 4096, .bytes_read = &hashed});
    ASSERT_TRUE(job) << job.error().internal;
    while (asked < 3) std::this_thread::yield();
    // Must come before the end of the block: the hash is spinning on this flag, and a drop that
    // waited for it would not return.
    dropping = true;
  }
  // Half the file is a loose bound on purpose, since the hash may read some chunks between the
  // flag and the drop taking effect.
  EXPECT_LT(hashed.load(), size / 2);
  // Nothing was cached: the next preparation hashes the file.
  auto prepared = prepare_selection_media(file, "s", "1", kAlive, kParsed);
  ASSERT_TRUE(prepared) << prepared.error().internal;
  EXPECT_FALSE(prepared->cache_hit);
}

}  // namespace
}  // namespace keldo::player
