/*
 * Writes the result of refreshing one source, good or failed, as a single immediate transaction.
 * Both paths first check that the request is still the current one and end without recording a
 * result if it is not. A good refresh then compares the page's episode keys with the recorded
 * ones, checks the registry limits, and saves the series whether or not the comparison worked out;
 * keys, events and follow records are written only when it did. A failed refresh updates just the
 * status, the outcome and, for a followed source, the follow ledger. An error before the commit
 * returns early, so the steps stand or fall together.
 */
#include "storage/refresh_commit.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/ledger_util.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"
#include "storage/watchlist.hpp"

namespace keldo::storage {

using ledger::pass;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Adds with the registry's overflow error.
Result<void> add_bytes(std::uint64_t& total, std::uint64_t more) {
  // Tested before the addition, because an unsigned sum would wrap silently and look small.
  if (total > kU64Max - more) return base::fail(kObservationByteOverflow);
  total += more;
  return {};
}

// Sums the text sizes in bytes, key and label both: the pair ("1", "Ep 1") counts 1 + 4 = 5.
Result<std::uint64_t> pair_bytes(std::span<const ObservationKeyLabel> pairs) {
  std::uint64_t total = 0;
  for (const auto& [key, label] : pairs) {
    KELDO_LEDGER_CHECK(add_bytes(total, key.size()));
    KELDO_LEDGER_CHECK(add_bytes(total, label.size()));
  }
  return total;
}

// The follow ticket check that every commit runs right after its BEGIN IMMEDIATE. False: the commit ends as
// not current (the transaction was committed when an automatic request only closed its attempt, else it is
// left to roll back). `now` receives the time the check took.
Result<bool> follow_ticket_holds(Connection& connection, Transaction& tx, const ObservationRequest& request,
                                 const base::Clock& clock, std::int64_t& now) {
  auto current = observation_request_current(connection, request);
  if (!current) return pass(current);
  if (!*current) return false;
  // Taken only once the request is known to be current, so `now` keeps the caller's value when the
  // first check fails. The same time later serves the follow steps, which keeps one commit on one
  // clock reading.
  now = base::unix_seconds(clock.wall_now());
  auto follow = sync_follow_source(connection, request.source_url, now);
  if (!follow) return pass(follow);
  if (!*follow) return false;
  if (!request.automatic) return true;
  const auto& seen = **follow;
  // An automatic request holds only while the source is still followed under the same presence
  // token and epoch it was issued with. A request that is not automatic has already passed above,
  // whatever the follow state.
  if (seen.enabled && seen.presence_token == request.presence_token && request.follow_enabled &&
      seen.epoch == request.follow_epoch)
    return true;
  // Matching the token and the sequence number as well as the address keeps this from clearing an
  // attempt that belongs to another request.
  KELDO_LEDGER_CHECK(connection.execute(
      "UPDATE anime_urls SET observation_attempt=0 WHERE url=? AND presence_token=? AND request_seq=?",
      request.source_url, request.presence_token, request.request_seq));
  KELDO_LEDGER_CHECK(tx.commit());
  return false;
}

// Records a failure without touching the baseline, the recorded keys or the collision rows; only
// the counts are emptied. A source with no registry row gets none here, just the reason on its
// address row and the status setting.
Result<void> mark_failed_outcome(Connection& connection, std::string_view source_url, const SettingPair& pair) {
  KELDO_LEDGER_CHECK(connection.execute(
      "UPDATE anime_urls SET observation_attempt=0,observation_reason=9 WHERE url=?", source_url));
  auto observed = observation_source_exists(connection, source_url);
  if (!observed) return pass(observed);
  if (*observed) {
    auto changed = connection.execute(
        "UPDATE observation_source SET revision=revision+1,current_valid=1,last_outcome=2,last_reason=9,"
        "observed_count=NULL,new_count=NULL WHERE source_url=? AND revision<9223372036854775807",
        source_url);
    if (!changed) return pass(changed);
    if (*changed != 1) return base::fail(kObservationRevisionExhausted);
  }
  return put_setting(connection, pair.first, pair.second);
}

ObservationOutcome unavailable(ObservationReason reason) {
  ObservationOutcome outcome;
  outcome.kind = ObservationOutcome::Kind::unavailable;
  outcome.reason = std::string(observation_reason_word(reason).value_or(""));
  return outcome;
}

}  // namespace

