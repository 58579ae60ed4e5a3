/*
 * Runs one lookup from permission check to delivered outcome. The thread body picks the refresh or
 * the ordinary runner; each checks the job against the library database and, only if that passes,
 * announces the attempt and sends a single GET. The HTTP status is settled before the body is
 * read, then every returned entry is judged against the file's duration and at most one interval
 * per kind goes into a proposal. Failures travel as texts inside the outcome, and one of those
 * texts can be parsed back into its two result codes.
 */
#include "metadata/aniskip_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "records/aniskip_records.hpp"
#include "records/codec.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"

namespace keldo::metadata {
namespace {

namespace json = base::json;
using Kind = AniSkipLookupOutcome::Kind;

constexpr std::string_view kSchemaFailure = "AniSkip response_schema_or_intervals";

AniSkipLookupOutcome error(std::string text) {
  AniSkipLookupOutcome out;
  out.kind = Kind::error;
  out.error = std::move(text);
  return out;
}

// A default outcome already means no result, with both codes set to missing.
AniSkipLookupOutcome no_result() { return {}; }

// A 404 says "nothing known" only in AniSkip's own words: status 404, not found, no results.
bool is_not_found_answer(std::string_view body) {
  auto tree = json::parse(body);
  if (!tree || !tree->is_object()) return false;
  const json::Value* status = tree->find("statusCode");
  const json::Value* found = tree->find("found");
  const json::Value* results = tree->find("results");
  if (!status || status->as_i64() != std::optional<std::int64_t>(404)) return false;
  if (!found || found->as_bool() != std::optional<bool>(false)) return false;
  return !results || results->is_null() || (results->as_array() && results->as_array()->empty());
}

// Running verdict for one kind. `kept` holds a value only while exactly one entry of the kind has
// been seen and it was valid, so code 1 and a filled `kept` go together.
struct KindState {
  std::uint8_t code = kCodeMissing;
  std::optional<records::SkipRange> kept;
  std::string skip_id;
  bool seen = false;
};

// The first failing check decides the code: duration, then bounds, then id. The tolerance covers
// only the reported episode length; an interval's end may not pass the file's own duration at all.
std::uint8_t judge(const records::ApiTime& entry, double duration_seconds, double tolerance) {
  // Comparisons with NaN are false, so without the finiteness test a NaN length would pass as
  // matching.
  if (!std::isfinite(entry.episodeLength) || std::fabs(entry.episodeLength - duration_seconds) > tolerance)
    return kCodeDuration;
  const double start = entry.interval.startTime;
  const double end = entry.interval.endTime;
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end || end > duration_seconds)
    return kCodeBounds;
  if (base::trim(entry.skipId).empty() || entry.skipId.size() > 200) return kCodeInvalid;
  return kCodeValid;
}

// The 2xx answer turned into the outcome; every failure is the schema text, an unusable marker stands.
AniSkipLookupOutcome read_success(const Query& query, std::string_view body, bool oversized) {
  const Mapping& mapping = query.mapping;
  // Comes before any arithmetic on the mapping, since the duration below is the yardstick for
  // every entry.
  if (!check_mapping_complete(mapping, mapping.duration_ms)) return error(std::string(kSchemaFailure));
  if (oversized) return error(std::string(kSchemaFailure));
  auto answer = records::read<records::ApiResponse>(body);
  if (!answer || answer->statusCode != 200) return error(std::string(kSchemaFailure));
  // An answer that says nothing was found yet lists results contradicts itself and counts as a
  // schema failure.
  if (!answer->found) return answer->results.empty() ? no_result() : error(std::string(kSchemaFailure));

  const double duration = static_cast<double>(mapping.duration_ms) / 1000.0;
  // One percent of the duration, held between 5 and 15 seconds: 300 s gives 5, 1440 s gives 14.4,
  // 7200 s gives 15.
  const double tolerance = std::min(15.0, std::max(5.0, 0.01 * duration));
  KindState kinds[2];
  for (const records::ApiTime& entry : answer->results) {
    int k = entry.skipType == "op" ? 0 : entry.skipType == "ed" ? 1 : -1;
    if (k < 0) return error(std::string(kSchemaFailure));
    KindState& s = kinds[k];
    const std::uint8_t code = judge(entry, duration, tolerance);
    if (!s.seen) {
      s.seen = true;
      s.code = code;
      if (code == kCodeValid) {
        s.kept = records::SkipRange{entry.interval.startTime, entry.interval.endTime};
        s.skip_id = entry.skipId;
      }
    } else {
      // A second entry of the same kind drops the interval even if the first was valid, because
      // nothing here chooses between them. The code then follows the latest entry: a valid one
      // gives 4, otherwise its own reason stands, so valid followed by a wrong duration ends as 2.
      s.kept.reset();
      s.code = code == kCodeValid ? std::uint8_t{kCodeAmbiguous} : code;
    }
  }
  AniSkipLookupOutcome out;
  out.codes = {kinds[0].code, kinds[1].code};
  if (!kinds[0].kept && !kinds[1].kept) {
    // Reached with an empty result list: both kinds are still missing, and `out` keeps its default
    // no-result kind.
    if (out.codes[0] == kCodeMissing && out.codes[1] == kCodeMissing) return out;
    // Neither code can be 1 here. A lone opening with the wrong duration gives
    // "aniskip_unusable:2:6".
    return error(fmt::format("aniskip_unusable:{}:{}", out.codes[0], out.codes[1]));
  }
  LocalIntervals intervals{kinds[0].kept, kinds[1].kept};
  if (!validate_skip_intervals(intervals, mapping.duration_ms)) return error(std::string(kSchemaFailure));
  std::vector<std::string> skip_ids;
  for (const KindState& s : kinds)
    if (s.kept) skip_ids.push_back(s.skip_id);
  // Sorted so that the digest input does not depend on which kind each id came from.
  std::sort(skip_ids.begin(), skip_ids.end());
  out.kind = Kind::proposal;
  out.proposal = Proposal{proposal_digest(query, intervals, skip_ids), query, intervals, skip_ids,
                          std::string(kAniSkipApiBase)};
  return out;
}

// Opens the job's database for one check; a job without a data root cannot be checked.
template <class Check>
bool job_check(const AniSkipLookupJob& job, Check&& check) {
  // Every failure, whether an absent field, a database that does not open or a check that returns
  // an error, counts as a refusal. The database is local to this function, so it is released
  // before the request starts.
  if (!job.data_root || !job.identity) return false;
  auto database = storage::open_library_database(*job.data_root);
  if (!database) return false;
  auto passed = check(database->connection(), *job.identity);
  return passed && *passed;
}

Result<bool> consent_and_epoch(storage::Connection& connection, const Query& query) {
  return metadata_lookup_epoch_current(query.consent_epoch, connection);
}

}  // namespace

