/*
 * Answers the page's first calls: one returns the program version, the other confirms that the
 * page's script can reach the program. The second runs in a fixed order: it opens a diagnostic
 * operation, writes the readiness record if the environment asks for it, has the tray notices sent
 * again, and only then replies. A refused or failed write ends it early, before the notices. The
 * notifier is shared state behind a mutex and is copied out before it is called.
 */
#include "commands/startup.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "commands/bodies.hpp"
#include "keldo/version.hpp"
#include "platform/files.hpp"
#include "shell/states.hpp"
#include "storage/diagnostics.hpp"

#ifndef KELDO_READINESS_DIR
#error "KELDO_READINESS_DIR is set by the build"
#endif

namespace keldo::commands {

namespace {

std::mutex g_notifier_mutex;
std::function<void(shell::Shell&)> g_notifier;

void notify_tray_fallback(shell::Shell& shell) {
  std::function<void(shell::Shell&)> notifier;
  {
    // Only the copy is made under the lock; the notifier runs outside it, so it may install
    // another notifier without deadlocking.
    std::lock_guard lock(g_notifier_mutex);
    notifier = g_notifier;
  }
  if (notifier) notifier(shell);
}

// Component by component, with no resolution of links or dots: the hook accepts one folder exactly.
bool readiness_path_allowed(const std::filesystem::path& path) {
  if (path.filename() != kReadinessFileName) return false;
  std::filesystem::path parent = path.parent_path();
  std::filesystem::path fixed = readiness_folder();
  // The form with both ends also compares lengths, so a longer or shorter parent never matches. If
  // the folder is /b/evidence, then /b/evidence/desktop-ready.json passes, while
  // /b/evidence/../evidence/desktop-ready.json does not, though it leads to the same file.
  return std::equal(parent.begin(), parent.end(), fixed.begin(), fixed.end());
}

void startup_info(Call& call) {
  base::json::Object info;
  info.push_back("version", base::kProgramVersion);
  call.reply.ok(std::move(info));
}

void startup_ready(Call& call) {
  auto diagnostics = call.shell.states().get<shell::GuiDiagnostics>();
  if (!diagnostics) return call.reply.fail("state not managed for command `startup_ready`");
  storage::DiagnosticOperation op = storage::begin_diagnostic_operation(diagnostics->startup, "desktop_readiness");
  const char* value = std::getenv("KEL_DO_VX_READY_FILE");
  // When the variable is unset or not valid UTF-8 the write is skipped and the command still
  // succeeds. A set but empty value is refused, as its path has no file name.
  if (value != nullptr && base::is_valid_utf8(value)) {
    std::filesystem::path path(value);
    if (!readiness_path_allowed(path)) {
      storage::log_diagnostic_failure(op, "readiness_output", base::Error{"Invalid readiness output path", std::nullopt});
      return call.reply.fail("Invalid readiness output path");
    }
    if (auto written = platform::replace_file_atomically(path, kReadinessRecord, 0644); !written) {
      storage::log_diagnostic_failure(op, "readiness_output", written.error());
      return call.reply.fail("Could not write readiness output");
    }
  }
  notify_tray_fallback(call.shell);
  storage::log_diagnostic_complete(op, "desktop_readiness");
  call.reply.ok(nullptr);
}

}  // namespace

std::filesystem::path readiness_folder() { return std::filesystem::path(KELDO_READINESS_DIR); }

void set_tray_fallback_notifier(std::function<void(shell::Shell&)> notifier) {
  std::lock_guard lock(g_notifier_mutex);
  g_notifier = std::move(notifier);
}

void install_startup_bodies(const AddBody& add) {
  add("startup_info", startup_info);
  add("startup_ready", startup_ready);
}

}  // namespace keldo::commands
