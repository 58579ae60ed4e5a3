// The skip-interval record of each playable episode file and everything that guards it: its settings keys and
// digests, the validation of intervals and mappings, the binding of a community proposal to its file, the
// checks a lookup job repeats before it acts, and the three write transactions through which the open file's
// state stores a changed record.
//
// Keys: `player.aniskip.v2.` + D holds the Record, `player.aniskip.policy.v1.` + D its RecordPolicy (present only
// while it carries an acceptance flag), `player.aniskip.v1.` + L an older form that is only read and can protect
// a file against automatic lookups. D is the SHA-256 of the identity's compact JSON text; L the same over the
// identity with its episode id in canonical form.
//
// The policy proves that the two acceptance flags, which live only in memory and in the policy row, belong to
// exactly the stored Record text: any byte of change in the record voids them.
//
// Stale writers: every write transaction runs "BEGIN IMMEDIATE", compares the stored Record with the one the
// caller started from and refuses ("Player settings changed", "Automatic lookup state changed", "Refresh state
// changed") instead of overwriting a change made elsewhere. Texts are English internal errors. The AniSkip API
// base address lives here because it enters both digests and every proposal's origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "metadata/consent.hpp"
#include "records/player_records.hpp"
#include "records/skip_records.hpp"
#include "storage/sqlite.hpp"

namespace keldo::metadata {

using records::EpisodeIdentity;
using records::LocalIntervals;
using records::Mapping;
using records::Proposal;
using records::Query;

inline constexpr std::string_view kAniSkipApiBase = "https://api.aniskip.com/v2";

inline constexpr std::string_view kSkipRecordPrefix = "player.aniskip.v2.";
inline constexpr std::string_view kSkipPolicyPrefix = "player.aniskip.policy.v1.";
inline constexpr std::string_view kSkipLegacyPrefix = "player.aniskip.v1.";

inline constexpr const char* kDurationUnavailable = "Duration unavailable";
inline constexpr const char* kInvalidInterval = "Invalid interval";
inline constexpr const char* kOverlappingIntervals = "Overlapping intervals";
inline constexpr const char* kMismatchedMapping = "Mismatched mapping";
inline constexpr const char* kMismatchedDuration = "Mismatched duration";
inline constexpr const char* kInvalidProposalBinding = "Invalid proposal binding";
inline constexpr const char* kPlayerSettingsChanged = "Player settings changed";

// A Record with the two flags that live beside it.
struct SkipRecord {
  records::Record record;
  std::optional<bool> accepted_automatic;
  std::optional<bool> preserve_accepted;
  friend bool operator==(const SkipRecord&, const SkipRecord&) = default;
};

// 64 lower-case hex digits over {"series_id":…,"episode_id":…,"edition_id":…}.
std::string episode_identity_digest(const EpisodeIdentity& identity);
std::string skip_record_key(const EpisodeIdentity& identity);
std::string aniskip_policy_key(const EpisodeIdentity& identity);
std::string skip_legacy_key(const EpisodeIdentity& identity);
std::string record_sha256(std::string_view text);

Result<SkipRecord> load_skip_record(storage::Connection& connection, const EpisodeIdentity& identity,
                                    std::string_view stored_text);
// The stored record of the file, none when there is no row.
Result<std::optional<SkipRecord>> read_skip_record(storage::Connection& connection, const EpisodeIdentity& identity);
Result<void> write_skip_record(storage::Connection& connection, std::string_view record_key,
                               const EpisodeIdentity& identity, const SkipRecord& record);
Result<bool> load_legacy_lookup_protection(storage::Connection& connection, const EpisodeIdentity& identity);

Result<void> validate_skip_intervals(const LocalIntervals& intervals, std::int64_t duration_ms);
Result<void> check_mapping_complete(const Mapping& mapping, std::int64_t duration_ms);
Result<void> check_mapping_duration(const Mapping& mapping, std::int64_t duration_ms);
// min(15,000, max(5,000, 1 % of the duration)), in milliseconds.
std::int64_t duration_tolerance_ms(std::int64_t duration_ms);

// Consent, epoch, legacy protection and the stored record of the file, as one gate.
Result<bool> automatic_lookup_allowed(storage::Connection& connection, const EpisodeIdentity& identity,
                                      const ConsentEpoch& captured);

// Exact equality, floats included (a NaN bound equals nothing).
bool skip_record_eq(const SkipRecord& a, const SkipRecord& b);
bool query_eq(const Query& a, const Query& b);

// The stored AniSkip source generation of the identity's series, as the refresh last wrote it.
Result<std::optional<std::string>> stored_source_generation(storage::Connection& connection,
                                                            const EpisodeIdentity& identity);

// The digests that bind a proposal to its lookup, and a lookup to its file and mapping.
std::string proposal_digest(const Query& query, const LocalIntervals& intervals,
                            const std::vector<std::string>& skip_ids);
std::string lookup_binding_digest(const EpisodeIdentity& identity, const Mapping& mapping);
// "Invalid proposal binding", or the interval error of its intervals.
Result<void> check_proposal_binding(const Proposal& proposal, const EpisodeIdentity& identity,
                                    const std::optional<Mapping>& current);

// The checks a lookup job repeats: the stored record when the job may still act, none when it may not.
Result<std::optional<SkipRecord>> refresh_job_still_valid(storage::Connection& connection,
                                                          const EpisodeIdentity& identity, const Query& query);
Result<std::optional<SkipRecord>> automatic_job_still_valid(storage::Connection& connection,
                                                            const EpisodeIdentity& identity, const Query& query);

// The three write transactions. `expected` is the record the caller last read or wrote.
Result<void> store_skip_lookup_outcome(storage::Connection& connection, std::string_view record_key,
                                       const EpisodeIdentity& identity, const SkipRecord& expected,
                                       const SkipRecord& next, const ConsentEpoch& captured_epoch,
                                       const std::optional<std::string>& captured_generation);
Result<void> store_skip_refresh_outcome(storage::Connection& connection, std::string_view record_key,
                                        const EpisodeIdentity& identity, const SkipRecord& expected,
                                        const SkipRecord& next, const Query& query);
Result<void> store_skip_record_change(storage::Connection& connection, std::string_view record_key,
                                      const EpisodeIdentity& identity, const SkipRecord& expected,
                                      const SkipRecord& next);

}  // namespace keldo::metadata
