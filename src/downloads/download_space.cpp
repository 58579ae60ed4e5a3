/*
 * Tracks the bytes promised to each download attempt and weighs them against the free space of the
 * volume, and keeps the list of destination paths in use. A ledger operation enters through
 * Access::run, which holds the lock while the checks, the volume query and the update run;
 * operations on an existing key go through with_reservation as well. A key is reserved first, then
 * may get its length, be charged and be rechecked, and is released at the end. Fields are assigned
 * only after the checks have passed, so an error leaves the reservation as it was. Destination
 * claims use a separate lock and give their path back when destroyed.
 */
#include "downloads/download_space.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "downloads/download_errors.hpp"
#include "platform/files.hpp"
#include "platform/volumes.hpp"

namespace keldo::downloads {
namespace fs = std::filesystem;
using base::text_error;

namespace {

std::unexpected<base::Error> failure(const char* text) { return std::unexpected(text_error(text)); }

// A system call reads a path only up to its first NUL, so it would look at a shorter path than the
// one held here.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

}  // namespace

// ---- volumes and files ----

base::Result<std::uint64_t> volume_free_space(const fs::path& path) {
  struct stat st{};
  // lstat looks at the link itself, which is what lets the test below refuse a symbolic link
  // instead of measuring the volume it points to.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(platform::os_error("Could not read the metadata of", path, errno));
  fs::path folder = path;
  if (S_ISLNK(st.st_mode)) return failure("Percorso volume non qualificabile");
  if (!S_ISDIR(st.st_mode)) {
    folder = path.parent_path();
    // A bare name such as "a.db" has an empty parent, and a root is its own parent; neither gives
    // a folder to measure.
    if (folder.empty() || folder == path) return failure("Directory del database non disponibile");
  }
  if (holds_nul(folder)) return failure("Percorso volume non valido");
  auto free = platform::free_space(folder);
  if (!free) return std::unexpected(base::with_cause(text_error("Spazio volume non disponibile"), free.error()));
  return *free;
}

base::Result<VolumeStatus> volume_identity(
    const fs::path& path, const std::function<base::Result<std::int64_t>(const fs::path&)>& filesystem_type) {
  // Asked before every chunk a transfer writes, so it costs three system calls: each follows links as far as
  // the file or folder itself, which names the same volume as its canonical path would.
  if (holds_nul(path)) return failure("Percorso volume non valido");
  struct stat st {};
  // Unlike volume_free_space, this follows links, so a linked folder is measured on the volume
  // that really receives the data.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(platform::os_error("Could not resolve the path", path, errno));
  // An empty callable falls back to the platform query, which is the case for the ledger's default
  // query.
  auto type = filesystem_type ? filesystem_type(path) : platform::filesystem_type(path);
  if (!type) return std::unexpected(base::with_cause(text_error("Volume non qualificabile"), type.error()));
  // Refused before the free space is read: a network file system gives an error and no
  // VolumeStatus at all.
  if (platform::is_network_filesystem_type(*type)) return failure("Volume non locale");
  auto free = platform::free_space(path);
  if (!free) return std::unexpected(base::with_cause(text_error("Spazio volume non disponibile"), free.error()));
  return VolumeStatus{fmt::format("dev:{}", static_cast<std::uint64_t>(st.st_dev)), *free};
}

// Works from the descriptor and not from a path, so the answer describes the file that was opened
// even if its name now leads to another one.
base::Result<FileIdentity> file_identity(int fd) {
  auto st = platform::open_file_status(fd);
  if (!st) return std::unexpected(base::with_cause(text_error("Identità file non disponibile"), st.error()));
  if (st->directory || !st->regular) return failure("Identità file non qualificabile");
  // An open file whose last name was removed has zero links and is refused. The upper bound keeps
  // the narrowing to 32 bits below from losing digits.
  if (st->device == 0 || st->links == 0 || st->inode == 0 || st->links > UINT32_MAX)
    return failure("Identità file non qualificabile");
  return FileIdentity{st->device, st->inode, static_cast<std::uint32_t>(st->links)};
}

// ---- the space ledger ----

SpaceLedger::SpaceLedger(VolumeQuery query)
    : query_(query ? std::move(query) : VolumeQuery([](const fs::path& p) { return volume_identity(p); })) {}

// The attempt number is part of the key, so a new attempt of an item gets its own entry even while
// the entry of an earlier one is still registered.
std::string attempt_space_key(std::int64_t item_id, std::int64_t attempt) {
  return fmt::format("{}:{}", item_id, attempt);
}

// One locked pass over the ledger.
struct SpaceLedger::Access {
  SpaceLedger& ledger;

