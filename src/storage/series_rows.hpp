// The series as the library's rows hold it. Interim shapes until the library records land; the fields and
// their meaning are those of the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldo::storage {

struct EpisodeRecord {
  std::string episode_number;
  double sort_value = 0.0;
  std::string title;
  std::string direct_url;
  friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};

struct AnimeMetadata {
  std::string title;
  std::string status;
  std::string language;
  std::optional<std::string> first_episode;
  std::optional<std::string> last_episode;
  std::uint64_t total_episodes = 0;
  std::string source_url;
  std::optional<std::string> last_updated;
  std::vector<EpisodeRecord> episodes;
  friend bool operator==(const AnimeMetadata&, const AnimeMetadata&) = default;
};

// first and last episode from the list's ends, total from its length, no last_updated.
AnimeMetadata new_anime_metadata(std::string title, std::string status, std::string language, std::string address,
                                 std::vector<EpisodeRecord> episodes);

}  // namespace keldo::storage
