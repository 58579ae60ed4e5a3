/*
 * Keeps the updater's local state on disk: the installation record, the update registry and the
 * lock file that guards changes to the registry. Both records are written through one path, a
 * synced temporary file moved over the target, and are checked for schema on reading. The two
 * transitions at the end take the lock, load the registry, check the candidate's phase, change it
 * and store it, so a candidate goes from pending to installed and then to last good. The load and
 * store functions take no lock themselves; a caller that changes the registry must hold it across
 * both.
 */
#include "updater/state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "storage/data_root.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;
namespace json = base::json;

fs::path update_state_path(const fs::path& root) { return storage::maintenance_dir(root) / "update-state.json"; }
fs::path installation_state_path(const fs::path& root) {
  return storage::maintenance_dir(root) / "installation.json";
}
fs::path update_state_lock_path(const fs::path& root) { return storage::maintenance_dir(root) / "update-state.lock"; }

namespace {

// The record's own compact writer fixes the member order; the pretty layout is laid over that same order.
base::Result<std::string> pretty(base::Result<std::string> compact) {
  if (!compact) return std::unexpected(compact.error());
  auto tree = json::parse(*compact);
  if (!tree) return std::unexpected(tree.error());
  return json::write_pretty(*tree);
}

base::Result<std::string> read_whole(const fs::path& path) { return platform::read_file(path); }

// Steps shared by both stores: folders, a fresh temporary name beside the target, the synced write, the move.
base::Result<void> store_state_file(const fs::path& root, const fs::path& target, std::string_view bytes) {
  if (auto layout = storage::ensure_data_layout(root); !layout) return layout;
  const fs::path dir = target.parent_path();
  if (dir.empty()) return base::fail("maintenance state has no parent directory");
  if (auto made = platform::ensure_directories(dir); !made) return made;
  // A fresh id gives each write its own temporary name, which the exclusive create in
  // write_file_synced relies on.
  auto id = new_transaction_id();
  if (!id) return std::unexpected(id.error());
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  const fs::path temp = dir / (".update-state-" + *id + ".tmp");
  // The bytes are synced before the move, so the target's name does not come to point at content
  // that is not yet on disk.
  if (auto written = write_file_synced(temp, bytes); !written) return written;
  return move_over(temp, target);
}

}  // namespace

base::Result<std::string> serialize_installation_record(const InstallationRecord& record) {
  return pretty(records::write(record));
}

std::string serialize_update_registry(const UpdateRegistry& registry) {
  // A registry holds no path, so its writer cannot fail; neither can re-reading what it wrote.
  return pretty(base::Result<std::string>(records::write(registry))).value_or(std::string());
}

base::Result<UpdateRegistry> parse_update_registry(std::string_view text) { return records::read<UpdateRegistry>(text); }

base::Result<InstallationRecord> parse_installation_record(std::string_view text) {
  return records::read<InstallationRecord>(text);
}

base::Result<UpdateRegistry> load_update_registry(const fs::path& root) {
  if (auto layout = storage::ensure_data_layout(root); !layout) return std::unexpected(layout.error());
  const fs::path path = update_state_path(root);
  struct stat st{};
  // A root with no registry file yet yields a default registry, so the first update needs no setup
  // step.
  if (::stat(path.c_str(), &st) != 0) return UpdateRegistry{};
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  auto registry = parse_update_registry(*text);
  if (!registry) return std::unexpected(registry.error());
  // The schema is checked only after the text has been read as a record, so a text that does not
  // fit the record fails with the reader's error instead.
  if (registry->schema != 1) return base::fail("unsupported local updater state schema");
  return registry;
}

base::Result<void> store_update_registry(const fs::path& root, const UpdateRegistry& registry) {
  return store_state_file(root, update_state_path(root), serialize_update_registry(registry));
}

