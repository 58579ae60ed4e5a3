// The built-in example library: two series made of constant data, shown by the desktop page without a
// database, a network or a library folder. Nothing is read or written and nothing can fail. Pure.
#pragma once

#include <optional>
#include <string_view>

#include "library/library_records.hpp"

namespace keldo::library {

inline constexpr std::string_view kExampleHarbourAddress = "offline://kel-do/example/linea-porto";
inline constexpr std::string_view kExamplePaperAddress = "offline://kel-do/example/stagione-carta";

LibrarySnapshot example_library_snapshot();
// None unless the address is one of the two examples, compared whole.
std::optional<SeriesDetail> example_series_detail(std::string_view address);
EpisodeEntry example_episode_entry(std::string_view number, std::string_view title, EpisodeLocalState local_state);
EditorialView example_editorial_view(std::string_view title);

}  // namespace keldo::library
