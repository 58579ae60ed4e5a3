#include "autostart/autostart_change.hpp"

#include "autostart/autostart_command.hpp"

namespace keldo::autostart {

namespace {

std::unexpected<base::Error> refused(const char* text) { return std::unexpected(base::text_error(text)); }

// Writes `replacement` only over our own entry (or its absence); a value that moved since the classification
// is left as it is.
base::Result<void> replace_own(RunValueStore& store, const RunValue& expected, const RunValue& replacement) {
  auto wrote = store.write_run_entry(expected, replacement);
  if (!wrote) return std::unexpected(wrote.error());
  if (!*wrote) return refused("Voce avvio cambiata: aggiorna lo stato");
  return {};
}

}  // namespace

std::string_view autostart_status_text(AutostartStatus status) {
  switch (status) {
    case AutostartStatus::on: return "on";
    case AutostartStatus::off: return "off";
    case AutostartStatus::unsupported: return "unsupported";
    case AutostartStatus::foreign: return "foreign";
    case AutostartStatus::unknown: break;
  }
  return "unknown";
}

AutostartStatus classify_run_value(RunValueStore& store, std::string_view executable_path) {
  const auto expected = validate_executable_path(executable_path);
  if (!expected) return AutostartStatus::unknown;
  const auto present = store.read_run_entry();
  if (!present) return AutostartStatus::unknown;
  if (!*present) return AutostartStatus::off;
  if (**present != *expected) return AutostartStatus::foreign;
  return autostart_command_checked(executable_path) ? AutostartStatus::on : AutostartStatus::unsupported;
}

base::Result<AutostartStatus> apply_autostart_change(RunValueStore& store, std::string_view executable_path,
                                                     bool enabled) {
  switch (classify_run_value(store, executable_path)) {
    case AutostartStatus::on:
      if (!enabled) {
        if (auto r = replace_own(store, *validate_executable_path(executable_path), std::nullopt); !r) {
          return std::unexpected(r.error());
        }
      }
      break;
    case AutostartStatus::off:
      if (enabled) {
        // A command over the limit is never written: the entry would only read back as unsupported.
        auto command = autostart_command_checked(executable_path);
        if (!command) return std::unexpected(command.error());
        if (auto r = replace_own(store, std::nullopt, *command); !r) return std::unexpected(r.error());
      }
      break;
    case AutostartStatus::unsupported:
      if (enabled) return refused("Comando avvio all'accesso troppo lungo");
      if (auto r = replace_own(store, *validate_executable_path(executable_path), std::nullopt); !r) {
        return std::unexpected(r.error());
      }
      break;
    case AutostartStatus::foreign:
      return refused("Avvio all'accesso modificato esternamente: nessuna modifica eseguita");
    case AutostartStatus::unknown:
      return refused("Stato avvio all'accesso non disponibile");
  }
  const AutostartStatus confirmed = classify_run_value(store, executable_path);
  if (confirmed != (enabled ? AutostartStatus::on : AutostartStatus::off)) {
    return refused("Impossibile confermare la modifica dell'avvio all'accesso");
  }
  return confirmed;
}

}  // namespace keldo::autostart
