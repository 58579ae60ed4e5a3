// Download ledger: the durable record of what the user (or the follower) asked to download and how far each
// episode got, kept in five tables of the library database (requests, items, interests, attempts and the
// round-robin cursor of the claim).
//
// No download state lives in memory only. Every step is a guarded row change inside one immediate transaction:
// a stale writer (an older attempt, a removed series, a cancelled request) finds its guard gone and changes
// nothing. Every function takes the caller's connection and either runs its own transaction (the intake) or
// one prepared statement inside the caller's (the row readers); none touches the network or the library folder.
// One connection per thread, as SQLite wants.
//
// Requests are idempotent: the caller picks the 32-hex-digit request id, and a request repeated with the same id
// and payload is replayed — the first recording is returned and nothing new is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

using base::Result;
using storage::Connection;

// The six item states in which an item still counts as wanted (the unique index covers exactly these).
inline constexpr const char* kActiveItemStateList = "'queued','running','cancelling','paused','interrupted','verify'";

// Request kinds.
inline constexpr std::string_view kKindTarget = "target";
inline constexpr std::string_view kKindAllMissing = "all_missing";
inline constexpr std::string_view kKindAutomatic = "automatic";

// Queue limits of the intake.
inline constexpr std::int64_t kMaxActiveRequests = 100;  // a request with episodes needs fewer than this active
inline constexpr std::int64_t kMaxActiveItems = 500;
inline constexpr std::int64_t kMaxActiveItemsPerPresence = 200;
inline constexpr std::size_t kMaxEpisodeKeyBytes = 512;

// Intake texts.
inline constexpr const char* kInvalidRequestText = "Richiesta download non valida";
inline constexpr const char* kRequestIdReusedText = "ID richiesta riutilizzato con dati diversi";
inline constexpr const char* kPresenceNotCurrentText = "Presenza della fonte non più corrente";
inline constexpr const char* kVerifyPendingText = "File da verificare: nessun nuovo download per questa fonte";
inline constexpr const char* kBadKeysText = "Chiavi episodio mancanti o ambigue";
inline constexpr const char* kTargetNeedsOneKeyText = "Il target richiede una chiave esatta";
inline constexpr const char* kQueueLimitText = "Limite della coda raggiunto; nessun episodio aggiunto";
inline constexpr const char* kGuardSupersededText = "Aggiornamento superato: riprova dalla scheda";
inline constexpr const char* kAmbiguousPlanText = "Associazione locale ambigua o non verificabile: controlla la scheda";
inline constexpr const char* kSourceNotFoundText = "Fonte non trovata";
inline constexpr const char* kGuardNotCurrentText = "Aggiornamento non più corrente";
inline constexpr const char* kRequestUnreadableText = "Richiesta coda non disponibile";

// What the intake recorded (or found recorded, on a replay).
struct DownloadIntakeOutcome {
  std::string state;                  // the request's state as stored
  std::vector<std::int64_t> item_ids;  // every item the request has an interest in, ascending
  bool replayed = false;
  bool details_compacted = false;     // the stored flag on a replay; false for a new request
  friend bool operator==(const DownloadIntakeOutcome&, const DownloadIntakeOutcome&) = default;
};

// The arguments both intakes share. `requested_key` holds the raw bytes of the named episode key, empty when
// the request names none.
struct DownloadIntakeRequest {
  std::string request_id;
  std::string source_url;
  std::int64_t presence = 0;
  std::string kind;
  std::string requested_key;
  std::int64_t now = 0;  // Unix seconds
};

// The resolution step of an intake: turns the request into its ordered episode keys. It runs on the intake's
// connection inside its immediate transaction, so what it reads agrees with the counts and the inserts.
using EpisodeResolution = std::function<Result<std::vector<std::string>>(Connection&)>;

// The compact JSON array the payload digest covers: `["A",7,"target",[49,50]]`.
std::string download_payload_text(std::string_view source_url, std::int64_t presence, std::string_view kind,
                                  std::string_view requested_key);
base::Sha256Digest download_payload_digest(std::string_view source_url, std::int64_t presence, std::string_view kind,
                                           std::string_view requested_key);

// The one intake algorithm; `resolve` is the instance's step. Leaves the connection without a transaction in
// every case: committed on success, rolled back on any error, so a refusal writes nothing at all.
Result<DownloadIntakeOutcome> run_download_intake(Connection& connection, const DownloadIntakeRequest& request,
                                                  const EpisodeResolution& resolve);

// The follower's instance: `resolve` is its resolution step (the follow outbox check and the plan).
Result<DownloadIntakeOutcome> intake_followed_download(Connection& connection, const DownloadIntakeRequest& request,
                                                       const EpisodeResolution& resolve);

// ---- Row readers: one prepared statement each, on the caller's connection or transaction ------------------

Result<bool> source_presence_current(Connection& connection, std::string_view source_url, std::int64_t presence);
Result<bool> source_has_verify_item(Connection& connection, std::string_view source_url);
Result<std::int64_t> count_active_requests(Connection& connection);
// Items in the six active states, all series / one series presence.
Result<std::int64_t> count_active_items(Connection& connection);
Result<std::int64_t> count_source_active_items(Connection& connection, std::string_view source_url,
                                               std::int64_t presence);
// The series presence's item for the key in one of the six active states.
Result<std::optional<std::int64_t>> find_active_item(Connection& connection, std::string_view source_url,
                                                     std::int64_t presence, std::string_view episode_key);

struct ItemStateAttempt {
  std::string state;
  std::int64_t attempt = 0;
};
Result<std::optional<ItemStateAttempt>> read_item_state(Connection& connection, std::int64_t item_id);
Result<bool> item_has_active_interest(Connection& connection, std::int64_t item_id);
Result<bool> item_completed(Connection& connection, std::int64_t item_id);

}  // namespace keldo::downloads
