// Episode file planner: where each episode of a series lives in the library folder, and whether its file is
// already there.
//
// Planning refuses plans in which two episodes would share a file (names compared without regard to case) and
// looks at the disk once to give every episode a local state. Disk errors never fail a plan: they become the
// state "not verifiable". Nothing on disk is created or changed. Thread-safe: no shared state.
//
// The folder may be large or odd: at most 2000 of its entries (and 512 of its parent's, for the sibling search)
// are read, and reaching the limit makes the answer "not verifiable" rather than partial. Symbolic links are
// never followed: a linked folder is not read and a linked file is not an episode file.
//
// It lives beside the episode keys because the two call each other: the series' default folder is planned
// here, and the plan's entries are resolved by key there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/series_records.hpp"

namespace keldo::catalogue {

// The planner reads the library's series records: the title, the language and the episodes.
using records::AnimeMetadata;
using records::EpisodeRecord;

// One byte per planned episode; the values are stored and reported as numbers.
enum class LocalFileState : std::uint8_t {
  present = 0,         // a file for the episode is in the folder
  missing = 1,         // no file for the episode
  not_verifiable = 2,  // the folder could not be read completely
  ambiguous = 3,       // more than one file or folder matches
};

struct PlannedEpisode {
  std::string episode_number;
  std::string title;
  std::string direct_url;
  std::filesystem::path path;  // the given folder joined with the episode's file name
  bool exists = false;         // exactly when `state` is present
  LocalFileState state = LocalFileState::missing;
};

struct EpisodeFilePlan {
  std::filesystem::path folder;  // the given folder, or the sibling folder the search found
  std::vector<PlannedEpisode> episodes;  // one per input episode, in input order
};

inline constexpr std::size_t kPlannerFolderEntryLimit = 2000;
inline constexpr std::size_t kPlannerParentEntryLimit = 512;

// Plans every episode of `series` in `folder`. The file name of an episode is its title checked by
// `safe_library_component`, whose errors are returned unchanged; two names equal ignoring case fail with
// "Colliding episode filenames". With `search_siblings` (set only for the series' default folder) a missing
// folder is looked for among its siblings by series name; when one is found, the plan's folder and every
// planned path are in it.
base::Result<EpisodeFilePlan> plan_episode_filenames(const AnimeMetadata& series,
                                                     const std::filesystem::path& folder, bool search_siblings);

// The canonical episode number written in a text: "01" → "1", " 12,50 " → "12.5", "3.0" → "3"; nothing for
// "7." or "1a".
std::optional<std::string> episode_number_key(std::string_view text);

// The episode number a file stem carries after "episodio", "episode" or "ep" ("Serie Ep 05" → "5").
std::optional<std::string> episode_number_from_name(std::string_view stem);

// Whether the extension is a subtitle one ("ass", "ssa", "srt", any ASCII case).
bool is_subtitle_name(const std::filesystem::path& path);

// A video extension (ts, mp4, mkv, m4v, mov, avi, mpg, webm, mpeg; any ASCII case) on an entry that is itself
// neither a folder nor a symbolic link.
bool is_video_file(const std::filesystem::path& path);

// The file to play or open for the planned episode numbered `episode_number`, which must be present: its planned
// path when that is a video file, else the one video file of its folder whose name carries the episode number
// of `key`. Nothing when there is none or more than one, the folder is missing, or it has more than 2000
// entries; other errors reading the folder are returned.
base::Result<std::optional<std::filesystem::path>> locate_episode_file(const EpisodeFilePlan& plan,
                                                                       std::string_view episode_number,
                                                                       std::string_view key);

// The state of one planned path on disk: subtitle names are missing without touching the disk; a directory or
// symbolic link is missing; any other entry is present; an error other than "not found" is not verifiable.
LocalFileState planned_path_state(const std::filesystem::path& path);

}  // namespace keldo::catalogue
