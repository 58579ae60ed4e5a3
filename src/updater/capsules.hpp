// Update capsules: the helper's saved, verifiable copy of one release, and the checks that guard installing and
// restoring one.
//
//   <data root>/maintenance/update-capsules/<transaction id>/
//     setup.exe                 the installer, byte for byte as received
//     release.json              the release document (pretty, keys in ascending byte order, no final line feed)
//     setup.exe.sig             the minisign signature file (base64-decoded from the release)
//     kel-do-update-helper.exe  a byte copy of the helper that wrote the capsule
//
// A capsule is staged in "<id>.writing" (made without parents, mode 0700, each file created new and fsync'd),
// moved to its name in one rename and the capsules folder fsync'd; a failure removes the staging tree. A capsule
// is never changed or removed afterwards. Registry updates hold the update-state lock (state_files.hpp).
// Single-threaded per process; ids keep two processes' capsules apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "updater/release.hpp"
#include "updater/state_files.hpp"

namespace keldo::updater {

inline constexpr std::size_t kReleaseNotesLimit = 4096;
// The newest library-data schema a restored installation can read.
inline constexpr std::uint32_t kRecoverySchemaLimit = 4;

struct CapsuleFiles {
  std::filesystem::path dir;
  std::filesystem::path setup;
  std::filesystem::path release;
  std::filesystem::path signature;
  std::filesystem::path helper;
};

struct SavedCapsule {
  base::json::Value release;
  std::string signature;
  std::string installer;
};

std::filesystem::path capsules_root(const std::filesystem::path& root);
base::Result<std::filesystem::path> capsule_dir(const std::filesystem::path& root, std::string_view id);
base::Result<CapsuleFiles> capsule_files(const std::filesystem::path& root, const CapsuleRecord& record);

// release.json's bytes.
std::string serialize_release_document(const base::json::Value& release);

// What a capsule is written from; `helper` is the executable whose bytes the capsule keeps.
struct CapsuleContent {
  std::string version;
  std::optional<std::string> notes;  // as received; cleaned here
  base::json::Value release;
  std::string signature;
  std::string installer;
  std::filesystem::path helper;
};

base::Result<void> write_capsule(const std::filesystem::path& staging, const CapsuleContent& content,
                                 const std::filesystem::path& capsule);
// A new capsule becomes the pending candidate (a previous candidate leaves the registry, its folder stays).
base::Result<CapsuleRecord> register_candidate(const std::filesystem::path& root, const CapsuleContent& content,
                                               StateLockOptions lock = {});
// The first installed version: a capsule registered straight as the healthy last_good.
base::Result<CapsuleRecord> bootstrap_initial(const std::filesystem::path& root, const CapsuleContent& content,
                                              StateLockOptions lock = {});
base::Result<CapsuleRecord> last_good_capsule(const std::filesystem::path& root);
base::Result<void> check_capsule_complete(const CapsuleFiles& files);
base::Result<SavedCapsule> read_capsule(const CapsuleFiles& files);

base::Result<void> check_signature_sidecar(const ReleaseUpdate& update, std::string_view signature);
// The download address must be https on the manifest endpoint's origin (scheme, host, non-default port).
base::Result<void> check_payload_origin(std::string_view download_url, std::string_view manifest_endpoint);
base::Result<void> check_installed_candidate(const std::filesystem::path& root, const CapsuleRecord& candidate,
                                             std::string_view running_version);
// Opens the library database read-only (a guard must never create it) and refuses a schema_version table
// whose version text is a number above the recovery limit.
base::Result<void> check_restore_schema(const std::filesystem::path& root);

std::string sanitize_release_notes(std::string_view text);

}  // namespace keldo::updater
