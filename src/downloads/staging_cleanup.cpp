#include "downloads/staging_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace keldo::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".kel-do-owned-";
constexpr std::string_view kSuffix = ".part";
// Series folders sit a few levels below the library folder (state, language, title); nothing deeper is ours.
constexpr int kDeepestFolder = 6;

std::optional<std::int64_t> digits_value(std::string_view text) {
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (text.empty() || text.size() > 18 || !digits) return std::nullopt;
  auto value = base::parse_unsigned_decimal(text);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// The file at `path` when it is the regular file of that identity, removed by name.
bool remove_if_same_file(const fs::path& path, std::uint64_t device, std::uint64_t inode) {
  platform::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::optional<StagingName> parse_staging_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto presence = digits_value(rest.substr(0, first));
  auto item = digits_value(rest.substr(first + 1, second - first - 1));
  auto attempt = digits_value(rest.substr(second + 1));
  if (!presence || !item || !attempt) return std::nullopt;
  return StagingName{*presence, *item, *attempt};
}

base::Result<std::uint64_t> remove_dead_staging(storage::Connection& connection) {
  // A path is kept while an attempt naming it is its item's current one and not settled for good (queued,
  // running, waiting for verification, or proven but not yet published), while an attempt naming it could be
  // resumed (a checkpoint with a validator, allowed, of an unproven item whose series is still the same one), and
  // while its episode waits paused on a refused resume: the user was told the partial file is kept until the
  // next try downloads the episode afresh.
  auto stmt = connection.prepare(
      "SELECT a.stage_path,a.device,a.file_id,a.presence FROM download_attempt a WHERE a.rowid=(SELECT min(o.rowid) "
      "FROM download_attempt o WHERE o.stage_path=a.stage_path) AND NOT EXISTS(SELECT 1 FROM download_attempt b "
      "JOIN download_item y ON y.id=b.item_id WHERE b.stage_path=a.stage_path AND ("
      "(b.attempt=y.attempt AND (y.state IN ('queued','running','cancelling','verify') OR "
      "(y.proof IS NOT NULL AND y.state<>'completed'))) OR "
      "(b.resume_allowed=1 AND b.validator IS NOT NULL AND b.received>0 AND b.checkpoint_sha256 IS NOT NULL "
      "AND y.proof IS NULL "
      "AND y.state IN ('queued','running','cancelling','failed','cancelled','paused','interrupted') "
      "AND EXISTS(SELECT 1 FROM anime_urls u WHERE u.url=y.source_url AND u.presence_token=y.presence)) OR "
      "EXISTS(SELECT 1 FROM download_item z WHERE z.state='paused' AND z.reason='resume_unverified' "
      "AND z.source_url=y.source_url AND z.presence=y.presence AND z.episode_key=y.episode_key)))");
  if (!stmt) return std::unexpected(stmt.error());
  struct Dead {
    fs::path path;
    std::optional<std::uint64_t> device, inode;
    std::int64_t presence;
  };
  std::vector<Dead> dead;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    dead.push_back({fs::path(stmt->column_text(0)), base::parse_unsigned_decimal(stmt->column_text(1)),
                    base::parse_unsigned_decimal(stmt->column_text(2)), stmt->column_int64(3)});
  }
  std::uint64_t removed = 0;
  for (const Dead& d : dead) {
    auto name = parse_staging_name(d.path.filename().native());
    if (!d.path.is_absolute() || !name || name->presence != d.presence || !d.device || !d.inode) continue;
    if (remove_if_same_file(d.path, *d.device, *d.inode)) ++removed;
  }
  return removed;
}

base::Result<std::uint64_t> remove_unrecorded_staging(storage::Connection& connection, const fs::path& library_root) {
  std::error_code ec;
  const fs::path root = fs::canonical(library_root, ec);
  if (ec) return std::uint64_t{0};  // no library folder yet: nothing of ours can be in it
  auto named = connection.prepare("SELECT EXISTS(SELECT 1 FROM download_attempt WHERE stage_path=?)");
  if (!named) return std::unexpected(named.error());
  auto item = connection.prepare("SELECT EXISTS(SELECT 1 FROM download_item WHERE id=? AND presence=?)");
  if (!item) return std::unexpected(item.error());
  auto holds = [](storage::Statement& stmt) -> base::Result<bool> {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    const bool yes = *row && stmt.column_int64(0) != 0;
    stmt.reset();
    return yes;
  };
  std::uint64_t removed = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() >= kDeepestFolder) it.disable_recursion_pending();
    auto name = parse_staging_name(it->path().filename().native());
    if (!name) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) continue;
    if (auto b = named->bind_all(it->path().string()); !b) return std::unexpected(b.error());
    auto recorded = holds(*named);
    if (!recorded) return std::unexpected(recorded.error());
    if (*recorded) continue;  // the ledger's own pass judges it
    if (auto b = item->bind_all(name->item, name->presence); !b) return std::unexpected(b.error());
    auto ours = holds(*item);
    if (!ours) return std::unexpected(ours.error());
    const auto device = static_cast<std::uint64_t>(st.st_dev), inode = static_cast<std::uint64_t>(st.st_ino);
    if (*ours && remove_if_same_file(it->path(), device, inode)) ++removed;
  }
  return removed;
}

}  // namespace keldo::downloads
