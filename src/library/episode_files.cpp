/*
 * Turns a source address and an episode selector into the canonical path of one local file, and
 * optionally passes that path to an opener. Resolution narrows step by step: the source must be
 * known, exactly one saved episode must match, the filename plan must locate a file, and that file
 * must belong to this series and lie under the library root. Data for the player's episode
 * identity is collected along the way from the same connection. An unmet condition ends the search
 * with an Italian text, a store error with that error.
 */
#include "library/episode_files.hpp"

#include <system_error>

#include "catalogue/episode_keys.hpp"
#include "platform/directory_reader.hpp"
#include "platform/paths.hpp"
#include "storage/library_database.hpp"
#include "storage/published_files.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::library {

namespace {

namespace fs = std::filesystem;

using base::pass;

std::unexpected<base::Error> refuse(const char* text) { return std::unexpected(base::text_error(text)); }

base::Result<EpisodeOpenResult> open_episode(const fs::path& data_root, std::string_view source_url,
                                             std::string_view selector, EpisodeSelection mode,
                                             const FileOpener& opener) {
  auto resolved = resolve_episode_file(data_root, source_url, selector, mode);
  if (!resolved) return pass(resolved);
  // The database connection is local to the resolver, so it is already gone when the opener runs.
  if (auto opened = opener(resolved->path); !opened) return pass(opened);
  return EpisodeOpenResult{resolved->episode_key, kOpeningFileText};
}

}  // namespace

base::Result<ResolvedEpisodeFile> resolve_episode_file(const fs::path& data_root, std::string_view source_url,
                                                       std::string_view selector, EpisodeSelection mode) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  // Comes before the other reads, so a source with a pending verification is turned away whatever
  // else is stored about it.
  if (auto checked = storage::check_no_pending_verification(connection, source_url); !checked) return pass(checked);

  ResolvedEpisodeFile out;
  auto generation = storage::get_setting(connection, storage::aniskip_source_generation_key(source_url));
  if (!generation) return pass(generation);
  // May be empty: a source without a stored generation is not an error.
  out.source_generation = *generation;

  auto present = storage::library_source_exists(connection, source_url);
  if (!present) return pass(present);
  if (!*present) return refuse("Fonte non trovata nella libreria");
  auto series = storage::read_series(connection, source_url);
  if (!series) return pass(series);
  // The source can be in the library without a saved series row; there are then no episodes to
  // search.
  if (!*series) return refuse("Aggiorna la scheda prima di riprodurre un episodio");

  // A number names its episode however it is written: "3", "03" and "3.0" are one episode.
  const std::string wanted =
      mode == EpisodeSelection::number ? catalogue::canonical_episode_number(selector) : std::string(selector);
  const records::EpisodeRecord* episode = nullptr;
  for (const auto& record : (*series)->episodes) {
    const bool matches = mode == EpisodeSelection::number
                             ? catalogue::canonical_episode_number(record.episode_number) == wanted
                             : record.episode_number == wanted;
    if (!matches) continue;
    // The loop goes on after a match in order to find a second one. If both "3" and "03" are
    // saved, asking for number 3 is refused instead of picking the first.
    if (episode) return refuse("Episodio ambiguo nella scheda salvata");
    episode = &record;
  }
  if (!episode) return refuse("Episodio non disponibile nella scheda salvata");
  out.episode_number = episode->episode_number;
  // The key is derived from the stored number, not the selector, so both modes return the same key
  // for the same episode.
  out.episode_key = catalogue::canonical_episode_number(episode->episode_number);

  auto acquisition = storage::read_acquisition_status(connection, source_url);
  if (!acquisition) return pass(acquisition);
  out.acquisition = std::move(*acquisition);
  auto catalog = storage::read_aniskip_catalog(connection, source_url);
  if (!catalog) return pass(catalog);
  out.aniskip_catalog = std::move(*catalog);
  auto labels = storage::read_aniskip_source_episodes(connection, source_url);
  if (!labels) return pass(labels);
  out.source_episode_labels = std::move(*labels);

  auto stored_root = storage::library_root_path(connection);
  if (!stored_root) return pass(stored_root);
  if (!*stored_root) return refuse("Scegli una cartella della libreria prima di riprodurre");
  std::error_code ec;
  // Resolves links in the root and fails if it does not exist. The containment check at the end
  // needs this form, while the folder lookups below take the root as stored.
  const fs::path root = fs::canonical(**stored_root, ec);
  if (ec || !fs::is_directory(root, ec)) return refuse("La cartella della libreria non è disponibile");

  auto linked = storage::linked_local_folder(connection, source_url, *stored_root);
  // A linked folder replaces the series' default folder entirely; the default is not tried if the
  // linked one lacks the file.
  if (!linked) return pass(linked);
  auto plan = *linked ? catalogue::plan_episode_filenames(**series, **linked, false)
                      : catalogue::series_library_folder(**series, **stored_root);
  if (!plan) return pass(plan);
  auto located = catalogue::locate_episode_file(*plan, episode->episode_number, out.episode_key);
  if (!located) return pass(located);
  if (!*located) return refuse("Il file finale dell'episodio non è disponibile");
  // The same name in a folder two series share may be the other series' episode: never played as this one's.
  auto owner = storage::published_file_source(connection, **located);
  if (!owner) return pass(owner);
  // A file with no recorded publisher is accepted; only one recorded for a different source is
  // refused.
  if (*owner && **owner != source_url) return refuse(kSharedFolderText);

  int error = 0;
  // The type is taken from the located path, before canonical resolves it, because afterwards a
  // link would look like the file it points to.
  switch (platform::entry_type_of(**located, error)) {
    case platform::EntryType::file: break;
    case platform::EntryType::unreadable: return refuse("Il file finale dell'episodio non è più disponibile");
    case platform::EntryType::directory:
    case platform::EntryType::link: return refuse("Il file finale dell'episodio non è disponibile");
  }
  const fs::path canonical = fs::canonical(**located, ec);
  if (ec) return refuse("Il file finale dell'episodio non è più disponibile");
  // Both paths are canonical here, so a linked folder in the middle of the path shows its real
  // location. With root /a/lib, a file whose folder links to /b resolves under /b and is refused.
  if (!platform::folder_lies_under(root, canonical))
    return refuse("Il file finale non appartiene alla libreria selezionata");
  out.path = canonical;
  return out;
}

// Takes a number as a person may write it; open_episode_by_key needs the exact stored text, so "7"
// does not find a stored "07" there.
base::Result<EpisodeOpenResult> open_episode_by_number(const fs::path& data_root, std::string_view source_url,
                                                       std::string_view number, const FileOpener& opener) {
  return open_episode(data_root, source_url, number, EpisodeSelection::number, opener);
}

base::Result<EpisodeOpenResult> open_episode_by_key(const fs::path& data_root, std::string_view source_url,
                                                    std::string_view key, const FileOpener& opener) {
  return open_episode(data_root, source_url, key, EpisodeSelection::key, opener);
}

}  // namespace keldo::library
