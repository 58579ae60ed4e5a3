// The download plan of a series — which of its episodes are in the library folder and which are missing — and
// the desktop's request intake, which records a request for the missing ones (or for one named episode).
//
// The plan reads the series row, the library folder setting and the folder linked by the local scan, then looks
// at the disk once through the episode file planner; nothing is created. The intake, the item worker and the
// follower all plan through here, so they agree on what "missing" means. Each call opens what it needs and owns
// it; the connection-level forms run on the caller's connection (inside its transaction, if it has one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "catalogue/episode_planner.hpp"
#include "downloads/ledger.hpp"
#include "records/download_records.hpp"
#include "records/series_records.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

inline constexpr const char* kPlanSourceMissingText = "Fonte non trovata nella libreria";
inline constexpr const char* kPlanSeriesUnreadText = "Aggiorna la scheda prima di scaricare gli episodi mancanti";
inline constexpr const char* kPlanNoRootText = "Scegli una cartella della libreria prima di scaricare";

struct MissingEpisodePlan {
  records::AnimeMetadata series;  // as stored, episodes in order
  catalogue::EpisodeFilePlan plan;
  std::filesystem::path library_root;
  records::DownloadSettings settings;  // the current limits
};

// The plan on the caller's connection: fails while an item of the series waits for verification, when the
// address is not a library source, when the series was never read, when no library folder is chosen, when the
// planner refuses the names, or when the stored limits do not read.
Result<MissingEpisodePlan> plan_missing_episodes(Connection& connection, std::string_view source_url);

// The same on a database opened at `database_path` for the call.
Result<MissingEpisodePlan> download_missing_episodes(const std::filesystem::path& data_root,
                                                     const std::filesystem::path& database_path,
                                                     std::string_view source_url);

// What the page showed when the user asked: the series row's presence and refresh sequence.
struct RefreshGuardValues {
  std::int64_t presence = 0;
  std::int64_t request_seq = 0;
};

// The desktop instance's resolution input.
struct RequestedEpisodesInput {
  std::optional<RefreshGuardValues> guard;
  std::string source_url;
  std::optional<std::string> episode_key;  // a `target` request names one
};

// The desktop resolution, on the intake's connection inside its transaction: the guard must still match a series
// row with no refresh running; without a key every missing episode in plan order (refused when one is ambiguous
// or not verifiable), with one the key of the one missing episode it names.
Result<std::vector<std::string>> resolve_requested_episodes(Connection& connection,
                                                            const RequestedEpisodesInput& input);

// The desktop instance of the intake.
Result<DownloadIntakeOutcome> intake_download_request(Connection& connection, const DownloadIntakeRequest& request,
                                                      const RequestedEpisodesInput& input);

}  // namespace keldo::downloads
