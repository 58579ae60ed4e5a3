// The diagnostics log: one JSON Lines file per process, one line per event of an operation.
//
// A program opens its log once at start (`open_diagnostics`) and gets the start-up operation; further
// operations share that log (`begin_diagnostic_operation`). Every line is a compact JSON object with ten members
// in ascending key order and ends with a line feed. Everything a line carries passes through redaction first,
// so addresses, secret-like assignments and user-home paths never reach the file.
//
// Logging is best effort once the log is open: the logging calls never report a failed write. The file stays
// open while any operation holds a share of the log and closes with the last one.
//
// Threading: any thread may write through any operation at any time; the log's lock serialises whole lines,
// held only for the one write of a line. Operations are plain values, copied or moved freely between threads.
// The redaction patterns are compiled once per process and shared read-only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/breakable_mutex.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace keldo::storage {

// The per-process log file, shared by every operation that writes to it.
class DiagnosticLog {
 public:
  DiagnosticLog(std::filesystem::path path, std::string interface_name, platform::UniqueFd file,
                const base::Clock& clock);

  const std::filesystem::path& path() const { return path_; }
  // "desktop", "cli" or "maintenance_helper".
  const std::string& interface_name() const { return interface_; }
  const base::Clock& clock() const { return clock_; }

  // Writes one whole line under the log's lock; "Diagnostic log lock poisoned" once the lock is broken.
  base::Result<void> write_line(std::string_view line);

 private:
  const std::filesystem::path path_;
  const std::string interface_;
  const base::Clock& clock_;
  base::BreakableMutex<platform::UniqueFd> file_;
};

// One traced unit of work: its name, its id "op-PID-NS-SEQ", its start reading and a share of the log.
// A default-made operation has no log: writing through it does nothing (the writer reports that the log is not
// open), so a holder that never got a log cannot crash the program by logging.
struct DiagnosticOperation {
  std::string operation;
  std::string operation_id;
  base::SteadyTime start;
  std::shared_ptr<DiagnosticLog> log;
};

// Opens the process's log: in $KEL_DO_DIAGNOSTICS_DIR when set (used as given, no fallback), else in the data
// root's logs folder, falling back to "Kel-Do-diagnostics" in the user's private temp folder when the logs folder
// fails. Returns the start-up operation named `operation`.
base::Result<DiagnosticOperation> open_diagnostics(std::string_view interface_name, std::string_view operation,
                                                   const base::Clock& clock = base::system_clock());

// Creates a new log file "kel-do-<operation id>.jsonl" in `folder` (made with its ancestors) and writes the
// start-up operation's start event.
base::Result<DiagnosticOperation> open_diagnostic_log(const std::filesystem::path& folder,
                                                      std::string_view interface_name, std::string_view operation,
                                                      const base::Clock& clock = base::system_clock());

// A new operation on the parent's log, with its start event written (a failed write is ignored).
DiagnosticOperation begin_diagnostic_operation(const DiagnosticOperation& parent, std::string_view operation);

// Event "phase" with the caller's phase, outcome and details.
void log_diagnostic_phase(const DiagnosticOperation& operation, std::string_view phase, std::string_view outcome,
                          base::json::Object details = {});
// Event "failure", outcome "failure", details {error, cause_chain, backtrace} built from the error and its causes.
void log_diagnostic_failure(const DiagnosticOperation& operation, std::string_view phase, const base::Error& error);
// Event "complete", outcome "success", empty details.
void log_diagnostic_complete(const DiagnosticOperation& operation, std::string_view phase);

// The one writer of lines; the logging calls above discard its error.
base::Result<void> write_diagnostic_event(const DiagnosticOperation& operation, std::string_view event,
                                          std::string_view phase, std::string_view outcome,
                                          base::json::Object details);

// Replaces web addresses by "<redacted-url>", secret-like assignments (key included, and an authorization
// scheme word together with the credential after it) by "<redacted-secret>", and user-home paths by
// "<redacted-path>", in that order. Text that is not UTF-8 has its bad bytes replaced by U+FFFD first.
std::string redact_text(std::string_view text);
// Strings through `redact_text`, object members through `redact_entry` (keys sorted), other values unchanged.
base::json::Value redact_value(const base::json::Value& value);
// A member whose lower-cased key names a secret keeps its key and gets the value "<redacted>".
std::pair<std::string, base::json::Value> redact_entry(std::string_view key, const base::json::Value& value);

}  // namespace keldo::storage
