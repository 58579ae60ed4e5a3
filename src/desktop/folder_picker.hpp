// The library folder chooser of `library_choose_directory`: GTK's native file chooser (the desktop portal's
// when one runs, else GTK's own dialog), picking one local folder, modal to the main window.
//
// The dialog lives on the event loop and never blocks it: the loop shows it and goes on, and the caller's thread
// waits for the user's answer (as long as the user takes). Called on the event loop itself it refuses at once,
// since waiting there would hang the program. Cancel or closing the dialog is no failure: nothing chosen.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "commands/sources.hpp"
#include "shell/shell.hpp"

namespace keldo::desktop {

inline constexpr const char* kFolderPickerTitle = "Scegli la cartella della libreria";
inline constexpr const char* kFolderPickerAccept = "Seleziona cartella";

// `post` runs a task on the event loop; `owner`, called there, gives the window the dialog is modal to (or none).
commands::FolderPick run_folder_picker(const std::function<void(std::function<void()>)>& post,
                                       std::function<GtkWindow*()> owner);

// The picker over the shell, modal to "main"; what `install_folder_picker` hands the commands.
commands::FolderPick folder_picker(shell::Shell& shell);
void install_folder_picker();

}  // namespace keldo::desktop
