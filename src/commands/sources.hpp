// The folder dialog of `library_choose_directory`, installed by the desktop shell (tests install a fake).
// It runs on the pool thread of the command and may block until the user answers: the GTK picker shows its
// dialog on the event loop and waits there for the response. Nothing chosen is an empty optional; a failure
// is the Italian text the page shows. Without a picker the command answers "Il selettore cartella non è
// disponibile.".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace keldo::commands {

using FolderPick = std::expected<std::optional<std::string>, std::string>;
using FolderPicker = std::function<FolderPick(shell::Shell&)>;

void set_folder_picker(FolderPicker picker);

}  // namespace keldo::commands