ObservationReason ComparisonFailure::reason() const {
  switch (kind) {
    case Kind::final_url: return ObservationReason::final_url;
    case Kind::key_rule: return ObservationReason::key_rule;
    case Kind::key: return ObservationReason::key;
    case Kind::collisions: return ObservationReason::collision;
  }
  // Reached only by a value outside the enumerators, which is reported as a key failure.
  return ObservationReason::key;
}

// Works on its arguments alone, with no database access. A null `stored_keys` means no baseline
// exists yet, so the page's keys all become the baseline and none counts as new. With recorded
// keys 1 and 2 and a page showing 2 and 3, the result is an observed count of 2 with key 3 both to
// record and new; key 1, gone from the page, is not reported.
KeyComparison collect_observed_keys(std::int64_t key_rule, std::optional<std::string_view> stored_baseline_final_url,
                                    std::optional<std::string_view> final_url,
                                    const std::map<std::string, std::string>* stored_keys,
                                    std::span<const EpisodeLabel> labels) {
  using Kind = ComparisonFailure::Kind;
  if (key_rule != 1) return ComparisonFailure{Kind::key_rule, {}};
  if (!final_url || final_url->empty()) return ComparisonFailure{Kind::final_url, {}};
  // Recorded keys are comparable only with a page that ended at the very same final address; a
  // first baseline has nothing to match.
  if (stored_keys && (!stored_baseline_final_url || *stored_baseline_final_url != *final_url))
    return ComparisonFailure{Kind::final_url, {}};

  std::map<std::string, std::set<std::string>> labels_by_key;
  for (const auto& label : labels) {
    const std::string trimmed(base::trim(label.raw_label));
    const std::string key = episode_key_text(trimmed);
    // The key is worked out again from the trimmed label, so a label that gives no key, or another
    // key than the caller claims, stops the whole comparison.
    if (key.empty() || key != label.key) return ComparisonFailure{Kind::key, {}};
    labels_by_key[key].insert(trimmed);
  }
  std::vector<KeyCollision> collisions;
  for (auto& [key, set] : labels_by_key) {
    if (stored_keys) {
      // The recorded label joins the page's labels, so a changed label collides too: a key
      // recorded as A that the page now shows as B gives the set {A, B}. Labels that are equal
      // after trimming fall together and do not collide.
      if (auto recorded = stored_keys->find(key); recorded != stored_keys->end()) set.insert(recorded->second);
    }
    if (set.size() >= 2) collisions.push_back({key, std::vector<std::string>(set.begin(), set.end())});
  }
  // One collision is enough to give up the comparison, so no key is recorded from a page that is
  // ambiguous anywhere.
  if (!collisions.empty()) return ComparisonFailure{Kind::collisions, std::move(collisions)};

  ObservedKeys observed;
  observed.observed_count = labels_by_key.size();
  observed.baseline = stored_keys == nullptr;
  for (const auto& [key, set] : labels_by_key) {
    if (stored_keys && stored_keys->contains(key)) continue;
    // Each set holds exactly one label by now, since larger ones returned as collisions above.
    observed.keys_to_record.emplace(key, *set.begin());
    if (stored_keys) observed.new_keys.push_back(key);
  }
  return observed;
}

