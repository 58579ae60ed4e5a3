// The records that keep state between runs: the follower's calendar state of one followed source (a settings
// value under "follow.calendar.v1."), the saved main-window geometry ("window.json") and the registry of the
// library databases that were opened ("opened-databases.json").
//
// Plain data; every function here is stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/codec.hpp"

namespace keldo::records {

struct CalendarState {
  std::int64_t presence = 0;
  std::int64_t epoch = 0;
  std::int64_t appointment_ms = 0;
  std::int64_t baseline_rowid = 0;
  std::int64_t consumed_ms = 0;
  std::vector<std::int64_t> times;
  bool claim_pending = false;
  friend bool operator==(const CalendarState&, const CalendarState&) = default;
};
KELDO_RECORD(CalendarState, "CalendarState", kSkipsExtraKeys,
             field("presence", &CalendarState::presence),
             field("epoch", &CalendarState::epoch),
             field("appointment_ms", &CalendarState::appointment_ms),
             field("baseline_rowid", &CalendarState::baseline_rowid),
             field("consumed_ms", &CalendarState::consumed_ms),
             field("times", &CalendarState::times).or_default({}),
             field("claim_pending", &CalendarState::claim_pending).or_default(false));

struct SavedWindow {
  std::uint32_t version = 0;
  double width = 0.0;
  double height = 0.0;
  bool maximized = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};
KELDO_RECORD(SavedWindow, "SavedWindow", kSkipsExtraKeys,
             field("version", &SavedWindow::version),
             field("width", &SavedWindow::width),
             field("height", &SavedWindow::height),
             field("maximized", &SavedWindow::maximized));

struct OpenedDatabase {
  std::string identity;
  std::filesystem::path path;
  friend bool operator==(const OpenedDatabase&, const OpenedDatabase&) = default;
};
KELDO_RECORD(OpenedDatabase, "OpenedDatabase", kSkipsExtraKeys,
             field("identity", &OpenedDatabase::identity),
             field("path", &OpenedDatabase::path));

struct OpenedDatabasesRegistry {
  std::uint8_t version = 0;
  std::vector<OpenedDatabase> databases;  // in the order they were first registered
  friend bool operator==(const OpenedDatabasesRegistry&, const OpenedDatabasesRegistry&) = default;
};
KELDO_RECORD(OpenedDatabasesRegistry, "OpenedDatabasesRegistry", kSkipsExtraKeys,
             field("version", &OpenedDatabasesRegistry::version),
             field("databases", &OpenedDatabasesRegistry::databases));

std::string serialize_calendar_state(const CalendarState& state);
Result<CalendarState> deserialize_calendar_state(std::string_view text);
std::string serialize_saved_window(const SavedWindow& window);
Result<SavedWindow> deserialize_saved_window(std::string_view text);
// Fails only when an entry's path is not valid UTF-8.
Result<std::string> serialize_opened_databases_registry(const OpenedDatabasesRegistry& registry);
Result<OpenedDatabasesRegistry> deserialize_opened_databases_registry(std::string_view text);

}  // namespace keldo::records
