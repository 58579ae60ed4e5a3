// The follow ledger: which library series are followed and when each is checked next (`follow_source`), which
// episode keys the checks of a follow generation have seen (`follow_key`), and which new episodes wait to become
// automatic downloads (`follow_outbox`).
//
// A series' follow state is its row's enabled flag together with its presence token; whenever either changes
// the row moves to a new epoch, its pending outbox rows are cancelled and its keys deleted, so work made for an
// older epoch never matches again. Every write names the address with the presence token and epoch it read, and
// a writer whose epoch was overtaken changes no row.
//
// Transactions: functions documented "inside the caller's transaction" run on the caller's connection and
// expect it to hold an immediate transaction; `set_follow_mode` and `defer_failed_follow_check` open their own;
// `record_follow_failure` runs under the savepoint "follow_failure", which is the transaction itself when the
// caller has none. Times are whole Unix seconds handed in by the caller; sums saturate. One connection per
// thread; nothing is kept in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace keldo::storage {

enum class FollowMode { automatic, on, off };
// "auto", "on", "off".
std::string_view follow_mode_text(FollowMode mode);
std::optional<FollowMode> follow_mode_from_text(std::string_view text);

// The words of `follow_source.last_result`.
namespace follow_result {
inline constexpr std::string_view kNotStarted = "non_iniziato";
inline constexpr std::string_view kDisabled = "disattivato";
inline constexpr std::string_view kAwaitingBaseline = "baseline_attesa";
inline constexpr std::string_view kBaseline = "baseline";
inline constexpr std::string_view kCompared = "confrontato";
inline constexpr std::string_view kError = "errore";
inline constexpr std::string_view kNoSchedule = "orario_non_disponibile";
}  // namespace follow_result

// What a synchronisation found: the series' presence token, its follow epoch and whether it is followed now.
struct FollowSyncState {
  std::int64_t presence_token = 0;
  std::int64_t epoch = 0;
  bool enabled = false;
  friend bool operator==(const FollowSyncState&, const FollowSyncState&) = default;
};

struct FollowStatus {
  std::string source_url;
  std::string mode = "auto";
  bool enabled = false;
  bool baseline = false;
  std::optional<bool> complete;
  std::optional<std::int64_t> next_due;
  std::string last_result = std::string(follow_result::kNotStarted);
  std::int64_t pending = 0;
  bool pending_blocked = false;
  bool runtime_running = false;
  friend bool operator==(const FollowStatus&, const FollowStatus&) = default;
};

// A series due for its follow check.
struct DueFollowSource {
  std::string source_url;
  std::int64_t presence = 0;
  std::int64_t epoch = 0;
  friend bool operator==(const DueFollowSource&, const DueFollowSource&) = default;
};

// Inside the caller's transaction: applies the enabled rule (mode "on"; or "auto" while the watchlist state is
// exactly "watching") and the series' presence token to its follow row. None when the address is not in the
// library (nothing written).
Result<std::optional<FollowSyncState>> sync_follow_source(Connection& connection, std::string_view source_url,
                                                          std::int64_t now);

// Reads only. The defaults when the series has no follow row of its current presence.
Result<FollowStatus> follow_status(Connection& connection, std::string_view source_url);

// Own immediate transaction. "Preferenza controllo non valida" for any mode text but "auto", "on" and "off";
// "Fonte non trovata" when the address is not in the library.
Result<FollowStatus> set_follow_mode(Connection& connection, std::string_view source_url, std::string_view mode,
                                     std::int64_t now);

// Inside the caller's transaction: with a wait, the row of this presence may not be read again before now + wait
// (retry_until and a planned next_due move up to it). Without one nothing happens.
Result<void> defer_follow_source(Connection& connection, std::string_view source_url, std::int64_t presence,
                                 std::int64_t now, std::optional<std::uint64_t> wait_seconds);

// Counts one failed check of an enabled row of this presence and epoch and backs off (900 s doubling up to a
// day), honouring a wait the catalogue asked for; clears a pending calendar claim of the same pair. Under the
// savepoint "follow_failure": an error undoes this call only.
Result<void> record_follow_failure(Connection& connection, std::string_view source_url, std::int64_t presence,
                                   std::int64_t epoch, std::int64_t now, std::optional<std::uint64_t> wait_seconds);

// Inside the caller's transaction: records the page's distinct keys for this presence and epoch; after the
// baseline, every key not seen before becomes one pending outbox row. Nothing happens unless the row is enabled.
Result<void> record_followed_keys(Connection& connection, std::string_view source_url, std::int64_t presence,
                                  std::int64_t epoch, std::span<const std::string> keys, std::optional<bool> complete,
                                  std::int64_t now);

// Own immediate transaction: while the check (presence, epoch, request_seq, no refresh open) is still the
// series' current one, defers the row and records the failure; otherwise commits nothing.
Result<void> defer_failed_follow_check(Connection& connection, std::string_view source_url, std::int64_t presence,
                                       std::int64_t epoch, std::int64_t request_seq, std::int64_t now,
                                       std::optional<std::uint64_t> wait_seconds);

// Inside the caller's transaction: whether a check of (presence, epoch, request_seq) is still the series' current
// one: its follow row is enabled, the source holds that presence token and sequence, and no refresh is open.
// With `unfinished_only` a series found finished does not count.
Result<bool> follow_check_current(Connection& connection, std::string_view source_url, std::int64_t presence,
                                  std::int64_t epoch, std::int64_t request_seq, bool unfinished_only);

// The enabled, unfinished series of the library whose check is due at `now`, earliest first (then by address).
Result<std::optional<DueFollowSource>> next_due_follow_source(Connection& connection, std::int64_t now);

// The highest outbox rowid of this series, presence and epoch; 0 when there is none.
Result<std::int64_t> follow_outbox_max_rowid(Connection& connection, std::string_view source_url,
                                              std::int64_t presence, std::int64_t epoch);

// The value of one settings row, none when there is no row.
Result<std::optional<std::string>> query_setting(Connection& connection, std::string_view key);

// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of the compact JSON array
// [source_url, presence, epoch, key_text]. One key of one series and epoch always gets the same id.
std::string follow_outbox_request_id(std::string_view source_url, std::int64_t presence, std::int64_t epoch,
                                     std::string_view key_text);

// "follow.calendar.v1." + lower-case hex SHA-256 of the address.
std::string follow_calendar_key(std::string_view source_url);

// now + wait, saturating at the largest signed 64-bit value (a wait beyond it counts as it).
std::int64_t saturating_deadline(std::int64_t now, std::uint64_t wait_seconds);
// The back-off after the n-th consecutive failure (n from 1): 900 s doubling, at most 86400 s.
std::int64_t follow_backoff_seconds(std::int64_t failures);

inline constexpr std::int64_t kFollowRecheckSeconds = 21'600;
inline constexpr std::int64_t kFollowMaxFailures = 8;

inline constexpr const char* kFollowEpochExhausted = "Epoca controllo esaurita";
inline constexpr const char* kInvalidFollowMode = "Preferenza controllo non valida";
inline constexpr const char* kFollowSourceNotFound = "Fonte non trovata";
// The integer conversion failure of a stored count that cannot be negative.
inline constexpr const char* kIntegerConversionFailed = "out of range integral type conversion attempted";

}  // namespace keldo::storage
