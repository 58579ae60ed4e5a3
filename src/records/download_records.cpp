/*
 * Decides whether the evidence of a transfer proves a complete file, and converts the download
 * records to and from JSON through the codec templates. The proof check works on the evidence
 * alone and opens no file. The remaining functions are thin wrappers: the keys they use come from
 * the record declarations in the header, so a format change is made there.
 */
#include "records/download_records.hpp"

#include <algorithm>

namespace keldo::records {

std::optional<std::uint64_t> proven_length(const Completion& completion) {
  if (const auto* s = std::get_if<CompletionSequential>(&completion)) {
    if (s->bytes > 0 && s->eof && (!s->total || *s->total == s->bytes)) return s->bytes;
    return std::nullopt;
  }
  const auto& r = std::get<CompletionRanges>(completion);
  if (r.total == 0 || r.ranges.empty()) return std::nullopt;
  // A copy, because the completion is const and sorting reorders the pairs.
  auto ranges = r.ranges;
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t next = 0;
  for (const auto& [first, past] : ranges) {
    // With total 100, {50,100} and {0,50} sort to 0-50 and 50-100 and prove 100; {0,60} and
    // {50,100} fail here because 50 is not 60.
    if (first != next || past <= first) return std::nullopt;
    next = past;
  }
  if (next != r.total) return std::nullopt;
  return r.total;
}

Result<std::string> serialize_proof(const Proof& proof) { return write(proof); }
Result<Proof> deserialize_proof(std::string_view text) { return read<Proof>(text); }

std::string serialize_download_notice(const Notice& notice) { return write(notice); }
Result<Notice> deserialize_download_notice(std::string_view text) { return read<Notice>(text); }

std::string serialize_download_settings(const DownloadSettings& settings) { return write(settings); }
Result<DownloadSettings> deserialize_download_settings(std::string_view text) {
  return read<DownloadSettings>(text);
}

// The cast turns a field's position into the enumerator, so the enum must list its names in the
// order of the record's fields: "max_connections_per_file" is position 1 in both.
DownloadSettingsField match_download_settings_field(std::string_view key) {
  if (auto i = field_index<DownloadSettings>(key)) return static_cast<DownloadSettingsField>(*i);
  return DownloadSettingsField::ignored;
}

json::Value episode_download_progress_value(const EpisodeDownloadProgress& row) { return to_value(row); }

std::string_view episode_download_phase_name(EpisodeDownloadPhase phase) { return enum_name(phase); }

}  // namespace keldo::records
