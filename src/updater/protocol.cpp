/*
 * Turns maintenance protocol records into JSON text and back, using the record codec for the
 * fields themselves. An event is written as its record with a kind tag spliced in front. Reading
 * reverses this in two passes over the same line, first the tag and then the record it names. The
 * download callback goes through the event writer, so progress and response lines share one format
 * and one output lock.
 */
#include "updater/protocol.hpp"

#include <cstdio>

namespace keldo::updater {

namespace {

// The tag of an event, read on its own before the record it names.
struct EventTag {
  std::string kind;
};

}  // namespace
}  // namespace keldo::updater

namespace keldo::records {
// Extra keys have to be skipped here, because the line that holds the tag also holds all the
// fields of the record.
KELDO_RECORD(updater::EventTag, "HelperEvent", kSkipsExtraKeys, field("kind", &updater::EventTag::kind));
}  // namespace keldo::records

namespace keldo::updater {

std::string_view helper_action_name(HelperAction action) { return records::enum_name(action); }
std::string_view update_phase_name(UpdatePhase phase) { return records::enum_name(phase); }

std::string serialize_update_progress(const UpdateProgress& progress) { return records::write(progress); }
std::string serialize_update_response(const UpdateResponse& response) { return records::write(response); }
std::string serialize_update_phase(UpdatePhase phase) { return records::write(phase); }

std::string serialize_helper_event(const HelperEvent& event) {
  const bool progress = std::holds_alternative<UpdateProgress>(event);
  const std::string record = progress ? serialize_update_progress(std::get<UpdateProgress>(event))
                                      : serialize_update_response(std::get<UpdateResponse>(event));
  // The record's own object, opened by the tag: {"kind":"...",<fields>}.
  std::string out = progress ? R"({"kind":"progress",)" : R"({"kind":"response",)";
  // Copying from index 1 drops the record's own opening brace, which the prefix already supplies:
  // {"protocol":1,...} becomes {"kind":"response","protocol":1,...}. The prefix ends in a comma,
  // so the record must write at least one field.
  out.append(record, 1);
  return out;
}

std::string encode_helper_request(HelperAction action) { return records::write(HelperRequest{1, action}); }

base::Result<HelperAction> deserialize_helper_action(std::string_view json_text) {
  return records::read<HelperAction>(json_text);
}

base::Result<HelperRequest> parse_helper_request(std::string_view line) {
  return records::read<HelperRequest>(line);
}

base::Result<HelperEvent> parse_helper_event(std::string_view line) {
  auto tag = records::read<EventTag>(line);
  if (!tag) return std::unexpected(tag.error());
  if (tag->kind == "progress") {
    // Reads the whole line again, now as the full record; the kind key is passed over as an extra
    // key.
    auto progress = records::read<UpdateProgress>(line);
    if (!progress) return std::unexpected(progress.error());
    return HelperEvent(std::move(*progress));
  }
  if (tag->kind == "response") {
    auto response = records::read<UpdateResponse>(line);
    if (!response) return std::unexpected(response.error());
    return HelperEvent(std::move(*response));
  }
  return std::unexpected(base::json::unknown_variant(tag->kind, {"progress", "response"}).to_error());
}

base::Result<void> write_event_line(const HelperEvent& event) {
  std::string line = serialize_helper_event(event);
  line += '\n';
  // The lock spans write and flush, so lines from several threads cannot mix. A stdio stream lock
  // is recursive, so the calls inside may take it again.
  flockfile(stdout);
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  const bool flushed = std::fflush(stdout) == 0;
  funlockfile(stdout);
  if (!written || !flushed) return base::fail("maintenance event could not be written to standard output");
  return {};
}

void on_download_progress(const UpdateProgress& progress) { (void)write_event_line(HelperEvent(progress)); }

}  // namespace keldo::updater