std::string_view aniskip_code_word(std::uint8_t code) {
  switch (code) {
    case kCodeValid: return "valid";
    case kCodeDuration: return "duration";
    case kCodeBounds: return "bounds";
    case kCodeAmbiguous: return "ambiguous";
    case kCodeInvalid: return "invalid";
    case kCodeMissing: return "missing";
    default: return "unknown";
  }
}

net::HttpClientOptions aniskip_client_options() {
  net::HttpClientOptions options;
  options.total_timeout = std::chrono::milliseconds(8'000);
  options.max_redirects = 0;
  return options;
}

std::string aniskip_request_url(const Query& query) {
  // Integer division and a zero-padded remainder keep the milliseconds exact: 1420050 becomes
  // "1420.050". A negative duration is sent as 0.000.
  const auto ms = query.mapping.duration_ms < 0 ? 0 : query.mapping.duration_ms;
  return fmt::format("{}/skip-times/{}/{}?types%5B0%5D=op&types%5B1%5D=ed&episodeLength={}.{:03}", kAniSkipApiBase,
                     query.mapping.mal_id, query.mapping.episode, ms / 1000, ms % 1000);
}

AniSkipLookupOutcome fetch_aniskip_intervals(const Query& query, const net::HttpClientOptions& options) {
  auto client = net::HttpClient::create(options);
  if (!client) return error("AniSkip client_configuration");
  net::HttpRequest request;
  request.url = aniskip_request_url(query);
  request.follow_redirects = false;
  request.max_redirects = 0;
  // One byte over the limit tells an oversized answer from one that just fits.
  request.max_body_bytes = kAniSkipBodyCap + 1;
  request.refuse_declared_length_over_cap = false;
  auto response = client->send(request);
  std::uint16_t status = 0;
  std::string body;
  bool oversized = false;
  if (!response) {
    const net::HttpError& e = response.error();
    // An oversized answer keeps its status so that the status is still judged first: an oversized
    // 500 reports http_status_500, while an oversized 200 becomes a schema failure.
    if (e.kind == net::HttpErrorKind::too_large && e.status) {
      status = *e.status;
      oversized = true;
    } else if (e.kind == net::HttpErrorKind::timeout) {
      return error("AniSkip timeout");
    } else if (e.response_started) {
      return error("AniSkip response_read");
    } else {
      return error("AniSkip transport_or_tls");
    }
  } else {
    status = response->status;
    body = std::move(response->body);
    oversized = body.size() > kAniSkipBodyCap;
  }
  if (status == 404) {
    if (!oversized && is_not_found_answer(body)) return no_result();
    return error("AniSkip http_status_404");
  }
  if (status < 200 || status > 299) return error(fmt::format("AniSkip http_status_{}", status));
  return read_success(query, body, oversized);
}

// Reads back the text built for unusable markers; anything else yields an invalid reason. Codes
// must lie between 2 and 6, and 6 with 6 is refused because two missing kinds are reported as no
// result instead.
UnusableReason aniskip_unusable_reason(std::string_view text) {
  constexpr std::string_view kPrefix = "aniskip_unusable:";
  if (!text.starts_with(kPrefix)) return {};
  text.remove_prefix(kPrefix.size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  const auto opening = base::parse_unsigned_decimal(text.substr(0, colon), 255);
  const auto ending = base::parse_unsigned_decimal(text.substr(colon + 1), 255);
  if (!opening || !ending) return {};
  const auto in_range = [](std::uint64_t c) { return c >= 2 && c <= 6; };
  if (!in_range(*opening) || !in_range(*ending) || (*opening == 6 && *ending == 6)) return {};
  return {true, static_cast<std::uint8_t>(*opening), static_cast<std::uint8_t>(*ending)};
}

namespace {
// Call only after the job's checks have passed. A notice that cannot be delivered does not stop
// the request.
AniSkipLookupOutcome announce_and_fetch(const AniSkipLookupJob& job) {
  if (job.attempts) (void)job.attempts->send({job.query, job.open_generation});
  return fetch_aniskip_intervals(job.query, job.client_options);
}
}  // namespace

AniSkipLookupOutcome run_aniskip_refresh_lookup(const AniSkipLookupJob& job) {
  const bool allowed = job_check(job, [&](storage::Connection& c, const EpisodeIdentity& identity) -> Result<bool> {
    auto current = consent_and_epoch(c, job.query);
    // Passes on either the error or the plain false; both end as a refusal in `job_check`.
    if (!current || !*current) return current;
    // An automatic refresh needs only the current consent epoch; one that is not automatic must
    // also still match its stored refresh job.
    if (job.query.automatic) return true;
    auto stored = refresh_job_still_valid(c, identity, job.query);
    if (!stored) return std::unexpected(stored.error());
    return stored->has_value();
  });
  if (!allowed) return error(kAniSkipRefreshConsentUnavailable);
  return announce_and_fetch(job);
}

AniSkipLookupOutcome run_aniskip_lookup(const AniSkipLookupJob& job) {
  const bool allowed = job_check(job, [&](storage::Connection& c, const EpisodeIdentity& identity) -> Result<bool> {
    // Automatic lookups need the lookup setting enabled and a stored job that still matches;
    // others need only the consent epoch captured in the query.
    if (job.query.automatic) {
      auto enabled = metadata_lookup_enabled(c);
      if (!enabled || !*enabled) return enabled;
      auto stored = automatic_job_still_valid(c, identity, job.query);
      if (!stored) return std::unexpected(stored.error());
      return stored->has_value();
    }
    return consent_and_epoch(c, job.query);
  });
  if (!allowed) return error(kAniSkipAutomaticConsentUnavailable);
  return announce_and_fetch(job);
}

void aniskip_lookup_worker(AniSkipLookupJob job) {
  AniSkipLookupOutcome outcome;
  // An exception leaving a thread's function would terminate the process, so both handlers turn it
  // into an outcome and the message below is still attempted.
  try {
    outcome = job.refresh ? run_aniskip_refresh_lookup(job) : run_aniskip_lookup(job);
  } catch (const std::exception& e) {
    outcome = error(std::string("AniSkip lookup failed: ") + e.what());
  } catch (...) {
    outcome = error("AniSkip lookup failed");
  }
  if (job.results) (void)job.results->send({job.query, job.open_generation, std::move(outcome)});
}

// The thread owns the job, and the lambda is mutable so it can move the job on to the worker. The
// worker takes no stop token, so destroying the returned thread waits for the lookup to finish.
std::jthread start_aniskip_lookup(AniSkipLookupJob job) {
  return base::spawn_named_thread("kel-do-aniskip-lookup",
                                  [job = std::move(job)]() mutable { aniskip_lookup_worker(std::move(job)); });
}

}  // namespace keldo::metadata
