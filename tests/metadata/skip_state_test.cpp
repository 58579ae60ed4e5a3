// The skip intervals of the open file: every action over a table of starting records, then whole sessions
// through the player-host double against a loopback AniSkip (and AniList for the title lookup).
#include "metadata/skip_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "anilist_fake.hpp"
#include "child_process.hpp"
#include "program_runner.hpp"
#include "temp_dir.hpp"
#include "aniskip_fake.hpp"
#include "e2e/e2e_support.hpp"
#include "library/service_fixture.hpp"
#include "loopback_client.hpp"
#include "player_host_double.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"

namespace keldo::metadata {
namespace {

using records::AniSkipEligibilityKind;
using records::SkipRange;
using keldo::test::ScriptedResponse;

const std::string kUrl = "https://www.animeworld.so/play/cielo.Ab";
const EpisodeIdentity kFile{kUrl, "1", "edizione"};
// 24 minutes in milliseconds, while the skip ranges below are in seconds.
constexpr std::int64_t kD = 1'440'000;
// kUser and kAuto name the same episode and differ in the last flag alone: confirmed by the user
// or not. That is enough to make their binding digests, and so their proposals, distinct where the
// flag counts.
const Mapping kUser{12345, 1, kD, true};
const Mapping kAuto{12345, 1, kD, false};
const FileEligibility kCatalog = FileEligibility::of(AniSkipEligibilityKind::catalog_title_n_to_n, 12345, 1);

// The id is a digest over the query, the intervals and the skip ids, so it has to be computed from
// the very values stored beside it. Changing a field afterwards leaves a proposal whose id no
// longer fits.
Proposal proposal(const Mapping& m, LocalIntervals intervals, bool automatic, std::string skip_id = "s1") {
  Query q{m, lookup_binding_digest(kFile, m), automatic, std::nullopt, std::nullopt};
  std::vector<std::string> ids{std::move(skip_id)};
  return Proposal{proposal_digest(q, intervals, ids), q, intervals, ids, std::string(kAniSkipApiBase)};
}

// These constants are built at start-up from kFile and the mappings above and must stay below
// them: within one source file such objects are initialised in order of definition. kP1 and kP2
// differ in range and skip id, which gives them different ids under the same mapping.
const Proposal kP1 = proposal(kUser, {SkipRange{0, 90}, {}}, false, "p1");
const Proposal kP2 = proposal(kUser, {SkipRange{10, 100}, {}}, false, "p2");
const Proposal kPAuto = proposal(kAuto, {SkipRange{0, 90}, {}}, true, "pa");

// The state after a lookup for a confirmed mapping: a proposal waits and nothing is accepted, so
// no interval is in effect yet.
SkipRecord user_with_proposal() {
  SkipRecord r;
  r.record.enabled = true;
  r.record.mapping = kUser;
  r.record.proposal = kP1;
  return r;
}
// The state after a refresh found other times: kP1 stays in effect while kP2 waits for a decision.
SkipRecord user_retained() {
  SkipRecord r = user_with_proposal();
  r.record.accepted = kP1;
  r.record.proposal = kP2;
  r.accepted_automatic = false;
  return r;
}
// An acceptance made without the user. The binding names the same id and episode as kCatalog, so
// the record is still valid when loaded with that eligibility.
SkipRecord auto_applied() {
  SkipRecord r;
  r.record.enabled = true;
  r.record.mapping = kAuto;
  r.record.automatic_binding = records::SourceDeclaredBinding{12345, 1};
  r.record.accepted = kPAuto;
  r.accepted_automatic = true;
  return r;
}

class SkipState : public ::testing::Test, public library::test::ServiceFixture {
 protected:
  // The file's series has to exist and external lookups have to be switched on before any state is
  // loaded.
  void SetUp() override {
    add({kUrl});
    put(storage::kExternalMetadataLookupKey, "true");
  }
  // Earlier records go first, so an empty argument really means a file without a record. The
  // assertion ends just this helper, not the calling test.
  void store(const std::optional<SkipRecord>& r) {
    exec("DELETE FROM settings WHERE key LIKE 'player.aniskip.%'");
    if (r) {
      ASSERT_TRUE(write_skip_record(c(), skip_record_key(kFile), kFile, *r));
    }
  }
  // Reads the database anew on each call, so comparing it with a state's record shows whether
  // memory and storage agree.
  std::optional<SkipRecord> stored() { return read_skip_record(c(), kFile).value(); }
};

TEST_F(SkipState, ActionsOverStartingRecords) {
  using Action = std::function<Result<void>(SkipIntervalState&)>;
  // Mode and origins are those expected after the action, also after a refusal, where they
  // describe the unchanged record. `check` runs on success only and defaults to empty.
  struct Case {
    const char* name;
    std::optional<SkipRecord> start;
    FileEligibility eligibility;
    Action action;
    std::string error;  // empty: success
    std::string mode;
    std::string opening_origin;
    std::string ending_origin;
    std::function<void(const SkipIntervalState&)> check = {};
  };
  // The arguments are captured by value because the action runs long after this call has returned.
  // Kind 0 is the opening and 1 the ending; a listed kind with an empty range clears that manual
  // interval.
  const auto intervals = [](std::vector<int> kinds, LocalIntervals li, std::int64_t d = kD) {
    return [=](SkipIntervalState& s) { return configure_manual_intervals(s, kinds, li, d); };
  };
  const FileEligibility none;
  // Rows come in groups: plain acceptance, retained acceptance, mapping, then manual intervals.
  // Plain acceptance is for a record with nothing accepted yet, and retained acceptance needs both
  // an accepted and a waiting proposal, so each is tried on the other's starting record as well.
  // The ids and durations are varied one at a time, so a refusal has a single cause.
  const std::vector<Case> cases = {
      {"accept a proposal", user_with_proposal(), none,
       [](auto& s) { return accept_aniskip_proposal(s, kP1.id, kD); }, "", "saved", "accepted", "none",
       [](const SkipIntervalState& s) {
         // The acceptance is marked as not automatic, which sets it apart from one applied from
         // the catalogue.
         const SkipRecord& r = s.record;
         EXPECT_EQ(r.record.accepted, kP1);
         EXPECT_EQ(r.accepted_automatic, false);
         EXPECT_EQ(s.message, "Intervalli accettati per questo file; manuali e disattivazioni restano prioritari.");
       }},
      {"accept with a retained acceptance", user_retained(), none,
       [](auto& s) { return accept_aniskip_proposal(s, kP2.id, kD); },
       "Use session-bound retained proposal acceptance", "saved", "accepted", "none"},
      {"accept an unknown id", user_with_proposal(), none, [](auto& s) { return accept_aniskip_proposal(s, "x", kD); },
       "Proposal changed", "unavailable", "none", "none"},
      {"accept for another duration", user_with_proposal(), none,
       [](auto& s) { return accept_aniskip_proposal(s, kP1.id, kD + 20'000); }, "Mismatched duration", "unavailable",
       "none", "none"},
      {"accept with lookups off", [] { auto r = user_with_proposal(); r.record.enabled = false; return r; }(), none,
       [](auto& s) { return accept_aniskip_proposal(s, kP1.id, kD); }, "Lookup disabled", "unavailable", "none",
       "none"},
      {"accept a proposal of another origin", user_with_proposal(), none,
       [](auto& s) {
         // The origin is altered in memory after loading, so the stored record stays intact and
         // the refusal must come from the binding check on the state's own copy.
         s.record.record.proposal->origin = "https://elsewhere.example/v2";
         return accept_aniskip_proposal(s, kP1.id, kD);
       },
       "Invalid proposal binding", "unavailable", "none", "none"},
      {"accept the retained proposal", user_retained(), none,
       [](auto& s) { return accept_retained_proposal(s, kP2.id, kD); }, "", "saved", "accepted", "none",
       [](const SkipIntervalState& s) {
         // The waiting proposal moves into the accepted place and its own place is emptied; the
         // earlier kP1 is gone.
         const SkipRecord& r = s.record;
         EXPECT_EQ(r.record.accepted, kP2);
         EXPECT_EQ(r.record.proposal, std::nullopt);
         EXPECT_EQ(s.message, "Suggerimenti accettati; manuali e disattivazioni restano prioritari.");
       }},
      {"retained acceptance without one", user_with_proposal(), none,
       [](auto& s) { return accept_retained_proposal(s, kP1.id, kD); }, "Retained proposal unavailable",
       "unavailable", "none", "none"},
      {"retained acceptance of an unknown id", user_retained(), none,
       [](auto& s) { return accept_retained_proposal(s, "x", kD); }, "Proposal changed", "saved", "accepted", "none"},
      {"mapping not confirmed", std::nullopt, none,
       [](auto& s) { return configure_aniskip_mapping(s, true, Mapping{1, 1, kD, false}, kD); },
       "Unconfirmed mapping", "unavailable", "none", "none"},
      {"mapping missing", std::nullopt, none,
       [](auto& s) { return configure_aniskip_mapping(s, true, std::nullopt, kD); }, "Mapping required",
       "unavailable", "none", "none"},
      {"mapping of another duration", std::nullopt, none,
       [](auto& s) { return configure_aniskip_mapping(s, true, Mapping{1, 1, kD - 1, true}, kD); },
       "Mismatched mapping", "unavailable", "none", "none"},
      {"new mapping clears lookups", user_retained(), none,
       [](auto& s) { return configure_aniskip_mapping(s, true, Mapping{999, 2, kD, true}, kD); }, "", "unavailable",
       "none", "none",
       [](const SkipIntervalState& s) {
         // Proposal, acceptance and check time all belonged to the old episode, so they go
         // together with the mapping. Keeping any of them could apply one episode's times to
         // another or hold back the first lookup for the new one.
         const SkipRecord& r = s.record;
         EXPECT_EQ(r.record.mapping, (Mapping{999, 2, kD, true}));
         EXPECT_FALSE(r.record.proposal || r.record.accepted || r.record.checked_at);
       }},
      {"mapping against the eligibility", std::nullopt, kCatalog,
       [](auto& s) { return configure_aniskip_mapping(s, true, Mapping{777, 1, kD, true}, kD); },
       "Automatic mapping must match the source-declared MAL episode", "unavailable", "none", "none"},
      {"eligibility without duration", std::nullopt, kCatalog,
       [](auto& s) { return configure_aniskip_mapping(s, true, std::nullopt, 0); }, "Duration unavailable",
       "unavailable", "none", "none"},
      {"eligibility takes over a user mapping", user_retained(), kCatalog,
       [](auto& s) { return configure_aniskip_mapping(s, true, std::nullopt, kD); }, "", "unavailable", "none",
       "none",
       [](const SkipIntervalState& s) {
         // With an eligibility, the mapping argument can be left empty: it is filled in from the
         // catalogue's id, its episode and the given duration, here 12345, 1 and kD. The user's
         // own acceptance does not survive the change of mapping.
         const SkipRecord& r = s.record;
         EXPECT_EQ(r.record.mapping, kAuto);
         EXPECT_EQ(r.record.automatic_binding, (records::SourceDeclaredBinding{12345, 1}));
         EXPECT_FALSE(r.record.accepted || r.record.proposal);
       }},
      {"eligibility switched off", auto_applied(), kCatalog,
       [](auto& s) { return configure_aniskip_mapping(s, false, std::nullopt, kD); }, "", "disabled", "none",
       "none",
       [](const SkipIntervalState& s) {
         // Switching off sets a lasting mark instead of removing the record, so the eligibility
         // does not simply switch lookups on again at the next opening.
         const SkipRecord& r = s.record;
         EXPECT_TRUE(r.record.automatic_disabled);
         EXPECT_EQ(r.record.accepted, kPAuto);  // same binding: the acceptance stays
       }},
      {"clearing the manual opening blocks community openings", auto_applied(), kCatalog,
       intervals({0}, {}), "", "manual_override", "disabled", "none",
       [](const SkipIntervalState& s) {
         // The record had no manual opening to clear, so the request is kept as a block: the
         // community opening from 0 to 90 is held back, and the ending is left alone.
         EXPECT_EQ(s.record.record.blocked, (std::array<bool, 2>{true, false}));
       }},
      {"manual ending over a community opening", auto_applied(), kCatalog,
       intervals({1}, {{}, SkipRange{80, 200}}), "", "manual_override", "none", "manual"},
      {"interval backwards", std::nullopt, none, intervals({0}, {SkipRange{100, 50}, {}}), "Invalid interval",
       "unavailable", "none", "none"},
      {"intervals overlapping", std::nullopt, none, intervals({0, 1}, {SkipRange{0, 100}, SkipRange{50, 200}}),
       "Overlapping intervals", "unavailable", "none", "none"},
      {"intervals without duration", std::nullopt, none, intervals({0}, {SkipRange{0, 10}, {}}, 0),
       "Duration unavailable", "unavailable", "none", "none"},
  };
  for (const Case& k : cases) {
    store(k.start);
    // A new state is loaded for every case, so no message or phase carries over from the one
    // before.
    auto state = load_file_skip_state(root(), kFile, {}, k.eligibility, std::nullopt);
    ASSERT_TRUE(state) << k.name << ": " << state.error().text();
    // Taken after loading and before the action, so a difference found later can only come from
    // the action.
    const auto before = stored();
    auto done = k.action(*state);
    if (k.error.empty()) {
      ASSERT_TRUE(done) << k.name << ": " << done.error().text();
      ASSERT_TRUE(stored()) << k.name;
      // A successful action changes memory and storage alike; a state that ran ahead of the
      // database would have its next change refused as a conflict.
      EXPECT_TRUE(skip_record_eq(*stored(), state->record)) << k.name;
      if (k.check) k.check(*state);
    } else {
      ASSERT_FALSE(done) << k.name;
      EXPECT_EQ(done.error().text(), k.error) << k.name;
      // A refusal leaves the stored record as it was, including the case in which there was none.
      EXPECT_EQ(stored(), before) << k.name;
    }
    if (!k.error.empty()) {
      EXPECT_EQ(state->message, "") << k.name;  // a refusal shows nothing new
    }
    // No action here sends a lookup, so phase and outcome keep their starting value whatever the
    // record now says.
    EXPECT_EQ(state->phase, "unknown") << k.name;
    EXPECT_EQ(state->outcome, "unknown") << k.name;
    const auto view = aniskip_status_view(*state, kD);
    // The view shows one exception: with lookups switched off the recovery reads "blocked", though
    // the state's own phase stays unknown.
    EXPECT_EQ(view.recovery.phase, k.mode == "disabled" ? "blocked" : "unknown") << k.name;
    EXPECT_EQ(view.recovery.outcome, "unknown") << k.name;
    EXPECT_EQ(view.mode, k.mode) << k.name;
    EXPECT_EQ(view.opening_origin, k.opening_origin) << k.name;
    EXPECT_EQ(view.ending_origin, k.ending_origin) << k.name;
  }
  // The overlap keeps the manual ending and drops the community opening.
  store(auto_applied());
  auto s = load_file_skip_state(root(), kFile, {}, kCatalog, std::nullopt);
  // The accepted opening runs from 0 to 90 and the manual ending from 80 to 200, so they share ten
  // seconds and cannot both apply.
  ASSERT_TRUE(configure_manual_intervals(*s, {1}, {{}, SkipRange{80, 200}}, kD));
  EXPECT_EQ(effective_skip_intervals(*s, kD), (LocalIntervals{{}, SkipRange{80, 200}}));
  EXPECT_EQ(interval_origin_labels(*s, kD), (std::array<std::string, 2>{"none", "manual"}));
}

TEST_F(SkipState, AnActionAfterAChangeElsewhereKeepsTheOtherWriter) {
  store(user_with_proposal());
  auto s = load_file_skip_state(root(), kFile, {}, {}, std::nullopt);
  ASSERT_TRUE(s);
  // The other writer blocks the ending, while the action below sets the opening. The two changes
  // touch different fields, and still the second is refused: records are compared whole, not
  // merged.
  SkipRecord other = user_with_proposal();
  other.record.blocked = {false, true};
  {
    auto second = storage::open_library_database(root());
    // The store call takes the record the writer believes is there and the new one. It succeeds
    // here because the first state has not written anything yet.
    ASSERT_TRUE(store_skip_record_change(second->connection(), skip_record_key(kFile), kFile, user_with_proposal(),
                                         other));
  }
  auto refused = configure_manual_intervals(*s, {0}, {SkipRange{0, 80}, {}}, kD);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kPlayerSettingsChanged);
  EXPECT_TRUE(skip_record_eq(*stored(), other));
  // The refused action has not touched the state's own record either, which still shows what was
  // loaded. The state has to be loaded again before a further change can succeed.
  EXPECT_TRUE(skip_record_eq(s->record, user_with_proposal()));
}

TEST_F(SkipState, AnAutomaticRetainedAcceptanceChecksTheStoredRecord) {
  SkipRecord kept = auto_applied();
  // The automatic acceptance is marked to be kept, with a newer automatic proposal beside it; this
  // is the automatic counterpart of user_retained().
  kept.preserve_accepted = true;
  kept.record.proposal = proposal(kAuto, {SkipRange{5, 95}, {}}, true, "pb");
  store(kept);
  auto s = load_file_skip_state(root(), kFile, {}, kCatalog, std::nullopt);
  ASSERT_TRUE(s);
  {
    // Only the block changes; the proposal and its id stay the same. The refusal below thus comes
    // from comparing the whole stored record and not from a missing id.
    SkipRecord other = kept;
    other.record.blocked = {false, true};
    auto second = storage::open_library_database(root());
    ASSERT_TRUE(store_skip_record_change(second->connection(), skip_record_key(kFile), kFile, kept, other));
  }
  const std::string id = kept.record.proposal->id;
  EXPECT_EQ(accept_retained_proposal(*s, id, kD).error().text(), "Automatic proposal changed");
  // Reopened on the record as it is now, the acceptance goes through the automatic transaction.
  s = load_file_skip_state(root(), kFile, {}, kCatalog, std::nullopt);
  ASSERT_TRUE(accept_retained_proposal(*s, id, kD));
  EXPECT_EQ(stored()->record.accepted->id, id);
  // Choosing the proposal by hand makes it a user's acceptance, although the lookup behind it was
  // automatic.
  EXPECT_EQ(stored()->accepted_automatic, false);
}

// Sessions through the host double against a loopback AniSkip.
class Session : public SkipState {
 protected:
  void SetUp() override {
    SkipState::SetUp();
    series(kUrl, "Cielo di Vetro", "in corso", "sub ita", {{"1", "Uno"}, {"2", "Due"}});
  }
  // The host is built at first use and then kept, so repeated calls in a test reach the same open
  // file. Both its AniSkip and its catalogue client are led to the loopback server.
  keldo::test::PlayerHostDouble& host() {
    if (!host_) {
      keldo::test::PlayerHostDouble::Options o;
      o.data_root = root();
      o.aniskip_options = keldo::test::via_loopback(server, aniskip_client_options());
      o.catalogue_client = [this] {
        return catalogue::catalogue_http_client(keldo::test::via_loopback(server, catalogue::catalogue_client_options()));
      };
      host_.emplace(std::move(o));
    }
    return *host_;
  }
  // Order matters: the fake and the host both use the server. `host_` comes last and is destroyed
  // first, while the server its clients point to still exists.
  keldo::test::LoopbackServer server;
  keldo::test::AniSkipFake aniskip{server};
  std::optional<keldo::test::PlayerHostDouble> host_;
};

TEST_F(Session, CatalogueEligibilityIsAppliedAutomaticallyThenCached) {
  aniskip.found(12345, 1, {{"op", 0, 90, 1440, "op-1"}});
  ASSERT_TRUE(host().open(kFile, {}, kCatalog, std::nullopt));
  const std::int64_t now = 1'800'000'000;
  // pass() is given the time instead of reading a clock, so the waiting periods can be tested
  // without waiting. It reports whether a lookup was started; settle_aniskip() then collects the
  // answer and applies it.
  EXPECT_TRUE(host().pass(kD, now).aniskip);
  auto [message, applied] = host().settle_aniskip(now + 1);
  EXPECT_EQ(applied, true) << message.outcome.error;
  auto view = aniskip_status_view(*host().state(), kD);
  EXPECT_EQ(view.mode, "automatic_applied");
  EXPECT_EQ(view.message, "Intervalli community da catalogo: verifica i tempi, poi usa Salta.");
  // The origin sets intervals applied from the catalogue apart from those a user accepted, which
  // are labelled "accepted".
  EXPECT_EQ(view.opening_origin, "community_inferred");
  EXPECT_EQ(effective_skip_intervals(*host().state(), kD).opening, (SkipRange{0, 90}));

  // Within a day of the check nothing is asked again.
  EXPECT_FALSE(host().pass(kD, now + 3'600).aniskip);
  EXPECT_EQ(host().state()->phase, "cache_recent");
  EXPECT_EQ(aniskip.count(12345, 1), 1u);
}

TEST_F(Session, UserMappingAcceptedThenRetainedOverARefresh) {
  aniskip.found(12345, 1, {{"op", 0, 90, 1440, "op-1"}});
  ASSERT_TRUE(host().open(kFile, {}, {}, std::nullopt));
  auto* s = host().state();
  // A mapping the user confirmed is not tied to a catalogue eligibility, so its result will wait
  // as a proposal instead of being applied.
  ASSERT_TRUE(configure_aniskip_mapping(*s, true, kUser, kD));
  std::int64_t now = 1'800'000'000;
  ASSERT_TRUE(host().pass(kD, now).aniskip);
  // True means that the result was recorded in the state, not that the intervals are in effect;
  // that takes the acceptance below.
  EXPECT_EQ(host().settle_aniskip(now).second, true);
  EXPECT_EQ(s->message, "Tempi suggeriti: verifica e scegli Usa intervalli.");
  // The id is copied, because the refresh further down replaces the waiting proposal in this same
  // record.
  const std::string first = s->record.record.proposal->id;
  ASSERT_TRUE(accept_aniskip_proposal(*s, first, kD));

  // A refresh within a minute waits and asks nothing.
  host().request_refresh();
  EXPECT_FALSE(host().pass(kD, now + 30).aniskip);
  EXPECT_EQ(s->message, "Ultimo recupero concluso. Attendi prima di riprovare; dati locali conservati.");

  // The second answer must carry other times or another skip id. With an identical answer the
  // digest would be the same and there would be no newer proposal to retain.
  aniskip.found(12345, 1, {{"op", 5, 95, 1440, "op-2"}});
  host().request_refresh();
  // Now 61 s after the first check, just beyond the minute of waiting, so the refresh is sent.
  now += 61;
  ASSERT_TRUE(host().pass(kD, now).aniskip);
  host().settle_aniskip(now);
  // An existing acceptance is not overwritten by a refresh: the old times stay in effect and the
  // new ones wait beside them.
  EXPECT_EQ(s->outcome, "retained");
  EXPECT_EQ(s->record.record.accepted->id, first);
  ASSERT_TRUE(s->record.record.proposal);
  const std::string second = s->record.record.proposal->id;
  EXPECT_NE(second, first);
  EXPECT_TRUE(aniskip_status_view(*s, kD).retained_proposal);
  EXPECT_EQ(accept_aniskip_proposal(*s, second, kD).error().text(), "Use session-bound retained proposal acceptance");
  ASSERT_TRUE(accept_retained_proposal(*s, second, kD));
  EXPECT_EQ(s->message, "Suggerimenti accettati; manuali e disattivazioni restano prioritari.");
  EXPECT_TRUE(skip_record_eq(*stored(), s->record));
  // One request for the first lookup and one for the refresh; the pass at 30 s added none.
  EXPECT_EQ(aniskip.count(12345, 1), 2u);
}

TEST_F(Session, ConsentWithdrawnWhileAniSkipAnswersKeepsNothing) {
  // The gate keeps the answer back until it is opened, which leaves room to change the consent
  // between request and answer.
  auto gate = std::make_shared<keldo::test::Gate>();
  auto held = ScriptedResponse::ok(keldo::test::aniskip_found_json({{"op", 0, 90, 1440, "op-1"}}), "application/json");
  held.hold = gate;
  aniskip.answer(12345, 1, held);
  ASSERT_TRUE(host().open(kFile, {}, {}, std::nullopt));
  auto* s = host().state();
  ASSERT_TRUE(configure_aniskip_mapping(*s, true, kUser, kD));
  const auto before = stored();
  ASSERT_TRUE(host().pass(kD, 100).aniskip);
  // The request must have arrived before consent is withdrawn. Otherwise the worker might find the
  // consent missing and send nothing, and the case of an answer arriving too late would not be
  // tested.
  ASSERT_TRUE(server.wait_for_requests(1));
  {
    auto other = storage::open_library_database(root());
    // Consent is withdrawn and given again, so it reads as granted when the answer comes. Looking
    // at its current value would miss the change; the result must be refused because the consent
    // was touched at all since the request.
    ASSERT_TRUE(storage::save_player_preferences(other->connection(), {false, false, false}));
    ASSERT_TRUE(storage::save_player_preferences(other->connection(), {false, false, true}));
  }
  gate->open();
  // False means that the message arrived and was turned down, as opposed to an empty value, where
  // it is dropped unseen.
  EXPECT_EQ(host().settle_aniskip(101).second, false);
  EXPECT_EQ(s->message, "Consenso modificato: risultato non applicato, dati locali conservati.");
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(s->record.record.proposal);
}

TEST_F(Session, AResultForAReplacedQueryIsIgnored) {
  aniskip.found(12345, 1, {{"op", 0, 90, 1440, "op-1"}});
  ASSERT_TRUE(host().open(kFile, {}, {}, std::nullopt));
  auto* s = host().state();
  ASSERT_TRUE(configure_aniskip_mapping(*s, true, kUser, kD));
  ASSERT_TRUE(host().pass(kD, 100).aniskip);
  // Settling applies the result and so ends the pending query; `message` keeps query and outcome
  // for replaying them.
  auto [message, applied] = host().settle_aniskip(101);
  // The same answer again, for a Query no longer pending.
  EXPECT_EQ(apply_aniskip_lookup_result(*s, message.query, message.outcome, 102).value(), false);
  Query other = message.query;
  // Same file, mapping and outcome, but another consent epoch, which alone makes it a different
  // query.
  other.consent_epoch = "9";
  EXPECT_EQ(apply_aniskip_lookup_result(*s, other, message.outcome, 102).value(), false);
  EXPECT_EQ(s->outcome, "proposal");
  // A message of an earlier open generation is dropped.
  host().request_refresh();
  ASSERT_TRUE(host().pass(kD, 1'000).aniskip);
  // The file is opened again while the lookup is under way, which starts a new generation and a
  // new state.
  ASSERT_TRUE(host().open(kFile, {}, {}, std::nullopt));
  // The empty value shows that the message was sorted out by its generation before it was offered
  // to the state; the new state therefore still has an unknown outcome.
  EXPECT_FALSE(host().settle_aniskip(1'001).second.has_value());
  EXPECT_EQ(host().state()->outcome, "unknown");
}

TEST_F(Session, ATitleLookupLeadsToTheAniSkipRequest) {
  keldo::test::AniListFake anilist(server);
  // For a strict match the entry has to agree with the series: the same title and 2 episodes, as
  // many as the catalogue page below lists.
  anilist.answer_data(std::string(kTitleSearchQuery),
                      R"({"Page":{"pageInfo":{"hasNextPage":false},"media":[{"id":7,"idMal":12345,"format":"TV",)"
                      R"("episodes":2,"title":{"romaji":"Cielo di Vetro","english":null,"native":null},"synonyms":[]}]}})");
  server.route(keldo::test::e2e::kCatalogueHost, "/play/cielo.Ab",
               ScriptedResponse::ok(keldo::test::e2e::series_page("Cielo di Vetro", "In corso", {"1", "2"}, "cielo.Ab")));
  aniskip.found(12345, 1, {{"op", 0, 90, 1440, "op-1"}});
  ASSERT_TRUE(host().open(kFile, {}, {}, std::nullopt));
  // The file was opened without eligibility or mapping, so there is no id to ask AniSkip about
  // yet; this pass can start the title lookup alone.
  auto report = host().pass(kD, 100);
  EXPECT_TRUE(report.title_lookup);
  EXPECT_FALSE(report.aniskip);
  auto outcome = host().settle_title_lookup();
  ASSERT_TRUE(outcome);
  // The match yields the same eligibility a catalogue would declare: the id found by title and the
  // file's episode 1.
  EXPECT_EQ(*outcome, kCatalog);
  EXPECT_EQ(aniskip.count(12345, 1), 0u);
  // The next pass uses the eligibility just found. Both lookups in one pass would be impossible,
  // as the second depends on the answer to the first.
  report = host().pass(kD, 101);
  EXPECT_FALSE(report.title_lookup);  // one title lookup per open
  EXPECT_TRUE(report.aniskip);
  host().settle_aniskip(102);
  EXPECT_EQ(aniskip.count(12345, 1), 1u);
  EXPECT_EQ(aniskip_status_view(*host().state(), kD).mode, "automatic_applied");
}

}  // namespace
}  // namespace keldo::metadata

namespace keldo::metadata {
namespace {

TEST(SkipStateDriver, ScriptedTitleLookupThenAniSkip) {
  const auto tools = keldo::test::test_tools_dir();
  // Both programs are needed and may be absent from a build, in which case the test is skipped and
  // does not fail.
  if (!std::filesystem::exists(tools / "skip_state_driver") || !std::filesystem::exists(tools / "fake_sites"))
    GTEST_SKIP() << "skip_state_driver and fake_sites are not built in " << tools;
  keldo::test::TempDir dir;
  const auto script = std::filesystem::path(KELDO_SOURCE_DIR) / "tests" / "metadata" / "scripts" /
                      "title_lookup_to_aniskip.sh";
  // The script reads its arguments by position: the tools directory, the program under test, then
  // a fresh directory to work in.
  const std::vector<std::string> args{script.string(), tools.string(), KELDO_KEL_DO, dir.path().string()};
  auto run = keldo::test::run_program(std::string("/bin/bash"), args);
  EXPECT_EQ(run.exit_status, 0) << run.standard_output << run.standard_error;
  // The exit status alone would also be zero for a script that ended early, so the closing message
  // is required too.
  EXPECT_NE(run.standard_output.find("scenario passed"), std::string::npos) << run.standard_output;
}

}  // namespace
}  // namespace keldo::metadata
