// The community skip-interval status of the open file as the player shows it (written only, inside the player
// snapshot), and the answer of the skip-times request of the skip-interval service (read only, keeping the
// service's own camelCase keys; undeclared keys anywhere in the answer are skipped).
//
// Plain data; every function here is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.hpp"
#include "records/skip_records.hpp"

namespace keldo::records {

// Nine status words of the last lookup and its inputs.
struct AniSkipRecovery {
  std::string association;
  std::string consent;
  std::string file_setting;
  std::string duration;
  std::string source;
  std::string phase;
  std::string outcome;
  std::string opening_result;
  std::string ending_result;
  friend bool operator==(const AniSkipRecovery&, const AniSkipRecovery&) = default;
};
KELDO_RECORD(AniSkipRecovery, "AniSkipRecovery", kSkipsExtraKeys,
             field("association", &AniSkipRecovery::association),
             field("consent", &AniSkipRecovery::consent),
             field("file_setting", &AniSkipRecovery::file_setting),
             field("duration", &AniSkipRecovery::duration),
             field("source", &AniSkipRecovery::source),
             field("phase", &AniSkipRecovery::phase),
             field("outcome", &AniSkipRecovery::outcome),
             field("opening_result", &AniSkipRecovery::opening_result),
             field("ending_result", &AniSkipRecovery::ending_result));

// Where the file's MyAnimeList link comes from; episode n on one side is episode n on the other in both.
enum class AniSkipEligibilityKind { source_declared_n_to_n, catalog_title_n_to_n };
KELDO_UNIT_ENUM(AniSkipEligibilityKind, "source_declared_n_to_n", "catalog_title_n_to_n");

// Written with the variant's name first under `kind`, then the variant's two fields.
struct AniSkipEligibility {
  AniSkipEligibilityKind kind = AniSkipEligibilityKind::source_declared_n_to_n;
  std::uint32_t mal_id = 0;
  std::uint32_t episode = 0;
  friend bool operator==(const AniSkipEligibility&, const AniSkipEligibility&) = default;
};
KELDO_RECORD(AniSkipEligibility, "AniSkipEligibility", kSkipsExtraKeys,
             field("kind", &AniSkipEligibility::kind),
             field("mal_id", &AniSkipEligibility::mal_id),
             field("episode", &AniSkipEligibility::episode));

enum class AniSkipUnavailableReason {
  no_explicit_source_mal_link,
  ambiguous_mapping,
  special_or_fractional_episode,
  no_community_interval,
  duration_incompatible,
  catalog_unavailable,
  catalog_lookup_failed,
  catalog_consent_disabled,
};
KELDO_UNIT_ENUM(AniSkipUnavailableReason, "no_explicit_source_mal_link", "ambiguous_mapping",
                "special_or_fractional_episode", "no_community_interval", "duration_incompatible",
                "catalog_unavailable", "catalog_lookup_failed", "catalog_consent_disabled");

struct AniSkipSnapshot {
  AniSkipRecovery recovery;
  std::string mode;
  std::string origin;
  bool enabled = false;
  std::optional<Mapping> mapping;
  std::string message;
  std::optional<AniSkipEligibility> eligibility;
  std::optional<AniSkipUnavailableReason> unavailable_reason;
  std::optional<Proposal> proposal;
  std::optional<std::string> accepted_proposal;
  bool retained_proposal = false;
  std::string opening_origin;
  std::string ending_origin;
  friend bool operator==(const AniSkipSnapshot&, const AniSkipSnapshot&) = default;
};
KELDO_RECORD(AniSkipSnapshot, "AniSkipSnapshot", kSkipsExtraKeys,
             field("recovery", &AniSkipSnapshot::recovery),
             field("mode", &AniSkipSnapshot::mode),
             field("origin", &AniSkipSnapshot::origin),
             field("enabled", &AniSkipSnapshot::enabled),
             field("mapping", &AniSkipSnapshot::mapping),
             field("message", &AniSkipSnapshot::message),
             field("eligibility", &AniSkipSnapshot::eligibility),
             field("unavailable_reason", &AniSkipSnapshot::unavailable_reason),
             field("proposal", &AniSkipSnapshot::proposal),
             field("accepted_proposal", &AniSkipSnapshot::accepted_proposal),
             field("retained_proposal", &AniSkipSnapshot::retained_proposal),
             field("opening_origin", &AniSkipSnapshot::opening_origin),
             field("ending_origin", &AniSkipSnapshot::ending_origin));

// Whether two snapshots hold the same state, field by field: texts byte for byte, optional fields equal when
// both are absent or both present and equal, interval bounds as numbers (a NaN bound equals nothing).
bool aniskip_snapshot_eq(const AniSkipSnapshot& a, const AniSkipSnapshot& b);

struct ApiRange {
  double startTime = 0.0;
  double endTime = 0.0;
  friend bool operator==(const ApiRange&, const ApiRange&) = default;
};
KELDO_RECORD(ApiRange, "ApiRange", kSkipsExtraKeys,
             field("startTime", &ApiRange::startTime),
             field("endTime", &ApiRange::endTime));

struct ApiTime {
  ApiRange interval;
  std::string skipType;
  std::string skipId;
  double episodeLength = 0.0;
  friend bool operator==(const ApiTime&, const ApiTime&) = default;
};
KELDO_RECORD(ApiTime, "ApiTime", kSkipsExtraKeys,
             field("interval", &ApiTime::interval),
             field("skipType", &ApiTime::skipType),
             field("skipId", &ApiTime::skipId),
             field("episodeLength", &ApiTime::episodeLength));

struct ApiResponse {
  bool found = false;
  std::vector<ApiTime> results;
  std::uint16_t statusCode = 0;
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};
KELDO_RECORD(ApiResponse, "ApiResponse", kSkipsExtraKeys,
             field("found", &ApiResponse::found),
             field("results", &ApiResponse::results),
             field("statusCode", &ApiResponse::statusCode));

std::string serialize_aniskip_snapshot(const AniSkipSnapshot& v);
Result<ApiResponse> deserialize_aniskip_response(std::string_view body);

}  // namespace keldo::records
