// The helper's two state files in the data root's "maintenance" folder, and the transaction ids that name
// updates and capsules.
//
//   installation.json    which installation this is: {schema, profile, install_dir}
//   update-state.json    the update on its way and the last capsule proven healthy: {schema, candidate, last_good}
//
// Both are written pretty-printed in field order to a new file beside the target (".update-state-<id>.tmp",
// created exclusively, fsync'd), moved over it and the folder fsync'd, so a reader sees the old file or the new one.
// A failed store leaves the old file and may leave its temporary file behind; nothing retries.
//
// Concurrency: several helper processes may run at once (the desktop's health mark at start-up beside a download
// from kel-do), so every load-modify-store of update-state.json holds an exclusive flock on
// "maintenance/update-state.lock" for that moment only; a reader takes no lock, since the move makes every
// read see one whole file. The transaction-id counter is the only process-wide state and is atomic.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "records/codec.hpp"

namespace keldo::updater {

enum class InstallationProfile { cli = 0, gui = 1, both = 2 };
enum class CapsulePhase { pending = 0, installed = 1, healthy = 2 };

struct InstallationRecord {
  std::uint32_t schema = 1;
  InstallationProfile profile = InstallationProfile::cli;
  std::filesystem::path install_dir;
  friend bool operator==(const InstallationRecord&, const InstallationRecord&) = default;
};

struct CapsuleRecord {
  std::string id;
  std::string version;
  CapsulePhase phase = CapsulePhase::pending;
  InstallationProfile profile = InstallationProfile::cli;
  std::optional<std::string> notes;
  friend bool operator==(const CapsuleRecord&, const CapsuleRecord&) = default;
};

struct UpdateRegistry {
  std::uint32_t schema = 1;
  std::optional<CapsuleRecord> candidate;
  std::optional<CapsuleRecord> last_good;
  friend bool operator==(const UpdateRegistry&, const UpdateRegistry&) = default;
};

std::filesystem::path update_state_path(const std::filesystem::path& root);
std::filesystem::path installation_state_path(const std::filesystem::path& root);
std::filesystem::path update_state_lock_path(const std::filesystem::path& root);

// The pretty form of each record: members in field order, two-space indentation, no final line feed.
base::Result<std::string> serialize_installation_record(const InstallationRecord& record);
std::string serialize_update_registry(const UpdateRegistry& registry);
base::Result<UpdateRegistry> parse_update_registry(std::string_view text);
base::Result<InstallationRecord> parse_installation_record(std::string_view text);

// Makes the data root's folders, then reads update-state.json; a file whose metadata cannot be read is the
// empty registry {1, null, null}. Writes nothing.
base::Result<UpdateRegistry> load_update_registry(const std::filesystem::path& root);
base::Result<void> store_update_registry(const std::filesystem::path& root, const UpdateRegistry& registry);
base::Result<InstallationRecord> load_installation_record(const std::filesystem::path& root);
base::Result<void> store_installation_record(const std::filesystem::path& root, const InstallationRecord& record);

// A new file with exactly these bytes on disk: O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC 0600, written, fsync'd,
// closed (also after a failed write). The first failure is returned; the file is not removed.
base::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Renames `from` over `to` (replacing a file, or an empty folder), then fsyncs the folder of `to`.
base::Result<void> move_over(const std::filesystem::path& from, const std::filesystem::path& to);

// "txn-<nanoseconds since 1970>-<process counter>", the counter starting at 1 in every process.
base::Result<std::string> new_transaction_id();
bool check_transaction_id(std::string_view id);
std::optional<InstallationProfile> parse_installation_profile(std::string_view text);
std::string_view installation_profile_name(InstallationProfile profile);

// The exclusive hold on update-state.json's load-modify-store; released when dropped.
struct StateLockOptions {
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds poll{10};
};
class UpdateStateLock {
 public:
  // Waits at most `options.timeout` for the lock; then fails with "maintenance state is busy".
  static base::Result<UpdateStateLock> acquire(const std::filesystem::path& root, StateLockOptions options = {});

 private:
  explicit UpdateStateLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Records the installation the running helper belongs to: its folder must be named "maintenance" and the folder
// above it is the installation folder. `helper_path` is the running executable unless a test names another.
base::Result<InstallationRecord> register_installation(const std::filesystem::path& root, bool gui,
                                                       std::optional<std::filesystem::path> helper_path = {});
// The pending candidate with exactly this id becomes installed.
base::Result<CapsuleRecord> mark_installed(const std::filesystem::path& root, std::string_view transaction_id,
                                           StateLockOptions lock = {});
// The installed candidate becomes the healthy last_good; nothing (and no write) without a candidate.
base::Result<std::optional<CapsuleRecord>> promote_healthy(const std::filesystem::path& root,
                                                           StateLockOptions lock = {});

}  // namespace keldo::updater

namespace keldo::records {
KELDO_UNIT_ENUM(updater::InstallationProfile, "cli", "gui", "both");
KELDO_UNIT_ENUM(updater::CapsulePhase, "pending", "installed", "healthy");
KELDO_RECORD(updater::InstallationRecord, "InstallationRecord", kSkipsExtraKeys,
             field("schema", &updater::InstallationRecord::schema),
             field("profile", &updater::InstallationRecord::profile),
             field("install_dir", &updater::InstallationRecord::install_dir));
KELDO_RECORD(updater::CapsuleRecord, "CapsuleRecord", kSkipsExtraKeys,
             field("id", &updater::CapsuleRecord::id),
             field("version", &updater::CapsuleRecord::version),
             field("phase", &updater::CapsuleRecord::phase),
             field("profile", &updater::CapsuleRecord::profile),
             field("notes", &updater::CapsuleRecord::notes));
KELDO_RECORD(updater::UpdateRegistry, "UpdateRegistry", kSkipsExtraKeys,
             field("schema", &updater::UpdateRegistry::schema),
             field("candidate", &updater::UpdateRegistry::candidate),
             field("last_good", &updater::UpdateRegistry::last_good));
}  // namespace keldo::records
