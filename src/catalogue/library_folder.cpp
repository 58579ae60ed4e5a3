// The series folder and the choice of one planned episode: the parts of the episode keys that go through the
// episode file planner, kept apart from the pure key and name rules.
#include "catalogue/episode_keys.hpp"

namespace keldo::catalogue {

base::Result<EpisodeFilePlan> series_library_folder(const AnimeMetadata& series,
                                                    const std::filesystem::path& library_root) {
  const char* status_folder = series.status == "finito" ? "completi" : "in_corso";
  auto language = safe_library_component(language_folder_label(series.language));
  if (!language) return std::unexpected(language.error());
  auto title = safe_library_component(series.title);
  if (!title) return std::unexpected(title.error());
  const std::filesystem::path folder = library_root / status_folder / *language / *title;
  return plan_episode_filenames(series, folder, /*search_siblings=*/true);
}

base::Result<EpisodeFilePlan> resolve_episode_key(const EpisodeFilePlan& plan, std::string_view key) {
  const PlannedEpisode* found = nullptr;
  std::size_t matches = 0;
  for (const auto& episode : plan.episodes) {
    if (episode.episode_number == key) {
      ++matches;
      found = &episode;
    }
  }
  if (matches != 1) return base::fail_user("Chiave episodio non disponibile o ambigua.");
  if (found->state != LocalFileState::missing)
    return base::fail_user("File già presente o associazione locale non verificabile: riapri la scheda.");
  EpisodeFilePlan narrowed;
  narrowed.folder = plan.folder;
  narrowed.episodes.push_back(*found);
  return narrowed;
}

}  // namespace keldo::catalogue