// Writes nothing itself: it returns the key and text pairs for the caller to save along with the
// series. The stored status is read only to carry its poster type over, which the new status would
// otherwise overwrite.
Result<std::vector<SettingPair>> store_refresh_records(const RefreshRecords& records, Connection& connection) {
  auto stored = read_acquisition_status_in(connection, records.source_url);
  if (!stored) return pass(stored);
  records::AcquisitionStatus status = records.status;
  status.poster_mime = stored->poster_mime;
  const std::string& url = records.source_url;
  return std::vector<SettingPair>{
      {aniskip_source_generation_key(url), records.source_generation},
      {language_evidence_key(url), records::serialize_language_evidence(records.language_evidence)},
      {aniskip_source_episodes_key(url), records::serialize_aniskip_source_episode_labels(records.aniskip_source_episodes)},
      {acquisition_status_key(url), records::serialize_acquisition_status(status)},
      {synopsis_reference_evidence_key(url),
       records::serialize_synopsis_reference_evidence(records.synopsis_reference_evidence)},
  };
}

// Keeps the stored references as well as the poster type, so a failed refresh does not lose what
// an earlier one found. Only the status setting is produced; the other refresh records stay as
// they are.
Result<SettingPair> store_refresh_failure_records(Connection& connection, std::string_view source_url,
                                                  const records::AcquisitionStatus& status) {
  auto stored = read_acquisition_status_in(connection, source_url);
  if (!stored) return pass(stored);
  records::AcquisitionStatus merged = status;
  merged.poster_mime = stored->poster_mime;
  merged.references = stored->references;
  return SettingPair{acquisition_status_key(source_url), records::serialize_acquisition_status(merged)};
}

