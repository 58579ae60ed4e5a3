/*
 * Turns the saved state records into text and back through the codec's `write` and `read`
 * templates, with the type named at `read` choosing the record declaration that applies. Reading
 * reports bad text through Result.
 */
#include "records/state_records.hpp"

namespace keldo::records {

std::string serialize_calendar_state(const CalendarState& state) { return write(state); }
Result<CalendarState> deserialize_calendar_state(std::string_view text) { return read<CalendarState>(text); }

std::string serialize_saved_window(const SavedWindow& window) { return write(window); }
Result<SavedWindow> deserialize_saved_window(std::string_view text) { return read<SavedWindow>(text); }

Result<std::string> serialize_opened_databases_registry(const OpenedDatabasesRegistry& registry) {
  return write(registry);
}
Result<OpenedDatabasesRegistry> deserialize_opened_databases_registry(std::string_view text) {
  return read<OpenedDatabasesRegistry>(text);
}

}  // namespace keldo::records
