/*
 * Holds the skip intervals of one episode file: it loads the stored record, steers the community
 * lookups and works out which intervals apply at a given playing time. A lookup has two halves:
 * the prepare step leaves a pending query in the state and returns it, the lookup runs outside
 * these functions, and the apply step takes the result only for that pending query. Record changes
 * are built on a copy, stored, and taken into memory after the store succeeds, so a failed store
 * leaves the record in memory as it was. Consent, source generation and legacy protection are read
 * from storage when needed, so an answer can change between two calls.
 */
#include "metadata/skip_state.hpp"

#include <limits>

#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"

namespace keldo::metadata {
namespace {

using records::AniSkipEligibilityKind;
using records::SkipRange;
using Reason = AniSkipUnavailableReason;

std::unexpected<base::Error> failure(std::string_view text) { return std::unexpected(base::text_error(std::string(text))); }

constexpr const char* kSourceChangedSession =
    "La fonte è stata aggiornata: ricerca automatica non disponibile per questa sessione.";
constexpr const char* kLegacyProtected =
    "Ricerca automatica non disponibile per questo file: impostazioni precedenti da verificare.";
constexpr const char* kDurationDiffers = "Durata diversa: abbinamento non applicabile.";

// Stops at the largest 64-bit value where a plain sum would overflow: the maximum minus 10, plus
// 30, gives the maximum. `b` must not be negative, because the subtraction in the test would then
// overflow itself.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

bool consent_on(SkipIntervalState& s) {
  auto enabled = metadata_lookup_enabled(s.connection());
  // A read error counts as consent off, so a storage failure starts no lookup.
  return enabled && *enabled;
}

// Unreadable counts as protected.
bool legacy_protected(SkipIntervalState& s) {
  auto legacy = load_legacy_lookup_protection(s.connection(), s.identity);
  return !legacy || *legacy;
}

// Unreadable counts as changed.
bool generation_unchanged(SkipIntervalState& s) {
  auto stored = stored_source_generation(s.connection(), s.identity);
  // Two absent generations match, so a file whose source has no generation passes here. If just
  // one side is absent, the source counts as changed.
  return stored && optional_text_matches(s.source_generation, *stored);
}

bool generation_changed(SkipIntervalState& s) { return !generation_unchanged(s); }

// Gives the declared title and episode only while the source is the one this session opened, the
// file is not switched off and no legacy protection applies. Consent has no part in it:
// withdrawing it stops new lookups, but intervals accepted earlier can still be played.
std::optional<records::SourceDeclaredBinding> binding_in_force(SkipIntervalState& s) {
  if (!s.eligibility.eligibility || !generation_unchanged(s) || s.record.record.automatic_disabled ||
      legacy_protected(s))
    return std::nullopt;
  return records::SourceDeclaredBinding{s.eligibility.eligibility->mal_id, s.eligibility.eligibility->episode};
}

// The declared binding comes first, and the user's own mapping serves only when the record has no
// automatic binding. A record with an automatic binding that is no longer in force therefore gets
// no mapping at all. Both paths carry the playing time passed in: a mapping saved at 1,440,000 ms
// and played at 1,441,000 ms comes back with 1,441,000, while the record keeps its old value.
std::optional<Mapping> lookup_mapping(SkipIntervalState& s, std::int64_t duration) {
  if (duration < 1) return std::nullopt;
  if (auto binding = binding_in_force(s)) return Mapping{binding->mal_id, binding->episode, duration, false};
  const records::Record& r = s.record.record;
  if (!r.automatic_binding && r.enabled && r.mapping) {
    Mapping m = *r.mapping;
    m.duration_ms = duration;
    return m;
  }
  return std::nullopt;
}

// Tells whether the accepted intervals must survive a new result. They do when the preserve mark
// is set or when the user accepted them (`accepted_automatic` is false). An absent
// `accepted_automatic` is a third case and does not protect them without the mark.
bool retained(const SkipRecord& r) {
  return r.record.accepted && (r.preserve_accepted == std::optional<bool>(true) ||
                               r.accepted_automatic == std::optional<bool>(false));
}

// Duration is left out on purpose of this comparison, since callers hold it against a tolerance
// instead. `confirmed` does count, so the same episode confirmed and unconfirmed makes two
// different bindings.
bool same_binding(const Mapping& a, const Mapping& b) {
  return a.mal_id == b.mal_id && a.episode == b.episode && a.confirmed == b.confirmed;
}

// The tolerance is derived from `reference`, so the arguments cannot be swapped. Subtracting the
// smaller from the larger keeps the difference from going negative.
bool within_tolerance(std::int64_t duration, std::int64_t reference) {
  const std::int64_t difference = duration > reference ? duration - reference : reference - duration;
  return difference <= duration_tolerance_ms(reference);
}

// The record stored as the result of an automatic lookup (with an eligibility) or as a user change.
Result<void> store_as_lookup_or_change(SkipIntervalState& s, const SkipRecord& next, const ConsentEpoch& epoch) {
  if (s.eligibility.eligibility)
    return store_skip_lookup_outcome(s.connection(), s.record_key, s.identity, s.record, next, epoch,
                                     s.source_generation);
  return store_skip_record_change(s.connection(), s.record_key, s.identity, s.record, next);
}

// Returns an empty query so that callers can write `return blocked(...)`. An empty message wipes
// the previous one, which lets `aniskip_status_view` choose its own text.
std::optional<Query> blocked(SkipIntervalState& s, std::string message) {
  s.phase = "blocked";
  s.message = std::move(message);
  return std::nullopt;
}

// The words tested here are the ones `apply_aniskip_lookup_result` writes to `outcome`.
// "discarded" and "unknown" fall through to the general text, and so would a new word without a
// branch of its own.
std::string cooldown_message(const std::string& outcome) {
  if (outcome == "error") return "Ultimo recupero non riuscito. Attendi prima di riprovare; dati locali conservati.";
  if (outcome == "updated" || outcome == "unchanged" || outcome == "proposal" || outcome == "retained")
    return "Ultimo recupero concluso. Attendi prima di riprovare; dati locali conservati.";
  if (outcome == "unusable")
    return "Ultimo recupero: intervalli ricevuti ma non utilizzabili. Attendi prima di riprovare; dati locali "
           "conservati.";
  if (outcome == "no_proposal")
    return "Ultimo recupero: nessun intervallo disponibile. Attendi prima di riprovare; dati locali conservati.";
  return "Attendi prima di riprovare il recupero; dati locali conservati.";
}

// The accepted community interval of one kind, when it still belongs to the file as it plays now.
std::optional<SkipRange> accepted_interval(SkipIntervalState& s, int kind, std::int64_t duration) {
  const records::Record& r = s.record.record;
  if (!r.accepted) return std::nullopt;
  // The mapping is worked out anew for the current playing time, so intervals accepted for another
  // episode, or for a duration too far from this one, are withheld without being deleted from the
  // record.
  const auto m = lookup_mapping(s, duration);
  const Mapping& accepted = r.accepted->query.mapping;
  if (!m || !same_binding(accepted, *m) || !check_mapping_duration(accepted, duration)) return std::nullopt;
  const auto& range = kind == 0 ? r.accepted->intervals.opening : r.accepted->intervals.ending;
  if (!range) return std::nullopt;
  // Each kind is validated alone, so an ending that does not fit the file cannot take a good
  // opening down with it. Overlap between the two is settled later, in `effective_skip_intervals`.
  LocalIntervals alone;
  (kind == 0 ? alone.opening : alone.ending) = range;
  if (!validate_skip_intervals(alone, duration)) return std::nullopt;
  return range;
}

}  // namespace

Result<SkipIntervalState> load_file_skip_state(const std::filesystem::path& data_root, const EpisodeIdentity& identity,
                                               const LocalIntervals& local_intervals, FileEligibility eligibility,
                                               std::optional<std::string> source_generation) {
  if (!storage::is_complete_identity(identity)) return failure("Incomplete episode/file identity");
  auto database = storage::open_library_database(data_root);
  if (!database) return std::unexpected(database.error());
  SkipIntervalState s;
  s.identity = identity;
  s.record_key = skip_record_key(identity);
  s.data_root = data_root;
  s.eligibility = std::move(eligibility);
  s.source_generation = std::move(source_generation);
  auto text = storage::get_setting(database->connection(), s.record_key);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto loaded = load_skip_record(database->connection(), identity, **text);
    if (!loaded) return std::unexpected(loaded.error());
    s.record = std::move(*loaded);
  } else {
    // The caller's intervals count only when nothing is stored for this file. A stored record wins
    // even if its manual intervals are empty. The values taken here stay in memory until some
    // later change stores the record.
    s.record.record.manual = local_intervals;
  }
  const records::Record& r = s.record.record;
  // A stored proposal or accepted set that does not belong to this file or mapping fails the whole
  // load, so the functions below can start from a record whose parts agree.
  for (const auto* p : {&r.proposal, &r.accepted})
    if (*p)
      if (auto bound = check_proposal_binding(**p, identity, r.mapping); !bound) return std::unexpected(bound.error());
  // No playing time is known yet at load, so the mapping is checked against its own stored
  // duration. The comparison with the real one waits for the calls that receive it.
  if (r.mapping)
    if (auto complete = check_mapping_complete(*r.mapping, r.mapping->duration_ms); !complete)
      return std::unexpected(complete.error());
  // The state takes over the open database last. Until here the reads go through the local handle,
  // which an early return simply destroys.
  s.database.emplace(std::move(*database));
  return s;
}

