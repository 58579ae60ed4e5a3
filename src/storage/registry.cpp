#include "storage/registry.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "records/state_records.hpp"
#include "storage/data_root.hpp"
#include "storage/identity.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;

base::Result<void> register_opened_database(const fs::path& data_root, const fs::path& canonical_path) {
  const fs::path dir = maintenance_dir(data_root);
  if (auto made = platform::ensure_directories(dir); !made) return made;
  const fs::path registry = dir / kRegistryFileName;

  records::OpenedDatabasesRegistry record;
  auto existing = platform::read_file(registry);
  std::error_code missing;
  if (!existing && fs::symlink_status(registry, missing).type() != fs::file_type::not_found) {
    // There now, though the read found none: another program opening its first library wrote the registry in
    // between (it only ever appears whole, by a rename), so its text is read; any other failure stands.
    existing = platform::read_file(registry);
    if (!existing) return std::unexpected(existing.error());
  }
  if (existing) {
    auto parsed = records::deserialize_opened_databases_registry(*existing);
    if (!parsed) return base::fail(kRegistryUnreadableText);
    record = std::move(*parsed);
  }

  const std::string identity = database_identity(canonical_path);
  auto known = std::find_if(record.databases.begin(), record.databases.end(),
                            [&](const records::OpenedDatabase& e) { return e.identity == identity; });
  if (known != record.databases.end()) {
    known->path = canonical_path;
  } else {
    record.databases.push_back(records::OpenedDatabase{identity, canonical_path});
  }
  record.version = 1;

  auto text = records::serialize_opened_databases_registry(record);
  if (!text) return std::unexpected(text.error());
  // Nothing reads the registry but this step: a rewrite of the same text would cost two syncs and show nothing.
  if (existing && *existing == *text) return {};
  // A unique temporary name (process id, counter, random bits) and its removal on any failure: a leftover from
  // another run can never block this step.
  return platform::replace_file_atomically(registry, *text);
}

}  // namespace keldo::storage
