/*
 * Thin bridge from the skip records to the shared JSON codec. The serializers pass their record
 * straight to `write`, and the matchers turn a key into a field enum through `match_as`. That step
 * relies on a rule the compiler does not check: an enum in the header must list its fields in the
 * order of the matching KELDO_RECORD.
 */
#include "records/skip_records.hpp"

namespace keldo::records {

namespace {
template <class Enum, class R>
std::expected<Enum, json::ReadError> match_as(std::string_view key) {
  // The number found is cast unchanged, so for LocalIntervals the key "ending", second in the
  // declaration, becomes LocalIntervalsField::ending, whose value is 1.
  auto i = match_field<R>(key);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<Enum>(*i);
}
}  // namespace

std::string serialize_local_intervals(const LocalIntervals& v) { return write(v); }
std::expected<LocalIntervalsField, json::ReadError> match_local_intervals_field(std::string_view key) {
  return match_as<LocalIntervalsField, LocalIntervals>(key);
}
std::expected<SkipRangeField, json::ReadError> match_skip_range_field(std::string_view key) {
  return match_as<SkipRangeField, SkipRange>(key);
}
std::string serialize_skip_mapping(const Mapping& v) { return write(v); }
std::expected<SkipMappingField, json::ReadError> match_skip_mapping_field(std::string_view key) {
  return match_as<SkipMappingField, Mapping>(key);
}
std::string serialize_episode_timeline(const EpisodeTimeline& v) { return write(v); }
std::string serialize_skip_query(const Query& v) { return write(v); }
std::string serialize_skip_record(const Record& v) { return write(v); }
std::string serialize_record_policy(const RecordPolicy& v) { return write(v); }

}  // namespace keldo::records
