// The maintenance protocol: how a client asks kel-do-update-helper for one action and what it hears back.
//
// The client starts the helper with "--json-lines", writes one `HelperRequest` line and reads JSON Lines events
// from its standard output until the process ends: zero or more progress events (a download only), then exactly
// one response. A failed action writes no response at all. Protocol version 1.
//
// Every record is declared once (records/codec.hpp) and so gets one writer and one reader; the event tag "kind"
// is written first and read before the record it names. Plain data and stateless functions, except the event
// writer, which takes the standard-output lock for one whole line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "records/codec.hpp"

namespace keldo::updater {

inline constexpr std::uint32_t kProtocolVersion = 1;
// A request line, its line feed included, is refused above this many bytes.
inline constexpr std::size_t kRequestLineLimit = 16384;

enum class HelperAction { status = 0, check = 1, download = 2, install_confirmed = 3, restore_confirmed = 4,
                          mark_healthy = 5 };

enum class UpdatePhase { not_configured = 0, idle, available, downloading, pending, installed, healthy,
                         installer_dispatching, restore_dispatching, rejected };

struct HelperRequest {
  std::uint32_t protocol = kProtocolVersion;
  HelperAction action = HelperAction::status;
};

struct UpdateProgress {
  std::uint32_t protocol = kProtocolVersion;
  std::optional<std::string> transaction_id;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

struct UpdateResponse {
  std::uint32_t protocol = kProtocolVersion;
  UpdatePhase phase = UpdatePhase::idle;
  bool channel_configured = true;
  std::optional<std::string> transaction_id;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::string message;
  friend bool operator==(const UpdateResponse&, const UpdateResponse&) = default;
};

using HelperEvent = std::variant<UpdateProgress, UpdateResponse>;

std::string_view helper_action_name(HelperAction action);
std::string_view update_phase_name(UpdatePhase phase);

// Compact JSON, no line end.
std::string serialize_update_progress(const UpdateProgress& progress);
std::string serialize_update_response(const UpdateResponse& response);
std::string serialize_update_phase(UpdatePhase phase);
// The event: {"kind":"progress"|"response", then the record's fields in order}.
std::string serialize_helper_event(const HelperEvent& event);
// The client's request line, {"protocol":1,"action":"<name>"}, without its line end.
std::string encode_helper_request(HelperAction action);

// Reads a `HelperAction` from its JSON form (a string, or {"name":null}).
base::Result<HelperAction> deserialize_helper_action(std::string_view json_text);
// Reads one request line (its line end, if any, is white space to the reader). The protocol number is not
// checked here.
base::Result<HelperRequest> parse_helper_request(std::string_view line);
// Reads one event line as a client does: "kind" first decides the record; unknown fields are ignored; a repeated
// or missing required field, a wrong type, an unknown kind or an empty line fail with the reader's text.
base::Result<HelperEvent> parse_helper_event(std::string_view line);

// Writes the event as one compact line on standard output under the stream's lock, then flushes.
base::Result<void> write_event_line(const HelperEvent& event);
// The progress callback of a download: writes the event and drops a write error, so a closed output never stops
// the download.
void on_download_progress(const UpdateProgress& progress);

}  // namespace keldo::updater

namespace keldo::records {
KELDO_UNIT_ENUM(updater::HelperAction, "status", "check", "download", "install_confirmed", "restore_confirmed",
                "mark_healthy");
KELDO_UNIT_ENUM(updater::UpdatePhase, "not_configured", "idle", "available", "downloading", "pending", "installed",
                "healthy", "installer_dispatching", "restore_dispatching", "rejected");
KELDO_RECORD(updater::HelperRequest, "HelperRequest", kSkipsExtraKeys,
             field("protocol", &updater::HelperRequest::protocol),
             field("action", &updater::HelperRequest::action));
KELDO_RECORD(updater::UpdateProgress, "UpdateProgress", kSkipsExtraKeys,
             field("protocol", &updater::UpdateProgress::protocol),
             field("transaction_id", &updater::UpdateProgress::transaction_id),
             field("downloaded_bytes", &updater::UpdateProgress::downloaded_bytes),
             field("total_bytes", &updater::UpdateProgress::total_bytes));
KELDO_RECORD(updater::UpdateResponse, "UpdateResponse", kSkipsExtraKeys,
             field("protocol", &updater::UpdateResponse::protocol),
             field("phase", &updater::UpdateResponse::phase),
             field("channel_configured", &updater::UpdateResponse::channel_configured),
             field("transaction_id", &updater::UpdateResponse::transaction_id),
             field("version", &updater::UpdateResponse::version),
             field("notes", &updater::UpdateResponse::notes),
             field("downloaded_bytes", &updater::UpdateResponse::downloaded_bytes),
             field("total_bytes", &updater::UpdateResponse::total_bytes),
             field("message", &updater::UpdateResponse::message));
}  // namespace keldo::records
