// kel-do's `download` command: the download coordinator runs inside this process while the command follows the
// requests it enqueued, then prints their last statuses as the download report.
//
// A request is followed while it is "active" and none of its items waits on the user ("interrupted", "paused",
// "verify"). Before the first wait, every request with an interrupted or paused item is retried once, so a run
// after a kill, a full disk or a server fault continues the episode from its checkpoint instead of ending at once.
// SIGINT and SIGTERM stop the coordinator as its release does (items interrupted, checkpoints kept) and fail the
// command; a second signal ends the process with the default action.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "catalogue/episode_planner.hpp"
#include "cli/commands.hpp"
#include "downloads/missing_episodes.hpp"
#include "downloads/requests.hpp"

namespace keldo::cli {

inline constexpr const char* kSourceNotInLibraryText = "Fonte non trovata nella libreria";
inline constexpr const char* kEpisodeDiagnosticsText = "Diagnostica episodio non disponibile";
inline constexpr const char* kQueueRequestUnavailableText = "Richiesta coda non disponibile";
inline constexpr const char* kDownloadStoppedText = "Download interrotto";
inline constexpr std::chrono::milliseconds kDownloadPollInterval{250};

// 16 bytes of the system's random source as 32 lower-case hexadecimal digits.
base::Result<std::string> new_download_request_id();

// The one planned episode that is still missing and whose number text equals `number` byte for byte; a plan whose
// episode list and planned items differ in length, no match or more than one fail with the diagnostics text.
base::Result<catalogue::PlannedEpisode> episode_diagnostics(const downloads::MissingEpisodePlan& plan,
                                                            std::string_view number);

// Whether the command still waits on this request.
bool request_running(const downloads::DownloadRequestStatus& status);
// Whether a rerun should retry it before waiting: an item was interrupted or paused.
bool request_resumable(const downloads::DownloadRequestStatus& status);

// The request status as the report prints it (keys sorted by the value-mode writer).
base::json::Value download_status_value(const downloads::DownloadRequestStatus& status);

// Names the downloader's time-out in milliseconds (a whole number from 1 to 45000) in place of the 45 s default:
// the test seam of stalled servers, so no test waits the real time-out.
inline constexpr const char* kDownloadTimeoutVariable = "KEL_DO_DOWNLOAD_TIMEOUT_MS";

// The downloader time-out: the variable's value when it is a whole number from 1 to 45000, else the default.
std::chrono::milliseconds download_timeout_from_env();

struct DownloadCommandOptions {
  std::chrono::milliseconds poll_interval = kDownloadPollInterval;
  std::optional<std::chrono::milliseconds> downloader_timeout;  // nullopt: download_timeout_from_env()
};

base::Result<void> download_command(const CommandContext& context, const DownloadCommandOptions& options = {});

}  // namespace keldo::cli
