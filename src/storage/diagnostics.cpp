/*
 * Turns events of traced operations into redacted JSON lines and appends them to one shared log
 * file. The logging calls build a details object and hand it to `write_diagnostic_event`, which
 * redacts it, adds the operation's identity and timing, and passes one finished line to
 * `DiagnosticLog::write_line`. Opening picks a folder, creates the file and writes a start event;
 * later operations take a share of that log from their parent. The sequence counter and the
 * compiled patterns are process-wide, while the file descriptor is reached only through the log's
 * lock.
 */
#include "storage/diagnostics.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <re2/re2.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"
#include "keldo/version.hpp"
#include "platform/paths.hpp"
#include "storage/data_root.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// One counter per process: log files and operation ids both draw from it, so no value repeats in a process.
std::atomic<std::uint64_t> g_sequence{1};

// Relaxed order is enough: the atomic add alone makes each value distinct, and no other data is
// published through the counter.
std::uint64_t next_sequence() { return g_sequence.fetch_add(1, std::memory_order_relaxed); }

// Nanoseconds since 1970 in the 100-nanosecond steps of the precise system clock; nullopt before 1970.
std::optional<std::uint64_t> wall_nanos(const base::Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  // Tested before the cast below, which would turn a negative count into a huge unsigned one.
  if (ns < 0) return std::nullopt;
  // Integer division drops the last two digits: 1234567 becomes 1234500.
  return static_cast<std::uint64_t>(ns) / 100 * 100;
}

// Process 4242 with nanos 1234500 and sequence 7 gives "op-4242-1234500-7". Two operations begun
// within the same 100 ns still differ by their sequence.
std::string operation_id(std::uint64_t nanos, std::uint64_t sequence) {
  return fmt::format("op-{}-{}-{}", ::getpid(), nanos, sequence);
}

// Only the event that opens a log asks for the process id; operations begun later leave it out,
// though their ids still contain it.
json::Object start_details(bool with_process_id) {
  json::Object input;
  input.push_back("recording", "safe descriptors only");
  json::Object resources;
  resources.push_back("diagnostic_storage", "local_file");
  resources.push_back("network", "not_used");
  if (with_process_id) resources.push_back("process_id", static_cast<std::int64_t>(::getpid()));
  json::Object details;
  details.push_back("input", std::move(input));
  details.push_back("resources", std::move(resources));
  return details;
}

// Unicode White_Space, spelled out: the engine's own \s is ASCII only.
#define KELDO_WS "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

struct RedactionPattern {
  RE2 pattern;
  const char* replacement;
};

// Compiled once; RE2 objects are safe to share between threads for matching.
const std::array<RedactionPattern, 3>& redaction_patterns() {
  static const std::array<RedactionPattern, 3> patterns{{
      {RE2("(?i)\\b(?:https?|ftp)://[^" KELDO_WS "\"'<>]+"), "<redacted-url>"},
      // The key, the separator and the value. An authorization scheme word ("Bearer x") is taken together with
      // the credential that follows it, so the credential is never left in clear after the replacement.
      {RE2("(?i)\\b(?:[a-z0-9_-]*(?:token|api[_-]?key|password|passwd|secret|credential|authorization)[a-z0-9_-]*)"
           "\\b[" KELDO_WS "]*[\"']?[" KELDO_WS "]*(?:=|:)[" KELDO_WS "]*[\"']?"
           "(?:(?:bearer|basic|digest|negotiate|ntlm|dpop|token)[" KELDO_WS "]+)?"
           "[^" KELDO_WS ",\"'&}\\]]+"),
       "<redacted-secret>"},
      {RE2("(?:/home/|/Users/|[A-Za-z]:\\\\Users\\\\|/srv/lavoro/)[^" KELDO_WS "\"']+"), "<redacted-path>"},
  }};
  return patterns;
}

#undef KELDO_WS

// Searched for as substrings of a lower-cased key, so entries must be lower case; "token" also
// covers a key such as "Refresh_Token_Id".
constexpr std::array<std::string_view, 9> kSecretKeyWords = {
    "token", "password", "passwd", "secret", "credential", "authorization", "api_key", "apikey", "private_key"};

