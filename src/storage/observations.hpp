// Observation requests, status and acknowledgements: the bookkeeping around the comparison of a series page's
// episode keys with the keys recorded for its source.
//
// A refresh starts with `begin_observation_request`, which raises the source's request and cover sequences and
// opens its attempt; the `ObservationRequest` it returns is the refresh's ticket, and each of the refresh's
// writes re-checks it inside its own transaction, so a refresh overtaken by a newer request, a removal or a new
// life of the address writes nothing. The observation state of a source is versioned by the `revision` of its
// `observation_source` row: a client acknowledges new-key events against the revision it saw, and a stale view
// is answered `conflict`, never an error.
//
// Nothing is held in memory: every operation runs on the caller's connection, writers in BEGIN IMMEDIATE so that
// each re-check and the write that depends on it see one state. The readers at the end run one statement in the
// caller's transaction. One connection per thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

// The reason codes of an observation outcome, as `anime_urls.observation_reason` and
// `observation_source.last_reason` store them.
enum class ObservationReason : std::int64_t {
  none = 0,
  collision = 1,
  final_url = 2,
  key_rule = 3,
  key = 4,
  registry_limit = 5,
  evidence_limit = 6,
  unavailable = 7,
  alternative_writer = 8,
  read_failed = 9,
  presence_changed = 10,
};

// The word of a stored code: none for 0, "indisponibile" for 7 and for any code outside 0..10.
std::optional<std::string_view> observation_reason_word(std::int64_t code);
inline std::optional<std::string_view> observation_reason_word(ObservationReason reason) {
  return observation_reason_word(static_cast<std::int64_t>(reason));
}

struct ObservationRequest {
  bool follow_enabled = false;
  std::int64_t follow_epoch = 0;
  std::string source_url;
  std::int64_t presence_token = 0;
  std::int64_t request_seq = 0;
  std::int64_t cover_seq = 0;
  bool automatic = false;
  friend bool operator==(const ObservationRequest&, const ObservationRequest&) = default;
};

// The scheduler's follow pair: the presence token and follow epoch under which it claimed the check.
struct FollowPair {
  std::int64_t presence_token = 0;
  std::int64_t epoch = 0;
};

struct PendingObservationEvent {
  std::int64_t id = 0;
  std::string key;
  friend bool operator==(const PendingObservationEvent&, const PendingObservationEvent&) = default;
};

struct ObservationStatus {
  std::string source_url;
  std::optional<std::int64_t> presence_token;
  std::optional<std::int64_t> revision;
  bool baseline = false;
  std::string last_outcome;
  std::string last_recorded;
  std::optional<std::string> reason;
  std::optional<std::int64_t> observed_count;
  std::optional<std::int64_t> new_count;
  std::vector<PendingObservationEvent> pending;
  std::string attempt;
  friend bool operator==(const ObservationStatus&, const ObservationStatus&) = default;
};

// The status as a JSON object, members in field order; absent optionals are left out.
base::json::Value observation_status_value(const ObservationStatus& status);

enum class AcknowledgementOutcome { applied, already_applied, conflict };
std::string_view acknowledgement_outcome_text(AcknowledgementOutcome outcome);

using AcknowledgementRequestId = std::array<std::uint8_t, 16>;

// Own immediate transaction: re-synchronises the follow row, checks the wait the source asked for (when
// `honour_wait`) and, for an automatic request, the scheduler's follow pair; then raises both sequences, opens
// the attempt and moves the observation revision on. Any error leaves everything as it was, the follow
// re-synchronisation included. `clock` gives the current time.
Result<ObservationRequest> begin_observation_request(Connection& connection, std::string_view source_url,
                                                     bool automatic, std::optional<FollowPair> follow_pair,
                                                     bool honour_wait, const base::Clock& clock = base::system_clock());

// Inside the caller's transaction: the source still holds the request's presence token and sequence and its
// attempt is open.
Result<bool> observation_request_current(Connection& connection, const ObservationRequest& request);

// Own immediate transaction: stores the pairs in order while the request's presence token and sequence are still
// the source's (the attempt flag is not looked at). False when not, with nothing written.
Result<bool> put_setting_if_request_current(Connection& connection, const ObservationRequest& request,
                                            std::span<const std::pair<std::string, std::string>> settings);

// Own deferred transaction.
Result<ObservationStatus> read_observation_status(Connection& connection, std::string_view source_url);

// Own immediate transaction. Errors before any database access: "Empty observation acknowledgement",
// "Duplicate event in acknowledgement". A request id seen before answers `already_applied` for the same content
// and "Acknowledgement request id reused with different content" otherwise.
Result<AcknowledgementOutcome> store_observation_acknowledgement(Connection& connection, std::string_view source_url,
                                                                 std::int64_t presence_token, std::int64_t revision,
                                                                 const AcknowledgementRequestId& request_id,
                                                                 std::span<const std::int64_t> event_ids);

// The UTF-8 bytes of every text of the observation registry (addresses, baseline addresses, keys and labels,
// collision keys and labels), summed by SQLite. "Observation byte count overflow" past the unsigned 64-bit range.
Result<std::uint64_t> observation_registry_bytes(Connection& connection);

// An upper bound of `observation_registry_bytes`: the size of the pages of the three tables that hold the
// registry's texts, from SQLite's page statistics, without decoding a row. None when this SQLite offers no page
// statistics.
Result<std::optional<std::uint64_t>> observation_registry_bytes_bound(Connection& connection);

struct ObservationSourceRow {
  std::int64_t id = 0;
  std::int64_t key_rule = 0;
  std::string baseline_final_url;
  bool baseline_established = false;
};

struct ObservationKeyCounts {
  std::int64_t source = 0;  // keys of this source
  std::int64_t all = 0;     // keys of every source
};

using ObservationKeyLabel = std::pair<std::string, std::string>;  // key text, raw label

Result<bool> observation_source_exists(Connection& connection, std::string_view source_url);
Result<std::optional<ObservationSourceRow>> read_observation_source(Connection& connection,
                                                                    std::string_view source_url);
Result<std::optional<std::int64_t>> observation_source_id(Connection& connection, std::string_view source_url);
Result<ObservationKeyCounts> count_observation_keys(Connection& connection, std::string_view source_url);
// In binary key order.
Result<std::vector<ObservationKeyLabel>> read_observation_keys(Connection& connection, std::int64_t source_id);
Result<std::vector<ObservationKeyLabel>> read_observation_collisions(Connection& connection, std::int64_t source_id);

// The presence counter's stored text.
Result<std::string> read_presence_counter(Connection& connection);
// Whether any source breaks the invariants of its presence token, sequences or attempt flag, or two sources
// share a token.
Result<bool> presence_tokens_invalid(Connection& connection, std::int64_t counter);

inline constexpr const char* kWaitBeforeRetry =
    "La fonte ha richiesto di attendere prima di riprovare l'aggiornamento";
inline constexpr const char* kAutomaticCheckDisabled = "Controllo automatico disattivato";
inline constexpr const char* kFollowEpochSuperseded = "Epoca controllo superata";
inline constexpr const char* kRequestSequenceExhausted = "Observation request sequence exhausted";
inline constexpr const char* kEmptyAcknowledgement = "Empty observation acknowledgement";
inline constexpr const char* kDuplicateAcknowledgedEvent = "Duplicate event in acknowledgement";
inline constexpr const char* kAcknowledgementReused = "Acknowledgement request id reused with different content";
inline constexpr const char* kObservationByteOverflow = "Observation byte count overflow";

}  // namespace keldo::storage
