// The library scan commands and the settings commands, which start a scan when the library folder changes.
#include "commands/library_scan.hpp"

#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "commands/player_preferences.hpp"
#include "library/library_settings.hpp"
#include "library/local_scan.hpp"
#include "shell/states.hpp"
#include "storage/data_root.hpp"

namespace keldo::records {

// The strings are the keys the page sends, in camelCase, while the settings reply below uses
// snake_case. Renaming a member is harmless, but renaming a string changes what the page must send
// or read.
KELDO_RECORD(library::LibrarySettingsInput, "LibrarySettingsInput", kSkipsExtraKeys,
             field("libraryPath", &library::LibrarySettingsInput::library_path),
             field("downloadNotificationsEnabled", &library::LibrarySettingsInput::download_notifications_enabled),
             field("myanimelistDefaultEnabled", &library::LibrarySettingsInput::myanimelist_default_enabled),
             field("downloadSettings", &library::LibrarySettingsInput::download_settings),
             field("titlePreference", &library::LibrarySettingsInput::title_preference),
             field("preferences", &library::LibrarySettingsInput::preferences));
KELDO_RECORD(library::LibrarySettings, "LibrarySettings", kSkipsExtraKeys,
             field("saved_library_path", &library::LibrarySettings::saved_library_path),
             field("suggested_library_path", &library::LibrarySettings::suggested_library_path),
             field("preferences", &library::LibrarySettings::preferences),
             field("download_notifications_enabled", &library::LibrarySettings::download_notifications_enabled),
             field("myanimelist_default_enabled", &library::LibrarySettings::myanimelist_default_enabled),
             field("download_settings", &library::LibrarySettings::download_settings),
             field("title_preference", &library::LibrarySettings::title_preference));

}  // namespace keldo::records

