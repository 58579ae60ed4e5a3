#include "updater/actions.hpp"
#include "updater/helper.hpp"

namespace keldo::updater {

namespace {

base::Result<bool> parse_reconcile_profile(const std::vector<std::string_view>& arguments) {
  if (arguments.size() == 3 && (arguments[2] == "gui" || arguments[2] == "cli")) return arguments[2] == "gui";
  return base::fail("Profilo non valido");
}

// The start-at-login reconcile is not part of this build: the option keeps its argument check and fails.
base::Result<void> reconcile_autostart(bool gui) {
  (void)gui;
  return base::fail(kNotAvailableYet);
}

}  // namespace

int run_reconcile_autostart_option(const std::vector<std::string_view>& arguments) {
  auto gui = parse_reconcile_profile(arguments);
  if (!gui) return 1;
  return reconcile_autostart(*gui) ? 0 : 1;
}

}  // namespace keldo::updater
