/*
 * Joins the running executable's path to the user's autostart entry. Status and switch both fetch
 * the path as text first, then open the entry, wrap it in a store and leave classifying or
 * changing it to the autostart functions.
 */
#include "library/autostart.hpp"

#include "base/text.hpp"
#include "platform/executable.hpp"
#include "platform/user_values.hpp"

namespace keldo::library {

base::Result<std::string> autostart_command_line() {
  auto path = platform::current_executable_path();
  if (!path) return std::unexpected(path.error());
  // A native path is plain bytes with no promised encoding, so it is checked before it leaves here
  // as text.
  if (!base::is_valid_utf8(path->native())) {
    return std::unexpected(base::text_error("Percorso non rappresentabile"));
  }
  return path->native();
}

AutostartStatus autostart_status() {
  auto path = autostart_command_line();
  auto entry = platform::AutostartEntry::for_user();
  // The status has no error channel, so either failure folds into unknown; autostart_set returns
  // the error itself.
  if (!path || !entry) return AutostartStatus::unknown;
  autostart::AutostartFileStore store(std::move(*entry));
  return autostart::classify_run_value(store, *path);
}

base::Result<AutostartStatus> autostart_set(bool enabled) {
  auto path = autostart_command_line();
  if (!path) return std::unexpected(path.error());
  auto entry = platform::AutostartEntry::for_user();
  if (!entry) return std::unexpected(entry.error());
  autostart::AutostartFileStore store(std::move(*entry));
  return autostart::apply_autostart_change(store, *path, enabled);
}

}  // namespace keldo::library