base::Result<InstallationRecord> load_installation_record(const fs::path& root) {
  auto text = read_whole(installation_state_path(root));
  if (!text) return std::unexpected(text.error());
  auto record = parse_installation_record(*text);
  if (!record) return std::unexpected(record.error());
  // Unlike the registry, this record has no default: a failed read has already been returned as an
  // error. The folder must be absolute because the installed program's path is built from it, and
  // a relative one would depend on the current directory.
  if (record->schema != 1 || !record->install_dir.is_absolute()) return base::fail("invalid local installation state");
  return record;
}

base::Result<void> store_installation_record(const fs::path& root, const InstallationRecord& record) {
  // Applies the same conditions as loading, so a record that could not be loaded again is refused
  // before anything is written.
  if (record.schema != 1 || !record.install_dir.is_absolute()) {
    return base::fail("installation state must use an absolute path");
  }
  auto bytes = serialize_installation_record(record);
  if (!bytes) return std::unexpected(bytes.error());
  return store_state_file(root, installation_state_path(root), *bytes);
}

base::Result<void> write_file_synced(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file an error instead of overwriting it, O_NOFOLLOW refuses a
  // symbolic link as the last path component, and mode 0600 gives access to the owner only.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(platform::os_error("Could not create file", path, errno));
  platform::UniqueFd fd(raw);
  base::Result<void> outcome = platform::write_all(fd.get(), bytes, path);
  // The sync runs only after a complete write, so an earlier write error is not replaced by a
  // later one.
  if (outcome && ::fsync(fd.get()) != 0) outcome = std::unexpected(platform::os_error("Could not sync file", path, errno));
  // Closed by hand because an error on close may still report lost data, and a destructor could
  // not return it. An earlier error takes precedence.
  auto closed = fd.close();
  if (outcome && !closed) outcome = closed;
  return outcome;
}

// The rename replaces an existing target in one step, so a reader sees either the old file or the
// new one. Syncing the folder then makes the new name itself durable. An error from that sync
// comes after the replacement, so a failure here does not prove that the old file is still in
// place.
base::Result<void> move_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(platform::os_error("Could not move", to, errno));
  return platform::sync_directory(to.parent_path());
}

// Builds "txn-", the wall clock in nanoseconds, a hyphen and a counter. At 1 second and 5
// nanoseconds, the first call in a process gives txn-1000000005-1. The result uses just the
// characters that check_transaction_id accepts.
base::Result<std::string> new_transaction_id() {
  static std::atomic<std::uint64_t> counter{1};
  struct timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0 || (now.tv_sec == 0 && now.tv_nsec == 0)) {
    return base::fail("second time provided was later than self");
  }
  // The seconds are widened before the multiplication, so the product is computed in 128 bits and
  // cannot overflow.
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned>(now.tv_nsec);
  std::string digits;
  unsigned __int128 rest = nanos;
  do {
    // The standard to_string has no 128-bit overload, so the digits are taken from the right and
    // each is put in front of those before it.
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  // The counter keeps ids apart within one process when two calls read the same clock value. It
  // starts again at 1 in a new process, where the time has to tell ids apart.
  return "txn-" + digits + "-" + std::to_string(counter.fetch_add(1));
}

bool check_transaction_id(std::string_view id) {
  // The length limits include the prefix: txn-1700000000000000000-12 counts 26 characters.
  if (id.size() < 4 || id.size() > 64 || id.substr(0, 4) != "txn-") return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::optional<InstallationProfile> parse_installation_profile(std::string_view text) {
  if (text == "cli") return InstallationProfile::cli;
  if (text == "gui") return InstallationProfile::gui;
  if (text == "both") return InstallationProfile::both;
  return std::nullopt;
}

std::string_view installation_profile_name(InstallationProfile profile) { return records::enum_name(profile); }

// Polls for an exclusive flock on the lock file until the timeout. The returned object takes over
// the descriptor, and the lock lasts while that stays open. The file's content plays no part.
base::Result<UpdateStateLock> UpdateStateLock::acquire(const fs::path& root, StateLockOptions options) {
  if (auto layout = storage::ensure_data_layout(root); !layout) return std::unexpected(layout.error());
  const fs::path path = update_state_lock_path(root);
  const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return std::unexpected(platform::os_error("Could not open lock file", path, errno));
  platform::UniqueFd fd(raw);
  // The steady clock keeps the wait correct when the wall clock is set during it.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return UpdateStateLock(std::move(fd));
    // EWOULDBLOCK means another holder and EINTR an interrupted call; both are worth another try.
    // Other errors would not pass with waiting, so they return at once.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(platform::os_error("Could not lock", path, errno));
    }
    // The deadline is tested after an attempt, so a zero timeout still tries once. With a timeout
    // of 100 ms and a poll of 40 ms, attempts fall at about 0, 40, 80 and 120 ms before it gives
    // up.
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("maintenance state is busy");
    std::this_thread::sleep_for(options.poll);
  }
}