  // The guard lives until the body has returned, so what the body read from the map still holds
  // when it writes. If the lock can't be had, the body is not run.
  template <class Body>
  base::Result<void> run(Body body) {
    auto guard = ledger.map_.lock();
    if (!guard) return failure("Ledger spazio non disponibile");
    return body(**guard);
  }

  base::Result<std::uint64_t> free_in(const fs::path& folder, std::string_view expected, const char* changed) {
    auto status = ledger.query_(folder);
    if (!status) return std::unexpected(status.error());
    // The identity is compared at each check because a folder path can come to lie on another
    // disk, for example after an unmount; the free bytes of that disk say nothing about this
    // reservation.
    if (status->identity != expected) return failure(changed);
    return status->free_bytes;
  }
};

base::Result<void> check_space_config(std::string_view key, std::string_view volume, std::uint64_t reserve) {
  // Both ends of the range are accepted: 536870912 and 107374182400 pass, one byte less or more
  // respectively fails.
  if (key.empty() || volume.empty() || reserve < kMinDownloadReserve || reserve > kMaxDownloadReserve)
    return failure("Configurazione spazio non valida");
  return {};
}

// Adds up the full reservations of the keys on this volume, whatever part of them is already
// written. Overflow is an error, since a wrapped total would look small and let a check pass.
base::Result<std::uint64_t> volume_reserved_total(const SpaceLedger::Map& map, std::string_view volume) {
  std::uint64_t total = 0;
  for (const auto& [key, r] : map)
    if (r.volume == volume && add_overflows(total, r.reserved, total)) return failure("Prenotazione spazio ecceduta");
  return total;
}

base::Result<void> check_free_space(std::uint64_t free, std::uint64_t reserve, std::uint64_t needed) {
  std::uint64_t want = 0;
  // Equality passes. With 1000000000 bytes free and a reserve of 536870912, a need of 400000000
  // gives 936870912 and fits, while 500000000 gives 1036870912 and is refused. An overflowing sum
  // is refused as well.
  if (add_overflows(reserve, needed, want) || want > free) return failure("Spazio insufficiente per la riserva");
  return {};
}

namespace {

// The total is grouped by `volume` while the query is held against `expected`, so the comparison
// makes sense when both name the same volume.
base::Result<void> register_space(SpaceLedger& ledger, std::string_view key, std::string_view volume,
                                  bool length_known, std::uint64_t length, std::uint64_t reserve,
                                  const fs::path& folder, std::string_view expected, const char* changed) {
  if (auto ok = check_space_config(key, volume, reserve); !ok) return ok;
  SpaceLedger::Access access{ledger};
  return access.run([&](SpaceLedger::Map& map) -> base::Result<void> {
    // A second registration is refused, not merged, so the written count of a running attempt
    // can't be reset by it.
    if (map.find(key) != map.end()) return failure("Attempt spazio già registrato");
    // With no known length the attempt starts at one step, 67108864 bytes, and
    // charge_unknown_write grows it from there.
    const std::uint64_t initial = length_known ? length : kSpaceStep;
    auto total = volume_reserved_total(map, volume);
    if (!total) return std::unexpected(total.error());
    std::uint64_t needed = 0;
    if (add_overflows(*total, initial, needed)) return failure("Prenotazione spazio ecceduta");
    auto free = access.free_in(folder, expected, changed);
    if (!free) return std::unexpected(free.error());
    if (auto ok = check_free_space(*free, reserve, needed); !ok) return ok;
    SpaceReservation r;
    r.volume = std::string(volume);
    // `length` stays empty for an unknown length. Together with `length_unknown` this decides
    // which of the two charge functions accepts the key.
    if (length_known) r.length = length;
    r.reserved = initial;
    r.length_unknown = !length_known;
    map.emplace(std::string(key), std::move(r));
    return {};
  });
}

// Looks the key up and hands its reservation to `body`.
template <class Body>
base::Result<void> with_reservation(SpaceLedger& ledger, std::string_view key, Body body) {
  SpaceLedger::Access access{ledger};
  return access.run([&](SpaceLedger::Map& map) -> base::Result<void> {
    auto it = map.find(key);
    if (it == map.end()) return failure("Attempt spazio inesistente");
    // The body gets a reference into the map, which stays valid because the lock is held and the
    // entry is not erased meanwhile.
    return body(access, map, it->second);
  });
}

// The reservation a change to `grown` needs on the volume: the others' total plus the new size.
base::Result<std::uint64_t> needed_with(const SpaceLedger::Map& map, const SpaceReservation& r, std::uint64_t grown) {
  auto total = volume_reserved_total(map, r.volume);
  if (!total) return std::unexpected(total.error());
  // The total includes this reservation, so it should be at least as large; the test keeps the
  // unsigned subtraction below from wrapping.
  if (*total < r.reserved) return failure("Prenotazione spazio ecceduta");
  std::uint64_t needed = 0;
  // The old size is taken out before the new one goes in, so it isn't counted twice. With a total
  // of 200 MiB, 64 of them its own, growing to 128 MiB needs 136 + 128 = 264 MiB.
  if (add_overflows(*total - r.reserved, grown, needed)) return failure("Prenotazione spazio ecceduta");
  return needed;
}

base::Result<void> recheck(SpaceLedger& ledger, std::string_view key, std::uint64_t reserve, const fs::path& folder,
                           std::string_view expected, const char* changed) {
  // Repeats the space check with the reservations as they stand and changes nothing, so it can be
  // called as often as needed.
  return with_reservation(ledger, key, [&](SpaceLedger::Access& access, SpaceLedger::Map& map,
                                           SpaceReservation& r) -> base::Result<void> {
    if (auto ok = check_space_config(key, r.volume, reserve); !ok) return ok;
    auto free = access.free_in(folder, expected, changed);
    if (!free) return std::unexpected(free.error());
    auto needed = volume_reserved_total(map, r.volume);
    if (!needed) return std::unexpected(needed.error());
    return check_free_space(*free, reserve, *needed);
  });
}

// The two texts let a caller tell a moved destination folder from a moved publication folder; the
// checks behind them are the same.
constexpr const char* kDestinationChanged = "Volume destinazione cambiato";
constexpr const char* kPublicationChanged = "Volume cambiato";

}  // namespace

base::Result<void> reserve_attempt_space(SpaceLedger& ledger, std::string_view key, std::string_view volume,
                                         bool length_known, std::uint64_t length, std::uint64_t reserve,
                                         const fs::path& folder, std::string_view expected_volume) {
  return register_space(ledger, key, volume, length_known, length, reserve, folder, expected_volume,
                        kDestinationChanged);
}

base::Result<void> reserve_publication_space(SpaceLedger& ledger, std::string_view key, std::string_view volume,
                                             bool length_known, std::uint64_t length, std::uint64_t reserve,
                                             const PublicationSpace& record) {
  // Folder and expected volume come from one record, so the pair that was stored together is also
  // checked together.
  return register_space(ledger, key, volume, length_known, length, reserve, record.folder, record.expected_volume,
                        kPublicationChanged);
}

base::Result<void> set_attempt_length(SpaceLedger& ledger, std::string_view key, std::uint64_t length,
                                      std::uint64_t reserve, const fs::path& folder,
                                      std::string_view expected_volume) {
  return with_reservation(ledger, key, [&](SpaceLedger::Access& access, SpaceLedger::Map& map,
                                           SpaceReservation& r) -> base::Result<void> {
    // The length can be set once, and only before the first charged byte: success clears
    // `length_unknown`, so a second call fails here.
    if (!r.length_unknown || r.written != 0) return failure("Lunghezza non più modificabile");
    if (auto ok = check_space_config(key, r.volume, reserve); !ok) return ok;
    // A reservation isn't shrunk. A length of 10000000 keeps the initial 67108864 reserved, while
    // a length of 200000000 raises it to that size.
    const std::uint64_t grown = std::max(r.reserved, length);
    auto needed = needed_with(map, r, grown);
    if (!needed) return std::unexpected(needed.error());
    auto free = access.free_in(folder, expected_volume, kDestinationChanged);
    if (!free) return std::unexpected(free.error());
    if (auto ok = check_free_space(*free, reserve, *needed); !ok) return ok;
    // The real length is stored even when it is below the reservation, because charge_known_write
    // limits the writes by `length` and not by `reserved`.
    r.length = length;
    r.reserved = grown;
    r.length_unknown = false;
    return {};
  });
}

base::Result<void> charge_known_write(SpaceLedger& ledger, std::string_view key, std::uint64_t bytes,
                                      std::uint64_t reserve, const fs::path& folder,
                                      std::string_view expected_volume) {
  return with_reservation(ledger, key, [&](SpaceLedger::Access& access, SpaceLedger::Map& map,
                                           SpaceReservation& r) -> base::Result<void> {
    if (r.length_unknown) return failure("Attempt a lunghezza ignota");
    if (auto ok = check_space_config(key, r.volume, reserve); !ok) return ok;
    std::uint64_t written = 0;
    if (add_overflows(r.written, bytes, written)) return failure("Scrittura troppo grande");
    if (!r.length) return failure("Lunghezza non disponibile");
    // Writing exactly up to the length is allowed. At length 1000 with 900 written, a charge of
    // 100 passes and one of 101 fails.
    if (written > *r.length) return failure("Scrittura oltre prenotazione");
    auto free = access.free_in(folder, expected_volume, kDestinationChanged);
    if (!free) return std::unexpected(free.error());
    // The whole length was reserved beforehand, so the total is used as it is and only `written`
    // moves. The check still runs on each charge, since other programs can fill the disk.
    auto needed = volume_reserved_total(map, r.volume);
    if (!needed) return std::unexpected(needed.error());
    if (auto ok = check_free_space(*free, reserve, *needed); !ok) return ok;
    r.written = written;
    return {};
  });
}

base::Result<void> charge_unknown_write(SpaceLedger& ledger, std::string_view key, std::uint64_t bytes,
                                        std::uint64_t reserve, const fs::path& folder,
                                        std::string_view expected_volume) {
  return with_reservation(ledger, key, [&](SpaceLedger::Access& access, SpaceLedger::Map& map,
                                           SpaceReservation& r) -> base::Result<void> {
    if (!r.length_unknown) return failure("Attempt a lunghezza nota");
    if (auto ok = check_space_config(key, r.volume, reserve); !ok) return ok;
    std::uint64_t written = 0;
    if (add_overflows(r.written, bytes, written)) return failure("Scrittura troppo grande");
    if (written > kMaxUnknownWritten) return failure("Prenotazione spazio ecceduta");
    // Rounded up to whole steps; the bound above keeps the rounding inside 64 bits.
    const std::uint64_t steps = (written + kSpaceStep - 1) / kSpaceStep * kSpaceStep;
    // Growth goes in whole steps: with 60000000 written, a charge of 10000000 gives 70000000,
    // which rounds up to two steps, 134217728. Later charges inside that size leave the
    // reservation unchanged.
    const std::uint64_t grown = std::max(r.reserved, steps);
    auto needed = needed_with(map, r, grown);
    if (!needed) return std::unexpected(needed.error());
    auto free = access.free_in(folder, expected_volume, kDestinationChanged);
    if (!free) return std::unexpected(free.error());
    if (auto ok = check_free_space(*free, reserve, *needed); !ok) return ok;
    // Both fields change together after the last check, so a refused charge counts no bytes and
    // can be tried again with the same number.
    r.written = written;
    r.reserved = grown;
    return {};
  });
}

base::Result<void> recheck_attempt_space(SpaceLedger& ledger, std::string_view key, std::uint64_t reserve,
                                         const fs::path& folder, std::string_view expected_volume) {
  return recheck(ledger, key, reserve, folder, expected_volume, kDestinationChanged);
}

base::Result<void> recheck_publication_space(SpaceLedger& ledger, std::string_view key, std::uint64_t reserve,
                                             const PublicationSpace& record) {
  return recheck(ledger, key, reserve, record.folder, record.expected_volume, kPublicationChanged);
}

// Drops the whole reservation, whatever was written, so its bytes stop counting against the other
// attempts on the volume.
base::Result<void> release_space(SpaceLedger& ledger, std::string_view key) {
  SpaceLedger::Access access{ledger};
  return access.run([&](SpaceLedger::Map& map) -> base::Result<void> {
    auto it = map.find(key);
    if (it == map.end()) return failure("Attempt spazio inesistente");
    map.erase(it);
    return {};
  });
}

std::optional<SpaceReservation> SpaceLedger::reservation(std::string_view key) {
  // Reads the map even where lock() would refuse it, and hands out a copy, so the caller holds no
  // reference once the lock is gone.
  auto guard = map_.lock_even_if_broken();
  auto it = guard->find(key);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

// ---- destination claims ----

struct DestinationList::Shared {
  base::BreakableMutex<std::vector<std::string>> paths;
};

DestinationList::DestinationList() : shared_(std::make_shared<Shared>()) {}

std::vector<std::string> DestinationList::paths() const { return *shared_->paths.lock_even_if_broken(); }

DestinationClaim::DestinationClaim(std::shared_ptr<DestinationList::Shared> list, std::string path)
    : list_(std::move(list)), path_(std::move(path)) {}

// The move leaves the other claim with a null list, so its destructor does nothing and the path is
// given back once, by the new owner.
DestinationClaim::DestinationClaim(DestinationClaim&& other) noexcept
    : list_(std::move(other.list_)), path_(std::move(other.path_)) {}

DestinationClaim& DestinationClaim::operator=(DestinationClaim&& other) noexcept {
  if (this != &other) {
    // The path held so far must be given back before it is overwritten, or its entry would stay in
    // the list with no claim left to remove it.
    release();
    list_ = std::move(other.list_);
    path_ = std::move(other.path_);
  }
  return *this;
}

DestinationClaim::~DestinationClaim() { release(); }

void DestinationClaim::release() {
  if (!list_) return;
  // Even a broken list must lose this entry, or the path would stay busy for the process's life.
  auto guard = list_->paths.lock_even_if_broken();
  // An exact comparison is enough here, because the claim keeps the same text that
  // claim_destination put in the list.
  auto it = std::find(guard->begin(), guard->end(), path_);
  if (it != guard->end()) guard->erase(it);
  list_.reset();
}

base::Result<DestinationClaim> claim_destination(const DestinationList& list, const fs::path& path) {
  if (!path.is_absolute()) return failure("Destinazione non assoluta");
  // One lock covers both the search and the insertion; otherwise two callers could each find the
  // path unclaimed and both add it.
  auto guard = list.shared_->paths.lock();
  if (!guard) return failure("Lock destinazioni non disponibile");
  const std::string text = path.string();
  // Only the comparison is folded and the list keeps the original spelling. With "/v/Ep1.mkv"
  // held, a claim on "/v/ep1.MKV" is refused as busy.
  const std::string folded = base::simple_case_fold(text);
  for (const std::string& held : **guard)
    if (base::simple_case_fold(held) == folded)
      return std::unexpected(download_error(DownloadErrorKind::destination_busy));
  (*guard)->push_back(text);
  return DestinationClaim(list.shared_, text);
}

}  // namespace keldo::downloads
