// The coordinator's row operations on the download ledger: the round-robin claim of the next queued item, the
// guards a running worker is checked against, and the settling of an attempt that ended badly.
//
// Each function works on the caller's connection: the claim and the settle run their own immediate transaction,
// the others are single guarded statements. A guard names the item by id and attempt (and presence where the
// series matters), so a writer that an older attempt, a removed series or a cancel overtook changes no row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

using base::Result;
using storage::Connection;

inline constexpr const char* kBadTransferLimitText = "Limite trasferimenti non valido";
inline constexpr const char* kAttemptsExhaustedText = "Attempt download esauriti";
inline constexpr const char* kClaimChangedText = "Claim download cambiato";
inline constexpr const char* kAttemptNotCurrentText = "Attempt download non più corrente";
inline constexpr std::uint64_t kMaxParallelLimit = 8;

// One claimed item, handed to its worker.
struct ClaimedDownload {
  std::int64_t item_id = 0;
  std::int64_t attempt = 0;  // the new attempt number
  std::string source_url;
  std::int64_t presence = 0;
  std::string episode_key;
  friend bool operator==(const ClaimedDownload&, const ClaimedDownload&) = default;
};

// The next claimable queued item after `last_source` (byte order, wrapping): its series row still has its
// presence, a request still wants it, and no item of its series waits for verification. The attempt is the
// current (old) one.
Result<std::optional<ClaimedDownload>> next_queued_item(Connection& connection, std::string_view last_source);

// Claims the next item when fewer than `limit` (1 to 8) items run: `running`, attempt + 1, `received` 0,
// `total` null, and the cursor moves to its series. Nothing when the limit is reached or nothing is claimable.
Result<std::optional<ClaimedDownload>> claim_next_download(Connection& connection, std::uint64_t limit);

// The item with that id, presence and attempt is `running`, its series row still has the presence, and some
// request still wants it.
Result<bool> download_item_still_running(Connection& connection, std::int64_t id, std::int64_t presence,
                                         std::int64_t attempt);
// The same check prepared once for a loop that asks it at every pass (the transfer loop): the statement is
// bound to one item and reset after each answer, so it holds no read lock between passes. The connection must
// outlive it.
class RunningItemCheck {
 public:
  static Result<RunningItemCheck> prepare(Connection& connection, std::int64_t id, std::int64_t presence,
                                          std::int64_t attempt);
  Result<bool> still_running();

 private:
  explicit RunningItemCheck(storage::Statement statement) : statement_(std::move(statement)) {}
  storage::Statement statement_;
};
// The same without the state condition.
Result<bool> item_attempt_current(Connection& connection, std::int64_t id, std::int64_t presence,
                                  std::int64_t attempt);
// The destination recorded by the attempt's row, if it has one.
Result<std::optional<std::string>> read_attempt_destination(Connection& connection, std::int64_t id,
                                                            std::int64_t attempt);
// `verify` with the reason from `running`, `cancelling` or `interrupted`; true when the row changed.
Result<bool> mark_download_verify(Connection& connection, std::int64_t id, std::int64_t attempt,
                                  std::string_view reason);
// `paused` with the reason from `running` without a proof; true when the row changed.
Result<bool> pause_download_item(Connection& connection, std::int64_t id, std::int64_t attempt,
                                 std::string_view reason);

// Settles an attempt that ended with an error, in one immediate transaction. New state: `verify` with a proof;
// `cancelled` when no request wants the item; `interrupted` for "shutdown"; `queued` again when it was
// `cancelling` (someone wants it anew); else `failed`. On `cancelled` and `failed` the item's interests go
// inactive, and every active request left without an active interest fails (`item_failed`).
// "Attempt download non più corrente" unless the row with that id and attempt is `running` or `cancelling`.
Result<void> settle_failed_item(Connection& connection, std::int64_t id, std::int64_t attempt,
                                std::string_view reason, std::int64_t now);

}  // namespace keldo::downloads
