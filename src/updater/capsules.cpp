#include "updater/capsules.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "net/url/url.hpp"
#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/sqlite.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;

fs::path capsules_root(const fs::path& root) { return storage::maintenance_dir(root) / "update-capsules"; }

base::Result<fs::path> capsule_dir(const fs::path& root, std::string_view id) {
  if (!check_transaction_id(id)) return base::fail("invalid updater transaction id");
  return capsules_root(root) / std::string(id);
}

base::Result<CapsuleFiles> capsule_files(const fs::path& root, const CapsuleRecord& record) {
  auto dir = capsule_dir(root, record.id);
  if (!dir) return std::unexpected(dir.error());
  return CapsuleFiles{*dir, *dir / "setup.exe", *dir / "release.json", *dir / "setup.exe.sig",
                      *dir / "kel-do-update-helper.exe"};
}

std::string serialize_release_document(const base::json::Value& release) {
  return base::json::write_pretty(release, {.sort_keys = true});
}

base::Result<void> write_capsule(const fs::path& staging, const CapsuleContent& content, const fs::path& capsule) {
  if (auto w = write_file_synced(staging / "setup.exe", content.installer); !w) return w;
  if (auto w = write_file_synced(staging / "release.json", serialize_release_document(content.release)); !w) return w;
  if (auto w = write_file_synced(staging / "setup.exe.sig", content.signature); !w) return w;
  auto helper = platform::read_file(content.helper);
  if (!helper) return std::unexpected(helper.error());
  if (auto w = write_file_synced(staging / "kel-do-update-helper.exe", *helper); !w) return w;
  return move_over(staging, capsule);
}

base::Result<CapsuleRecord> register_candidate(const fs::path& root, const CapsuleContent& content,
                                               StateLockOptions lock_options) {
  auto installation = load_installation_record(root);
  if (!installation) return std::unexpected(installation.error());
  auto id = new_transaction_id();
  if (!id) return std::unexpected(id.error());
  auto dir = capsule_dir(root, *id);
  if (!dir) return std::unexpected(dir.error());
  if (auto layout = storage::ensure_data_layout(root); !layout) return std::unexpected(layout.error());
  if (auto made = platform::ensure_directories(capsules_root(root)); !made) return std::unexpected(made.error());
  const fs::path staging = capsules_root(root) / (*id + ".writing");
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return std::unexpected(platform::os_error("Could not create folder", staging, errno));
  }
  if (auto written = write_capsule(staging, content, *dir); !written) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(written.error());
  }
  CapsuleRecord record{*id, content.version, CapsulePhase::pending, installation->profile,
                       content.notes ? std::optional<std::string>(sanitize_release_notes(*content.notes))
                                     : std::nullopt};
  auto lock = UpdateStateLock::acquire(root, lock_options);
  if (!lock) return std::unexpected(lock.error());
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  registry->candidate = record;
  if (auto stored = store_update_registry(root, *registry); !stored) return std::unexpected(stored.error());
  return record;
}

base::Result<CapsuleRecord> bootstrap_initial(const fs::path& root, const CapsuleContent& content,
                                              StateLockOptions lock_options) {
  auto record = register_candidate(root, content, lock_options);
  if (!record) return std::unexpected(record.error());
  record->phase = CapsulePhase::healthy;
  auto lock = UpdateStateLock::acquire(root, lock_options);
  if (!lock) return std::unexpected(lock.error());
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  registry->candidate.reset();
  registry->last_good = *record;
  if (auto stored = store_update_registry(root, *registry); !stored) return std::unexpected(stored.error());
  return record;
}

base::Result<CapsuleRecord> last_good_capsule(const fs::path& root) {
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  if (registry->last_good && registry->last_good->phase == CapsulePhase::healthy) return *registry->last_good;
  return base::fail("no verified last-good capsule is registered");
}