// Lists the calling thread's stack, one numbered frame per line, innermost first. At most 64
// frames are kept; deeper ones are cut off.
std::string capture_backtrace() {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  // Null when the names cannot be allocated; the loop then prints raw addresses, so the trace is
  // still of use.
  char** symbols = ::backtrace_symbols(frames.data(), count);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\n');
    if (symbols != nullptr) {
      out += fmt::format("{:>3}: {}", i, symbols[i]);
    } else {
      out += fmt::format("{:>3}: {}", i, frames[static_cast<std::size_t>(i)]);
    }
  }
  // The strings live in the same allocation as the array, so this one call releases them all and
  // they must not be freed singly. A null pointer is allowed.
  std::free(symbols);
  return out;
}

}  // namespace

// Takes ownership of the open file but keeps only a reference to the clock, which must outlive
// every share of the log.
DiagnosticLog::DiagnosticLog(fs::path path, std::string interface_name, platform::UniqueFd file,
                             const base::Clock& clock)
    : path_(std::move(path)), interface_(std::move(interface_name)), clock_(clock), file_(std::move(file)) {}

base::Result<void> DiagnosticLog::write_line(std::string_view line) {
  // The guard lives until the function returns, so the whole write happens under the lock and
  // lines from two threads cannot mix.
  auto guard = file_.lock();
  if (!guard) return base::fail("Diagnostic log lock poisoned");
  return platform::write_all((*guard)->get(), line, path_);
}

std::string redact_text(std::string_view text) {
  std::string out = base::to_valid_utf8(text);
  // RE2 reads a backslash in a replacement as a group reference, so the replacement texts must
  // stay free of them.
  for (const auto& p : redaction_patterns()) RE2::GlobalReplace(&out, p.pattern, p.replacement);
  return out;
}

// Walks the value recursively and builds a redacted copy, leaving the input untouched. Array order
// is kept. Numbers, booleans and null come back as they are, unless they sit under a secret key,
// which `redact_entry` handles before it descends.
json::Value redact_value(const json::Value& value) {
  if (const auto* s = value.as_string()) return json::Value(redact_text(*s));
  if (const auto* a = value.as_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(redact_value(item));
    return json::Value(std::move(out));
  }
  if (const auto* o = value.as_object()) {
    json::Object out;
    for (const auto& [key, member] : *o) {
      auto [k, v] = redact_entry(key, member);
      out.push_back(std::move(k), std::move(v));
    }
    out.sort_keys();
    return json::Value(std::move(out));
  }
  return value;
}

std::pair<std::string, json::Value> redact_entry(std::string_view key, const json::Value& value) {
  // Keys are written as they are; only bytes that are not UTF-8 are replaced so the line stays valid.
  std::string kept = base::to_valid_utf8(key);
  // A separate copy used for matching only; the key is returned with its own letter case.
  const std::string lowered = base::to_lower(kept);
  for (std::string_view word : kSecretKeyWords) {
    // The value is dropped whatever its type, without looking inside: "Token": {"a": 1} becomes
    // "Token": "<redacted>".
    if (lowered.find(word) != std::string::npos) return {std::move(kept), json::Value("<redacted>")};
  }
  return {std::move(kept), redact_value(value)};
}

base::Result<void> write_diagnostic_event(const DiagnosticOperation& operation, std::string_view event,
                                          std::string_view phase, std::string_view outcome, json::Object details) {
  if (!operation.log) return base::fail("Diagnostic log is not open");
  const base::Clock& clock = operation.log->clock();
  const auto elapsed = clock.steady_now() - operation.start;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  json::Object line;
  line.push_back("details", redact_value(json::Value(std::move(details))));
  // Whole milliseconds, rounded down: 1999 microseconds give 1. A start reading later than the
  // current one gives 0 instead of a negative number.
  line.push_back("elapsed_ms", static_cast<std::int64_t>(elapsed_ms < 0 ? 0 : elapsed_ms));
  line.push_back("event", std::string(event));
  line.push_back("interface", operation.log->interface_name());
  line.push_back("operation", operation.operation);
  line.push_back("operation_id", operation.operation_id);
  line.push_back("outcome", std::string(outcome));
  line.push_back("phase", std::string(phase));
  line.push_back("timestamp", base::rfc3339_local_text(clock.wall_now()));
  line.push_back("version", base::kProgramVersion);
  // The line is built completely, line feed included, before the lock is taken, so the lock covers
  // no formatting work.
  std::string text = json::write_compact(json::Value(std::move(line)), {.sort_keys = true});
  text.push_back('\n');
  return operation.log->write_line(text);
}

void log_diagnostic_phase(const DiagnosticOperation& operation, std::string_view phase, std::string_view outcome,
                          json::Object details) {
  (void)write_diagnostic_event(operation, "phase", phase, outcome, std::move(details));
}

