// The local library scan: which folders of the user's library folder hold a series, and which library series
// each of them belongs to.
//
// The walk starts at the library root and goes down until it meets a folder that holds at least one file: that
// folder is a series folder and nothing below it is visited. A series folder is matched to the library's series
// by its name (in the folded form of titles) and by the status and language words found along its path
// ("completi/ita/Titolo"). The walk reads at most 512 folders and at most 2000 entries of any folder; symbolic
// links are neither followed nor counted, so a looping or very large tree cannot hold it for long. Reaching a
// limit, or meeting a folder or entry that cannot be read, makes the result partial, never an error.
//
// The scan runs on one thread. Another thread may set the cancel flag at any time; the walk reads it at the
// start of every folder, before every entry and after every subfolder visit. The progress callback runs on the
// scanning thread after each series folder found.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/codec.hpp"

namespace keldo::library {

inline constexpr std::uint64_t kScanDirectoryLimit = 512;
inline constexpr std::uint64_t kScanEntryLimit = 2000;

inline constexpr const char* kScanRunningText = "Scansione in corso.";
inline constexpr const char* kScanCancelledText = "Scansione annullata: risultati parziali conservati.";
inline constexpr const char* kScanPartialText = "Scansione parziale: alcuni limiti o cartelle non sono verificabili.";
inline constexpr const char* kScanNoRootText = "Scegli una cartella della libreria prima di scansionare";
inline constexpr const char* kRootNotAbsoluteText = "La cartella libreria deve essere assoluta";
inline constexpr const char* kRootUnreadableText = "La cartella libreria non è leggibile";
// The name shown for a folder whose own name is missing (a file-system root) or not valid UTF-8.
inline constexpr const char* kUnnamedScanFolder = "Libreria locale";

// One library series as the scan matches it; built from the series rows before the walk.
struct ScanSeries {
  std::string url;
  std::string title;
  std::string status;    // "finito" or "in corso"
  std::string language;  // "ita" or "sub ita"
};

// `error` is never produced by the scan; the user interface's report uses it for a scan that failed.
enum class ScanPhase { running, completed, partial, cancelled, error };

enum class FolderReconciliation { linked, local_only, ambiguous };

struct ScannedSeriesFolder {
  std::string folder_name;
  std::filesystem::path relative_path;  // empty for the root itself
  std::optional<std::string> observed_status;
  std::optional<std::string> observed_language;
  std::uint64_t file_count = 0;
  bool file_limit_reached = false;
  FolderReconciliation reconciliation = FolderReconciliation::local_only;
  std::optional<std::string> source_url;            // only when linked
  std::vector<std::string> candidate_source_urls;   // every series matched by name, status and language
  friend bool operator==(const ScannedSeriesFolder&, const ScannedSeriesFolder&) = default;
};

struct LibraryScanReport {
  std::filesystem::path root;  // as configured
  ScanPhase phase = ScanPhase::running;
  std::uint64_t directories_read = 0;
  std::vector<ScannedSeriesFolder> series;  // sorted by relative path, component by component
  std::string message;

  // Walk state, not part of the report's text form. `partial`: a limit was reached or something could not be
  // read. `reached`: the folders (relative to the root) whose entries were read to the end or to the limit.
  bool partial = false;
  std::vector<std::filesystem::path> reached;
};

using ScanCancel = std::atomic<bool>;
// (directories read so far, series folders found so far)
using ScanProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Whether a library series is the one a scanned folder holds: equal folded titles, and the series' status and
// language equal to those the folder's path names, where it names them.
bool scan_title_matches(const ScanSeries& series, const ScannedSeriesFolder& folder);

// The whole scan of the data root's library: the candidates from the library's series, the walk of the library
// folder, then the links setting rebuilt from the result (also when cancelled or partial). Errors: no library
// folder ("Scegli una cartella della libreria prima di scansionare"), the root errors of `scan_library_folder`,
// and database failures unchanged; on any error the links stay as they were.
base::Result<LibraryScanReport> scan_local_library(const std::filesystem::path& data_root, const ScanCancel& cancel,
                                                   const ScanProgress& progress);

// Checks the root ("La cartella libreria deve essere assoluta", "La cartella libreria non è leggibile"), walks it
// and finishes the report: phase, message, series sorted.
base::Result<LibraryScanReport> scan_library_folder(const std::filesystem::path& root,
                                                    const std::vector<ScanSeries>& candidates,
                                                    const ScanCancel& cancel, const ScanProgress& progress);

// The walk of one folder and, unless it is a series folder, of its subfolders, adding to `report` in place.
// `words` are the names of the folders from below the root down to `directory`.
void scan_library_directory(const std::filesystem::path& root, const std::filesystem::path& directory,
                            const std::vector<std::string>& words, const std::vector<ScanSeries>& candidates,
                            const ScanCancel& cancel, const ScanProgress& progress, LibraryScanReport& report);

// The report's text form, keys in the order the user interfaces show them. Fails only for a path that is not
// valid UTF-8.
base::Result<std::string> scan_report_json(const LibraryScanReport& report);

}  // namespace keldo::library

namespace keldo::records {
KELDO_UNIT_ENUM(library::ScanPhase, "running", "completed", "partial", "cancelled", "error");
KELDO_UNIT_ENUM(library::FolderReconciliation, "linked", "local_only", "ambiguous");
KELDO_RECORD(library::ScannedSeriesFolder, "ScannedSeriesFolder", kSkipsExtraKeys,
             field("folder_name", &library::ScannedSeriesFolder::folder_name),
             field("relative_path", &library::ScannedSeriesFolder::relative_path),
             field("observed_status", &library::ScannedSeriesFolder::observed_status),
             field("observed_language", &library::ScannedSeriesFolder::observed_language),
             field<UsizeCodec>("file_count", &library::ScannedSeriesFolder::file_count),
             field("file_limit_reached", &library::ScannedSeriesFolder::file_limit_reached),
             field("reconciliation", &library::ScannedSeriesFolder::reconciliation),
             field("source_url", &library::ScannedSeriesFolder::source_url),
             field("candidate_source_urls", &library::ScannedSeriesFolder::candidate_source_urls));
KELDO_RECORD(library::LibraryScanReport, "LibraryScanReport", kSkipsExtraKeys,
             field("root", &library::LibraryScanReport::root),
             field("phase", &library::LibraryScanReport::phase),
             field<UsizeCodec>("directories_read", &library::LibraryScanReport::directories_read),
             field("series", &library::LibraryScanReport::series),
             field("message", &library::LibraryScanReport::message));
}  // namespace keldo::records