// Derives the installation folder from where the helper lies: /opt/app/maintenance/helper records
// /opt/app. Without a given path, the running executable's own is used. The profile stored is gui
// or cli; this function does not write both.
base::Result<InstallationRecord> register_installation(const fs::path& root, bool gui,
                                                       std::optional<fs::path> helper_path) {
  if (!helper_path) {
    auto running = platform::current_executable_path();
    if (!running) return std::unexpected(running.error());
    helper_path = *running;
  }
  const fs::path folder = helper_path->parent_path();
  // A bare file name has an empty parent, and the root directory is its own parent; both are
  // refused.
  if (folder.empty() || folder == *helper_path) return base::fail("maintenance helper has no parent directory");
  if (folder.filename() != "maintenance") {
    return base::fail("maintenance helper is not in the installed maintenance directory");
  }
  const fs::path install_dir = folder.parent_path();
  if (install_dir.empty() || install_dir == folder) return base::fail("maintenance helper has no installation directory");
  InstallationRecord record{1, gui ? InstallationProfile::gui : InstallationProfile::cli, install_dir};
  // A relative helper path such as a/maintenance/helper passes the folder checks above and is
  // refused here, by the store's absolute-path test.
  if (auto stored = store_installation_record(root, record); !stored) return std::unexpected(stored.error());
  return record;
}

base::Result<CapsuleRecord> mark_installed(const fs::path& root, std::string_view transaction_id,
                                           StateLockOptions lock_options) {
  // The lock object lives until the function returns, so load, check and store form one step for
  // everyone who takes the same lock.
  auto lock = UpdateStateLock::acquire(root, lock_options);
  if (!lock) return std::unexpected(lock.error());
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  // The id must match the current candidate, so a late call for an earlier transaction cannot mark
  // a newer one.
  if (!registry->candidate || registry->candidate->id != transaction_id) {
    return base::fail("no pending update matches this transaction");
  }
  // Repeating the call with the same id fails here, because the phase is then installed.
  if (registry->candidate->phase != CapsulePhase::pending) return base::fail("update is not pending");
  // Changes the loaded copy only; the file follows with the store below.
  registry->candidate->phase = CapsulePhase::installed;
  if (auto stored = store_update_registry(root, *registry); !stored) return std::unexpected(stored.error());
  return *registry->candidate;
}

base::Result<std::optional<CapsuleRecord>> promote_healthy(const fs::path& root, StateLockOptions lock_options) {
  auto lock = UpdateStateLock::acquire(root, lock_options);
  if (!lock) return std::unexpected(lock.error());
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  // With no candidate there is nothing to promote, which counts as success with an empty result. A
  // candidate in another phase is an error.
  if (!registry->candidate) return std::optional<CapsuleRecord>();
  if (registry->candidate->phase != CapsulePhase::installed) {
    return base::fail("only an installed update can become healthy");
  }
  CapsuleRecord promoted = *registry->candidate;
  promoted.phase = CapsulePhase::healthy;
  // The previous last good record is replaced. This and the cleared candidate go out in a single
  // store, so the file does not show the capsule in both places or in neither.
  registry->last_good = promoted;
  registry->candidate.reset();
  if (auto stored = store_update_registry(root, *registry); !stored) return std::unexpected(stored.error());
  return std::optional<CapsuleRecord>(promoted);
}

}  // namespace keldo::updater
