// Space ledger, destination claims, and volume and file identity of the downloads.
//
// Several episodes may transfer at once into folders on one disk. Before an attempt writes, it reserves space in
// the process-wide `SpaceLedger`; every write is charged against that reservation, and every check compares the
// volume's free bytes with the sum of all reservations on that volume plus the download reserve (the bytes that
// must stay free). Each operation is one critical section under the ledger's mutex, from the first lookup through
// the volume queries to the update, so two attempts on one volume can never both pass a check that only one of
// them fits; a failed operation changes nothing. The destination list keeps the final paths running attempts
// have claimed, compared without letter case, so two transfers never write one file; a claim is released when
// dropped. The ledger and the list are thread-safe; the two are never locked together.
//
// Volumes are told apart by the device number of the canonical path (text "dev:N"), and only local file
// systems count; an open file is known by its device, inode and link count, so a file that was moved, replaced
// or given a second hard link is noticed. Errors are fixed Italian texts (`base::text_error`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"

namespace keldo::downloads {

// Initial reservation of an attempt of unknown length, and the step it grows by.
inline constexpr std::uint64_t kSpaceStep = 67108864;
// The accepted range of the download reserve.
inline constexpr std::uint64_t kMinDownloadReserve = 536870912;
inline constexpr std::uint64_t kMaxDownloadReserve = 107374182400;
// Most bytes an attempt of unknown length may report as written (2^64 - 2^26).
inline constexpr std::uint64_t kMaxUnknownWritten = 18446744073642442752ull;

struct VolumeStatus {
  std::string identity;  // "dev:" and the decimal device number
  std::uint64_t free_bytes = 0;
};

// The identity of the volume that holds `path`, with the free bytes available to this user there.
// `filesystem_type` is the statfs query (tests inject a network file system with it).
base::Result<VolumeStatus> volume_identity(
    const std::filesystem::path& path,
    const std::function<base::Result<std::int64_t>(const std::filesystem::path&)>& filesystem_type = {});

// Free bytes available to this user on the volume of `path` (a file counts as its folder).
base::Result<std::uint64_t> volume_free_space(const std::filesystem::path& path);

// Identity of an open regular file.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint32_t links = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
base::Result<FileIdentity> file_identity(int fd);

// The volume query the ledger makes at each check; tests replace it to play a volume of a given size.
using VolumeQuery = std::function<base::Result<VolumeStatus>(const std::filesystem::path&)>;

struct SpaceReservation {
  std::string volume;
  std::optional<std::uint64_t> length;
  std::uint64_t reserved = 0;
  std::uint64_t written = 0;
  bool length_unknown = false;
  friend bool operator==(const SpaceReservation&, const SpaceReservation&) = default;
};

// The folder whose free space counts for a publication and the volume it must still be on.
struct PublicationSpace {
  std::filesystem::path folder;
  std::string expected_volume;
};

class SpaceLedger {
 public:
  explicit SpaceLedger(VolumeQuery query = {});
  SpaceLedger(const SpaceLedger&) = delete;
  SpaceLedger& operator=(const SpaceLedger&) = delete;

  // The reservation of a key, for inspection.
  std::optional<SpaceReservation> reservation(std::string_view key);

  using Map = std::map<std::string, SpaceReservation, std::less<>>;
  struct Access;

 private:
  friend struct Access;
  base::BreakableMutex<Map> map_;
  VolumeQuery query_;
};

// "item:attempt" ("17:3").
std::string attempt_space_key(std::int64_t item_id, std::int64_t attempt);

base::Result<void> reserve_attempt_space(SpaceLedger& ledger, std::string_view key, std::string_view volume,
                                         bool length_known, std::uint64_t length, std::uint64_t reserve,
                                         const std::filesystem::path& folder, std::string_view expected_volume);
base::Result<void> reserve_publication_space(SpaceLedger& ledger, std::string_view key, std::string_view volume,
                                             bool length_known, std::uint64_t length, std::uint64_t reserve,
                                             const PublicationSpace& record);
base::Result<void> set_attempt_length(SpaceLedger& ledger, std::string_view key, std::uint64_t length,
                                      std::uint64_t reserve, const std::filesystem::path& folder,
                                      std::string_view expected_volume);
base::Result<void> charge_known_write(SpaceLedger& ledger, std::string_view key, std::uint64_t bytes,
                                      std::uint64_t reserve, const std::filesystem::path& folder,
                                      std::string_view expected_volume);
base::Result<void> charge_unknown_write(SpaceLedger& ledger, std::string_view key, std::uint64_t bytes,
                                        std::uint64_t reserve, const std::filesystem::path& folder,
                                        std::string_view expected_volume);
base::Result<void> recheck_attempt_space(SpaceLedger& ledger, std::string_view key, std::uint64_t reserve,
                                         const std::filesystem::path& folder, std::string_view expected_volume);
base::Result<void> recheck_publication_space(SpaceLedger& ledger, std::string_view key, std::uint64_t reserve,
                                             const PublicationSpace& record);
// "Attempt spazio inesistente" when the key is not registered (the coordinator ignores that).
base::Result<void> release_space(SpaceLedger& ledger, std::string_view key);

// Shared checks of the operations above.
base::Result<void> check_space_config(std::string_view key, std::string_view volume, std::uint64_t reserve);
base::Result<std::uint64_t> volume_reserved_total(const SpaceLedger::Map& map, std::string_view volume);
base::Result<void> check_free_space(std::uint64_t free, std::uint64_t reserve, std::uint64_t needed);

class DestinationClaim;

// The destination paths claimed by running attempts. Copies share one list.
class DestinationList {
 public:
  DestinationList();
  std::vector<std::string> paths() const;
  struct Shared;

 private:
  friend class DestinationClaim;
  friend base::Result<DestinationClaim> claim_destination(const DestinationList& list,
                                                                const std::filesystem::path& path);
  std::shared_ptr<Shared> shared_;
};

// One claimed path; dropping it removes the first list entry equal to it.
class DestinationClaim {
 public:
  DestinationClaim(DestinationClaim&& other) noexcept;
  DestinationClaim& operator=(DestinationClaim&& other) noexcept;
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;
  ~DestinationClaim();
  const std::string& path() const { return path_; }

 private:
  friend base::Result<DestinationClaim> claim_destination(const DestinationList& list,
                                                          const std::filesystem::path& path);
  DestinationClaim(std::shared_ptr<DestinationList::Shared> list, std::string path);
  void release();
  std::shared_ptr<DestinationList::Shared> list_;
  std::string path_;
};

// Claims an absolute path, or fails with the `DestinationBusy` kind when a listed path equals it ignoring case.
base::Result<DestinationClaim> claim_destination(const DestinationList& list, const std::filesystem::path& path);

}  // namespace keldo::downloads
