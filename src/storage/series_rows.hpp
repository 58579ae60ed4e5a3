// The series as the library's rows hold it: the records' `AnimeMetadata` and `EpisodeRecord`, assembled from
// the `anime` and `episodes` rows.
#pragma once

#include <string>
#include <vector>

#include "records/series_records.hpp"

namespace keldo::storage {

using records::AnimeMetadata;
using records::EpisodeRecord;

// first and last episode from the list's ends, total from its length, no last_updated.
AnimeMetadata new_anime_metadata(std::string title, std::string status, std::string language, std::string address,
                                 std::vector<EpisodeRecord> episodes);

}  // namespace keldo::storage
