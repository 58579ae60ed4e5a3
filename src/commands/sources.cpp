// The source commands: add pasted addresses, remove, refresh one or all, refresh title variants, link a
// source to a local folder, and pick the library folder.
#include "commands/sources.hpp"

#include <mutex>

#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "library/library_sources.hpp"
#include "library/local_links.hpp"
#include "library/outside_references.hpp"
#include "shell/states.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::records {

// The record name differs from the C++ type name, so a search for one does not find the other. The
// keys source_url and folder_name are part of the page's format.
KELDO_RECORD(library::LocalFolderLink, "LocalSeriesLink", kSkipsExtraKeys,
             field("source_url", &library::LocalFolderLink::source_url),
             field("folder_name", &library::LocalFolderLink::folder_name));

}  // namespace keldo::records

namespace keldo::commands {

namespace {

// Used both when no picker is installed and when the picker throws, so the page shows one text for
// the two cases.
constexpr std::string_view kPickerUnavailable = "Il selettore cartella non è disponibile.";

// Guards g_picker between set_folder_picker and the copy made in library_choose_directory.
std::mutex g_picker_mutex;
FolderPicker g_picker;

void library_add(Call& call) {
  ArgReader args(call);
  auto text = args.required<std::string>("rawUrls");
  if (!args.ok()) return;
  run_library_command(call, [text = *text](const std::filesystem::path& root) {
    return as_reply(library::add_sources_from_text(root, text));
  });
}

// The result is wrapped in an object under "removed", so the page reads a named field and not a
// bare value.
void library_remove(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    auto removed = library::remove_selected_sources(root, url);
    if (!removed) return std::unexpected(removed.error());
    base::json::Object reply;
    reply.push_back("removed", *removed);
    return reply;
  });
}

void library_refresh(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto for_download = args.optional<bool>("forDownload");
  if (!args.ok()) return;
  // A missing forDownload counts as false, the plain refresh. It is settled before the closure is
  // built, so the operation sees a simple bool.
  run_library_command(call, [url = *url, for_download = for_download.value_or(false)](const std::filesystem::path& root) {
    return as_reply(for_download ? library::refresh_source_for_download(root, url) : library::refresh_source(root, url));
  });
}

// Has no arguments to read, so it needs no ArgReader, and the closure captures nothing but the
// root it is given.
void library_refresh_all(Call& call) {
  run_library_command(call, [](const std::filesystem::path& root) { return as_reply(library::refresh_all_sources(root)); });
}

void library_refresh_title_variants(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    auto refreshed = library::refresh_title_variants(root, url);
    if (!refreshed) return std::unexpected(refreshed.error());
    return base::json::Value(*refreshed);
  });
}

void library_link_local_series(Call& call) {
  ArgReader args(call);
  auto source = args.required<std::string>("sourceUrl");
  auto relative = args.required<std::string>("relativePath");
  if (!args.ok()) return;
  run_library_command(call, [source = *source, relative = *relative](const std::filesystem::path& root) {
    return as_reply(library::link_local_series(root, source, relative));
  });
}

// No exiting refusal: the dialog opens even while the program exits. The picker's own texts reach the page
// unfiltered; the log keeps only the fixed English descriptions.
void library_choose_directory(Call& call) {
  // This command does not go through run_library_command, so it opens its own diagnostic operation
  // and must close it itself: each way out after that point logs either one failure or one
  // completion. Keep this when adding a return.
  auto diagnostics = call.shell.states().get<shell::GuiDiagnostics>();
  if (!diagnostics) return call.reply.fail(state_not_managed_text(call.name));
  const std::string name = "desktop_library_choose_directory";
  storage::DiagnosticOperation op = storage::begin_diagnostic_operation(diagnostics->startup, name);
  FolderPicker picker;
  {
    // The picker is copied so that the lock is not held while the dialog is open. It may wait for
    // the user for a long time, and set_folder_picker would otherwise be blocked until then.
    std::lock_guard lock(g_picker_mutex);
    picker = g_picker;
  }
  // Starts out as a failure, so when no picker is installed the call is skipped and the ordinary
  // failure branch below logs it and answers, with no separate test.
  FolderPick pick = std::unexpected(std::string(kPickerUnavailable));
  try {
    if (picker) pick = picker(call.shell);
  } catch (...) {
    storage::log_diagnostic_failure(op, name, base::Error{"native folder dialog worker unavailable", std::nullopt});
    return call.reply.fail(std::string(kPickerUnavailable));
  }
  if (!pick) {
    storage::log_diagnostic_failure(op, name, base::Error{"native folder dialog failed", std::nullopt});
    return call.reply.fail(pick.error());
  }
  storage::log_diagnostic_complete(op, name);
  // There are two layers: pick says whether the dialog worked, *pick whether a folder was chosen.
  // Choosing "/media/Series" replies with that text; closing the dialog without a choice replies
  // null and has been logged as a completed operation, not a failure.
  call.reply.ok(*pick ? base::json::Value(**pick) : base::json::Value());
}

}  // namespace

// Replaces the picker for later commands; one whose dialog is already open keeps its own copy.
void set_folder_picker(FolderPicker picker) {
  std::lock_guard lock(g_picker_mutex);
  g_picker = std::move(picker);
}

void install_source_bodies(const AddBody& add) {
  add("library_add", library_add);
  add("library_remove", library_remove);
  add("library_refresh", library_refresh);
  add("library_refresh_all", library_refresh_all);
  add("library_refresh_title_variants", library_refresh_title_variants);
  add("library_link_local_series", library_link_local_series);
  add("library_choose_directory", library_choose_directory);
}

}  // namespace keldo::commands
