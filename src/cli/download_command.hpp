// kel-do's `download` command: the download coordinator runs inside this process while the command follows the
// requests it enqueued, then prints their last statuses as the download report.
//
// A request is followed while any of its items is queued or running: a paused or failed episode never ends the
// wait for the others. Before the first wait, every request with an interrupted or paused item is retried once,
// so a run after a kill, a full disk or a server fault continues the episode from its checkpoint. The report is
// printed either way; the command succeeds only when every episode completed, else standard error says how many
// are left and why ("2 completati, 1 in pausa: spazio insufficiente"). A series that cannot be planned (a title
// or an episode number that makes no file name) is refused alone, as a request of state "refused" in the report.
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
inline constexpr const char* kQueueHeldText =
    "La coda download è in uso da un altro programma Kel-Do (l'app desktop è aperta?): chiudilo e riprova";
inline constexpr const char* kSeriesRefusedText =
    "Serie non scaricabile: il titolo o un numero di episodio non può diventare un nome di file";
inline constexpr const char* kRefusedRequestState = "refused";
inline constexpr std::chrono::milliseconds kDownloadPollInterval{250};

// 16 bytes of the system's random source as 32 lower-case hexadecimal digits.
base::Result<std::string> new_download_request_id();

// The one planned episode that is still missing and whose number text equals `number` byte for byte; a plan whose
// episode list and planned items differ in length, no match or more than one fail with the diagnostics text.
base::Result<catalogue::PlannedEpisode> episode_diagnostics(const downloads::MissingEpisodePlan& plan,
                                                            std::string_view number);

// Whether the command still waits on this request: an item is queued or running.
bool request_running(const downloads::DownloadRequestStatus& status);
bool every_item_completed(const std::vector<downloads::DownloadRequestStatus>& statuses);
// "2 completati, 1 in pausa: spazio insufficiente": the items by outcome, plurals agreeing with their counts.
std::string download_outcome_line(const std::vector<downloads::DownloadRequestStatus>& statuses);
// Whether a rerun should retry it before waiting: an item was interrupted or paused.
bool request_resumable(const downloads::DownloadRequestStatus& status);

// "512 B", "4.0 MiB", "12 GiB": the units the page shows, for the console's progress line.
std::string readable_bytes(std::uint64_t bytes);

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
