#include "storage/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/identity.hpp"
#include "storage/snapshot.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

struct Entry {
  std::string identity;
  std::string path;
};

// Reads the record in its object form {"version":N,"databases":[...]} or its array form [N,[...]]; entries
// likewise as {"identity":..,"path":..} or [identity, path]. Undeclared keys are skipped.
bool read_registry(const json::Value& value, std::vector<Entry>& out) {
  const json::Value* version = nullptr;
  const json::Value* databases = nullptr;
  if (const auto* object = value.as_object()) {
    version = object->find("version");
    databases = object->find("databases");
  } else if (const auto* array = value.as_array()) {
    if (array->size() != 2) return false;
    version = &(*array)[0];
    databases = &(*array)[1];
  } else {
    return false;
  }
  if (version == nullptr || databases == nullptr) return false;
  const auto v = version->as_u64();
  if (!v || *v > 255) return false;
  const auto* list = databases->as_array();
  if (list == nullptr) return false;
  for (const json::Value& item : *list) {
    const json::Value* identity = nullptr;
    const json::Value* path = nullptr;
    if (const auto* object = item.as_object()) {
      identity = object->find("identity");
      path = object->find("path");
    } else if (const auto* array = item.as_array()) {
      if (array->size() != 2) return false;
      identity = &(*array)[0];
      path = &(*array)[1];
    } else {
      return false;
    }
    if (identity == nullptr || path == nullptr || !identity->is_string() || !path->is_string()) return false;
    out.push_back(Entry{*identity->as_string(), *path->as_string()});
  }
  return true;
}

base::Result<std::string> write_registry(const std::vector<Entry>& entries) {
  std::string out = "{\"version\":1,\"databases\":[";
  bool first = true;
  for (const Entry& e : entries) {
    if (!json::is_valid_utf8(e.path)) return base::fail("path contains invalid UTF-8 characters");
    if (!first) out += ',';
    first = false;
    out += "{\"identity\":";
    json::append_string(out, e.identity);
    out += ",\"path\":";
    json::append_string(out, e.path);
    out += '}';
  }
  out += "]}";
  return out;
}

base::Result<void> replace_registry(const fs::path& registry, std::string_view text) {
  const fs::path dir = registry.parent_path();
  // The process id keeps the names of concurrent processes apart; the sequence those of one process.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    temp = dir / fmt::format(".opened-databases-{}-{}.tmp", ::getpid(), next_storage_sequence());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    const int e = errno;
    if (e != EEXIST || attempt >= 31) return std::unexpected(platform::os_error("Could not create file", temp, e));
  }
  platform::UniqueFd file(fd);
  auto discard = [&](base::Error error) -> base::Result<void> {
    file = platform::UniqueFd();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto w = platform::write_all(file.get(), text, temp); !w) return discard(w.error());
  if (::fsync(file.get()) != 0) return discard(platform::os_error("Could not sync file", temp, errno));
  if (auto c = file.close(); !c) return discard(c.error());
  if (::rename(temp.c_str(), registry.c_str()) != 0) {
    return discard(platform::os_error("Could not replace file", registry, errno));
  }
  return platform::sync_directory(dir);
}

}  // namespace

base::Result<void> register_opened_database(const fs::path& data_root, const fs::path& canonical_path) {
  const fs::path dir = maintenance_dir(data_root);
  if (auto made = platform::ensure_directories(dir); !made) return made;
  const fs::path registry = dir / kRegistryFileName;

  std::vector<Entry> entries;
  auto fd = ::open(registry.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    auto text = platform::read_file(registry);
    if (!text) return std::unexpected(text.error());
    auto value = json::parse(*text);
    if (!value || !read_registry(*value, entries)) return base::fail(kRegistryUnreadableText);
  } else if (errno != ENOENT) {
    return std::unexpected(platform::os_error("Could not open file", registry, errno));
  }

  const std::string identity = database_identity(canonical_path);
  const std::string& path_text = canonical_path.native();
  bool found = false;
  for (Entry& e : entries) {
    if (e.identity == identity) {
      e.path = path_text;
      found = true;
      break;
    }
  }
  if (!found) entries.push_back(Entry{identity, path_text});

  auto text = write_registry(entries);
  if (!text) return std::unexpected(text.error());
  return replace_registry(registry, *text);
}

}  // namespace keldo::storage