namespace keldo::commands {

namespace {

namespace json = base::json;

// The outcome of one scan, or its failure.
base::Result<library::LibraryScanReport> run_scan(const std::atomic<bool>& cancel,
                                                  const std::shared_ptr<shell::ScanSlot>& slot) {
  // Resolved anew for each scan, on the thread the task runs on. A failure here returns before the
  // slot gets any progress.
  auto root = storage::data_root();
  if (!root) return std::unexpected(root.error());
  return library::scan_local_library(*root, cancel, shell::scan_progress_callback(slot));
}

// Starts a scan unless one runs; the status either way.
base::Result<shell::LibraryScanStatus> claim_scan(Call& call, shell::LibraryJobs& jobs) {
  // A missing diagnostics state does not refuse the scan, unlike in the frame: the task then gets
  // a default-made operation to log on.
  auto diagnostics = call.shell.states().get<shell::GuiDiagnostics>();
  storage::DiagnosticOperation log = diagnostics ? diagnostics->startup : storage::DiagnosticOperation{};
  return shell::claim_library_scan(jobs, call.shell.blocking_pool(), library_scan_task(std::move(log)));
}

// Answers the failure itself when the state is missing, so a caller that gets null just returns
// and must not answer again.
std::shared_ptr<shell::LibraryJobs> jobs_of(Call& call) {
  auto jobs = call.shell.states().get<shell::LibraryJobs>();
  if (!jobs) call.reply.fail(state_not_managed_text(call.name));
  return jobs;
}

void library_scan_start(Call& call) {
  auto jobs = jobs_of(call);
  if (!jobs) return;
  auto status = claim_scan(call, *jobs);
  if (!status) return call.reply.fail(status.error().text());
  call.reply.ok(shell::scan_status_json(*status));
}

// Answers null when the slot holds no scan, which the page can tell apart from a failure to read
// the slot.
void library_scan_status(Call& call) {
  auto jobs = jobs_of(call);
  if (!jobs) return;
  auto status = shell::library_scan_snapshot(*jobs);
  if (!status) return call.reply.fail(status.error().text());
  call.reply.ok(*status ? shell::scan_status_json(**status) : json::Value());
}

void library_scan_cancel(Call& call) {
  auto jobs = jobs_of(call);
  if (!jobs) return;
  // Three layers are unwrapped in turn: the lock itself may fail, the locked slot may be empty,
  // and only then is there a scan state. The lock is held to the end of the function, so the flag,
  // the status and the answer all concern the same scan.
  auto state = jobs->scan->lock();
  if (!state) return call.reply.fail(std::string(shell::kScanStatusUnavailableText));
  if (!**state) return call.reply.ok(nullptr);
  shell::ScanState& scan = ***state;
  // A finished scan is left as it is and its status is returned. For a running one this only asks:
  // `running` stays true until the task itself stores its outcome, and asking twice changes
  // nothing more.
  if (scan.status.running) {
    if (scan.cancel) scan.cancel->store(true);
    scan.status.cancel_requested = true;
    scan.status.message = std::string(kScanCancelRequestedText);
  }
  call.reply.ok(shell::scan_status_json(scan.status));
}

void library_settings(Call& call) {
  run_library_command(call, [](const std::filesystem::path& root) {
    return as_reply(library::read_library_settings(root));
  });
}

// Saves in two frame steps, each with its own diagnostics operation, and answers once at the end.
// Arguments and the jobs state are checked first, so a call that cannot go on is refused before
// anything is written.
void library_save_settings(Call& call) {
  ArgReader args(call);
  auto input = args.required<library::LibrarySettingsInput>("input");
  if (!args.ok()) return;
  auto jobs = jobs_of(call);
  if (!jobs) return;

  // The old settings must be read before the save, which replaces the path they are compared with.
  // The lambdas may capture these locals by reference because `run_library_step` runs them before
  // it returns.
  std::optional<library::LibrarySettings> previous;
  auto read = run_library_step(
      call,
      [&previous](const std::filesystem::path& root) -> base::Result<json::Value> {
        auto settings = library::read_library_settings(root);
        if (!settings) return std::unexpected(settings.error());
        previous = std::move(*settings);
        // A placeholder that only marks the step as successful; the settings travel through
        // `previous`.
        return nullptr;
      },
      "desktop_library_settings_before_save");
  // Nothing to answer here: the step has answered the failure, or the dropped reply will. The
  // settings are not saved when the old ones could not be read.
  if (!read) return;

  std::optional<library::LibrarySettings> saved;
  auto stored = run_library_step(
      call,
      [&saved, &input](const std::filesystem::path& root) -> base::Result<json::Value> {
        auto settings = library::save_library_settings(root, *input);
        if (!settings) return std::unexpected(settings.error());
        saved = std::move(*settings);
        return record_reply(*saved);
      },
      "desktop_library_save_settings");
  if (!stored) return;

  // A new library folder is scanned at once; a scan already running, or the exit, leaves it for later.
  if (saved->saved_library_path && saved->saved_library_path != previous->saved_library_path)
    (void)claim_scan(call, *jobs);
  // The stored settings are the answer whatever the claim returned, since the save already stands.
  // Going from folder A to B claims a scan; saving A again, or clearing the path, does not.
  call.reply.ok(std::move(*stored));
}

}  // namespace

shell::ScanTask library_scan_task(storage::DiagnosticOperation log) {
  return [log = std::move(log)](std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<shell::ScanSlot> slot) {
    // Starts as an error and is replaced by the scan's result or by one of the handlers below.
    base::Result<library::LibraryScanReport> report = std::unexpected(base::Error{"the scan ended early", std::nullopt});
    try {
      report = run_scan(*cancel, slot);
    } catch (const std::exception& e) {
      // Exceptions become plain errors here so that the task still reaches `finish_library_scan`
      // and the slot learns that the scan ended.
      report = base::fail(std::string("the scan stopped: ") + e.what());
    } catch (...) {
      report = base::fail("the scan stopped");
    }
    // Stays empty for a failed scan, and that emptiness is how the failure reaches
    // `finish_library_scan`.
    std::optional<shell::LibraryScanStatus> found;
    if (report) {
      // The report is written as text and parsed back to give the page's JSON value. If either
      // half fails, the whole scan counts as failed, even though the folders were read.
      auto text = library::scan_report_json(*report);
      auto parsed = text ? json::parse(*text) : base::Result<json::Value>(std::unexpected(text.error()));
      if (parsed) {
        found.emplace();
        found->directories_read = report->directories_read;
        found->series_found = report->series.size();
        found->message = report->message;
        found->result = std::move(*parsed);
      } else {
        // Turning the report into an error lets the one check below log both a failed scan and a
        // failed conversion.
        report = std::unexpected(parsed.error());
      }
    }
    if (!report) storage::log_diagnostic_failure(log, "desktop_library_scan", report.error());
    shell::finish_library_scan(*slot, cancel, std::move(found));
  };
}

// The three scan commands work through the scan slot, while the two settings commands do their
// storage work through the frame.
void install_scan_bodies(const AddBody& add) {
  add("library_scan_start", library_scan_start);
  add("library_scan_status", library_scan_status);
  add("library_scan_cancel", library_scan_cancel);
  add("library_settings", library_settings);
  add("library_save_settings", library_save_settings);
}

}  // namespace keldo::commands
