// One AniSkip lookup: the community opening ("op") and ending ("ed") intervals of one MyAnimeList episode asked
// of the AniSkip v2 API, every entry judged against the file's duration, and the usable ones turned into a
// `Proposal` bound to the file, its mapping and the consent state the lookup captured.
//
// For the player: the host builds an `AniSkipLookupJob` from the Query that `prepare_aniskip_lookup` (or
// `request_aniskip_refresh`) returned and starts it with `start_aniskip_lookup`; the worker re-checks consent
// and binding on its own connection before anything is sent (a job whose consent was withdrawn sends nothing),
// tells the job's attempt channel when the request goes out, then sends one `AniSkipLookupMessage` (the Query, the open generation, the outcome) on the job's channel and
// ends. A closed channel drops the message; an exception in the worker is settled as an error outcome. The host
// applies the message with `apply_aniskip_lookup_result` only for its current open generation.
//
// Outcome texts: "AniSkip client_configuration", "AniSkip timeout", "AniSkip transport_or_tls",
// "AniSkip http_status_<status>", "AniSkip response_read", "AniSkip response_schema_or_intervals",
// "aniskip_unusable:<opening>:<ending>", "AniSkip refresh consent unavailable" and "AniSkip automatic consent or
// binding unavailable". Redirects are never followed (a 3xx is "AniSkip http_status_3xx"); answers are read up
// to 64 KiB; each request has 8 s.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "metadata/skip_store.hpp"
#include "net/http/http_client.hpp"

namespace keldo::metadata {

inline constexpr std::uint64_t kAniSkipBodyCap = 65'536;

// Per-kind result codes (opening, ending).
enum AniSkipResultCode : std::uint8_t {
  kCodeNone = 0,
  kCodeValid = 1,
  kCodeDuration = 2,
  kCodeBounds = 3,
  kCodeAmbiguous = 4,
  kCodeInvalid = 5,
  kCodeMissing = 6,
};
// "valid", "duration", "bounds", "ambiguous", "invalid", "missing"; "unknown" for anything else.
std::string_view aniskip_code_word(std::uint8_t code);

struct AniSkipLookupOutcome {
  enum class Kind { proposal, no_result, error };
  Kind kind = Kind::no_result;
  std::optional<Proposal> proposal;
  std::array<std::uint8_t, 2> codes{kCodeMissing, kCodeMissing};
  std::string error;
};

// 8 s, redirects not followed, no user agent of its own; the test seam applies as for every client.
net::HttpClientOptions aniskip_client_options();
std::string aniskip_request_url(const Query& query);
AniSkipLookupOutcome fetch_aniskip_intervals(const Query& query,
                                             const net::HttpClientOptions& options = aniskip_client_options());

struct UnusableReason {
  bool valid = false;
  std::uint8_t opening = 0;
  std::uint8_t ending = 0;
};
UnusableReason aniskip_unusable_reason(std::string_view text);

struct AniSkipLookupMessage {
  Query query;
  std::uint64_t open_generation = 0;
  AniSkipLookupOutcome outcome;
};

// Sent by the worker once its checks passed, right before the request goes out: the host shows the lookup as
// under way only for the query it is still waiting on.
struct AniSkipAttemptNotice {
  Query query;
  std::uint64_t open_generation = 0;
};

struct AniSkipLookupJob {
  std::optional<std::filesystem::path> data_root;
  std::optional<EpisodeIdentity> identity;
  Query query;
  bool refresh = false;
  std::uint64_t open_generation = 0;
  std::shared_ptr<base::Channel<AniSkipLookupMessage>> results;
  net::HttpClientOptions client_options = aniskip_client_options();
  std::shared_ptr<base::Channel<AniSkipAttemptNotice>> attempts;  // none: no notice
};

// The two job runners: the checks of the job kind, then the request. Their outcome is what the worker sends.
AniSkipLookupOutcome run_aniskip_refresh_lookup(const AniSkipLookupJob& job);
AniSkipLookupOutcome run_aniskip_lookup(const AniSkipLookupJob& job);
// The thread body: runs the job and sends its message.
void aniskip_lookup_worker(AniSkipLookupJob job);
// One thread for one job ("kel-do-aniskip").
std::jthread start_aniskip_lookup(AniSkipLookupJob job);

}  // namespace keldo::metadata
