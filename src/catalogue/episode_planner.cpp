#include "catalogue/episode_planner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "catalogue/episode_keys.hpp"
#include "html/nodes.hpp"

namespace keldo::catalogue {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFolderEntries = 2000;
constexpr std::size_t kMaxParentEntries = 512;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void set_all(std::vector<PlannedEpisode>& episodes, LocalFileState state) {
  for (auto& e : episodes) e.state = state;
}

enum class EntryKind { missing, directory, link, other, error };

// lstat, so that a symbolic link is never taken for the folder or file it names.
EntryKind entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::missing : EntryKind::error;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  return !ec && fs::is_directory(status);
}

enum class Listing { ok, not_found, failed, too_many };

// Lists at most `limit` entries of `folder`; one more makes the listing unusable.
Listing list_folder(const fs::path& folder, std::size_t limit, std::vector<fs::directory_entry>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Listing::not_found : Listing::failed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Listing::failed;
    if (out.size() == limit) return Listing::too_many;
    out.push_back(*it);
  }
  if (ec) return Listing::failed;
  return Listing::ok;
}

}  // namespace

bool is_subtitle_name(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  const std::string lower = ascii_lower(std::string_view(ext).substr(1));
  return lower == "ass" || lower == "ssa" || lower == "srt";
}

LocalFileState planned_path_state(const fs::path& path) {
  if (is_subtitle_name(path)) return LocalFileState::missing;
  switch (entry_kind(path)) {
    case EntryKind::missing:
    case EntryKind::directory:
    case EntryKind::link: return LocalFileState::missing;
    case EntryKind::error: return LocalFileState::not_verifiable;
    case EntryKind::other: return LocalFileState::present;
  }
  return LocalFileState::not_verifiable;
}

std::optional<std::string> episode_number_key(std::string_view text) {
  std::string t(base::trim(text));
  for (char& c : t)
    if (c == ',') c = '.';
  const auto dot = t.find('.');
  std::string integer = t.substr(0, dot);
  std::string fraction = dot == std::string::npos ? std::string() : t.substr(dot + 1);
  auto all_digits = [](const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!all_digits(integer)) return std::nullopt;
  if (dot != std::string::npos && !all_digits(fraction)) return std::nullopt;
  const auto nz = integer.find_first_not_of('0');
  integer = nz == std::string::npos ? "0" : integer.substr(nz);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? integer : integer + "." + fraction;
}

std::optional<std::string> episode_number_from_name(std::string_view stem) {
  const std::string lower = ascii_lower(stem);
  for (std::string_view marker : {"episodio", "episode", "ep"}) {
    std::size_t from = 0;
    while (true) {
      const auto at = lower.find(marker, from);
      if (at == std::string::npos) break;
      from = at + 1;
      if (at > 0 && is_ascii_alnum(lower[at - 1])) continue;
      const std::size_t after = at + marker.size();
      if (after < lower.size() && is_ascii_alpha(lower[after])) continue;
      std::size_t i = after;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r' ||
                                  lower[i] == '\f' || lower[i] == '\v'))
        ++i;
      std::size_t end = i;
      while (end < lower.size() && ((lower[end] >= '0' && lower[end] <= '9') || lower[end] == ',' || lower[end] == '.'))
        ++end;
      if (auto key = episode_number_key(std::string_view(lower).substr(i, end - i))) return key;
    }
  }
  return std::nullopt;
}

base::Result<EpisodeFilePlan> plan_episode_filenames(const AnimeMetadata& series, const fs::path& folder,
                                                     bool search_siblings) {
  EpisodeFilePlan plan;
  plan.folder = folder;
  std::unordered_set<std::string> lower_paths;
  for (const auto& record : series.episodes) {
    auto name = safe_library_component(record.title);
    if (!name) return std::unexpected(name.error());
    PlannedEpisode entry;
    entry.episode_number = record.episode_number;
    entry.title = record.title;
    entry.direct_url = record.direct_url;
    entry.path = folder / *name;
    if (!lower_paths.insert(base::to_lower(entry.path.string())).second)
      return base::fail("Colliding episode filenames");
    plan.episodes.push_back(std::move(entry));
  }

  fs::path chosen = folder;
  if (search_siblings) {
    switch (entry_kind(folder)) {
      case EntryKind::directory: break;
      case EntryKind::link:
      case EntryKind::other:
      case EntryKind::error: set_all(plan.episodes, LocalFileState::not_verifiable); return plan;
      case EntryKind::missing: {
        std::vector<fs::directory_entry> siblings;
        switch (list_folder(folder.parent_path(), kMaxParentEntries, siblings)) {
          case Listing::not_found: set_all(plan.episodes, LocalFileState::missing); return plan;
          case Listing::failed:
          case Listing::too_many: set_all(plan.episodes, LocalFileState::not_verifiable); return plan;
          case Listing::ok: break;
        }
        const std::string title = html::fold_text(series.title);
        const std::string with_language = title + " " + html::fold_text(series.language);
        std::vector<fs::path> matches;
        for (const auto& entry : siblings) {
          if (!is_real_directory(entry)) continue;
          const std::string name = html::fold_text(entry.path().filename().string());
          if (name == title || name == with_language) matches.push_back(entry.path());
        }
        if (matches.empty()) {
          set_all(plan.episodes, LocalFileState::missing);
          return plan;
        }
        if (matches.size() > 1) {
          set_all(plan.episodes, LocalFileState::ambiguous);
          return plan;
        }
        chosen = matches.front();
        plan.folder = chosen;
        break;
      }
    }
  }

  std::vector<fs::directory_entry> entries;
  switch (list_folder(chosen, kMaxFolderEntries, entries)) {
    case Listing::not_found: set_all(plan.episodes, LocalFileState::missing); return plan;
    case Listing::failed:
    case Listing::too_many: set_all(plan.episodes, LocalFileState::not_verifiable); return plan;
    case Listing::ok: break;
  }
  std::unordered_map<std::string, std::size_t> counted;
  for (const auto& entry : entries) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    if (ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (is_subtitle_name(entry.path())) continue;
    if (auto number = episode_number_from_name(entry.path().stem().string())) ++counted[*number];
  }
  for (auto& episode : plan.episodes) {
    episode.state = planned_path_state(chosen / episode.path.filename());
    if (auto key = episode_number_key(episode.episode_number)) {
      if (auto it = counted.find(*key); it != counted.end())
        episode.state = it->second == 1 ? LocalFileState::present : LocalFileState::ambiguous;
    }
    episode.exists = episode.state == LocalFileState::present;
  }
  return plan;
}

}  // namespace keldo::catalogue
