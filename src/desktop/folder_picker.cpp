/*
 * Shows GTK's folder dialog on the event loop while the calling thread waits on a future for the
 * answer. The promise starts in run_folder_picker, travels to the loop inside the posted task, and
 * moves into a PickRequest that lives until the dialog's response. The answer has three forms: a
 * path, an empty optional for a cancelled dialog, or an error text.
 */
#include "desktop/folder_picker.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "desktop/gtk_shell.hpp"

namespace keldo::desktop {

namespace {

constexpr const char* kUnavailable = "Il selettore cartella non è disponibile.";
constexpr const char* kChosenUnavailable = "La cartella scelta non è disponibile.";

// Carries the promise from showing the dialog to its response. The flag keeps a second give from
// reaching set_value, which throws once a value is set.
struct PickRequest {
  std::promise<commands::FolderPick> answer;
  bool answered = false;
  void give(commands::FolderPick pick) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(pick));
  }
};

// The chosen folder as text: only a local path that is valid UTF-8 can be stored and shown.
commands::FolderPick chosen_folder_path(GtkFileChooser* chooser) {
  // GTK hands over a newly allocated string, so it is copied and freed before the checks that can
  // return early.
  gchar* name = gtk_file_chooser_get_filename(chooser);
  if (name == nullptr) return std::unexpected(std::string(kChosenUnavailable));
  std::string path(name);
  g_free(name);
  if (path.empty() || !g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
    return std::unexpected(std::string(kChosenUnavailable));
  // GTK's dialog accepts a typed name that names nothing; only a folder that is there can hold the library.
  std::error_code error;
  // The error_code overload reports an unreadable or missing path as false instead of throwing
  // through GTK's C signal code.
  if (!std::filesystem::is_directory(path, error)) return std::unexpected(std::string(kChosenUnavailable));
  return std::optional<std::string>(std::move(path));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PickRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT)
    request->give(chosen_folder_path(GTK_FILE_CHOOSER(dialog)));
  else
    request->give(std::optional<std::string>());
  // The response ends the request: the handler owns both the PickRequest and the dialog reference
  // taken at creation, and releases them after the answer is given.
  delete request;
  g_object_unref(dialog);
}

void show_on_loop(std::shared_ptr<std::promise<commands::FolderPick>> waiter, GtkWindow* owner) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(kFolderPickerTitle, owner,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kFolderPickerAccept,
                                                             nullptr);
  // No response signal can come without a dialog, so the waiting thread must be answered here.
  if (dialog == nullptr) {
    waiter->set_value(std::unexpected(std::string(kUnavailable)));
    return;
  }
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // The recent-files view cannot choose a folder: start among the user's own folders.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr);
  // From here the request holds the promise and the shared one is empty, so every later answer
  // must go through give.
  auto* request = new PickRequest{std::move(*waiter)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

commands::FolderPick run_folder_picker(const std::function<void(std::function<void()>)>& post,
                                       std::function<GtkWindow*()> owner) {
  // Shared because a std::function needs copyable captures and a promise can only be moved.
  auto waiter = std::make_shared<std::promise<commands::FolderPick>>();
  std::future<commands::FolderPick> answer = waiter->get_future();
  // The owner is looked up inside the task, since GTK windows may be touched only on the loop and
  // the main window may change before the task runs.
  post([waiter, owner = std::move(owner)] { show_on_loop(waiter, owner ? owner() : nullptr); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The task was dropped unrun: the loop is gone.
    return std::unexpected(std::string(kUnavailable));
  }
}

commands::FolderPick folder_picker(shell::Shell& shell) {
  if (shell.on_event_loop()) return std::unexpected(std::string(kUnavailable));
  return run_folder_picker([&shell](std::function<void()> task) { shell.post(std::move(task)); },
                           [&shell] { return native_window(shell, shell::kMainWindowLabel); });
}

void install_folder_picker() { commands::set_folder_picker(folder_picker); }

}  // namespace keldo::desktop