// The chain begins with the error itself, so error A caused by B gives "error": A and
// "cause_chain": [A, B]. The backtrace is captured here and shows the way to this logging call,
// not the place where the error arose.
void log_diagnostic_failure(const DiagnosticOperation& operation, std::string_view phase, const base::Error& error) {
  json::Array chain;
  for (const base::Error* e = &error; e != nullptr; e = e->cause.get()) chain.push_back(redact_text(e->internal));
  json::Object details;
  details.push_back("backtrace", redact_text(capture_backtrace()));
  details.push_back("cause_chain", std::move(chain));
  details.push_back("error", redact_text(error.internal));
  (void)write_diagnostic_event(operation, "failure", phase, "failure", std::move(details));
}

void log_diagnostic_complete(const DiagnosticOperation& operation, std::string_view phase) {
  (void)write_diagnostic_event(operation, "complete", phase, "success", {});
}

base::Result<DiagnosticOperation> open_diagnostic_log(const fs::path& folder, std::string_view interface_name,
                                                      std::string_view operation, const base::Clock& clock) {
  if (auto made = platform::ensure_directories(folder); !made) return std::unexpected(made.error());
  // Drawn anew on every attempt, so a failed open leaves a gap in the numbers and a second attempt
  // gets another file name.
  const std::uint64_t sequence = next_sequence();
  const auto nanos = wall_nanos(clock);
  if (!nanos) return base::fail("second time provided was later than self");
  DiagnosticOperation startup;
  startup.operation = std::string(operation);
  startup.operation_id = operation_id(*nanos, sequence);
  const fs::path path = folder / fmt::format("kel-do-{}.jsonl", startup.operation_id);
  auto file = platform::create_new_file(path);
  if (!file) return std::unexpected(file.error());
  // The log and the start reading must both be set before the start event, because the writer
  // takes its clock from the one and the elapsed time from the other.
  startup.log = std::make_shared<DiagnosticLog>(path, std::string(interface_name), std::move(*file), clock);
  startup.start = clock.steady_now();
  // Unlike later events, a failed write counts here: the caller learns that the log is unusable
  // and can try another folder.
  if (auto written = write_diagnostic_event(startup, "start", "startup", "success", start_details(true));
      !written) {
    return std::unexpected(written.error());
  }
  return startup;
}

DiagnosticOperation begin_diagnostic_operation(const DiagnosticOperation& parent, std::string_view operation) {
  // Without a parent log the child still gets an id and a start reading, from the system clock,
  // but its events go nowhere.
  const base::Clock& clock = parent.log ? parent.log->clock() : base::system_clock();
  const std::uint64_t sequence = next_sequence();
  DiagnosticOperation child;
  child.operation = std::string(operation);
  // A clock before 1970 gives 0 here instead of failing; the sequence still keeps the id distinct
  // within the process.
  child.operation_id = operation_id(wall_nanos(clock).value_or(0), sequence);
  child.start = clock.steady_now();
  child.log = parent.log;
  (void)write_diagnostic_event(child, "start", "startup", "success", start_details(false));
  return child;
}

base::Result<DiagnosticOperation> open_diagnostics(std::string_view interface_name, std::string_view operation,
                                                   const base::Clock& clock) {
  if (auto chosen = platform::env_var("KEL_DO_DIAGNOSTICS_DIR")) {
    return open_diagnostic_log(fs::path(*chosen), interface_name, operation, clock);
  }
  auto root = data_root();
  // An unresolved data root ends the open at once; the fallback covers only a logs folder that
  // fails.
  if (!root) return std::unexpected(root.error());
  auto primary = open_diagnostic_log(logs_dir(*root), interface_name, operation, clock);
  if (primary) return primary;

  // The fallback lives in a folder only this user can enter, never under a fixed name in the shared temp
  // folder, where another user could have placed a folder or a link in advance.
  auto private_dir = platform::private_temp_dir();
  if (!private_dir) return std::unexpected(private_dir.error());
  auto fallback = open_diagnostic_log(*private_dir / "Kel-Do-diagnostics", interface_name, operation, clock);
  // When both places fail, the caller gets the fallback's error, not the first one.
  if (!fallback) return fallback;
  json::Object details;
  // Records in the fallback log why the usual folder could not be used.
  details.push_back("cause", redact_text(primary.error().internal));
  details.push_back("primary_storage", "unavailable");
  log_diagnostic_phase(*fallback, "diagnostic_storage", "fallback", std::move(details));
  return fallback;
}

}  // namespace keldo::storage
