// The space ledger's arithmetic against a played volume, its one critical section under contention, the
// destination claims, and volume and file identity on the real file systems of this machine.
#include "downloads/download_space.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "downloads/download_errors.hpp"
#include "temp_dir.hpp"

namespace keldo::downloads {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Free bytes that must stay on the volume beyond all reservations. A request passes only while
// free is at least this reserve plus everything held: with nothing else registered, 64 MiB needs
// exactly kReserve + 64 MiB.
constexpr std::uint64_t kReserve = 512 * kMiB;
const std::filesystem::path kFolder = "/library/Serie";

// A volume of a given number of free bytes, whose identity a test may change.
struct PlayedVolume {
  std::atomic<std::uint64_t> free{0};
  std::string identity = "dev:7";
  // The query captures this and reads both fields at call time, so a test can change them after
  // handing the query to a ledger. The PlayedVolume must therefore outlive that ledger, which is
  // why it is declared first.
  VolumeQuery query() {
    return [this](const std::filesystem::path&) -> base::Result<VolumeStatus> {
      return VolumeStatus{identity, free.load()};
    };
  }
};

// Maps success to an empty string, so a table row can state either outcome in one column and be
// compared once.
std::string error_of(const base::Result<void>& r) { return r ? "" : r.error().text(); }

// One ledger lives through the whole table, so the rows are order dependent: each free value is
// worked out from the reservations left by the rows above it. Inserting or removing a row shifts
// the sums below.
TEST(SpaceLedger, ArithmeticOfReservationsAndWrites) {
  PlayedVolume volume;
  SpaceLedger ledger(volume.query());
  enum Op { reserve_unknown, reserve_known, set_length, known_write, unknown_write, recheck, release, publication };
  struct Step {
    Op op;
    const char* key;
    // Read as a length by the reserve, set_length and publication steps and as a byte count by the
    // writes; recheck, release and reserve_unknown ignore it.
    std::uint64_t value;  // length or bytes
    std::uint64_t free;   // the volume's free bytes during the step
    const char* error;    // "" for success
    std::uint64_t reserved_after;  // of the step's key (0: not registered)
  };
  // Close enough to the top of the type that adding what is already held or written wraps around.
  // In the 5:1 row the others hold 128 + 100 + 64 + 300 = 592 MiB, so the sum passes UINT64_MAX
  // and must be refused even with the volume reporting that many bytes free.
  const std::uint64_t huge = UINT64_MAX - 10;
  // Reservations count in full, whatever has been written: after 2:1 has written its whole 100
  // MiB, the recheck still needs 128 + 100 = 228 MiB above the reserve and fails one byte below.
  // The kMaxUnknownWritten row exceeds that limit by one byte, since 64 MiB + 1 are already
  // written. The first release runs with zero bytes free, so giving space back must not depend on
  // there being any.
  const Step steps[] = {
      // An unknown length starts at 64 MiB and grows by whole steps once the writes pass it.
      {reserve_unknown, "1:1", 0, kReserve + 64 * kMiB, "", 64 * kMiB},
      {reserve_unknown, "1:1", 0, kReserve + 999 * kMiB, "Attempt spazio già registrato", 64 * kMiB},
      {unknown_write, "1:1", 64 * kMiB - 1, kReserve + 64 * kMiB, "", 64 * kMiB},
      {unknown_write, "1:1", 1, kReserve + 64 * kMiB, "", 64 * kMiB},
      {unknown_write, "1:1", 1, kReserve + 128 * kMiB - 1, "Spazio insufficiente per la riserva", 64 * kMiB},
      {unknown_write, "1:1", 1, kReserve + 128 * kMiB, "", 128 * kMiB},
      {known_write, "1:1", 1, kReserve + 999 * kMiB, "Attempt a lunghezza ignota", 128 * kMiB},
      {set_length, "1:1", 10, kReserve + 999 * kMiB, "Lunghezza non più modificabile", 128 * kMiB},
      {unknown_write, "1:1", huge, kReserve + 999 * kMiB, "Scrittura troppo grande", 128 * kMiB},
      {unknown_write, "1:1", kMaxUnknownWritten - 64 * kMiB, kReserve + 999 * kMiB, "Prenotazione spazio ecceduta", 128 * kMiB},
      // A second attempt on the volume counts the first one's reservation: an exact fit passes.
      {reserve_known, "2:1", 100 * kMiB, kReserve + 228 * kMiB - 1, "Spazio insufficiente per la riserva", 0},
      {reserve_known, "2:1", 100 * kMiB, kReserve + 228 * kMiB, "", 100 * kMiB},
      {unknown_write, "2:1", 1, kReserve + 999 * kMiB, "Attempt a lunghezza nota", 100 * kMiB},
      {known_write, "2:1", 100 * kMiB, kReserve + 228 * kMiB, "", 100 * kMiB},
      {known_write, "2:1", 1, kReserve + 999 * kMiB, "Scrittura oltre prenotazione", 100 * kMiB},
      {recheck, "2:1", 0, kReserve + 228 * kMiB, "", 100 * kMiB},
      {recheck, "2:1", 0, kReserve + 228 * kMiB - 1, "Spazio insufficiente per la riserva", 100 * kMiB},
      // A length set before any write: below the reservation keeps the larger one.
      {reserve_unknown, "3:1", 0, kReserve + 999 * kMiB, "", 64 * kMiB},
      {set_length, "3:1", 10 * kMiB, kReserve + 999 * kMiB, "", 64 * kMiB},
      {set_length, "3:1", 10 * kMiB, kReserve + 999 * kMiB, "Lunghezza non più modificabile", 64 * kMiB},
      {reserve_unknown, "4:1", 0, kReserve + 999 * kMiB, "", 64 * kMiB},
      {set_length, "4:1", 300 * kMiB, kReserve + 591 * kMiB, "Spazio insufficiente per la riserva", 64 * kMiB},
      {set_length, "4:1", 300 * kMiB, kReserve + 592 * kMiB, "", 300 * kMiB},
      // Overflow of the volume's total.
      {reserve_known, "5:1", huge, UINT64_MAX, "Prenotazione spazio ecceduta", 0},
      {publication, "6:1", 1, kReserve + 999 * kMiB, "", 1},
      {release, "6:1", 0, 0, "", 0},
      {release, "6:1", 0, 0, "Attempt spazio inesistente", 0},
      {known_write, "9:9", 1, kReserve + 999 * kMiB, "Attempt spazio inesistente", 0},
  };
  for (const Step& s : steps) {
    // Set before the call because the ledger asks the volume during the operation itself.
    volume.free = s.free;
    base::Result<void> r;
    switch (s.op) {
      // For an unknown length the flag is false and the length argument is 0; the ledger picks the
      // starting reservation itself.
      case reserve_unknown: r = reserve_attempt_space(ledger, s.key, "dev:7", false, 0, kReserve, kFolder, "dev:7"); break;
      case reserve_known: r = reserve_attempt_space(ledger, s.key, "dev:7", true, s.value, kReserve, kFolder, "dev:7"); break;
      case set_length: r = set_attempt_length(ledger, s.key, s.value, kReserve, kFolder, "dev:7"); break;
      case known_write: r = charge_known_write(ledger, s.key, s.value, kReserve, kFolder, "dev:7"); break;
      case unknown_write: r = charge_unknown_write(ledger, s.key, s.value, kReserve, kFolder, "dev:7"); break;
      case recheck: r = recheck_attempt_space(ledger, s.key, kReserve, kFolder, "dev:7"); break;
      case release: r = release_space(ledger, s.key); break;
      case publication:
        r = reserve_publication_space(ledger, s.key, "dev:7", true, s.value, kReserve, {kFolder, "dev:7"});
        break;
    }
    EXPECT_EQ(error_of(r), s.error) << s.key << " step with value " << s.value;
    // A key that is not registered reads as 0. This is how the rows check that a refused
    // reservation leaves no entry behind, and that a refused write or length keeps the old figure.
    auto held = ledger.reservation(s.key);
    EXPECT_EQ(held ? held->reserved : 0, s.reserved_after) << s.key << " step with value " << s.value;
  }
  auto first = ledger.reservation("1:1");
  ASSERT_TRUE(first);
  // Sum of the accepted writes alone: (64 MiB - 1) + 1 + 1. The refused ones in between, such as
  // the one that lacked a single free byte for the next step, added nothing.
  EXPECT_EQ(first->written, 64 * kMiB + 1);
  EXPECT_TRUE(first->length_unknown);
}

TEST(SpaceLedger, ConfigurationAndVolumeChecks) {
  PlayedVolume volume;
  // With this much free, lack of space cannot be the cause of a refusal, so each error comes from
  // the checks under test.
  volume.free = UINT64_MAX;
  SpaceLedger ledger(volume.query());
  struct Case {
    const char* key;
    const char* vol;
    std::uint64_t reserve;
    const char* error;
  };
  // Both ends of the reserve range are accepted, and one byte outside either end is refused. Key
  // 1:1 is refused three times before it is accepted, so a refusal must not register the key;
  // otherwise the fifth row would report a duplicate.
  const Case cases[] = {
      {"", "dev:7", kReserve, "Configurazione spazio non valida"},
      {"1:1", "", kReserve, "Configurazione spazio non valida"},
      {"1:1", "dev:7", kMinDownloadReserve - 1, "Configurazione spazio non valida"},
      {"1:1", "dev:7", kMaxDownloadReserve + 1, "Configurazione spazio non valida"},
      {"1:1", "dev:7", kMaxDownloadReserve, ""},
      {"2:1", "dev:7", kMinDownloadReserve, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(reserve_attempt_space(ledger, c.key, c.vol, true, 1, c.reserve, kFolder, "dev:7")), c.error)
        << c.key << " " << c.vol << " " << c.reserve;
  // The same folder now answers with another identity, as when a different disk is mounted there.
  // The reservation made under dev:7 must no longer be usable, even though space is plentiful.
  volume.identity = "dev:8";
  EXPECT_EQ(error_of(charge_known_write(ledger, "1:1", 1, kReserve, kFolder, "dev:7")), "Volume destinazione cambiato");
  EXPECT_EQ(error_of(recheck_publication_space(ledger, "1:1", kReserve, {kFolder, "dev:7"})), "Volume cambiato");
  EXPECT_EQ(ledger.reservation("1:1")->written, 0u) << "a refused write changes nothing";
  // The two numbers joined by a colon, the same form as the literal keys in these tests.
  EXPECT_EQ(attempt_space_key(17, 3), "17:3");
}

TEST(SpaceLedger, TwoAttemptsNeedingTheLastFreeBytesNeverBothPass) {
  PlayedVolume volume;
  // Counts the threads currently inside the query; most_inside keeps the highest count seen over
  // all rounds.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  VolumeQuery counting = [&](const std::filesystem::path&) -> base::Result<VolumeStatus> {
    const int now = ++inside;
    int seen = most_inside.load();
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the stored
    // value, so the loop ends once this thread has stored its count or another has stored one at
    // least as high.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // Gives the other thread a chance to enter while this one is still counted, so a query made
    // outside the lock would show up as 2.
    std::this_thread::yield();
    --inside;
    // Room for one request of 100 MiB above the reserve. Both together would need 200 MiB, so if
    // each checked before the other registered, both would pass.
    return VolumeStatus{"dev:7", kReserve + 100 * kMiB};
  };
  // A race may not show in a single run, so it is repeated with a fresh ledger, where both keys
  // are free again.
  for (int round = 0; round < 200; ++round) {
    SpaceLedger ledger(counting);
    // Holds both threads at the start line; without it the first could finish before the second is
    // even created.
    std::atomic<bool> go{false};
    std::atomic<int> passed{0};
    auto attempt = [&](const char* key) {
      while (!go) std::this_thread::yield();
      if (reserve_attempt_space(ledger, key, "dev:7", true, 100 * kMiB, kReserve, kFolder, "dev:7")) ++passed;
    };
    std::thread a(attempt, "1:1"), b(attempt, "2:1");
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(passed.load(), 1) << "round " << round;
  }
  EXPECT_EQ(most_inside.load(), 1) << "the volume query runs inside the ledger's critical section";
}

TEST(DestinationClaims, PathsDifferingOnlyInCaseAreOneDestination) {
  DestinationList list;
  auto first = claim_destination(list, "/library/Serie/Episodio È 01.mp4");
  ASSERT_TRUE(first) << first.error().internal;
  // The second spelling also changes È to è, so the comparison has to fold case beyond ASCII.
  for (const char* other : {"/library/Serie/Episodio È 01.mp4", "/LIBRARY/serie/EPISODIO è 01.MP4"}) {
    auto busy = claim_destination(list, other);
    ASSERT_FALSE(busy) << other;
    EXPECT_EQ(download_error_kind(busy.error()), DownloadErrorKind::destination_busy);
    EXPECT_EQ(busy.error().text(), "Destinazione già impegnata da un altro trasferimento");
  }
  auto relative = claim_destination(list, "Serie/x.mp4");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "Destinazione non assoluta");
  auto second = claim_destination(list, "/library/Serie/Episodio 02.mp4");
  ASSERT_TRUE(second);
  // The two busy attempts and the relative path left nothing in the list.
  EXPECT_EQ(list.paths().size(), 2u);
  { DestinationClaim dropped = std::move(*first); }
  // Moving the claim into a scope that ends gives its path back. The other destination stays, held
  // by the claim in second and listed in the spelling it was claimed with.
  EXPECT_EQ(list.paths(), std::vector<std::string>{"/library/Serie/Episodio 02.mp4"});
  // The spelling refused above is accepted now that the claim it collided with is gone.
  EXPECT_TRUE(claim_destination(list, "/LIBRARY/serie/EPISODIO è 01.MP4"));
}

