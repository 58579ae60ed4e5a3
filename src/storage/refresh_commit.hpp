// Series refresh commits: the one write transaction that ends a series refresh.
//
// `complete_series_refresh` stores what a page showed (the series, its episodes, the five per-source records),
// compares the page's episode keys with the keys recorded for the source and records new keys as new-key
// events, collisions, or the reason why no comparison was possible, and hands the page's keys to the follow
// ledger. `fail_series_refresh` and `fail_followed_refresh` record a refresh that read no page. Each re-checks
// its `ObservationRequest` right after BEGIN IMMEDIATE: a stale request writes nothing (an automatic request
// whose follow ticket moved on only closes its attempt), so a slow refresh can never overwrite a newer one.
//
// The observation registry is bounded (32 MiB of text, 20,000 keys per source, 100,000 in all), counted before
// anything is written; a page that would pass a limit is still stored, only its keys are not recorded.
// Every error rolls the whole commit back and leaves the attempt open. One connection per thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/series_records.hpp"
#include "storage/observations.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

struct RefreshRecords {
  std::string source_generation;
  records::AcquisitionStatus status;
  std::string source_url;
  records::LanguageEvidence language_evidence = records::LanguageEvidence::unknown;
  std::vector<records::AniSkipSourceEpisodeLabel> aniskip_source_episodes;
  records::SynopsisReferenceEvidence synopsis_reference_evidence;
};

// One episode of the page as the parser labelled it: its key text and the raw label it showed.
struct EpisodeLabel {
  std::string key;
  std::string raw_label;
};

struct ObservedKeys {
  std::vector<std::string> new_keys;  // ascending byte order; empty for a baseline
  std::uint64_t observed_count = 0;
  std::map<std::string, std::string> keys_to_record;
  bool baseline = false;
  friend bool operator==(const ObservedKeys&, const ObservedKeys&) = default;
};

struct KeyCollision {
  std::string key;
  std::vector<std::string> labels;  // ascending, two or more
  friend bool operator==(const KeyCollision&, const KeyCollision&) = default;
};

struct ComparisonFailure {
  enum class Kind { final_url, key_rule, key, collisions };
  Kind kind = Kind::key;
  std::vector<KeyCollision> collisions;  // in key order, for `collisions` only
  ObservationReason reason() const;
  friend bool operator==(const ComparisonFailure&, const ComparisonFailure&) = default;
};

using KeyComparison = std::variant<ObservedKeys, ComparisonFailure>;

struct ObservationOutcome {
  enum class Kind { not_current, baseline, compared, unavailable };
  Kind kind = Kind::not_current;
  std::uint64_t observed_count = 0;  // baseline, compared
  std::uint64_t new_count = 0;       // compared
  std::string reason;                // unavailable: the word of the outcome's reason code
  friend bool operator==(const ObservationOutcome&, const ObservationOutcome&) = default;
};

// Pure: compares the page's labels with the recorded keys (given only once the baseline is established).
KeyComparison collect_observed_keys(std::int64_t key_rule, std::optional<std::string_view> stored_baseline_final_url,
                                    std::optional<std::string_view> final_url,
                                    const std::map<std::string, std::string>* stored_keys,
                                    std::span<const EpisodeLabel> labels);

// Own immediate transaction. "Observation metadata identity or sort value invalid" (before any database access)
// when the series names another address than the request or an episode's sort value is not finite.
Result<ObservationOutcome> complete_series_refresh(Connection& connection, const ObservationRequest& request,
                                                   const records::AnimeMetadata& series,
                                                   const RefreshRecords& records,
                                                   std::optional<std::string_view> final_url,
                                                   std::span<const EpisodeLabel> labels,
                                                   std::optional<bool> series_complete,
                                                   const base::Clock& clock = base::system_clock());

// Own immediate transaction: only the acquisition status and the failed outcome. False when not current.
Result<bool> fail_series_refresh(Connection& connection, const ObservationRequest& request,
                                 std::string_view source_url, const records::AcquisitionStatus& status,
                                 const base::Clock& clock = base::system_clock());

// As `fail_series_refresh`, and the follow ledger postpones the source by the catalogue's wait and counts one
// failure when the request was started with following enabled.
Result<bool> fail_followed_refresh(Connection& connection, const ObservationRequest& request,
                                   std::optional<std::uint64_t> wait_seconds, std::string_view source_url,
                                   const records::AcquisitionStatus& status,
                                   const base::Clock& clock = base::system_clock());

using SettingPair = std::pair<std::string, std::string>;

// In the caller's transaction: the five settings rows of a stored refresh, in their fixed order. The status
// keeps the stored cover's media type.
Result<std::vector<SettingPair>> store_refresh_records(const RefreshRecords& records, Connection& connection);
// In the caller's transaction: the acquisition status row alone, keeping the stored media type and references.
Result<SettingPair> store_refresh_failure_records(Connection& connection, std::string_view source_url,
                                                  const records::AcquisitionStatus& status);

inline constexpr std::uint64_t kObservationRegistryByteLimit = 33'554'432;
inline constexpr std::int64_t kObservationKeysPerSourceLimit = 20'000;
inline constexpr std::int64_t kObservationKeysLimit = 100'000;

inline constexpr const char* kObservationIdentityInvalid = "Observation metadata identity or sort value invalid";
inline constexpr const char* kObservationByteInconsistent = "Observation byte count inconsistent";
inline constexpr const char* kObservationCountOverflow = "Observation count overflow";

}  // namespace keldo::storage