Result<ObservationOutcome> complete_series_refresh(Connection& connection, const ObservationRequest& request,
                                                   const records::AnimeMetadata& series,
                                                   const RefreshRecords& records,
                                                   std::optional<std::string_view> final_url,
                                                   std::span<const EpisodeLabel> labels,
                                                   std::optional<bool> series_complete, const base::Clock& clock) {
  // The input checks come before the transaction, so a bad request never takes the write lock.
  if (series.source_url != request.source_url) return base::fail(kObservationIdentityInvalid);
  for (const auto& episode : series.episodes) {
    if (!std::isfinite(episode.sort_value)) return base::fail(kObservationIdentityInvalid);
  }
  const std::string& address = request.source_url;

  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  std::int64_t now = 0;
  auto holds = follow_ticket_holds(connection, *tx, request, clock, now);
  if (!holds) return pass(holds);
  if (!*holds) return ObservationOutcome{};

  auto row = read_observation_source(connection, address);
  if (!row) return pass(row);
  // A row can exist without a baseline, for instance when an earlier refresh stored only collision
  // evidence. Its keys are then not loaded, and the comparison below treats the page as a first
  // one.
  const bool established = *row && (*row)->baseline_established;
  std::map<std::string, std::string> recorded;
  if (established) {
    auto keys = read_observation_keys(connection, (*row)->id);
    if (!keys) return pass(keys);
    for (auto& [key, label] : *keys) recorded.emplace(std::move(key), std::move(label));
  }

  // The labels and the episode records must name the same keys, each record its own.
  std::set<std::string> label_keys;
  for (const auto& label : labels) label_keys.insert(label.key);
  std::set<std::string> record_keys;
  bool shared_number = false;
  for (const auto& episode : series.episodes) shared_number |= !record_keys.insert(episode.episode_number).second;
  // This key failure stands unless the checks below let the comparison run. Records numbered 1 and
  // 1 against the single label key 1 give equal sets, which is why `shared_number` is tracked
  // separately.
  KeyComparison comparison = ComparisonFailure{ComparisonFailure::Kind::key, {}};
  if (!label_keys.empty() && label_keys == record_keys && !shared_number) {
    std::optional<std::string_view> stored_final;
    if (*row) stored_final = (*row)->baseline_final_url;
    comparison = collect_observed_keys(*row ? (*row)->key_rule : 1, stored_final, final_url,
                                       established ? &recorded : nullptr, labels);
  }

  auto counts = count_observation_keys(connection, address);
  if (!counts) return pass(counts);
  // The new row's address when the source has none yet.
  const std::uint64_t extra = *row ? 0 : address.size();
  // Whether the registry, without this source's current collision evidence (which the commit replaces), still
  // holds `added` more bytes. The page statistics bound the registry from above without decoding a row, so a
  // commit far from the limit costs nothing like a pass over every text; only a bound that leaves the limit in
  // doubt asks SQLite for the exact sum.
  auto fits = [&](std::uint64_t added) -> Result<bool> {
    // The limit test subtracts instead of adding, so it cannot overflow. With a limit of 100 and a
    // bound of 90, 10 more bytes pass at once, while 11 go on to the exact sum.
    auto bound = observation_registry_bytes_bound(connection);
    if (!bound) return pass(bound);
    if (*bound && **bound <= kObservationRegistryByteLimit && added <= kObservationRegistryByteLimit - **bound)
      return true;
    auto registry = observation_registry_bytes(connection);
    if (!registry) return pass(registry);
    std::uint64_t size = *registry;
    if (*row) {
      auto collisions = read_observation_collisions(connection, (*row)->id);
      if (!collisions) return pass(collisions);
      auto own = pair_bytes(*collisions);
      if (!own) return pass(own);
      // This source's collision texts are part of the registry sum, so a smaller sum is
      // contradictory, and the subtraction below would wrap.
      if (size < *own) return base::fail(kObservationByteInconsistent);
      size -= *own;
    }
    KELDO_LEDGER_CHECK(add_bytes(size, added));
    return size <= kObservationRegistryByteLimit;
  };

  ObservationReason reason = ObservationReason::none;
  const ObservedKeys* keys = nullptr;
  std::vector<ObservationKeyLabel> collision_rows;
  if (auto* observed = std::get_if<ObservedKeys>(&comparison)) {
    std::uint64_t added = extra;
    if (!established) {
      const std::uint64_t stored = *row ? (*row)->baseline_final_url.size() : 0;
      // Reading `final_url` is sound here because the comparison yields observed keys only when it
      // is present and not empty.
      const std::uint64_t final_size = final_url->size();
      // The final address replaces the stored one, so only its growth counts: 50 bytes over a
      // stored 20 add 30, and a shorter one adds 0.
      KELDO_LEDGER_CHECK(add_bytes(added, final_size > stored ? final_size - stored : 0));
    }
    for (const auto& [key, label] : observed->keys_to_record) {
      KELDO_LEDGER_CHECK(add_bytes(added, key.size()));
      KELDO_LEDGER_CHECK(add_bytes(added, label.size()));
    }
    // Negative counts are refused first, then the overflow test runs before the sums below are
    // formed. The byte check is skipped when a key count is already over its limit.
    if (counts->source < 0 || counts->all < 0) return base::fail(kIntegerConversionFailed);
    const auto adding = static_cast<std::int64_t>(observed->keys_to_record.size());
    if (counts->source > std::numeric_limits<std::int64_t>::max() - adding ||
        counts->all > std::numeric_limits<std::int64_t>::max() - adding)
      return base::fail(kObservationCountOverflow);
    bool within = counts->source + adding <= kObservationKeysPerSourceLimit && counts->all + adding <= kObservationKeysLimit;
    if (within) {
      auto room = fits(added);
      if (!room) return pass(room);
      within = *room;
    }
    if (within) {
      // Points into `comparison`, which must stay unchanged from here on. A null `keys` below
      // means that nothing was compared or that the result did not fit.
      keys = observed;
    } else {
      reason = ObservationReason::registry_limit;
    }
  } else {
    const auto& failure = std::get<ComparisonFailure>(comparison);
    reason = failure.reason();
    if (failure.kind == ComparisonFailure::Kind::collisions) {
      // One row for each label, so a key with two labels gives two rows that share the key. Other
      // failures leave the list empty.
      for (const auto& collision : failure.collisions)
        for (const auto& label : collision.labels) collision_rows.emplace_back(collision.key, label);
      auto evidence = pair_bytes(collision_rows);
      if (!evidence) return pass(evidence);
      std::uint64_t added = extra;
      KELDO_LEDGER_CHECK(add_bytes(added, *evidence));
      auto room = fits(added);
      if (!room) return pass(room);
      if (!*room) {
        // Evidence is kept whole or not at all, and the reason changes from collision to the
        // evidence limit.
        collision_rows.clear();
        reason = ObservationReason::evidence_limit;
      }
    }
  }
  const bool retain_collisions = !collision_rows.empty();

  const std::string updated = base::local_timestamp_text(clock.wall_now());
  // Read before the save, because the pairs carry over parts of the status that the save replaces.
  auto pairs = store_refresh_records(records, connection);
  if (!pairs) return pass(pairs);
  KELDO_LEDGER_CHECK(save_scraped_series(connection, series, address, updated, *pairs));
  KELDO_LEDGER_CHECK(connection.execute("UPDATE anime_urls SET observation_attempt=0,observation_reason=? WHERE url=?",
                                        static_cast<std::int64_t>(reason), address));
  // A first registry row is made only when there are keys or collisions to hang on it. It starts
  // without a baseline; the step further down sets that once keys are accepted.
  if ((keys || retain_collisions) && !*row) {
    KELDO_LEDGER_CHECK(connection.execute(
        "INSERT INTO observation_source(source_url,key_rule,baseline_final_url,baseline_established) "
        "VALUES (?,1,'',0)",
        address));
  }
  // Looked up again because the row may have just been inserted. There is no id when a source
  // without a row failed to compare, and the registry is then left alone.
  auto source_id = observation_source_id(connection, address);
  if (!source_id) return pass(source_id);
  if (*source_id) {
    const std::int64_t id = **source_id;
    // When a limit was hit, the collision rows already stored stay. In the other cases they are
    // replaced, and after a successful comparison the new list is empty, so the old evidence is
    // cleared.
    if (reason != ObservationReason::registry_limit && reason != ObservationReason::evidence_limit) {
      KELDO_LEDGER_CHECK(connection.execute("DELETE FROM observation_collision WHERE source_id=?", id));
      for (const auto& [key, label] : collision_rows) {
        KELDO_LEDGER_CHECK(connection.execute(
            "INSERT INTO observation_collision(source_id,key_text,raw_label) VALUES (?,?,?)", id, key, label));
      }
    }
    std::optional<std::int64_t> observed_count, new_count;
    if (keys) {
      observed_count = static_cast<std::int64_t>(keys->observed_count);
      // A baseline leaves the new count NULL, which differs from the 0 of a comparison that found
      // nothing new.
      if (!keys->baseline) new_count = static_cast<std::int64_t>(keys->new_keys.size());
    }
    auto changed = connection.execute(
        "UPDATE observation_source SET revision=revision+1,current_valid=1,last_outcome=?,last_reason=?,"
        "observed_count=?,new_count=? WHERE id=? AND revision<9223372036854775807",
        keys ? 1 : 2, static_cast<std::int64_t>(reason), observed_count, new_count, id);
    if (!changed) return pass(changed);
    if (*changed != 1) return base::fail(kObservationRevisionExhausted);

    if (keys) {
      if (!established) {
        KELDO_LEDGER_CHECK(connection.execute(
            "UPDATE observation_source SET baseline_established=1,baseline_final_url=? WHERE id=?", *final_url, id));
      }
      auto insert_key =
          connection.prepare("INSERT INTO observation_key(source_id,key_text,raw_label) VALUES (?,?,?)");
      if (!insert_key) return pass(insert_key);
      for (const auto& [key, label] : keys->keys_to_record) {
        insert_key->reset();
        KELDO_LEDGER_CHECK(insert_key->bind_all(id, key, label));
        KELDO_LEDGER_CHECK(insert_key->run());
      }
      // Must follow the key inserts: the statement takes the key's id from `observation_key`, and
      // without that row it would insert nothing and report no error. A baseline has no new keys
      // and so makes no events.
      for (const auto& key : keys->new_keys) {
        KELDO_LEDGER_CHECK(connection.execute(
            "INSERT INTO observation_event(source_id,key_id) SELECT source_id,id FROM observation_key "
            "WHERE source_id=? AND key_text=?",
            id, key));
      }
      if (request.follow_enabled) {
        // The follow ledger gets all keys on the page, sorted and without repeats, not just the
        // new ones.
        const std::vector<std::string> page_keys(label_keys.begin(), label_keys.end());
        KELDO_LEDGER_CHECK(record_followed_keys(connection, address, request.presence_token, request.follow_epoch,
                                                page_keys, series_complete, now));
      }
    }
  }
  KELDO_LEDGER_CHECK(tx->commit());

  // The series has been saved by now; unavailable speaks only of the comparison.
  if (!keys) return unavailable(reason);
  ObservationOutcome outcome;
  outcome.kind = keys->baseline ? ObservationOutcome::Kind::baseline : ObservationOutcome::Kind::compared;
  outcome.observed_count = keys->observed_count;
  if (!keys->baseline) outcome.new_count = keys->new_keys.size();
  return outcome;
}