// Returns a query when the caller has to run a lookup, and nothing otherwise. Some refusals set a
// phase or message and others leave the state untouched, such as a second call while a query is
// pending. A refresh, asked for by the user, skips the stored cooldown and the duration limits
// against earlier data, but still needs consent and a mapping.
std::optional<Query> prepare_aniskip_lookup(SkipIntervalState& s, std::int64_t duration, std::int64_t now,
                                            bool refresh) {
  if (duration < 1) {
    s.phase = "waiting_duration";
    if (refresh) s.message = "Rinnovo non disponibile: durata non ancora nota.";
    return std::nullopt;
  }
  // These checks come before the pending and cooldown tests, so a file that became blocked shows
  // it at once, even while a query is out or the cooldown runs.
  if (s.eligibility.eligibility) {
    if (generation_changed(s)) return blocked(s, kSourceChangedSession);
    if (legacy_protected(s)) return blocked(s, kLegacyProtected);
    if (s.record.record.automatic_disabled) {
      // The file's own switch is the reason now. If the flag stayed set, `aniskip_status_view`
      // would go on giving the missing consent as the cause.
      s.consent_off = false;
      return blocked(s, refresh ? "Rinnovo non disponibile: recupero community disattivato per questo file." : "");
    }
    if (!consent_on(s)) {
      s.consent_off = true;
      return blocked(s, kConsentOffLocalKept);
    }
    // Only the return of consent clears the message here. Without this guard, each prepare call
    // would wipe texts left by an earlier result.
    if (s.consent_off) {
      s.consent_off = false;
      s.message.clear();
    }
  } else if (!consent_on(s)) {
    return std::nullopt;
  }
  if (s.pending) return std::nullopt;
  // Two cooldowns exist. This one lives in the state, is set when a result arrives and holds back
  // a refresh too. The one on `checked_at` further down is stored with the record and holds back
  // only calls that are not a refresh.
  if (now < s.not_before) {
    if (refresh) s.message = cooldown_message(s.outcome);
    return std::nullopt;
  }
  // The epoch is read before the query is built and travels in it, so a withdrawal made while the
  // lookup runs leaves the query with an outdated value.
  auto epoch = storage::read_revocation_epoch(s.connection());
  if (!epoch) return std::nullopt;
  const auto m = lookup_mapping(s, duration);
  if (!m) {
    if (refresh) return blocked(s, "Rinnovo non disponibile: associazione episodio non disponibile.");
    return std::nullopt;
  }
  if (!check_mapping_complete(*m, duration)) {
    s.message = kDurationDiffers;
    return std::nullopt;
  }
  const records::Record& r = s.record.record;
  if (r.mapping) {
    if (!same_binding(*r.mapping, *m)) return blocked(s, "Associazione cambiata: aggiornamento non effettuato.");
    // A confirmed mapping without any fetched data demands the exact duration, with no tolerance:
    // confirmed at 1,420,000 ms and played at 1,420,500 ms, it is refused. A refresh passes over
    // this test.
    if (!refresh && r.mapping->confirmed && !r.proposal && !r.accepted && duration != r.mapping->duration_ms) {
      s.message = kDurationDiffers;
      return std::nullopt;
    }
    // The reference is the duration the data at hand was fetched for: accepted intervals first,
    // then the proposal, then the mapping. The mapping alone would not do, because the step below
    // rewrites it to the current playing time, and small differences could then add up beyond the
    // tolerance.
    const std::int64_t w = r.accepted   ? r.accepted->query.mapping.duration_ms
                           : r.proposal ? r.proposal->query.mapping.duration_ms
                                        : r.mapping->duration_ms;
    if (!refresh && (w <= 0 || !within_tolerance(duration, w)))
      return blocked(s, "Durata non compatibile: verifica esplicita disponibile; dati conservati.");
  }
  // `checked_at` is unsigned, so it is capped at the signed maximum before the cast, and the sum
  // saturates; a huge stored value then means a long wait and not a negative time. With a check at
  // 1,000, a call at 1,000 plus the cooldown goes on, and one second earlier it stops as
  // "cache_recent".
  if (!refresh && r.checked_at &&
      now < saturating_add(static_cast<std::int64_t>(std::min<std::uint64_t>(
                               *r.checked_at, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
                           kCheckedCooldownSeconds)) {
    s.phase = "cache_recent";
    return std::nullopt;
  }
  // The mapping must be in the record before the query leaves, because the apply step checks the
  // returned proposal against the record's mapping. It includes the playing time, so a changed
  // duration alone is enough to store it again.
  if (!r.mapping || *r.mapping != *m) {
    SkipRecord next = s.record;
    next.record.mapping = *m;
    next.record.enabled = true;
    next.record.automatic_binding = binding_in_force(s);
    if (!store_as_lookup_or_change(s, next, *epoch)) {
      s.message = "Cache suggerimenti non disponibile; dati locali conservati.";
      return std::nullopt;
    }
    s.record = std::move(next);
  }
  // Whether the query is automatic is settled here. The apply and accept steps choose their checks
  // and their store by this flag.
  Query query{*m, lookup_binding_digest(s.identity, *m), s.eligibility.eligibility.has_value(), s.source_generation,
              *epoch};
  // Accepted intervals not known to be automatic get the preserve mark before a refresh runs. With
  // `accepted_automatic` absent, `retained` would be false and an automatic result could replace
  // them; with the mark it is true, and the new data becomes a proposal. If the mark cannot be
  // stored, the refresh does not start.
  if (refresh && s.record.record.accepted && s.record.accepted_automatic != std::optional<bool>(true) &&
      s.record.preserve_accepted != std::optional<bool>(true)) {
    SkipRecord next = s.record;
    next.preserve_accepted = true;
    auto stored = s.eligibility.eligibility
                      ? store_skip_lookup_outcome(s.connection(), s.record_key, s.identity, s.record, next, *epoch,
                                                  s.source_generation)
                      : store_skip_refresh_outcome(s.connection(), s.record_key, s.identity, s.record, next, query);
    if (!stored) return blocked(s, "Impossibile preparare il rinnovo: aggiornamento non effettuato.");
    s.record = std::move(next);
  }
  // The query becomes pending only after the stores above succeeded, so a failed preparation
  // leaves nothing that would hold back the next attempt.
  s.pending = query;
  s.pending_refresh = refresh;
  s.phase = "prepared";
  s.outcome = "unknown";
  s.codes = {0, 0};
  s.message = "Recupero proposta AniSkip…";
  return query;
}

// Tests the source and the consent for files with a user mapping as well. The prepare step does
// not compare the generation for those, and it returns without a message when their consent is
// off.
std::optional<Query> request_aniskip_refresh(SkipIntervalState& s, std::int64_t duration, std::int64_t now) {
  if (generation_changed(s)) return blocked(s, "La fonte è stata aggiornata: riapri l'episodio prima del rinnovo.");
  if (!consent_on(s)) return blocked(s, kConsentOffLocalKept);
  return prepare_aniskip_lookup(s, duration, now, true);
}

// Ends the pending run and files its result. True means an automatic result became the accepted
// intervals, or a user-mapping result was stored as a proposal; false means neither happened, with
// `outcome` and `message` telling more. An error comes back when an automatic job cannot be
// checked, or when the store fails in a user-mapping run that is not a refresh.
Result<bool> apply_aniskip_lookup_result(SkipIntervalState& s, const Query& query, const AniSkipLookupOutcome& outcome,
                                         std::int64_t now) {
  // A result for a query that is no longer pending changes nothing. That covers a second delivery
  // and a lookup overtaken by `configure_aniskip_mapping`, which drops the pending query.
  if (!s.pending || !query_eq(*s.pending, query)) return false;
  // The run is closed before any check, so each exit below leaves the state ready for another
  // lookup. "discarded" stands unless a later step replaces it, and the cooldown starts even for a
  // result that is thrown away.
  s.pending.reset();
  const bool refresh = s.pending_refresh;
  s.phase = "completed";
  s.outcome = "discarded";
  s.not_before = saturating_add(now, kResultCooldownSeconds);

  if (!query.automatic) {
    auto current = metadata_lookup_epoch_current(query.consent_epoch, s.connection());
    // An epoch that cannot be read counts as changed: the result is dropped and the record is left
    // alone.
    if (!current || !*current) {
      s.message = kConsentChangedNotApplied;
      return false;
    }
  } else {
    auto stored = automatic_job_still_valid(s.connection(), s.identity, query);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) {
      // The job no longer holds, so memory is brought in line with the stored record if it can be
      // read. The message is cleared, and the status view then explains the new situation.
      if (auto reloaded = read_skip_record(s.connection(), s.identity); reloaded && *reloaded) s.record = **reloaded;
      s.consent_off = false;
      s.message.clear();
      return false;
    }
    // The check hands back a record, and it replaces the one in memory. `next` is built from it
    // below, and the store receives it as the previous record, so a change stored since the lookup
    // began is not overwritten from an old copy.
    s.record = std::move(**stored);
    if (!consent_on(s)) {
      s.consent_off = true;
      s.message = kConsentOffLocalKept;
      return false;
    }
  }

  bool unusable = false;
  std::array<std::uint8_t, 2> codes = outcome.codes;
  if (outcome.kind == AniSkipLookupOutcome::Kind::error) {
    // An error can carry reasons for each kind, meaning that intervals came back but could not be
    // used. That case is recorded as a finished check further down. A plain error leaves
    // `checked_at` alone, so only the cooldown in the state delays the next try.
    const auto marker = aniskip_unusable_reason(outcome.error);
    if (!marker.valid) {
      s.codes = {0, 0};
      s.outcome = "error";
      s.message = "Recupero non riuscito; dati locali conservati.";
      return false;
    }
    unusable = true;
    codes = {marker.opening, marker.ending};
  }

  // Three routes: an automatic result takes the epoch and source generation along, a refresh of a
  // user mapping takes its query, and a first lookup for a user mapping is stored as an ordinary
  // change. The lambda reads `s.record` by reference, so it has to run before `next` is moved
  // there.
  const auto store = [&](const SkipRecord& next) -> Result<void> {
    if (query.automatic)
      return store_skip_lookup_outcome(s.connection(), s.record_key, s.identity, s.record, next, query.consent_epoch,
                                       s.source_generation);
    if (refresh) return store_skip_refresh_outcome(s.connection(), s.record_key, s.identity, s.record, next, query);
    return store_skip_record_change(s.connection(), s.record_key, s.identity, s.record, next);
  };
  const auto not_applied = [&](const base::Error& e) -> Result<bool> {
    // A user-mapping run reports its store error as it stands; the others keep their message.
    if (!query.automatic && !refresh) return std::unexpected(e);
    s.message = "Risultato non applicato; dati locali conservati.";
    return false;
  };

  if (outcome.kind == AniSkipLookupOutcome::Kind::no_result || unusable) {
    SkipRecord next = s.record;
    // The field is unsigned, so a negative clock value is stored as 0; a bare cast of -5 would
    // give an enormous time. Proposal and accepted intervals stay as they are, since an empty
    // answer does not cancel earlier data.
    next.record.checked_at = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    if (auto stored = store(next); !stored) return not_applied(stored.error());
    s.record = std::move(next);
    s.codes = unusable ? codes : std::array<std::uint8_t, 2>{kCodeMissing, kCodeMissing};
    s.outcome = unusable ? "unusable" : "no_proposal";
    s.message = unusable ? "Intervalli ricevuti ma non utilizzabili; dati locali conservati."
                         : "Nessuna proposta disponibile; dati locali conservati.";
    return false;
  }

  // Errors and empty results have returned by now, so an outcome that gets here must carry a
  // proposal.
  const Proposal& proposal = *outcome.proposal;
  if (!query_eq(proposal.query, query)) {
    s.message = "Risposta non applicabile: dati locali conservati.";
    return false;
  }
  if (!check_proposal_binding(proposal, s.identity, s.record.record.mapping)) {
    s.message = "Proposta non valida: dati locali conservati.";
    return false;
  }
  s.codes = codes;
  const records::Record& r = s.record.record;
  // An automatic result is compared with the accepted intervals, a user-mapping result with the
  // proposal it will replace. Only the times count, so a proposal that differs elsewhere is still
  // unchanged. The comparison has to come before the record is replaced, as `previous` refers into
  // it.
  const auto& previous = query.automatic ? r.accepted : r.proposal;
  const bool unchanged = previous && previous->intervals == proposal.intervals;
  SkipRecord next = s.record;
  // An automatic result goes straight into use only if its binding still holds and the accepted
  // intervals need no protection. Otherwise it waits as a proposal, and what is in use stays
  // untouched.
  const bool applied = query.automatic && binding_in_force(s) && !retained(s.record);
  if (applied) {
    next.record.accepted = proposal;
    next.accepted_automatic = true;
    next.record.proposal.reset();
  } else {
    next.record.proposal = proposal;
  }
  next.record.checked_at = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  if (auto stored = store(next); !stored) return not_applied(stored.error());
  s.record = std::move(next);

  if (!applied && retained(s.record)) {
    s.outcome = "retained";
    s.message = "Dati recuperati; intervalli salvati mantenuti. I nuovi suggerimenti non sono stati applicati.";
  } else if (refresh) {
    s.outcome = unchanged ? "unchanged" : "updated";
    s.message = unchanged ? "Suggerimenti invariati; manuali e disattivazioni restano prioritari."
                          : "Suggerimenti aggiornati; manuali e disattivazioni restano prioritari.";
  } else {
    s.outcome = "proposal";
    const auto& e = s.eligibility.eligibility;
    if (e && e->kind == AniSkipEligibilityKind::catalog_title_n_to_n)
      s.message = "Intervalli community da catalogo: verifica i tempi, poi usa Salta.";
    else if (e && binding_in_force(s))
      s.message = "Intervalli community da collegamento della sorgente: verifica i tempi, poi usa Salta.";
    else
      s.message = "Tempi suggeriti: verifica e scegli Usa intervalli.";
  }
  return applied || !query.automatic;
}

namespace {

// The refusals both acceptances share once the proposal is found: its mapping for this duration and its binding.
Result<const Proposal*> acceptable_proposal(SkipIntervalState& s, std::string_view id, std::int64_t duration) {
  // The id ties the acceptance to the proposal the caller means: if a refresh has replaced it in
  // the meantime, the old id no longer matches and nothing is accepted.
  const auto& proposal = s.record.record.proposal;
  if (!proposal || proposal->id != id) return failure("Proposal changed");
  if (auto fits = check_mapping_duration(proposal->query.mapping, duration); !fits) return std::unexpected(fits.error());
  if (auto bound = check_proposal_binding(*proposal, s.identity, s.record.record.mapping); !bound)
    return std::unexpected(bound.error());
  // The pointer leads into `s.record`. Callers copy the proposal into `next` and finish with its
  // query before they replace the record.
  return &*proposal;
}

}  // namespace

Result<void> accept_retained_proposal(SkipIntervalState& s, std::string_view id, std::int64_t duration) {
  const records::Record& r = s.record.record;
  if (s.pending || !r.enabled || r.automatic_disabled || !retained(s.record)) return failure("Retained proposal unavailable");
  auto proposal = acceptable_proposal(s, id, duration);
  if (!proposal) return std::unexpected(proposal.error());
  SkipRecord next = s.record;
  next.record.accepted = **proposal;
  next.record.proposal.reset();
  // Marking the intervals as accepted by the user keeps `retained` true by itself, so the preserve
  // mark can go.
  next.accepted_automatic = false;
  next.preserve_accepted.reset();
  const Query& query = (*proposal)->query;
  Result<void> stored;
  if (!query.automatic) {
    stored = store_skip_refresh_outcome(s.connection(), s.record_key, s.identity, s.record, next, query);
  } else {
    // For an automatic proposal the job must still hold and the record it returns must equal the
    // one in memory. If anything was stored in between, the acceptance is refused.
    auto current = automatic_job_still_valid(s.connection(), s.identity, query);
    if (!current) return std::unexpected(current.error());
    if (!*current || !skip_record_eq(**current, s.record)) return failure("Automatic proposal changed");
    stored = store_skip_lookup_outcome(s.connection(), s.record_key, s.identity, s.record, next, query.consent_epoch,
                                       s.source_generation);
  }
  if (!stored) return stored;
  s.record = std::move(next);
  s.message = "Suggerimenti accettati; manuali e disattivazioni restano prioritari.";
  return {};
}

Result<void> accept_aniskip_proposal(SkipIntervalState& s, std::string_view id, std::int64_t duration) {
  // Protected intervals must go through `accept_retained_proposal`, which also refuses while a
  // query is pending. An acceptance made here marks the record as retained in turn, so a second
  // one through this function is refused.
  if (retained(s.record)) return failure("Use session-bound retained proposal acceptance");
  if (!s.record.record.enabled) return failure("Lookup disabled");
  auto proposal = acceptable_proposal(s, id, duration);
  if (!proposal) return std::unexpected(proposal.error());
  SkipRecord next = s.record;
  next.record.accepted = **proposal;
  next.accepted_automatic = false;
  next.preserve_accepted.reset();
  if (auto stored = store_skip_record_change(s.connection(), s.record_key, s.identity, s.record, next); !stored)
    return stored;
  s.record = std::move(next);
  s.message = "Intervalli accettati per questo file; manuali e disattivazioni restano prioritari.";
  return {};
}

Result<void> configure_aniskip_mapping(SkipIntervalState& s, bool enabled, const std::optional<Mapping>& mapping,
                                       std::int64_t duration) {
  SkipRecord next = s.record;
  const auto clear_lookups = [&] {
    next.record.proposal.reset();
    next.record.accepted.reset();
    next.accepted_automatic.reset();
    next.preserve_accepted.reset();
    next.record.checked_at.reset();
  };
  const auto& current = s.record.record.mapping;
  // With an eligibility, the caller may only name the declared title and episode. The stored
  // mapping is built from the eligibility and the playing time, so the duration and the
  // confirmation passed in have no effect.
  if (const auto& e = s.eligibility.eligibility) {
    if (mapping && (mapping->mal_id != e->mal_id || mapping->episode != e->episode))
      return failure("Automatic mapping must match the source-declared MAL episode");
    if (duration < 1) return failure(kDurationUnavailable);
    // Data fetched for a confirmed mapping or another episode does not belong to the declared
    // binding and is dropped. A change of duration alone keeps it.
    if (current && (current->confirmed || current->mal_id != e->mal_id || current->episode != e->episode))
      clear_lookups();
    next.record.enabled = enabled;
    next.record.mapping = Mapping{e->mal_id, e->episode, duration, false};
    next.record.automatic_disabled = !enabled;
    next.record.automatic_binding = records::SourceDeclaredBinding{e->mal_id, e->episode};
  } else {
    // Without an eligibility the user must supply a complete, confirmed mapping to enable lookups.
    // Disabling with no mapping is allowed; if one was stored, that counts as a change and removes
    // its lookup data as well.
    if (mapping) {
      if (auto complete = check_mapping_complete(*mapping, duration); !complete) return complete;
      if (!mapping->confirmed) return failure("Unconfirmed mapping");
    } else if (enabled) {
      return failure("Mapping required");
    }
    const bool changed = mapping.has_value() != current.has_value() ||
                         (mapping && current && !same_binding(*mapping, *current));
    if (changed) clear_lookups();
    next.record.enabled = enabled;
    next.record.mapping = mapping;
    next.record.automatic_binding.reset();
  }
  if (auto stored = store_skip_record_change(s.connection(), s.record_key, s.identity, s.record, next); !stored)
    return stored;
  s.record = std::move(next);
  s.message.clear();
  // Dropping the pending query makes a result still on its way count as unknown when it arrives.
  // The cooldown in the state is lifted, though a `checked_at` kept for an unchanged mapping can
  // still hold back the next lookup.
  s.pending.reset();
  s.phase = "unknown";
  s.outcome = "unknown";
  s.codes = {0, 0};
  s.not_before = 0;
  return {};
}

Result<void> configure_manual_intervals(SkipIntervalState& s, const std::vector<int>& kinds,
                                        const LocalIntervals& intervals, std::int64_t duration) {
  // All the work is done on the copy, so a bad interval in the second kind does not leave the
  // first one half changed. Kinds that are not listed keep their present values.
  SkipRecord next = s.record;
  for (int kind : kinds) {
    if (kind != 0 && kind != 1) return failure(kInvalidInterval);
    const auto& given = kind == 0 ? intervals.opening : intervals.ending;
    LocalIntervals alone;
    (kind == 0 ? alone.opening : alone.ending) = given;
    if (auto valid = validate_skip_intervals(alone, duration); !valid) return valid;
    (kind == 0 ? next.record.manual.opening : next.record.manual.ending) = given;
    // A listed kind without an interval is switched off, not just emptied. With `kinds` = {1} and
    // no ending given, `blocked[1]` becomes true, and the community ending is no longer used in
    // its place.
    next.record.blocked[kind] = !given.has_value();
  }
  // The pair is validated once more because a new interval may clash with one already stored for a
  // kind that was not listed.
  if (auto valid = validate_skip_intervals(next.record.manual, duration); !valid) return valid;
  if (auto stored = store_skip_record_change(s.connection(), s.record_key, s.identity, s.record, next); !stored)
    return stored;
  s.record = std::move(next);
  return {};
}

// For each kind the manual interval wins, then the accepted community one unless the kind is
// blocked.
LocalIntervals effective_skip_intervals(SkipIntervalState& s, std::int64_t duration) {
  const records::Record& r = s.record.record;
  LocalIntervals out;
  for (int kind : {0, 1}) {
    const auto& manual = kind == 0 ? r.manual.opening : r.manual.ending;
    auto& slot = kind == 0 ? out.opening : out.ending;
    if (manual) {
      slot = manual;
    } else if (!r.blocked[kind]) {
      slot = accepted_interval(s, kind, duration);
    }
  }
  // On overlap one of the two has to give way. An opening that ends at 170 s and an ending that
  // starts at 160 s collide: a manual opening stays and the ending goes, otherwise the opening
  // goes. If both meet at exactly 170 s, both stay.
  if (out.opening && out.ending && out.opening->end_seconds > out.ending->start_seconds) {
    if (r.manual.opening)
      out.ending.reset();
    else
      out.opening.reset();
  }
  return out;
}

// Labels only what would play now. An accepted interval on the user's own mapping is "manual"
// here, just like one entered by hand; `aniskip_status_view` uses "accepted" or "unknown" for that
// case.
std::array<std::string, 2> interval_origin_labels(SkipIntervalState& s, std::int64_t duration) {
  const records::Record& r = s.record.record;
  const LocalIntervals effective = effective_skip_intervals(s, duration);
  std::array<std::string, 2> out;
  for (int kind : {0, 1}) {
    const auto& manual = kind == 0 ? r.manual.opening : r.manual.ending;
    const auto& shown = kind == 0 ? effective.opening : effective.ending;
    if (manual)
      out[kind] = "manual";
    else if (r.blocked[kind])
      out[kind] = "disabled";
    else if (!shown)
      out[kind] = "none";
    else if (s.eligibility.eligibility && s.eligibility.eligibility->kind == AniSkipEligibilityKind::catalog_title_n_to_n)
      out[kind] = "community_inferred";
    else if (r.automatic_binding)
      out[kind] = "community";
    else
      out[kind] = "manual";
  }
  return out;
}

// Builds the view without touching the fields of the state. The recovery part reads consent, file
// setting and generation anew from storage, so it can show a change that the record in memory has
// not yet taken over.
records::AniSkipSnapshot aniskip_status_view(SkipIntervalState& s, std::int64_t duration) {
  const records::Record& r = s.record.record;
  const auto& e = s.eligibility.eligibility;
  const bool catalogue = e && e->kind == AniSkipEligibilityKind::catalog_title_n_to_n;
  records::AniSkipSnapshot v;
  auto& rec = v.recovery;

  rec.association = e ? (catalogue ? "catalog" : "source")
                      : s.eligibility.reason == Reason::ambiguous_mapping             ? "ambiguous"
                        : s.eligibility.reason == Reason::special_or_fractional_episode ? "special"
                                                                                       : "unavailable";
  auto consent = metadata_lookup_enabled(s.connection());
  rec.consent = !consent ? "unknown" : *consent ? "enabled" : "disabled";
  auto stored_text = storage::get_setting(s.connection(), s.record_key);
  auto legacy = load_legacy_lookup_protection(s.connection(), s.identity);
  std::optional<records::Record> stored;
  if (stored_text && *stored_text)
    if (auto parsed = records::read<records::Record>(**stored_text)) stored = std::move(*parsed);
  // A failed read or parse comes first, so an unreadable setting is never shown as enabled. A file
  // with no stored record is a different case: it is readable, and counts as enabled unless legacy
  // protection applies.
  if (!stored_text || (*stored_text && !stored) || !legacy)
    rec.file_setting = "unknown";
  else if (stored && stored->automatic_disabled)
    rec.file_setting = "disabled";
  else if (*legacy)
    rec.file_setting = "legacy_protected";
  else
    rec.file_setting = "enabled";
  rec.duration = duration > 0 ? "available" : "unknown";
  auto generation = stored_source_generation(s.connection(), s.identity);
  if (!generation)
    rec.source = "unknown";
  else if (!s.source_generation && !*generation)
    rec.source = "untracked";
  else
    rec.source = optional_text_matches(s.source_generation, *generation) ? "current" : "changed";
  const bool source_changed = rec.source == "changed";
  // The phase in the state is as old as the last prepare or apply call. These conditions override
  // it, so a block shows without waiting for the next attempt.
  if (source_changed || rec.file_setting == "disabled" || rec.file_setting == "legacy_protected" ||
      (e && rec.consent == "disabled"))
    rec.phase = "blocked";
  else
    rec.phase = s.phase;
  // After a source change the last outcome speaks of other content and is withheld.
  // "previous_unknown" is for a recent check found in the stored record, whose outcome this state
  // does not hold.
  if (source_changed || rec.source == "unknown")
    rec.outcome = "unknown";
  else if (s.phase == "cache_recent" && s.outcome == "unknown")
    rec.outcome = "previous_unknown";
  else
    rec.outcome = s.outcome;
  const auto m = lookup_mapping(s, duration);
  for (int kind : {0, 1}) {
    std::string word;
    const auto& range = r.accepted ? (kind == 0 ? r.accepted->intervals.opening : r.accepted->intervals.ending)
                                   : std::optional<SkipRange>{};
    // Accepted intervals that cannot be used now are explained first, by duration or by bounds.
    // Only when neither applies does the word come from the codes of the last lookup.
    if (range && m && same_binding(r.accepted->query.mapping, *m)) {
      if (!check_mapping_duration(r.accepted->query.mapping, duration)) {
        word = "duration";
      } else {
        LocalIntervals alone;
        (kind == 0 ? alone.opening : alone.ending) = range;
        if (!validate_skip_intervals(alone, duration)) word = "bounds";
      }
    }
    if (word.empty()) word = std::string(aniskip_code_word(s.codes[kind]));
    (kind == 0 ? rec.opening_result : rec.ending_result) = word;
  }

  const LocalIntervals effective = effective_skip_intervals(s, duration);
  const bool has_effective = effective.opening || effective.ending;
  // A blocked kind is a user decision too, so a file with both kinds blocked and nothing to play
  // is reported as "manual_override".
  const bool has_manual = r.manual.opening || r.manual.ending || r.blocked[0] || r.blocked[1];
  const auto binding = binding_in_force(s);
  if (e && r.automatic_disabled)
    v.mode = "disabled";
  else if (has_manual)
    v.mode = "manual_override";
  else if (has_effective && binding && s.record.accepted_automatic == std::optional<bool>(true))
    v.mode = "automatic_applied";
  else if (has_effective && r.accepted)
    v.mode = "saved";
  else
    v.mode = "unavailable";
  const std::string community = catalogue ? "community_inferred" : "community";
  // This origin describes the accepted set as a whole, and manual intervals count only when there
  // is none. The origins per kind further down work the other way round and put manual first.
  if (r.accepted && s.record.accepted_automatic == std::optional<bool>(false))
    v.origin = "accepted";
  else if (r.accepted && s.record.accepted_automatic == std::optional<bool>(true) && r.automatic_binding)
    v.origin = community;
  else if (!r.accepted && (r.manual.opening || r.manual.ending))
    v.origin = "manual";
  else
    v.origin = "unknown";
  v.enabled = e ? !r.automatic_disabled : r.enabled;
  v.mapping = r.mapping;
  v.eligibility = e;
  if (!e) {
    v.unavailable_reason = s.consent_off ? Reason::catalog_consent_disabled : s.eligibility.reason;
  } else if (s.consent_off) {
    v.unavailable_reason = Reason::catalog_consent_disabled;
  } else if (s.outcome == "no_proposal" && r.checked_at && !has_effective && !r.automatic_disabled) {
    v.unavailable_reason = Reason::no_community_interval;
  }
  v.proposal = r.proposal;
  if (r.accepted) v.accepted_proposal = r.accepted->id;
  v.retained_proposal = r.proposal && retained(s.record);
  for (int kind : {0, 1}) {
    const auto& manual = kind == 0 ? r.manual.opening : r.manual.ending;
    const auto& shown = kind == 0 ? effective.opening : effective.ending;
    std::string word;
    if (manual)
      word = "manual";
    else if (r.blocked[kind])
      word = "disabled";
    else if (!shown)
      word = "none";
    else if (s.record.accepted_automatic == std::optional<bool>(true) && r.automatic_binding)
      word = community;
    else if (s.record.accepted_automatic == std::optional<bool>(false))
      word = "accepted";
    else
      word = "unknown";
    (kind == 0 ? v.opening_origin : v.ending_origin) = word;
  }

  // A text left by the last action wins. The rest are fallbacks from the most specific to the most
  // general, and the order matters: the two plain `binding` branches would hide the note about
  // missing intervals if they came earlier.
  if (!s.message.empty()) {
    v.message = s.message;
  } else if (source_changed && (!r.enabled || r.automatic_binding)) {
    v.message = kSourceChangedSession;
  } else if ((!r.enabled || r.automatic_binding) && !source_changed && legacy && *legacy) {
    v.message = kLegacyProtected;
  } else if (e && r.automatic_disabled) {
    v.message = "Intervalli community automatici disattivati per questo file.";
  } else if (binding && consent && *consent && !s.pending && r.mapping && m && *r.mapping == *m && !has_effective &&
             !has_manual && !r.proposal) {
    v.message = "Al momento non ci sono intervalli community attivi per questo file.";
  } else if (binding && catalogue) {
    v.message = "Recupero intervalli community dal catalogo; l'edizione non è verificata.";
  } else if (binding) {
    v.message = "Recupero intervalli community dal collegamento della fonte; l'edizione non è verificata.";
  } else if (r.enabled) {
    v.message = "Recupero avanzato locale; nessuna certificazione dell’edizione.";
  } else {
    const Reason reason = e ? Reason::no_explicit_source_mal_link : v.unavailable_reason.value_or(Reason::no_explicit_source_mal_link);
    // The reason's numeric value is the index, so the texts must stand in the order of the
    // enumerators, and a new reason needs its text here.
    constexpr const char* kByReason[] = {
        "Identità della serie non disponibile: nessun intervallo automatico applicato.",
        "Identità o episodio ambiguo: nessun intervallo automatico applicato.",
        "Episodio speciale o frazionario: nessun intervallo automatico applicato.",
        "Nessun intervallo community disponibile.",
        "Durata non compatibile con gli intervalli community.",
        "Identità non trovata nel catalogo: nessun intervallo automatico applicato.",
        "Ricerca dell’identità non riuscita: nessun intervallo automatico applicato.",
        "La ricerca online degli intervalli è disattivata. Puoi abilitarla nelle Impostazioni.",
    };
    v.message = kByReason[static_cast<int>(reason)];
  }
  return v;
}

// A title lookup makes sense only when the source declared no link and the user has no mapping of
// their own in use. Consent is not tested here, so callers must deal with it themselves.
bool title_lookup_wanted(SkipIntervalState& s) {
  const records::Record& r = s.record.record;
  return !s.eligibility.eligibility && s.eligibility.reason == Reason::no_explicit_source_mal_link &&
         generation_unchanged(s) && !r.automatic_disabled && !legacy_protected(s) &&
         (!r.enabled || r.automatic_binding);
}

std::optional<ConsentEpoch> automatic_lookup_binding(SkipIntervalState& s, std::uint64_t open_generation,
                                                     TitleLookupSlot& slot) {
  // Read before the checks below, so that a withdrawal made while they run leaves the captured
  // epoch outdated.
  auto epoch = storage::read_revocation_epoch(s.connection());
  if (!epoch) return std::nullopt;
  // One start is allowed for each opening of the file: with a slot started at generation 7,
  // another call for 7 is not fresh, while one for 8 is.
  const bool fresh = !(slot.started && slot.generation == open_generation);
  bool again = false;
  // Consent was off and has come back, which earns another start within the same opening. The
  // reason is reset only if the reloaded record leaves room for an automatic lookup; otherwise it
  // stays and `title_lookup_wanted` refuses.
  if (!s.eligibility.eligibility && s.eligibility.reason == Reason::catalog_consent_disabled && consent_on(s)) {
    again = true;
    if (auto reloaded = read_skip_record(s.connection(), s.identity); reloaded && *reloaded) s.record = **reloaded;
    const records::Record& r = s.record.record;
    if (!r.automatic_disabled && (!r.enabled || r.automatic_binding)) {
      s.eligibility.reason = Reason::no_explicit_source_mal_link;
      s.message.clear();
    }
  }
  if (!(fresh || again) || !title_lookup_wanted(s)) return std::nullopt;
  // The slot is taken only when a lookup really starts, so a refused call does not use up the
  // attempt.
  slot = {true, open_generation};
  return std::optional<ConsentEpoch>{std::move(*epoch)};
}

std::optional<FileEligibility> current_title_lookup_outcome(SkipIntervalState& s, const FileEligibility& outcome,
                                                            const ConsentEpoch& captured) {
  // The record is reloaded first, so that a mapping or switch the user stored while the title
  // lookup ran is respected. An empty return leaves the eligibility as it was.
  auto reloaded = read_skip_record(s.connection(), s.identity);
  if (!reloaded) return std::nullopt;
  if (*reloaded) s.record = **reloaded;
  if (!title_lookup_wanted(s)) return std::nullopt;
  auto current = metadata_lookup_epoch_current(captured, s.connection());
  if (!current) return std::nullopt;
  // If the consent changed, the outcome is replaced by the reason that `automatic_lookup_binding`
  // looks for, so the lookup can start again once consent is on.
  s.eligibility = *current ? outcome : FileEligibility::unavailable(Reason::catalog_consent_disabled);
  s.message.clear();
  return s.eligibility;
}

}  // namespace keldo::metadata
