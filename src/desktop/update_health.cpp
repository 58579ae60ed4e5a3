/*
 * Runs one mark_healthy exchange with the maintenance helper while the database is held open, then
 * logs how it went. health_steps does the work and returns the first error it meets.
 * confirm_update_health begins the diagnostic operation beforehand and ends it with either a
 * failure or a complete entry, so an error result stops here and is not passed to the caller.
 */
#include "desktop/update_health.hpp"

#include "storage/data_root.hpp"
#include "storage/database.hpp"
#include "updater/helper_client.hpp"

namespace keldo::desktop {

namespace {

constexpr const char* kOperation = "desktop_update_health";

// Each step needs the value of the one before it, so the helper is not started when the database
// fails to open.
base::Result<void> health_steps(std::chrono::milliseconds answer_within,
                                const std::optional<std::filesystem::path>& program_dir) {
  auto root = storage::data_root();
  if (!root) return std::unexpected(root.error());
  auto path = storage::database_path(*root);
  if (!path) return std::unexpected(path.error());
  // The database stays open until the helper has answered: "healthy" means this version opened it.
  auto database = storage::open_database(*path, *root);
  if (!database) return std::unexpected(database.error());
  auto helper = updater::helper_executable_path(program_dir);
  if (!helper) return std::unexpected(helper.error());
  updater::ExchangeLimits limits;
  limits.answer_within = answer_within;
  auto run = updater::run_helper_exchange(*helper, updater::HelperAction::mark_healthy, {}, limits);
  if (!run) return std::unexpected(run.error());
  auto response = updater::judge_helper_run(updater::HelperAction::mark_healthy, *run);
  if (!response) return std::unexpected(response.error());
  // A run that was judged good can still report another phase; that becomes an error and is logged
  // like the failures above.
  if (response->phase != updater::UpdatePhase::idle && response->phase != updater::UpdatePhase::healthy) {
    return base::fail("maintenance helper returned an unexpected health state");
  }
  return {};
}

}  // namespace

void confirm_update_health(const storage::DiagnosticOperation& startup, std::chrono::milliseconds answer_within,
                           std::optional<std::filesystem::path> program_dir) {
  const storage::DiagnosticOperation health = storage::begin_diagnostic_operation(startup, kOperation);
  if (auto done = health_steps(answer_within, program_dir); !done) {
    storage::log_diagnostic_failure(health, kOperation, done.error());
    return;
  }
  storage::log_diagnostic_complete(health, kOperation);
}

}  // namespace keldo::desktop
