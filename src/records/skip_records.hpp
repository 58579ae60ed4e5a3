// The skip-interval records of a playable file: opening and ending intervals, the locally kept timeline, the
// MyAnimeList mapping a file is matched to, community proposals with their queries, and what the player keeps
// per file with its integrity policy.
//
// Digests are computed over the writer's text of `LocalIntervals`, `Query` and `Mapping`, so that text is
// exact: keys in declared order, no whitespace. Several of these records are strict (an undeclared key is an
// error). Plain data; every function here is stateless.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.hpp"

namespace keldo::records {

// Both ends are in seconds. Neither the type nor its declaration requires start to come before
// end, so code that uses a range has to check that itself. Equality compares the doubles exactly:
// 90.0 and 90.0001 differ, and a NaN end makes a range unequal even to itself.
struct SkipRange {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  friend bool operator==(const SkipRange&, const SkipRange&) = default;
};
// LocalIntervals writes its ranges through this declaration, so renaming or reordering these two
// fields also changes the text its digest is taken over.
KELDO_RECORD(SkipRange, "SkipRange", kStrict,
             field("start_seconds", &SkipRange::start_seconds),
             field("end_seconds", &SkipRange::end_seconds));

// An empty optional means there is no interval, which is a different value from a present range of
// 0 to 0.
struct LocalIntervals {
  std::optional<SkipRange> opening;
  std::optional<SkipRange> ending;
  friend bool operator==(const LocalIntervals&, const LocalIntervals&) = default;
};
// Keep this order in step with LocalIntervalsField, since a key's position here is cast to that
// enum.
KELDO_RECORD(LocalIntervals, "LocalIntervals", kStrict,
             field("opening", &LocalIntervals::opening),
             field("ending", &LocalIntervals::ending));

// Unknown is the value a fresh SkipSegment starts with; Mixed is a kind of its own and not a
// combination of flags.
enum class SegmentKind { Opening, Ending, Mixed, Unknown };
// The quoted names stand in the order of the enumerators, here and in the enums below. A new
// enumerator needs its name at the same place in the list.
KELDO_UNIT_ENUM(SegmentKind, "Opening", "Ending", "Mixed", "Unknown");
enum class SegmentVerification { Verified, Unverified };
KELDO_UNIT_ENUM(SegmentVerification, "Verified", "Unverified");
enum class SegmentOrigin { Local, Provider, Community, CommunityInferred, Unknown };
KELDO_UNIT_ENUM(SegmentOrigin, "Local", "Provider", "Community", "CommunityInferred", "Unknown");
enum class PostCreditStatus { Present, Absent, Unknown };
KELDO_UNIT_ENUM(PostCreditStatus, "Present", "Absent", "Unknown");

// A segment filled in by halves claims nothing: it stays of unknown kind and origin, and
// Unverified, until code says otherwise.
struct SkipSegment {
  SegmentKind kind = SegmentKind::Unknown;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  SegmentVerification verification = SegmentVerification::Unverified;
  SegmentOrigin origin = SegmentOrigin::Unknown;
  friend bool operator==(const SkipSegment&, const SkipSegment&) = default;
};
// Extra keys are skipped here, unlike in SkipRange, so a segment that carries additional keys can
// still be read.
KELDO_RECORD(SkipSegment, "SkipSegment", kSkipsExtraKeys,
             field("kind", &SkipSegment::kind),
             field("start_seconds", &SkipSegment::start_seconds),
             field("end_seconds", &SkipSegment::end_seconds),
             field("verification", &SkipSegment::verification),
             field("origin", &SkipSegment::origin));

// The edition and the offset are verified separately, and both start as false. Equality compares
// `segments` element by element, so two timelines with the same segments in another order are not
// equal.
struct EpisodeTimeline {
  double duration_seconds = 0.0;
  std::string metadata_edition_id;
  bool edition_verified = false;
  bool offset_verified = false;
  PostCreditStatus post_credit_status = PostCreditStatus::Unknown;
  std::vector<SkipSegment> segments;
  friend bool operator==(const EpisodeTimeline&, const EpisodeTimeline&) = default;
};
KELDO_RECORD(EpisodeTimeline, "EpisodeTimeline", kSkipsExtraKeys,
             field("duration_seconds", &EpisodeTimeline::duration_seconds),
             field("metadata_edition_id", &EpisodeTimeline::metadata_edition_id),
             field("edition_verified", &EpisodeTimeline::edition_verified),
             field("offset_verified", &EpisodeTimeline::offset_verified),
             field("post_credit_status", &EpisodeTimeline::post_credit_status),
             field("segments", &EpisodeTimeline::segments));

// The duration here is in whole milliseconds, while ranges, segments and timelines use seconds as
// doubles: 1420.5 seconds there is 1420500 here. Convert before comparing them.
struct Mapping {
  std::uint32_t mal_id = 0;
  std::uint32_t episode = 0;
  std::int64_t duration_ms = 0;
  bool confirmed = false;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};
// This text is nested in Query, Proposal, Record and RecordPolicy. Changing a field therefore
// alters the digests of both Mapping and Query, and SkipMappingField has to follow the same order.
KELDO_RECORD(Mapping, "Mapping", kStrict,
             field("mal_id", &Mapping::mal_id),
             field("episode", &Mapping::episode),
             field("duration_ms", &Mapping::duration_ms),
             field("confirmed", &Mapping::confirmed));

// Names the same pair as Mapping but carries no duration and no confirmation, so it cannot stand
// in for a confirmed Mapping.
struct SourceDeclaredBinding {
  std::uint32_t mal_id = 0;
  std::uint32_t episode = 0;
  friend bool operator==(const SourceDeclaredBinding&, const SourceDeclaredBinding&) = default;
};
KELDO_RECORD(SourceDeclaredBinding, "SourceDeclaredBinding", kSkipsExtraKeys,
             field("mal_id", &SourceDeclaredBinding::mal_id),
             field("episode", &SourceDeclaredBinding::episode));

// Holds its mapping by value, so a later edit of the Mapping it was built from does not reach it.
// Two queries that differ just in `consent_epoch` are unequal.
struct Query {
  Mapping mapping;
  std::string binding;
  bool automatic = true;
  std::optional<std::string> source_generation;
  std::optional<std::string> consent_epoch;
  friend bool operator==(const Query&, const Query&) = default;
};
// The fallbacks repeat the member initialisers: `automatic` is true in both places. Change them
// together, or a Query made in code and one read without the key will disagree.
KELDO_RECORD(Query, "Query", kStrict,
             field("mapping", &Query::mapping),
             field("binding", &Query::binding),
             field("automatic", &Query::automatic).or_default(true),
             field("source_generation", &Query::source_generation).or_default(std::nullopt),
             field("consent_epoch", &Query::consent_epoch).or_default(std::nullopt));

// Carries its own copy of the query it belongs to. Record::mapping can change afterwards without
// altering it, so comparing the two shows whether the proposal still fits the present mapping.
struct Proposal {
  std::string id;
  Query query;
  LocalIntervals intervals;
  std::vector<std::string> skip_ids;
  std::string origin;
  friend bool operator==(const Proposal&, const Proposal&) = default;
};
KELDO_RECORD(Proposal, "Proposal", kStrict,
             field("id", &Proposal::id),
             field("query", &Proposal::query),
             field("intervals", &Proposal::intervals),
             field("skip_ids", &Proposal::skip_ids),
             field("origin", &Proposal::origin));

// `proposal` and `accepted` are separate copies, so clearing or replacing one leaves the other as
// it was. A default Record is disabled, has no mapping and blocks neither interval.
struct Record {
  bool enabled = false;
  std::optional<Mapping> mapping;
  LocalIntervals manual;
  // The indexes agree with LocalIntervalsField: opening is 0 and ending is 1. Swapping the
  // enumerators would break code that uses them as an index here.
  std::array<bool, 2> blocked{};  // opening, ending
  std::optional<Proposal> proposal;
  std::optional<Proposal> accepted;
  // Empty is distinct from a stored 0, so test for presence before using the number.
  std::optional<std::uint64_t> checked_at;
  bool automatic_disabled = false;
  std::optional<SourceDeclaredBinding> automatic_binding;
  friend bool operator==(const Record&, const Record&) = default;
};
// The last two fields have a fallback, so text without those keys reads as not disabled and
// without a binding. The declaration is strict: a key added by another writer makes the whole
// record unreadable rather than being dropped.
KELDO_RECORD(Record, "Record", kStrict,
             field("enabled", &Record::enabled),
             field("mapping", &Record::mapping),
             field("manual", &Record::manual),
             field("blocked", &Record::blocked),
             field("proposal", &Record::proposal),
             field("accepted", &Record::accepted),
             field("checked_at", &Record::checked_at),
             field("automatic_disabled", &Record::automatic_disabled).or_default(false),
             field("automatic_binding", &Record::automatic_binding).or_default(std::nullopt));

// Refers to an accepted proposal by its id and does not hold a copy, so it has to be read next to
// the Record it covers.
struct RecordPolicy {
  std::uint8_t version = 1;  // the policy is honoured only when it reads 1
  std::string identity;
  std::string record_sha256;  // over the stored Record text as it was stored
  std::optional<Mapping> mapping;
  std::optional<std::string> accepted_id;
  // Three states: empty means nothing was recorded, which differs from a recorded false. Test for
  // presence first; an `if` on the optional itself is true even when it holds false. The same goes
  // for `preserve_accepted`.
  std::optional<bool> accepted_automatic;
  std::optional<bool> preserve_accepted;
  friend bool operator==(const RecordPolicy&, const RecordPolicy&) = default;
};
KELDO_RECORD(RecordPolicy, "RecordPolicy", kStrict,
             field("version", &RecordPolicy::version),
             field("identity", &RecordPolicy::identity),
             field("record_sha256", &RecordPolicy::record_sha256),
             field("mapping", &RecordPolicy::mapping),
             field("accepted_id", &RecordPolicy::accepted_id),
             field("accepted_automatic", &RecordPolicy::accepted_automatic),
             field("preserve_accepted", &RecordPolicy::preserve_accepted));

// The older per-file form; read only. Of `automatic_binding` only whether it holds a value other than null.
struct LegacyLookupProtection {
  // The names match four keys of Record, and the declaration below skips the others.
  bool enabled = false;
  std::array<bool, 2> blocked{};
  bool automatic_disabled = false;
  bool automatic_binding = false;
  friend bool operator==(const LegacyLookupProtection&, const LegacyLookupProtection&) = default;
};
// With PresenceCodec, an object under "automatic_binding" reads as true and null as false; a
// missing key falls back to false. The contents of the binding are lost, so this form cannot be
// turned back into a Record.
KELDO_RECORD(LegacyLookupProtection, "LegacyLookupProtection", kSkipsExtraKeys,
             field("enabled", &LegacyLookupProtection::enabled),
             field("blocked", &LegacyLookupProtection::blocked),
             field("automatic_disabled", &LegacyLookupProtection::automatic_disabled).or_default(false),
             field<PresenceCodec>("automatic_binding", &LegacyLookupProtection::automatic_binding).or_default(false));

// Enumerator order is part of the contract of these three enums: the matchers cast a field's
// position to them. Inserting a name in the middle without the same change in the KELDO_RECORD
// would shift the later ones.
enum class LocalIntervalsField { opening, ending };
enum class SkipRangeField { start_seconds, end_seconds };
enum class SkipMappingField { mal_id, episode, duration_ms, confirmed };

std::string serialize_local_intervals(const LocalIntervals& v);
std::expected<LocalIntervalsField, json::ReadError> match_local_intervals_field(std::string_view key);
std::expected<SkipRangeField, json::ReadError> match_skip_range_field(std::string_view key);
std::string serialize_skip_mapping(const Mapping& v);
std::expected<SkipMappingField, json::ReadError> match_skip_mapping_field(std::string_view key);
std::string serialize_episode_timeline(const EpisodeTimeline& v);
std::string serialize_skip_query(const Query& v);
std::string serialize_skip_record(const Record& v);
std::string serialize_record_policy(const RecordPolicy& v);

}  // namespace keldo::records
