/*
 * Plans where each episode of a series belongs on disk, judges whether it is already there, and
 * later finds the actual file. `plan_episode_filenames` builds the paths from the titles, settles
 * on a folder, lists it once and derives every episode's state from the planned path, the
 * published names and the episode numbers in file names. `locate_episode_file` takes such a plan
 * and lists the folder again, since the file may bear another name than the planned one. Doubt is
 * kept apart from absence throughout: a folder that cannot be read or is too full gives
 * `not_verifiable`, not `missing`.
 */
#include "catalogue/episode_planner.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/text.hpp"
#include "catalogue/episode_keys.hpp"
#include "html/nodes.hpp"
#include "platform/directory_reader.hpp"
#include "platform/files.hpp"

namespace keldo::catalogue {

namespace {

namespace fs = std::filesystem;
using platform::DirectoryReader;
using platform::EntryType;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension without its dot, in ASCII lower case; empty when there is none.
std::string lower_extension(const fs::path& path) {
  // A lone trailing dot yields the extension ".", and a name such as ".mp4" yields none, because a
  // leading dot starts a hidden name; both end up empty here.
  const std::string ext = path.extension().string();
  return ext.size() < 2 ? std::string() : ascii_lower(std::string_view(ext).substr(1));
}

bool is_letter(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_letter_or_digit(char32_t cp) {
  if (is_letter(cp)) return true;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  // A broken sequence becomes U+FFFD, which is neither letter nor digit, so it separates words in
  // `episode_number_from_name`. The loop relies on the decoder moving `pos` forward in that case
  // too.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(base::decode_code_point(text, pos).value_or(U'\uFFFD'));
  return out;
}

bool is_subtitle_name_text(std::string_view name) {
  const std::string ext = lower_extension(fs::path(name));
  return ext == "ass" || ext == "ssa" || ext == "srt";
}

// Sets the state but not `exists`, so it serves only for outcomes other than `present`.
void set_all(std::vector<PlannedEpisode>& episodes, LocalFileState state) {
  for (auto& e : episodes) e.state = state;
}

enum class Listing { ok, not_found, failed, too_many };

// Lists at most `limit` entries of `folder` (a link in its place is not followed); one more makes the listing
// unusable, and so does an entry whose type cannot be read.
Listing list_folder(const fs::path& folder, std::size_t limit, std::vector<platform::DirectoryEntry>& out,
                    int* error_number = nullptr) {
  DirectoryReader reader(folder, DirectoryReader::Follow::never);
  if (error_number) *error_number = reader.error_number();
  if (!reader.is_open()) return reader.not_found() ? Listing::not_found : Listing::failed;
  platform::DirectoryEntry entry;
  while (true) {
    switch (reader.next(entry)) {
      case DirectoryReader::Step::end: return Listing::ok;
      case DirectoryReader::Step::failed:
        if (error_number) *error_number = reader.error_number();
        return Listing::failed;
      case DirectoryReader::Step::entry: break;
    }
    if (entry.type == EntryType::unreadable) return Listing::failed;
    // `out` must come in empty, since its size is the count. With a limit of 3, three entries are
    // fine and the fourth gives `too_many`. On any result but `ok` the list may be partial and
    // must not be used.
    if (out.size() == limit) return Listing::too_many;
    out.push_back(entry);
  }
}

// Links do not count, even when they point at a file.
bool is_file_entry(const platform::DirectoryEntry& entry) { return entry.type == EntryType::file; }

// A file the downloader published for a planned name without an extension carries the media's extension
// ("Il ritorno" becomes "Il ritorno.mp4"): an entry whose stem is exactly the planned name and whose extension
// is 2 to 5 ASCII letters or digits (subtitles aside) is that planned file too.
// The planned name an entry stands for in that form, or nothing.
std::optional<std::string_view> published_stem(std::string_view entry_name) {
  const auto dot = entry_name.rfind('.');
  // A dot at the start leaves no stem, so ".mp4" stands for no planned name. The returned view
  // refers to the caller's text.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = entry_name.substr(dot + 1);
  if (ext.size() < 2 || ext.size() > 5) return std::nullopt;
  for (const char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  if (is_subtitle_name_text(entry_name)) return std::nullopt;
  return entry_name.substr(0, dot);
}

// The sibling-folder search for a default folder that is not there: its parent's real subfolders named as the
// series, with or without its language.
std::variant<fs::path, LocalFileState> find_sibling_folder(const AnimeMetadata& series, const fs::path& folder) {
  std::vector<platform::DirectoryEntry> siblings;
  // A missing parent proves that no sibling exists, while an unreadable or overfull one proves
  // nothing, hence the different states.
  switch (list_folder(folder.parent_path(), kPlannerParentEntryLimit, siblings)) {
    case Listing::not_found: return LocalFileState::missing;
    case Listing::failed:
    case Listing::too_many: return LocalFileState::not_verifiable;
    case Listing::ok: break;
  }
  const std::string title = html::fold_text(series.title);
  const std::string with_language = title + " " + html::fold_text(series.language);
  std::vector<fs::path> matches;
  for (const auto& entry : siblings) {
    if (entry.type != EntryType::directory) continue;
    const std::string name = html::fold_text(entry.name);
    // Titles and folder names are compared after the same folding. Either form is accepted, so a
    // folder with the title alone next to one with title and language makes two matches, and the
    // result is ambiguous.
    if (name == title || name == with_language) matches.push_back(folder.parent_path() / entry.name);
  }
  if (matches.empty()) return LocalFileState::missing;
  if (matches.size() > 1) return LocalFileState::ambiguous;
  return matches.front();
}

}  // namespace

bool is_subtitle_name(const fs::path& path) { return is_subtitle_name_text(path.string()); }

bool is_video_file(const fs::path& path) {
  static constexpr std::string_view kVideo[] = {"ts", "mp4", "mkv", "m4v", "mov", "avi", "mpg", "webm", "mpeg"};
  const std::string ext = lower_extension(path);
  // The extension is tested first, so other names cost no disk access. The type check then turns
  // away directories and links that merely bear a video name.
  if (std::find(std::begin(kVideo), std::end(kVideo), ext) == std::end(kVideo)) return false;
  int error = 0;
  return platform::entry_type_of(path, error) == EntryType::file;
}

LocalFileState planned_path_state(const fs::path& path) {
  // A subtitle never counts as the episode, even if the planned title itself ends in ".srt".
  if (is_subtitle_name(path)) return LocalFileState::missing;
  int error = 0;
  switch (platform::entry_type_of(path, error)) {
    case EntryType::directory:
    case EntryType::link: return LocalFileState::missing;
    case EntryType::file: return LocalFileState::present;
    case EntryType::unreadable: break;
  }
  // ENOENT and ENOTDIR both prove that nothing can be at this path. Other errors, such as a
  // refused permission, leave the question open.
  return error == ENOENT || error == ENOTDIR ? LocalFileState::missing : LocalFileState::not_verifiable;
}

// Gives one spelling per number, so that names and page numbers can be compared: "07" gives "7",
// "5,50" gives "5.5", "3.0" gives "3" and "000" gives "0". This is looser than `EpisodeKey`, where
// "07" and "7" differ. Working on text keeps long numbers exact.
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
  // The split is at the first dot, so "1.2.3" leaves "2.3" as its fraction and is refused, as are
  // "5." and ".5".
  if (dot != std::string::npos && !all_digits(fraction)) return std::nullopt;
  const auto nz = integer.find_first_not_of('0');
  integer = nz == std::string::npos ? "0" : integer.substr(nz);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? integer : integer + "." + fraction;
}

std::optional<std::string> episode_number_from_name(std::string_view stem) {
  const std::vector<char32_t> text = code_points(base::to_lower(stem));
  // The order of the markers beats their position: "ep 3 episodio 4" gives "4".
  for (std::u32string_view marker : {U"episodio", U"episode", U"ep"}) {
    for (std::size_t at = 0; at + marker.size() <= text.size(); ++at) {
      if (!std::equal(marker.begin(), marker.end(), text.begin() + static_cast<std::ptrdiff_t>(at))) continue;
      // The marker must stand as a word of its own: the "ep" in "step 3" follows a letter, and the
      // one in "episodio" is followed by one. A digit directly after is allowed, so "ep07" gives
      // "7".
      if (at > 0 && is_letter_or_digit(text[at - 1])) continue;
      const std::size_t after = at + marker.size();
      if (after < text.size() && is_letter(text[after])) continue;
      std::size_t i = after;
      while (i < text.size() && base::is_white_space(text[i])) ++i;
      std::string run;
      for (; i < text.size() && ((text[i] >= U'0' && text[i] <= U'9') || text[i] == U',' || text[i] == U'.'); ++i)
        run.push_back(static_cast<char>(text[i]));
      // A run that is empty or no number does not end the search; the next position is tried.
      if (auto key = episode_number_key(run)) return key;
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
    // One title that cannot be a file name fails the whole plan, not just its episode.
    auto name = safe_library_component(record.title);
    if (!name) return std::unexpected(name.error());
    PlannedEpisode entry;
    entry.episode_number = record.episode_number;
    entry.title = record.title;
    entry.direct_url = record.direct_url;
    entry.path = folder / *name;
    // Paths are compared in lower case because a disk may ignore case: "Finale" and "FINALE" would
    // be one file there, and one episode would stand for the other.
    if (!lower_paths.insert(base::to_lower(entry.path.string())).second)
      return base::fail("Colliding episode filenames");
    plan.episodes.push_back(std::move(entry));
  }

  if (search_siblings) {
    int error = 0;
    switch (platform::entry_type_of(folder, error)) {
      case EntryType::directory: break;
      case EntryType::link:
      case EntryType::file: set_all(plan.episodes, LocalFileState::not_verifiable); return plan;
      case EntryType::unreadable: {
        // Only a folder that is certainly absent starts the sibling search. After any other error
        // the folder may well exist, and a sibling could be the wrong choice.
        if (error != ENOENT) {
          set_all(plan.episodes, LocalFileState::not_verifiable);
          return plan;
        }
        auto found = find_sibling_folder(series, folder);
        if (auto* state = std::get_if<LocalFileState>(&found)) {
          set_all(plan.episodes, *state);
          return plan;
        }
        // The episodes' files belong beside the ones already there: playing, opening and downloading all use
        // the planned paths.
        plan.folder = std::get<fs::path>(found);
        // Only the folder part changes; the file name made from the title is kept.
        for (auto& episode : plan.episodes) episode.path = plan.folder / episode.path.filename();
        break;
      }
    }
  }

  std::vector<platform::DirectoryEntry> entries;
  switch (list_folder(plan.folder, kPlannerFolderEntryLimit, entries)) {
    case Listing::not_found: set_all(plan.episodes, LocalFileState::missing); return plan;
    case Listing::failed:
    case Listing::too_many: set_all(plan.episodes, LocalFileState::not_verifiable); return plan;
    case Listing::ok: break;
  }
  std::unordered_map<std::string, std::size_t> counted;
  // The keys are views into the names held by `entries`, so that list must not change while this
  // map is in use.
  std::unordered_map<std::string_view, std::size_t> published;
  for (const auto& entry : entries) {
    if (!is_file_entry(entry)) continue;
    if (auto stem = published_stem(entry.name)) ++published[*stem];
    // Without this, "Ep 5.mp4" and "Ep 5.srt" would count as two files for episode 5 and make it
    // ambiguous.
    if (is_subtitle_name(entry.name)) continue;
    if (auto number = episode_number_from_name(fs::path(entry.name).stem().string())) ++counted[*number];
  }
  for (auto& episode : plan.episodes) {
    // Three findings in rising priority: the planned path itself, the published form of its name,
    // then the count by number. Each one overrides the state before it when it has something to
    // say.
    episode.state = planned_path_state(episode.path);
    if (auto it = published.find(episode.path.filename().native()); it != published.end()) {
      // The bare planned file is counted along with the published ones: "Il ritorno" beside "Il
      // ritorno.mp4" makes 2, which is ambiguous.
      const std::size_t files = it->second + (episode.state == LocalFileState::present ? 1 : 0);
      episode.state = files == 1 ? LocalFileState::present : LocalFileState::ambiguous;
    }
    if (auto key = episode_number_key(episode.episode_number)) {
      // A single file with the right number makes the episode present even if nothing lies at the
      // planned path: "Serie Ep 05.mkv" serves episode "5". Two such files are ambiguous even when
      // one is the planned file. `locate_episode_file` finds the real path.
      if (auto it = counted.find(*key); it != counted.end())
        episode.state = it->second == 1 ? LocalFileState::present : LocalFileState::ambiguous;
    }
    episode.exists = episode.state == LocalFileState::present;
  }
  return plan;
}

base::Result<std::optional<fs::path>> locate_episode_file(const EpisodeFilePlan& plan,
                                                          std::string_view episode_number, std::string_view key) {
  using Found = std::optional<fs::path>;
  const auto episode = std::find_if(plan.episodes.begin(), plan.episodes.end(),
                                    [&](const PlannedEpisode& e) { return e.episode_number == episode_number; });
  // The episode number is matched byte for byte, and any state but `present` gives nothing without
  // touching the disk.
  if (episode == plan.episodes.end() || episode->state != LocalFileState::present) return Found{};
  // The attempts run from the most certain to the least: the planned path, its published form,
  // then the number in the name.
  if (is_video_file(episode->path)) return Found{episode->path};
  const fs::path folder = episode->path.parent_path();
  std::vector<platform::DirectoryEntry> entries;
  int error = 0;
  switch (list_folder(folder, kPlannerFolderEntryLimit, entries, &error)) {
    // The folder may have vanished or filled up since the plan was made; that gives nothing, and
    // only a failed listing is reported as an error.
    case Listing::not_found:
    case Listing::too_many: return Found{};
    case Listing::failed: return std::unexpected(platform::os_error("Cannot list the episode folder", folder, error));
    case Listing::ok: break;
  }
  // The published form of the planned name, when it is the one planned file and a video.
  const std::string planned_name = episode->path.filename().string();
  Found published;
  std::size_t published_count = 0;
  for (const auto& entry : entries) {
    if (!is_file_entry(entry) || published_stem(entry.name) != std::optional<std::string_view>(planned_name)) continue;
    ++published_count;
    published = folder / entry.name;
  }
  // A count of one also guarantees that `published` holds a path. With several candidates none is
  // preferred, and the search by number decides.
  if (published_count == 1 && is_video_file(*published)) return published;
  // A key that is not a number, such as "SP", ends here, since there is nothing to compare with
  // the file names.
  const auto wanted = episode_number_key(key);
  if (!wanted) return Found{};
  Found only;
  for (const auto& entry : entries) {
    if (!is_file_entry(entry)) continue;
    const fs::path path = folder / entry.name;
    if (!is_video_file(path) || episode_number_from_name(fs::path(entry.name).stem().string()) != wanted) continue;
    // A second video with the same number makes the choice a guess, so nothing is returned.
    if (only) return Found{};
    only = path;
  }
  return only;
}

}  // namespace keldo::catalogue
