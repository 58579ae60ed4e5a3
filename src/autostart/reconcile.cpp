#include "autostart/reconcile.hpp"

#include <cstring>

#include "autostart/autostart_command.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"
#include "platform/user_values.hpp"

namespace keldo::autostart {

namespace fs = std::filesystem;

namespace {

std::unexpected<base::Error> refused(const char* text) { return std::unexpected(base::text_error(text)); }

}  // namespace

base::Result<bool> migrate_run_value(RunValueStore& store, std::string_view previous_path,
                                     std::string_view current_path, bool keep) {
  // Checked before the entry is read, so an unusable InstallDir fails even when there is no entry.
  auto previous = validate_executable_path(previous_path);
  if (!previous) return std::unexpected(previous.error());
  auto present = store.read_run_entry();
  if (!present) return std::unexpected(present.error());
  if (*present != *previous) return false;
  RunValue replacement;
  if (keep) {
    auto command = autostart_command_checked(current_path);
    if (!command) return std::unexpected(command.error());
    replacement = std::move(*command);
  }
  auto wrote = store.write_run_entry(*previous, replacement);
  if (!wrote) return std::unexpected(wrote.error());
  if (!*wrote) return refused("Voce avvio cambiata durante aggiornamento");
  return true;
}

base::Result<bool> reconcile_autostart(const ReconcileSources& sources, bool keep) {
  auto install_dir = sources.read_install_dir();
  if (!install_dir) return std::unexpected(install_dir.error());
  if (!*install_dir) return false;
  const std::string previous_path = desktop_path_in(**install_dir);

  auto own = sources.own_executable_path();
  if (!own) return std::unexpected(own.error());
  // The helper lies in a folder of the installation ("maintenance"): the installation is that folder's parent.
  // Lexically, so "/" has no parent (the library's parent of "/" is "/" itself).
  const fs::path helper_folder = own->parent_path();
  const fs::path installation = helper_folder.parent_path();
  if (!own->has_relative_path() || !helper_folder.has_relative_path() || installation.empty()) {
    return refused("Percorso manutenzione non valido");
  }
  const std::string current_path = desktop_path_in(installation.native());
  if (!base::is_valid_utf8(current_path)) return refused("Percorso corrente non valido");

  auto changed = migrate_run_value(sources.store, previous_path, current_path, keep);
  if (!changed || !*changed) return changed;

  RunValue expected;
  if (keep) {
    auto command = autostart_command_checked(current_path);
    if (!command) return std::unexpected(command.error());
    expected = std::move(*command);
  }
  auto confirmed = sources.store.read_run_entry();
  if (!confirmed) return std::unexpected(confirmed.error());
  if (*confirmed != expected) return refused("Raccordo avvio non confermato");
  return true;
}

base::Result<RunValue> read_install_dir() {
  auto value = platform::InstallDirectoryValue::for_user();
  if (!value) return std::unexpected(value.error());
  return value->read();
}

base::Result<bool> reconcile_autostart(bool keep) {
  auto entry = platform::AutostartEntry::for_user();
  if (!entry) return std::unexpected(entry.error());
  AutostartFileStore store(std::move(*entry));
  return reconcile_autostart(
      ReconcileSources{store, [] { return read_install_dir(); }, [] { return platform::current_executable_path(); }},
      keep);
}

base::Result<bool> parse_reconcile_profile(int argc, const char* const* argv) {
  if (argc == 3) {
    if (std::strcmp(argv[2], "gui") == 0) return true;
    if (std::strcmp(argv[2], "cli") == 0) return false;
  }
  return refused("Profilo non valido");
}

std::optional<int> reconcile_autostart_option(int argc, const char* const* argv) {
  // The raw bytes of the first argument, before any other set-up of the helper.
  if (argc < 2 || std::strcmp(argv[1], "--reconcile-autostart") != 0) return std::nullopt;
  const auto keep = parse_reconcile_profile(argc, argv);
  if (!keep) return 1;
  return reconcile_autostart(*keep) ? 0 : 1;
}

}  // namespace keldo::autostart
