// The skip intervals of the file open in the player: the file's skip-interval record plus what the player needs
// around it while the file is open (the lookup in flight, status words, the message, the cool-down), and every
// operation the player host calls on it.
//
// Interface for the player host (one `SkipIntervalState` per open file, touched only by the host thread):
//   - `load_file_skip_state` when the file opens (identity, locally kept intervals, eligibility, the AniSkip
//     source generation read at open); without a state the host answers skip actions with "Suggestion cache
//     unavailable".
//   - On each pass while nothing is pending: `prepare_aniskip_lookup` (automatic), or for a pending
//     `refresh_aniskip` action `request_aniskip_refresh`; a returned Query starts one AniSkip worker
//     (`start_aniskip_lookup`). Results go through `apply_aniskip_lookup_result`, only for the current open
//     generation; when it fails the host shows "Proposta non salvata; dati precedenti conservati.".
//   - Title lookups: `automatic_lookup_binding` with the host's `TitleLookupSlot` says when to start one (and which
//     epoch its permit captures); its outcome goes through `current_title_lookup_outcome`.
//   - The actions: `accept_retained_proposal` (`accept_retained_aniskip`, bound to the session),
//     `accept_aniskip_proposal` (`accept_aniskip`), `configure_aniskip_mapping` (`configure_aniskip`),
//     `configure_manual_intervals` (`configure_intervals`). After each the host recomputes
//     `effective_skip_intervals`; `interval_origin_labels` and `aniskip_status_view` feed the snapshot.
//
// The user's own intervals always win; a result is applied only while the consent captured by its lookup still
// holds; every write goes through the store's transactions, so a change made elsewhere is never overwritten and
// the state takes a changed record only once it is stored. Durations are milliseconds, "now" is Unix seconds
// handed in by the caller, so nothing here reads a clock. Action errors are English texts; lookup outcomes set
// the Italian message.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "metadata/aniskip_lookup.hpp"
#include "metadata/skip_store.hpp"
#include "metadata/title_lookup.hpp"
#include "records/aniskip_records.hpp"
#include "storage/database.hpp"

namespace keldo::metadata {

inline constexpr const char* kSuggestionCacheUnavailable = "Suggestion cache unavailable";
inline constexpr const char* kProposalNotSaved = "Proposta non salvata; dati precedenti conservati.";
inline constexpr std::int64_t kResultCooldownSeconds = 60;
inline constexpr std::int64_t kCheckedCooldownSeconds = 86'400;

struct SkipIntervalState {
  SkipRecord record;
  std::string record_key;
  EpisodeIdentity identity;
  std::filesystem::path data_root;
  std::optional<storage::CacheDatabase> database;  // the state's own connection
  std::string message;
  std::optional<Query> pending;
  std::optional<std::string> source_generation;
  std::string phase = "unknown";
  std::string outcome = "unknown";
  std::int64_t not_before = 0;
  FileEligibility eligibility;
  std::array<std::uint8_t, 2> codes{0, 0};
  bool pending_refresh = false;
  bool consent_off = false;

  storage::Connection& connection() { return database->connection(); }
};

Result<SkipIntervalState> load_file_skip_state(const std::filesystem::path& data_root, const EpisodeIdentity& identity,
                                               const LocalIntervals& local_intervals, FileEligibility eligibility,
                                               std::optional<std::string> source_generation);

std::optional<Query> prepare_aniskip_lookup(SkipIntervalState& state, std::int64_t duration_ms, std::int64_t now,
                                            bool refresh);
std::optional<Query> request_aniskip_refresh(SkipIntervalState& state, std::int64_t duration_ms, std::int64_t now);
// True when the result changed what the user sees (a proposal applied, or one kept for a user mapping).
Result<bool> apply_aniskip_lookup_result(SkipIntervalState& state, const Query& query,
                                         const AniSkipLookupOutcome& outcome, std::int64_t now);

Result<void> accept_aniskip_proposal(SkipIntervalState& state, std::string_view proposal_id, std::int64_t duration_ms);
Result<void> accept_retained_proposal(SkipIntervalState& state, std::string_view proposal_id,
                                      std::int64_t duration_ms);
Result<void> configure_aniskip_mapping(SkipIntervalState& state, bool enabled, const std::optional<Mapping>& mapping,
                                       std::int64_t duration_ms);
// `kinds`: 0 opening, 1 ending; a listed kind without an interval is cleared and its community interval blocked.
Result<void> configure_manual_intervals(SkipIntervalState& state, const std::vector<int>& kinds,
                                        const LocalIntervals& intervals, std::int64_t duration_ms);

LocalIntervals effective_skip_intervals(SkipIntervalState& state, std::int64_t duration_ms);
std::array<std::string, 2> interval_origin_labels(SkipIntervalState& state, std::int64_t duration_ms);
records::AniSkipSnapshot aniskip_status_view(SkipIntervalState& state, std::int64_t duration_ms);

// The host's memory of the title lookup it started: at most one per open generation.
struct TitleLookupSlot {
  bool started = false;
  std::uint64_t generation = 0;
};
bool title_lookup_wanted(SkipIntervalState& state);
std::optional<ConsentEpoch> automatic_lookup_binding(SkipIntervalState& state, std::uint64_t open_generation,
                                                     TitleLookupSlot& slot);
std::optional<FileEligibility> current_title_lookup_outcome(SkipIntervalState& state, const FileEligibility& outcome,
                                                            const ConsentEpoch& captured);

}  // namespace keldo::metadata
