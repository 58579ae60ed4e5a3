// The library scan as the desktop runs it: the task a claim of the scan slot starts on the blocking pool.
//
// It scans the data root's library folder with the slot's progress callback, then stores its outcome in the
// slot: the report (its folder names shown with U+FFFD where they are not UTF-8) and its counts, or, for a
// scan that failed, the failure sentence with the counts of its last progress. A failure is logged on `log`;
// the page only learns that the diagnostics hold it. The slot keeps the outcome only while it still belongs to
// this very scan.
#pragma once

#include <atomic>
#include <memory>

#include "shell/library_jobs.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::commands {

inline constexpr std::string_view kScanCancelRequestedText = "Annullamento richiesto: risultati parziali saranno conservati.";

shell::ScanTask library_scan_task(storage::DiagnosticOperation log);

}  // namespace keldo::commands