base::Result<void> check_capsule_complete(const CapsuleFiles& files) {
  for (const fs::path* file : {&files.setup, &files.release, &files.signature, &files.helper}) {
    struct stat st{};
    if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::fail("incomplete local update capsule");
  }
  return {};
}

base::Result<SavedCapsule> read_capsule(const CapsuleFiles& files) {
  auto release_text = platform::read_file(files.release);
  if (!release_text) return std::unexpected(release_text.error());
  auto release = base::json::parse(*release_text);
  if (!release) return std::unexpected(release.error());
  auto signature = platform::read_file(files.signature);
  if (!signature) return std::unexpected(signature.error());
  auto installer = platform::read_file(files.setup);
  if (!installer) return std::unexpected(installer.error());
  return SavedCapsule{std::move(*release), std::move(*signature), std::move(*installer)};
}

base::Result<void> check_signature_sidecar(const ReleaseUpdate& update, std::string_view signature) {
  auto decoded = base::base64_decode(update.signature);
  if (!decoded) return std::unexpected(decoded.error());
  if (*decoded != signature) return base::fail("saved signature sidecar does not match release metadata");
  return {};
}

base::Result<void> check_payload_origin(std::string_view download_url, std::string_view manifest_endpoint) {
  auto allowed = net::Url::parse(manifest_endpoint);
  auto url = net::Url::parse(download_url);
  if (!allowed || !url || url->scheme() != "https" || url->origin() != allowed->origin()) {
    return base::fail("update payload origin is not allowed");
  }
  return {};
}

base::Result<void> check_installed_candidate(const fs::path& root, const CapsuleRecord& candidate,
                                             std::string_view running_version) {
  if (candidate.phase != CapsulePhase::installed) return base::fail("candidate has not been marked installed by the setup");
  if (candidate.version != running_version) {
    return base::fail("installed capsule version does not match this maintenance helper");
  }
  auto installation = load_installation_record(root);
  if (!installation) return std::unexpected(installation.error());
  if ((candidate.profile == InstallationProfile::cli) != (installation->profile == InstallationProfile::cli)) {
    return base::fail("installed capsule profile does not match registered installation");
  }
  return {};
}

base::Result<void> check_restore_schema(const fs::path& root) {
  auto path = storage::database_path(root);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return {};
  auto db = storage::Connection::open(*path, storage::OpenMode::read_only);
  if (!db) return std::unexpected(db.error());
  auto exists = db->query_int64(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version')");
  if (!exists) return std::unexpected(exists.error());
  if (!exists->value_or(0)) return {};
  auto statement = db->prepare("SELECT version FROM schema_version LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  auto text = statement->column_text_strict(0);
  if (!text) return std::unexpected(text.error());
  if (!base::is_valid_utf8(*text)) return base::fail("schema_version holds text that is not valid UTF-8");
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Only a whole unsigned 32-bit number is a schema number; anything else is not ours to judge.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return {};
  if (version > kRecoverySchemaLimit) return base::fail("the local data schema is newer than this recovery capsule");
  return {};
}

std::string sanitize_release_notes(std::string_view text) {
  std::string out;
  bool in_tag = false;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < kReleaseNotesLimit) {
    const std::size_t start = pos;
    const std::optional<char32_t> decoded = base::decode_code_point(text, pos);
    const char32_t c = decoded.value_or(U'\uFFFD');
    if (c == U'<') {
      in_tag = true;
      if (out.empty() || out.back() != ' ') out += ' ';
    } else if (c == U'>') {
      in_tag = false;
    } else if (in_tag || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      if (!in_tag && (c == U'\t' || c == U'\n' || c == U'\r')) out += ' ';
    } else {
      out.append(decoded ? text.substr(start, pos - start) : std::string_view("\xEF\xBF\xBD"));
      in_tag = false;
    }
  }
  std::string joined;
  for (std::string_view word : base::split_white_space(out)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return joined;
}

}  // namespace keldo::updater