TEST(VolumeIdentity, TellsFileSystemsApartAndRefusesNetworkOnes) {
  test::TempDir dir;
  auto here = volume_identity(dir.path());
  ASSERT_TRUE(here) << here.error().internal;
  EXPECT_TRUE(here->identity.starts_with("dev:"));
  EXPECT_GT(here->free_bytes, 0u);
  std::ofstream(dir.path() / "file.bin") << "x";
  auto again = volume_identity(dir.path() / "file.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity, here->identity) << "stable, and a file counts as its volume";

  // Skipped where the folder does not exist. The inequality needs the temporary directory to be on
  // a different file system from this one.
  if (std::filesystem::is_directory("/dev/shm")) {
    auto shm = volume_identity("/dev/shm");
    ASSERT_TRUE(shm) << shm.error().internal;
    EXPECT_NE(shm->identity, here->identity);
  }
  for (std::int64_t type : {0x6969LL, 0xFF534D42LL, 0xFE534D42LL, 0x517BLL, 0x6B414653LL, 0x00C36400LL}) {
    auto network = volume_identity(dir.path(), [type](const std::filesystem::path&) -> base::Result<std::int64_t> {
      return type;
    });
    ASSERT_FALSE(network) << type;
    EXPECT_EQ(network.error().text(), "Volume non locale") << type;
  }
  // A path that does not exist is an error; it does not fall back to the folder above it.
  EXPECT_FALSE(volume_identity(dir.path() / "missing"));

  // The link leads to a folder that qualifies by itself, so the refusal is due to the link.
  std::filesystem::create_symlink(dir.path(), dir.path() / "link");
  auto through_link = volume_free_space(dir.path() / "link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text(), "Percorso volume non qualificabile");
}

TEST(FileIdentity, CountsHardLinksAndRefusesFolders) {
  test::TempDir dir;
  const auto file = dir.path() / "episode.mp4";
  std::ofstream(file) << "data";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto one = file_identity(fd);
  ASSERT_TRUE(one) << one.error().internal;
  EXPECT_EQ(one->links, 1u);
  // The link is added by path while fd stays open: the second call must read the current count
  // from the descriptor, with volume and index unchanged because it is still the same file.
  ASSERT_EQ(::link(file.c_str(), (dir.path() / "second.mp4").c_str()), 0);
  auto two = file_identity(fd);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->links, 2u);
  EXPECT_EQ(two->volume, one->volume);
  EXPECT_EQ(two->index, one->index);
  ::close(fd);

  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto refused = file_identity(folder);
  ::close(folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Identità file non qualificabile");
  // The number was closed just above and nothing has been opened since, so it refers to no file.
  // Opening anything between the close and this call could reuse the number and spoil the check.
  // The message differs from the folder's: unavailable as opposed to unsuitable.
  auto closed = file_identity(folder);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Identità file non disponibile");
}

}  // namespace
}  // namespace keldo::downloads