namespace {

// The failure commits: ticket check, an optional follow step with the check's time, then the failed outcome.
Result<bool> record_failed_refresh(Connection& connection, const ObservationRequest& request,
                                   std::string_view source_url, const records::AcquisitionStatus& status,
                                   const base::Clock& clock,
                                   const std::function<Result<void>(std::int64_t now)>& follow_step) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  std::int64_t now = 0;
  auto holds = follow_ticket_holds(connection, *tx, request, clock, now);
  if (!holds) return pass(holds);
  // False tells the caller that the request was no longer current and no failure was recorded;
  // true comes only after the commit.
  if (!*holds) return false;
  if (follow_step) KELDO_LEDGER_CHECK(follow_step(now));
  auto pair = store_refresh_failure_records(connection, source_url, status);
  if (!pair) return pass(pair);
  KELDO_LEDGER_CHECK(mark_failed_outcome(connection, source_url, *pair));
  KELDO_LEDGER_CHECK(tx->commit());
  return true;
}

}  // namespace

Result<bool> fail_series_refresh(Connection& connection, const ObservationRequest& request,
                                 std::string_view source_url, const records::AcquisitionStatus& status,
                                 const base::Clock& clock) {
  // The null step becomes an empty function, which the shared commit skips, so the follow ledger
  // gets no failure entry here.
  return record_failed_refresh(connection, request, source_url, status, clock, nullptr);
}

Result<bool> fail_followed_refresh(Connection& connection, const ObservationRequest& request,
                                   std::optional<std::uint64_t> wait_seconds, std::string_view source_url,
                                   const records::AcquisitionStatus& status, const base::Clock& clock) {
  return record_failed_refresh(connection, request, source_url, status, clock, [&](std::int64_t now) -> Result<void> {
    // The source is deferred whenever the ticket holds, but the failure itself is recorded only
    // for a request made with following on. Both run inside the shared transaction, before the
    // status is written, so an error in either leaves none of it behind.
    KELDO_LEDGER_CHECK(defer_follow_source(connection, source_url, request.presence_token, now, wait_seconds));
    if (request.follow_enabled) {
      KELDO_LEDGER_CHECK(record_follow_failure(connection, source_url, request.presence_token, request.follow_epoch,
                                               now, std::nullopt));
    }
    return {};
  });
}

}  // namespace keldo::storage
