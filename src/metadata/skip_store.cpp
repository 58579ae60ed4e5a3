/*
 * Reads, checks and writes the stored skip data of an episode file as settings rows whose keys are
 * digests of its identity. A read parses the record row first and attaches the acceptance flags
 * only when the policy row matches that exact text. The job checks give an empty result for a
 * stale job and an error for a failed read, so callers can tell the two apart. The write
 * transactions repeat their checks under the database's write lock, then replace the record and
 * its policy together. Nothing is cached here: state lives in the database and in the records the
 * caller passes in.
 */
#include "metadata/skip_store.hpp"

#include <algorithm>
#include <cmath>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "catalogue/episode_keys.hpp"
#include "records/codec.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"

namespace keldo::metadata {
namespace {

namespace json = base::json;

std::unexpected<base::Error> failure(std::string_view text) { return std::unexpected(base::text_error(std::string(text))); }

using base::pass;

// Built by hand with a fixed member order, because the digest of this text forms the settings keys
// and the text itself enters the lookup binding. A changed name, order or space would yield new
// keys, and rows already stored would no longer be found.
std::string identity_text(const EpisodeIdentity& identity) {
  std::string out = "{\"series_id\":";
  json::append_string(out, identity.series_id);
  out += ",\"episode_id\":";
  json::append_string(out, identity.episode_id);
  out += ",\"edition_id\":";
  json::append_string(out, identity.edition_id);
  out += '}';
  return out;
}

// A range may start at 0 and end exactly at the limit, but it must have a length. With a limit of
// 1440 s, 1350 to 1440 passes, while 90 to 90 and 1350 to 1440.5 fail.
bool usable_range(const records::SkipRange& range, double limit_seconds) {
  return std::isfinite(range.start_seconds) && std::isfinite(range.end_seconds) && range.start_seconds >= 0 &&
         range.start_seconds < range.end_seconds && range.end_seconds <= limit_seconds;
}

// Leaves out `duration_ms`, unlike the full comparison in `mapping_eq`, so a proposal stays bound
// when only the length in the current mapping differs.
bool same_identity(const Mapping& a, const Mapping& b) {
  return a.mal_id == b.mal_id && a.episode == b.episode && a.confirmed == b.confirmed;
}

bool mapping_eq(const std::optional<Mapping>& a, const std::optional<Mapping>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Runs `body` inside one immediate transaction, committed only when it returns success.
template <class Body>
Result<void> immediate(storage::Connection& connection, Body&& body) {
  // The write lock is taken before the first read, so no other connection can change a row between
  // the checks in `body` and its write.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return pass(tx);
  if (auto done = body(); !done) return done;
  return tx->commit();
}

Result<void> require_unchanged(storage::Connection& connection, const EpisodeIdentity& identity,
                               const SkipRecord& expected) {
  auto stored = read_skip_record(connection, identity);
  if (!stored) return pass(stored);
  // A missing row counts as unchanged, which lets the first record of a file be stored.
  if (*stored && !skip_record_eq(**stored, expected)) return failure(kPlayerSettingsChanged);
  return {};
}

// The source generation and the revocation epoch the query captured, both still the stored ones.
Result<bool> query_state_current(storage::Connection& connection, const EpisodeIdentity& identity, const Query& query) {
  auto generation = stored_source_generation(connection, identity);
  if (!generation) return pass(generation);
  // A mismatch is an ordinary false, not an error: the job is stale and its callers drop it by
  // returning an empty result.
  if (!optional_text_matches(query.source_generation, *generation)) return false;
  auto epoch = storage::get_setting(connection, storage::kRevocationEpochKey);
  if (!epoch) return pass(epoch);
  return optional_text_matches(query.consent_epoch, *epoch);
}

}  // namespace

std::string episode_identity_digest(const EpisodeIdentity& identity) { return base::sha256_hex(identity_text(identity)); }

std::string skip_record_key(const EpisodeIdentity& identity) {
  return std::string(kSkipRecordPrefix) + episode_identity_digest(identity);
}
std::string aniskip_policy_key(const EpisodeIdentity& identity) {
  return std::string(kSkipPolicyPrefix) + episode_identity_digest(identity);
}
std::string skip_legacy_key(const EpisodeIdentity& identity) {
  EpisodeIdentity canonical = identity;
  // Only the episode id is made canonical. The two newer keys use the id as given, so different
  // spellings of one episode can share a legacy row yet have separate records.
  canonical.episode_id = catalogue::canonical_episode_number(identity.episode_id);
  return std::string(kSkipLegacyPrefix) + episode_identity_digest(canonical);
}
std::string record_sha256(std::string_view text) { return base::sha256_hex(text); }

// `stored_text` must be the row's text exactly as stored, since the policy's hash is taken over it
// and not over a fresh serialisation of the parsed record.
Result<SkipRecord> load_skip_record(storage::Connection& connection, const EpisodeIdentity& identity,
                                    std::string_view stored_text) {
  auto record = records::read<records::Record>(stored_text);
  if (!record) return pass(record);
  SkipRecord out{std::move(*record), std::nullopt, std::nullopt};
  auto policy_text = storage::get_setting(connection, aniskip_policy_key(identity));
  if (!policy_text) return pass(policy_text);
  if (!*policy_text) return out;
  auto policy = records::read<records::RecordPolicy>(**policy_text);
  if (!policy || policy->version != 1) return out;  // an unreadable policy is only ignored
  // All conditions must hold before a flag is taken over: same file, same record text, same
  // mapping and the same accepted proposal. Otherwise the record is still returned, with both
  // flags unset.
  const bool applies = policy->identity == episode_identity_digest(identity) &&
                       policy->record_sha256 == record_sha256(stored_text) &&
                       mapping_eq(policy->mapping, out.record.mapping) && out.record.accepted &&
                       policy->accepted_id == out.record.accepted->id;
  if (applies) {
    out.accepted_automatic = policy->accepted_automatic;
    out.preserve_accepted = policy->preserve_accepted;
  }
  return out;
}

Result<std::optional<SkipRecord>> read_skip_record(storage::Connection& connection, const EpisodeIdentity& identity) {
  auto text = storage::get_setting(connection, skip_record_key(identity));
  if (!text) return pass(text);
  if (!*text) return std::optional<SkipRecord>{};
  auto loaded = load_skip_record(connection, identity, **text);
  if (!loaded) return pass(loaded);
  return std::optional<SkipRecord>{std::move(*loaded)};
}

// Touches two rows and opens no transaction of its own, so call it inside one, as the store
// functions below do. `record_key` has to be `skip_record_key(identity)`, because reads derive the
// key from the identity.
Result<void> write_skip_record(storage::Connection& connection, std::string_view record_key,
                               const EpisodeIdentity& identity, const SkipRecord& record) {
  const std::string text = records::write(record.record);
  if (auto put = storage::put_setting(connection, record_key, text); !put) return put;
  // These test whether the flags are set, not their values: a flag holding false still gets a
  // policy row, so false and unset stay distinct after a reload.
  if (record.record.accepted && (record.accepted_automatic || record.preserve_accepted)) {
    const records::RecordPolicy policy{1,
                                       episode_identity_digest(identity),
                                       record_sha256(text),
                                       record.record.mapping,
                                       record.record.accepted->id,
                                       record.accepted_automatic,
                                       record.preserve_accepted};
    return storage::put_setting(connection, aniskip_policy_key(identity), records::write(policy));
  }
  // Without an accepted proposal or a flag the policy has nothing to vouch for, so an earlier row
  // is removed.
  return storage::delete_setting(connection, aniskip_policy_key(identity));
}

// True means automatic lookups are barred. No legacy row gives false, while an unreadable one is
// an error, so the callers stop instead of treating the file as unprotected.
Result<bool> load_legacy_lookup_protection(storage::Connection& connection, const EpisodeIdentity& identity) {
  auto text = storage::get_setting(connection, skip_legacy_key(identity));
  if (!text) return pass(text);
  if (!*text) return false;
  auto legacy = records::read<records::LegacyLookupProtection>(**text);
  if (!legacy) return pass(legacy);
  // Only an enabled legacy record with an automatic binding, no blocked kind and automatic lookups
  // left on leaves the file open; one differing field protects it.
  const bool open = legacy->enabled && !legacy->blocked[0] && !legacy->blocked[1] && !legacy->automatic_disabled &&
                    legacy->automatic_binding;
  return !open;
}

Result<void> validate_skip_intervals(const LocalIntervals& intervals, std::int64_t duration_ms) {
  if (duration_ms < 1) return failure(kDurationUnavailable);
  const double limit = static_cast<double>(duration_ms) / 1000.0;
  for (const auto* range : {&intervals.opening, &intervals.ending})
    if (*range && !usable_range(**range, limit)) return failure(kInvalidInterval);
  // Also enforces the order: the opening must come first. An opening ending at 90 s and an ending
  // starting at 90 s may touch, but an opening of 1300 to 1390 with an ending of 0 to 90 fails,
  // since 1390 > 0.
  if (intervals.opening && intervals.ending && intervals.opening->end_seconds > intervals.ending->start_seconds)
    return failure(kOverlappingIntervals);
  return {};
}

Result<void> check_mapping_complete(const Mapping& mapping, std::int64_t duration_ms) {
  if (mapping.mal_id == 0 || mapping.episode == 0 || mapping.duration_ms <= 0 || mapping.duration_ms != duration_ms)
    return failure(kMismatchedMapping);
  return {};
}

std::int64_t duration_tolerance_ms(std::int64_t duration_ms) {
  // The one percent rule counts only between 500,000 and 1,500,000 ms. A 300,000 ms file gets
  // 5,000 instead of 3,000, a 1,440,000 ms file gets 14,400, and a 3,000,000 ms file is held at
  // 15,000.
  return std::min<std::int64_t>(15'000, std::max<std::int64_t>(5'000, duration_ms / 100));
}

Result<void> check_mapping_duration(const Mapping& mapping, std::int64_t duration_ms) {
  // Passing the mapping's own duration makes the equality test trivially true, leaving the checks
  // for non-zero ids and a positive length.
  if (auto complete = check_mapping_complete(mapping, mapping.duration_ms); !complete) return complete;
  if (duration_ms <= 0) return failure(kMismatchedDuration);
  const std::int64_t difference =
      duration_ms > mapping.duration_ms ? duration_ms - mapping.duration_ms : mapping.duration_ms - duration_ms;
  // The tolerance comes from the mapping, not the open file. For a mapping of 1,440,000 ms, a file
  // of 1,430,000 ms is accepted (10,000 off) and one of 1,425,000 ms is refused (15,000 off, over
  // 14,400).
  if (difference > duration_tolerance_ms(mapping.duration_ms)) return failure(kMismatchedDuration);
  return {};
}

Result<bool> automatic_lookup_allowed(storage::Connection& connection, const EpisodeIdentity& identity,
                                      const ConsentEpoch& captured) {
  auto current = metadata_lookup_epoch_current(captured, connection);
  if (!current) return pass(current);
  if (!*current) return false;
  auto legacy = load_legacy_lookup_protection(connection, identity);
  if (!legacy) return pass(legacy);
  if (*legacy) return false;
  auto text = storage::get_setting(connection, skip_record_key(identity));
  if (!text) return pass(text);
  if (!*text) return true;
  auto record = records::read<records::Record>(**text);
  if (!record) return pass(record);
  // A disabled record does not stand in the way unless automatic lookups were switched off. An
  // enabled one must carry an automatic binding; without it the mapping was not set automatically
  // and is left alone.
  return !record->automatic_disabled && (!record->enabled || record->automatic_binding.has_value());
}

bool skip_record_eq(const SkipRecord& a, const SkipRecord& b) { return a == b; }
bool query_eq(const Query& a, const Query& b) { return a == b; }

// The key depends on the series alone, so a new generation makes pending queries stale for every
// episode of that series.
Result<std::optional<std::string>> stored_source_generation(storage::Connection& connection,
                                                            const EpisodeIdentity& identity) {
  return storage::get_setting(connection, storage::aniskip_source_generation_key(identity.series_id));
}

// The result serves as the proposal's id and is recomputed when the binding is checked, so the
// layout must stay fixed. The order of `skip_ids` counts: the same ids in another order give
// another digest.
std::string proposal_digest(const Query& query, const LocalIntervals& intervals,
                            const std::vector<std::string>& skip_ids) {
  std::string text = "[" + records::write(query) + "," + records::write(intervals) + ",[";
  for (std::size_t i = 0; i < skip_ids.size(); ++i) {
    if (i) text += ',';
    json::append_string(text, skip_ids[i]);
  }
  text += "],";
  json::append_string(text, kAniSkipApiBase);
  text += ']';
  return base::sha256_hex(text);
}

// Since the identity is part of the text, a query made for one file cannot match another file,
// even when both use the same mapping.
std::string lookup_binding_digest(const EpisodeIdentity& identity, const Mapping& mapping) {
  std::string text = "[" + identity_text(identity) + "," + records::write(mapping) + ",";
  json::append_string(text, kAniSkipApiBase);
  text += ']';
  return base::sha256_hex(text);
}

Result<void> check_proposal_binding(const Proposal& proposal, const EpisodeIdentity& identity,
                                    const std::optional<Mapping>& current) {
  const Mapping& mapping = proposal.query.mapping;
  // The binding is recomputed from the proposal's own mapping, while the current mapping need only
  // agree on ids and confirmation. Any edit to the query, intervals or skip ids changes the digest
  // and no longer fits the id.
  if (proposal.origin != kAniSkipApiBase || !current || !same_identity(*current, mapping) ||
      lookup_binding_digest(identity, mapping) != proposal.query.binding ||
      proposal_digest(proposal.query, proposal.intervals, proposal.skip_ids) != proposal.id)
    return failure(kInvalidProposalBinding);
  // Needed separately, because `validate_skip_intervals` accepts a pair with both intervals
  // absent.
  if (!proposal.intervals.opening && !proposal.intervals.ending) return failure(kInvalidProposalBinding);
  return validate_skip_intervals(proposal.intervals, mapping.duration_ms);
}

Result<std::optional<SkipRecord>> refresh_job_still_valid(storage::Connection& connection,
                                                          const EpisodeIdentity& identity, const Query& query) {
  using Out = std::optional<SkipRecord>;
  // Automatic queries have their own check below, which demands the binding that this one forbids.
  if (query.automatic) return Out{};
  auto captured = query_state_current(connection, identity, query);
  if (!captured) return pass(captured);
  if (!*captured) return Out{};
  if (lookup_binding_digest(identity, query.mapping) != query.binding) return Out{};
  auto stored = read_skip_record(connection, identity);
  if (!stored) return pass(stored);
  if (!*stored) return Out{};
  const records::Record& r = (*stored)->record;
  // The record must still hold a mapping that was not bound automatically, equal to the query's in
  // full. A change of duration alone is enough to end the job.
  if (!r.enabled || r.automatic_disabled || r.automatic_binding || !r.mapping || *r.mapping != query.mapping)
    return Out{};
  return stored;
}

Result<std::optional<SkipRecord>> automatic_job_still_valid(storage::Connection& connection,
                                                            const EpisodeIdentity& identity, const Query& query) {
  using Out = std::optional<SkipRecord>;
  auto legacy = load_legacy_lookup_protection(connection, identity);
  if (!legacy) return pass(legacy);
  if (*legacy) return Out{};
  auto captured = query_state_current(connection, identity, query);
  if (!captured) return pass(captured);
  if (!*captured) return Out{};
  auto stored = read_skip_record(connection, identity);
  if (!stored) return pass(stored);
  if (!*stored) return Out{};
  const records::Record& r = (*stored)->record;
  // The binding and the mapping are checked separately: the binding shows the record is still
  // under automatic control, the mapping that it is still what was looked up.
  if (!r.automatic_binding || r.automatic_binding->mal_id != query.mapping.mal_id ||
      r.automatic_binding->episode != query.mapping.episode || !r.enabled || r.automatic_disabled || !r.mapping ||
      *r.mapping != query.mapping)
    return Out{};
  if (lookup_binding_digest(identity, query.mapping) != query.binding) return Out{};
  return stored;
}

Result<void> store_skip_lookup_outcome(storage::Connection& connection, std::string_view record_key,
                                       const EpisodeIdentity& identity, const SkipRecord& expected,
                                       const SkipRecord& next, const ConsentEpoch& captured_epoch,
                                       const std::optional<std::string>& captured_generation) {
  return immediate(connection, [&]() -> Result<void> {
    auto current = metadata_lookup_epoch_current(captured_epoch, connection);
    if (!current) return pass(current);
    auto generation = stored_source_generation(connection, identity);
    if (!generation) return pass(generation);
    auto legacy = load_legacy_lookup_protection(connection, identity);
    if (!legacy) return pass(legacy);
    // Tested before the record comparison, so a withdrawn consent or a new generation is reported
    // as a changed lookup state even when the record was changed too.
    if (!*current || !optional_text_matches(captured_generation, *generation) || *legacy)
      return failure(kAutomaticLookupStateChanged);
    if (auto same = require_unchanged(connection, identity, expected); !same) return same;
    return write_skip_record(connection, record_key, identity, next);
  });
}

Result<void> store_skip_refresh_outcome(storage::Connection& connection, std::string_view record_key,
                                        const EpisodeIdentity& identity, const SkipRecord& expected,
                                        const SkipRecord& next, const Query& query) {
  return immediate(connection, [&]() -> Result<void> {
    auto enabled = metadata_lookup_enabled(connection);
    if (!enabled) return pass(enabled);
    if (!*enabled) return failure(kRefreshStateChanged);
    auto stored = refresh_job_still_valid(connection, identity, query);
    if (!stored) return pass(stored);
    // Unlike `require_unchanged`, this refuses a missing row: a refresh works only on a record
    // that is already stored.
    if (!*stored || !skip_record_eq(**stored, expected)) return failure(kRefreshStateChanged);
    return write_skip_record(connection, record_key, identity, next);
  });
}

// Checks neither consent nor source generation, only that the stored record is still the expected
// one, so it also works while lookups are turned off.
Result<void> store_skip_record_change(storage::Connection& connection, std::string_view record_key,
                                      const EpisodeIdentity& identity, const SkipRecord& expected,
                                      const SkipRecord& next) {
  return immediate(connection, [&]() -> Result<void> {
    if (auto same = require_unchanged(connection, identity, expected); !same) return same;
    return write_skip_record(connection, record_key, identity, next);
  });
}

}  // namespace keldo::metadata
