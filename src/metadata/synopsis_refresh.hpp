// When the Italian synopsis of a series is looked up, what the lookup depends on, and the cache it leaves.
//
// The desktop program holds one `SynopsisScope`: the series its page is showing (a generation raised on every
// change) and the pause the service asked for with a 429. A refresh is for the scoped series only, only with the
// user's consent, only while the series' outside identity is settled, and never over a description the user
// wrote. `prepare_synopsis_request` names every stored fact the lookup depends on (the ids, the source's metadata
// fingerprint, the revocation epoch); the same request is built again before and after every outside request and
// inside the write, each time on a connection of its own, so a scope change, a withdrawal of consent or an edit
// of the series voids the work in flight and leaves no cache. A result, also the finding that there is none, is
// kept under the source's key with the fingerprint it was made for, and counts only while that still matches, so
// the services are asked once.
//
// Threads: refreshes run one at a time under the scope's refresh lock, in the command's blocking task; the state
// lock is held for moments, never across a request. Scope changes only take the state lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "metadata/consent.hpp"
#include "metadata/wikimedia_synopsis.hpp"
#include "records/lookup_cache_records.hpp"
#include "storage/sqlite.hpp"

namespace keldo::metadata {

inline constexpr const char* kCoordinatorUnavailable = "Coordinatore non disponibile";

class SynopsisScope {
 public:
  // `clock` gives the monotonic "now" of the pause; it must outlive the scope.
  explicit SynopsisScope(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}

  struct State {
    std::optional<std::string> address;
    std::uint64_t generation = 0;
    std::optional<base::SteadyTime> pause_until;
    bool blocked = false;  // the pause's end could not be represented
  };

  base::BreakableMutex<State>& state() { return state_; }
  base::BreakableMutex<int>& refresh_lock() { return refresh_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  const base::Clock* clock_;
  base::BreakableMutex<State> state_;
  base::BreakableMutex<int> refresh_;
};

// Scopes the page's series (none: nothing) and returns the new generation.
std::uint64_t update_synopsis_scope(SynopsisScope& scope, std::optional<std::string> address);
// True only when `generation` is the scope's and the scope holds exactly `address`.
bool synopsis_scope_current(SynopsisScope& scope, std::string_view address, std::uint64_t generation);
// After a 429: pause for the delay but at least 30 s, or 60 s without a delay.
void extend_synopsis_deadline(SynopsisScope& scope, std::optional<std::uint64_t> delay_seconds);

struct SynopsisIds {
  std::optional<std::int64_t> mal_id;
  std::optional<std::int64_t> anilist_id;
  friend bool operator==(const SynopsisIds&, const SynopsisIds&) = default;
};

// The outside identity the lookup may use: evidence the refresh wrote that still matches the source's generation
// and references, without conflicts, agreeing with the catalogue the user leads with; none otherwise.
Result<std::optional<SynopsisIds>> synopsis_reference_evidence(storage::Connection& connection,
                                                               std::string_view address);

struct SynopsisRequest {
  SynopsisIds ids;
  std::string fingerprint;
  ConsentEpoch revocation_epoch;
  friend bool operator==(const SynopsisRequest&, const SynopsisRequest&) = default;
};

// None when no lookup is allowed: not a library source, no consent, a custom description, or no usable identity.
Result<std::optional<SynopsisRequest>> prepare_synopsis_request(storage::Connection& connection,
                                                                std::string_view address);

// The stored cache when it names this address and the source's current fingerprint.
Result<std::optional<records::Cache>> read_italian_synopsis(storage::Connection& connection,
                                                           std::string_view address);

// "manual", "available" (with the excerpt), "absent", "disabled", "identity_unavailable" or "not_searched".
struct SynopsisStatus {
  std::string word;
  std::optional<records::Excerpt> excerpt;
  friend bool operator==(const SynopsisStatus&, const SynopsisStatus&) = default;
};
Result<SynopsisStatus> italian_synopsis_status(storage::Connection& connection, std::string_view address);

enum class SynopsisRefreshOutcome { cached, saved, cancelled, error };
// "cached", "saved", "cancelled", "error".
std::string_view synopsis_refresh_word(SynopsisRefreshOutcome outcome);

// What one refresh is for: checked against the scope and the stored facts again and again.
struct SynopsisRefreshContext {
  SynopsisScope& scope;
  std::string address;
  std::uint64_t generation = 0;
  std::filesystem::path data_root;
  SynopsisRequest request;
};

// Scope unchanged and, on a connection of its own, the same request as at the start.
bool synopsis_request_current(const SynopsisRefreshContext& context);

// Writes the cache in one immediate transaction that checks scope and request again first.
Result<SynopsisRefreshOutcome> store_italian_synopsis(storage::Connection& connection,
                                                     const SynopsisRefreshContext& context,
                                                     const std::optional<records::Excerpt>& excerpt);

struct SynopsisRefreshOptions {
  // On top of the synopsis client's own settings: a test's connection overrides and trust store, a clock.
  net::HttpClientOptions client;
};

// One refresh of the scoped series; store and client failures are errors, everything else an outcome word.
Result<SynopsisRefreshOutcome> refresh_italian_synopsis(const std::filesystem::path& data_root,
                                                       std::string_view address, SynopsisScope& scope,
                                                       std::uint64_t generation,
                                                       const SynopsisRefreshOptions& options = {});

}  // namespace keldo::metadata
