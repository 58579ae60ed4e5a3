/*
 * Drives one refresh of a library source from its opening request to its commit or recorded
 * failure, and checks what each leaves in the database. A request is opened first, then a made-up
 * page is committed under it, and the commit stores the series, compares the page's episode keys
 * with the recorded ones and closes the attempt. Pages that cannot be compared still have their
 * series stored, whereas requests that are no longer current store nothing. The fixture's helpers
 * read the ledger tables directly, so most checks look at rows as well as at the returned outcome.
 */
#include "storage/refresh_commit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "ledger_fixture.hpp"
#include "storage/source_keys.hpp"

namespace keldo::storage {
namespace {

using test::kNow;
using test::kSeries;
using test::LedgerFixture;

// By default a page ends at the very address it was asked for. kMoved stands for a page that ended
// elsewhere, which cannot be compared with an established baseline.
const std::string kFinal = std::string(kSeries);
const std::string kMoved = "https://www.animeworld.so/play/serie.moved";

// The episode records and the link labels are kept apart because the commit checks one against the
// other, and tests need to make them disagree.
struct Page {
  records::AnimeMetadata series;
  std::vector<EpisodeLabel> labels;
};

// A page whose episode records carry `numbers` and whose links show `labels` (raw label → key as parsed).
Page page(std::vector<std::string> numbers, std::vector<std::pair<std::string, std::string>> labels = {}) {
  Page p;
  p.series.title = "Serie";
  p.series.status = "in corso";
  p.series.language = "sub ita";
  p.series.source_url = kFinal;
  // Numbers are taken as given, repeats included, so page({"1", "1"}) really yields two records of
  // one number. The sort value is the number parsed as a double.
  for (const auto& n : numbers) p.series.episodes.push_back({n, std::atof(n.c_str()), "Episodio " + n, kFinal + "/" + n});
  p.series.total_episodes = p.series.episodes.size();
  // Without labels each number serves as its own label. An empty label list therefore cannot be
  // asked for through the argument, and the test that needs one clears it afterwards.
  if (labels.empty())
    for (const auto& n : numbers) labels.emplace_back(n, n);
  // The pairs arrive as label then key, but EpisodeLabel takes the key first, so the two change
  // places here.
  for (auto& [raw, key] : labels) p.labels.push_back({key, raw});
  return p;
}

// The cover type here is PNG while the tests that store an earlier status use JPEG, so the status
// read back shows which of the two was kept.
RefreshRecords records_for() {
  RefreshRecords r;
  r.source_generation = "gen-1";
  r.status.phase = records::AcquisitionPhase::ready;
  r.status.message = "Dettagli aggiornati.";
  r.status.poster_mime = "image/png";
  r.source_url = kFinal;
  r.language_evidence = records::LanguageEvidence::observed;
  r.aniskip_source_episodes = {{"1", "1"}};
  r.synopsis_reference_evidence.generation = "gen-1";
  return r;
}

// Every test starts with one library source already added, since a request can only be opened for
// a source the library holds. The clock stands at kNow, which makes the stored due times exact
// numbers.
struct CommitFixture : LedgerFixture {
  base::ManualClock clock{base::WallTime(std::chrono::seconds(kNow))};
  CommitFixture() { add(kSeries); }

  // On failure this records a test failure and returns an empty request, so the caller runs on
  // instead of reading a missing value.
  ObservationRequest begin(bool automatic = false, std::optional<FollowPair> pair = std::nullopt) {
    auto r = begin_observation_request(c(), kSeries, automatic, pair, false, clock);
    EXPECT_TRUE(r) << r.error().internal;
    return r ? *r : ObservationRequest{};
  }
  Result<ObservationOutcome> commit(const ObservationRequest& request, const Page& p,
                                    std::optional<std::string> final_url = kFinal,
                                    std::optional<bool> complete = std::nullopt) {
    // An absent address and an empty one stay distinct: the first leaves the view unset, the
    // second gives a view of length zero. The view borrows from the by-value parameter, which
    // outlives the call.
    std::optional<std::string_view> final_view;
    if (final_url) final_view = *final_url;
    return complete_series_refresh(c(), request, p.series, records_for(), final_view, p.labels, complete, clock);
  }
  // One whole refresh that must succeed: a fresh manual request, committed at once. Tests of stale
  // or failing commits call begin() and commit() separately to get in between.
  ObservationOutcome refresh(const Page& p, std::optional<std::string> final_url = kFinal) {
    auto outcome = commit(begin(), p, final_url);
    EXPECT_TRUE(outcome) << outcome.error().internal;
    return outcome ? *outcome : ObservationOutcome{};
  }
  // Rows come back as "key=label" in text order, not number order. With single digits the two
  // agree, but "10" would sort before "2".
  std::vector<std::string> keys() {
    return texts("SELECT k.key_text||'='||k.raw_label FROM observation_key k JOIN observation_source s "
                 "ON s.id=k.source_id WHERE s.source_url=? ORDER BY k.key_text",
                 kSeries);
  }
  std::vector<std::string> collisions() {
    return texts("SELECT c.key_text||'='||c.raw_label FROM observation_collision c JOIN observation_source s "
                 "ON s.id=c.source_id WHERE s.source_url=? ORDER BY c.key_text,c.raw_label",
                 kSeries);
  }
  std::int64_t events() {
    return int_of("SELECT COUNT(*) FROM observation_event e JOIN observation_source s ON s.id=e.source_id "
                  "WHERE s.source_url=?",
                  kSeries);
  }
  std::int64_t sources() { return int_of("SELECT COUNT(*) FROM observation_source WHERE source_url=?", kSeries); }
  std::int64_t episodes() { return int_of("SELECT COUNT(*) FROM episodes WHERE anime_url=?", kSeries); }
  // Reads 1 while a request is open and 0 once it has been closed, which is how the tests tell a
  // finished refresh from one that changed nothing.
  std::int64_t attempt() { return int_of("SELECT observation_attempt FROM anime_urls WHERE url=?", kSeries); }
};

ObservationOutcome unavailable(std::string word) {
  ObservationOutcome o;
  o.kind = ObservationOutcome::Kind::unavailable;
  o.reason = std::move(word);
  return o;
}
// A baseline never reports new keys, whatever its size, so the added count is fixed at 0.
ObservationOutcome baseline(std::uint64_t n) { return {ObservationOutcome::Kind::baseline, n, 0, ""}; }
ObservationOutcome compared(std::uint64_t n, std::uint64_t added) {
  return {ObservationOutcome::Kind::compared, n, added, ""};
}

// The first comparable page only sets the baseline: its three keys are recorded with no event.
// Later pages are compared with all the keys recorded so far, and one added key makes one event.
TEST(RefreshCommit, BaselineThenComparedWithOneNewKeyAndOneEvent) {
  CommitFixture f;
  f.put(acquisition_status_key(kSeries), "{\"phase\":\"ready\",\"message\":\"m\",\"checked_at\":null,"
                                          "\"poster_mime\":\"image/jpeg\"}");
  EXPECT_EQ(f.refresh(page({"1", "2", "3"})), baseline(3));
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"1=1", "2=2", "3=3"}));
  EXPECT_EQ(f.events(), 0);
  EXPECT_EQ(f.int_of("SELECT baseline_established FROM observation_source WHERE baseline_final_url=?", kFinal), 1);
  EXPECT_EQ(f.attempt(), 0);
  EXPECT_EQ(f.episodes(), 3);
  // The five per-source rows, the stored cover's media type kept over the refresh's own.
  EXPECT_EQ(f.setting(aniskip_source_generation_key(kSeries)), "gen-1");
  // The evidence is stored as a JSON string, quotes included, whereas the generation above is
  // plain text.
  EXPECT_EQ(f.setting(language_evidence_key(kSeries)), "\"observed\"");
  EXPECT_EQ(f.setting(aniskip_source_episodes_key(kSeries)), records::serialize_aniskip_source_episode_labels({{"1", "1"}}));
  auto status = records::deserialize_acquisition_status(*f.setting(acquisition_status_key(kSeries)));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->poster_mime, "image/jpeg");
  EXPECT_EQ(status->message, "Dettagli aggiornati.");
  EXPECT_TRUE(f.setting(synopsis_reference_evidence_key(kSeries)).has_value());
  // In LIKE each underscore matches exactly one character, so this checks the shape of the time
  // text, down to six fractional digits, without fixing its value.
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM anime WHERE anime_url=? AND last_updated LIKE '____-__-__T__:__:__.______'",
                     kSeries),
            1);

  // The commit closed the attempt, yet the refresh may still store its final status under its request.
  auto request = f.begin();
  ASSERT_EQ(*f.commit(request, page({"1", "2", "3"})), compared(3, 0));
  const std::vector<std::pair<std::string, std::string>> final_status{{acquisition_status_key(kSeries), "{}"}};
  EXPECT_TRUE(*put_setting_if_request_current(f.c(), request, final_status));

  EXPECT_EQ(f.refresh(page({"1", "2", "3", "4"})), compared(4, 1));
  EXPECT_EQ(f.keys().back(), "4=4");
  EXPECT_EQ(f.events(), 1);
  auto read = read_observation_status(f.c(), kSeries);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->last_outcome, "confrontabile");
  EXPECT_EQ(read->observed_count, 4);
  EXPECT_EQ(read->new_count, 1);
  EXPECT_EQ(read->pending, (std::vector<PendingObservationEvent>{{1, "4"}}));
  EXPECT_EQ(read->attempt, "nessuno");

  // A recorded key missing from the page is neither removed nor reported.
  EXPECT_EQ(f.refresh(page({"2", "3", "4"})), compared(3, 0));
  // The page showed three keys but the ledger still holds four. If "1" were dropped here, its
  // return on a later page would be reported as a new episode.
  EXPECT_EQ(f.keys().size(), 4u);
}

// A collision means that one key has two different labels, either on one page or between the page
// and the record. It makes the page unavailable for comparison, and both labels are kept as
// evidence.
TEST(RefreshCommit, LabelCollisionsAreRecordedAsEvidenceAndNoKeyIsRecorded) {
  CommitFixture f;
  // Two labels of one key on one page.
  EXPECT_EQ(f.refresh(page({"12"}, {{" 12.0 ", "12"}, {"12", "12"}})), unavailable("collisione"));
  // Labels are trimmed before they are compared and stored, so " 12.0 " becomes "12.0". It still
  // differs from "12" under the same key, and that makes the collision.
  EXPECT_EQ(f.collisions(), (std::vector<std::string>{"12=12", "12=12.0"}));
  EXPECT_TRUE(f.keys().empty());
  EXPECT_EQ(read_observation_status(f.c(), kSeries)->reason, "collisione");

  // A page label that differs from the recorded one; the next clean page clears the evidence.
  EXPECT_EQ(f.refresh(page({"5"}, {{"5.0", "5"}})), baseline(1));
  EXPECT_TRUE(f.collisions().empty());
  EXPECT_EQ(f.refresh(page({"5"}, {{"5", "5"}})), unavailable("collisione"));
  // The evidence pairs the recorded label "5.0" with the page's "5". The recorded one stays as it
  // was, so the same page would collide again.
  EXPECT_EQ(f.collisions(), (std::vector<std::string>{"5=5", "5=5.0"}));
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"5=5.0"}));
}

// Being unable to compare keys is no reason to lose the page: the episodes are stored in each
// case, and only the ledger goes without. The outcome carries the reason word.
TEST(RefreshCommit, PagesThatCannotBeComparedAreStoredAllTheSame) {
  struct Case {
    const char* name;
    Page page;
    std::optional<std::string> final_url;
    const char* reason;
  };
  // Each case breaks one condition. In the first, the label "05" does not lead back to the key "5"
  // given with it. In the third, the records hold 1 and 2 while the links show only 1.
  const Case cases[] = {
      {"label gives another key", page({"5"}, {{"05", "5"}}), kFinal, "chiave_non_confrontabile"},
      {"no labels", [] { auto p = page({"1"}); p.labels.clear(); return p; }(), kFinal, "chiave_non_confrontabile"},
      {"labels and records disagree", page({"1", "2"}, {{"1", "1"}}), kFinal, "chiave_non_confrontabile"},
      {"no final address", page({"1"}), std::nullopt, "url_finale_non_confrontabile"},
      {"empty final address", page({"1"}), std::string(), "url_finale_non_confrontabile"},
  };
  // A new fixture for each case keeps the source unobserved, which the check for no observation
  // row relies on.
  for (const auto& c : cases) {
    CommitFixture f;
    EXPECT_EQ(f.refresh(c.page, c.final_url), unavailable(c.reason)) << c.name;
    EXPECT_EQ(f.episodes(), static_cast<std::int64_t>(c.page.series.episodes.size())) << c.name;
    // A source never observed gets no observation row; the library entry carries the reason.
    EXPECT_EQ(f.sources(), 0) << c.name;
    auto status = read_observation_status(f.c(), kSeries);
    EXPECT_EQ(status->last_outcome, "indisponibile") << c.name;
    EXPECT_EQ(status->reason, c.reason) << c.name;
  }

  // After the baseline: another final address, or a key rule other than 1.
  CommitFixture f;
  ASSERT_EQ(f.refresh(page({"1"})), baseline(1));
  // Two episodes are stored although the address moved, but key 2 raises no event because the
  // comparison was refused before any key was looked at.
  EXPECT_EQ(f.refresh(page({"1", "2"}), kMoved), unavailable("url_finale_non_confrontabile"));
  EXPECT_EQ(f.episodes(), 2);
  EXPECT_EQ(f.events(), 0);
  EXPECT_EQ(read_observation_status(f.c(), kSeries)->last_recorded, "indisponibile");
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1 and pass for the supported rule,
  // so the value has to be read at full width.
  f.exec("UPDATE observation_source SET key_rule=4294967297");
  EXPECT_EQ(f.refresh(page({"1", "2"})), unavailable("regola_non_confrontabile"));
}

TEST(RefreshCommit, RegistryLimitKeepsTheSeriesButRecordsNoKeyAndKeepsOldEvidence) {
  CommitFixture f;
  // The address written here must be the fixture's own source, since its helpers look rows up by
  // that. The recursion stops at 19,999 keys, one below the limit, and the two collision rows are
  // the earlier evidence that must survive.
  f.exec(
      "INSERT INTO observation_source(id,source_url,key_rule,baseline_final_url,baseline_established) VALUES "
      "(1,'https://www.animeworld.so/play/serie.abc12',1,'https://www.animeworld.so/play/serie.abc12',1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<19999) "
      "INSERT INTO observation_key(source_id,key_text,raw_label) SELECT 1,'k'||i,'k'||i FROM n;"
      "INSERT INTO observation_collision(source_id,key_text,raw_label) VALUES (1,'k1','k1'),(1,'k1','k1.0');");
  // Two new keys would make 20,001, so neither is recorded, not even the one that would have
  // fitted. The episodes are stored regardless.
  EXPECT_EQ(f.refresh(page({"1", "2"})), unavailable("limite_registro"));
  EXPECT_EQ(f.episodes(), 2);
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM observation_key WHERE source_id=?", "1"), 19'999);
  EXPECT_EQ(f.events(), 0);
  // Evidence is cleared by a page that was recorded. This one was not, so the older rows stay.
  EXPECT_EQ(f.collisions().size(), 2u);
  EXPECT_EQ(read_observation_status(f.c(), kSeries)->reason, "limite_registro");

  // One new key still fits: 20,000 is the limit itself.
  EXPECT_EQ(f.refresh(page({"1"})), compared(1, 1));
}

TEST(RefreshCommit, ByteLimitCountsTheFinalAddressAndTheCollisionEvidence) {
  CommitFixture f;
  // Another source fills the registry so that a baseline of key 1 needs exactly one byte more than is left:
  // the registry (6 + big) plus the new row's address (42), its baseline address (42) and "1" and "1".
  const std::size_t big = kObservationRegistryByteLimit - 91;
  // These rows weigh 6 bytes before the filler: "other" is 5 and "k" is 1, with an empty baseline
  // address.
  f.exec("INSERT INTO observation_source(id,source_url,key_rule,baseline_final_url) VALUES (9,'other',1,'')");
  auto stmt = f.c().prepare("INSERT INTO observation_key(source_id,key_text,raw_label) VALUES (9,'k',?)");
  ASSERT_TRUE(stmt && stmt->bind_all(std::string(big, 'x')) && stmt->run());
  // The registry holds the limit less 85 bytes and the baseline needs 42 + 42 + 1 + 1 = 86, one
  // too many. Taking a single byte off the filler below makes the same page fit exactly.
  EXPECT_EQ(f.refresh(page({"1"})), unavailable("limite_registro"));
  // The refused baseline leaves no source row behind, so its address does not use up registry
  // space either.
  EXPECT_EQ(f.sources(), 0);
  f.exec("UPDATE observation_key SET raw_label=substr(raw_label,2) WHERE source_id=9");
  EXPECT_EQ(f.refresh(page({"1"})), baseline(1));
  EXPECT_EQ(*observation_registry_bytes(f.c()), kObservationRegistryByteLimit);
  // Full: even the evidence of a collision no longer fits.
  EXPECT_EQ(f.refresh(page({"2"}, {{"2", "2"}, {"2.0", "2"}})), unavailable("limite_evidenze"));
  // The evidence is left out as a whole, and the reason then names the evidence limit instead of
  // the collision.
  EXPECT_TRUE(f.collisions().empty());
}

// The page has a single label, so no collision is involved. The repeated number fails while the
// series is being stored, which is an error and not an outcome.
TEST(RefreshCommit, TwoRecordsOfOneNumberCannotBeStored) {
  CommitFixture f;
  auto request = f.begin();
  EXPECT_FALSE(f.commit(request, page({"1", "1"}, {{"1", "1"}})));
  EXPECT_EQ(f.episodes(), 0);
  // The attempt is still open because the failed commit took the closing of it back along with
  // everything else.
  EXPECT_EQ(f.attempt(), 1);
}

TEST(RefreshCommit, StaleRequestsWriteNothingAndErrorsRollEverythingBack) {
  CommitFixture f;
  auto old = f.begin();
  // Opening a second request supersedes the first, which from then on can no longer commit.
  auto newer = f.begin();
  auto stale = f.commit(old, page({"1"}));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind, ObservationOutcome::Kind::not_current);
  EXPECT_EQ(f.episodes(), 0);
  // The stale commit must not close the attempt, since it now belongs to the newer request, which
  // commits next.
  EXPECT_EQ(f.attempt(), 1);
  ASSERT_EQ(*f.commit(newer, page({"1"})), baseline(1));
  EXPECT_EQ(f.commit(newer, page({"1", "2"}))->kind, ObservationOutcome::Kind::not_current);  // already committed
  EXPECT_EQ(f.episodes(), 1);

  // Identity and sort values are checked before the database is touched.
  auto request = f.begin();
  auto p = page({"1", "2"});
  p.series.episodes[1].sort_value = std::nan("");
  EXPECT_EQ(f.commit(request, p).error().internal, "Observation metadata identity or sort value invalid");
  p = page({"1", "2"});
  p.series.source_url = kMoved;
  EXPECT_EQ(f.commit(request, p).error().internal, "Observation metadata identity or sort value invalid");

  // An error inside the transaction: series, settings and observation rows stay as they were.
  f.exec("UPDATE observation_source SET revision=9223372036854775807");
  const auto revision_before = f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kSeries);
  // The revision already holds the largest 64-bit signed value, so it cannot be raised once more.
  // The commit fails with an error instead of wrapping round, and the second episode is not
  // stored.
  EXPECT_EQ(f.commit(request, page({"1", "2"})).error().internal, "Observation revision exhausted");
  EXPECT_EQ(f.episodes(), 1);
  // One request served all three failed commits. None of them closed it, so it could still be
  // committed.
  EXPECT_EQ(f.attempt(), 1);
  EXPECT_EQ(f.keys().size(), 1u);
  EXPECT_EQ(f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kSeries), revision_before);
}

// The source removed and added again, then asked for again: the new request carries the old one's number, so
// only the presence token tells the two apart. The old request's commit and its status write change nothing.
TEST(RefreshCommit, RequestOfAnEarlierLifeOfTheSourceWritesNothing) {
  CommitFixture f;
  auto old = f.begin();
  f.remove(kSeries);
  f.add(kSeries);
  auto fresh = f.begin();
  // These two checks are the ground the test stands on: if the numbers differed, the old request
  // would be refused by its number and the token would go untested.
  ASSERT_EQ(fresh.request_seq, old.request_seq);
  ASSERT_NE(fresh.presence_token, old.presence_token);

  auto stale = f.commit(old, page({"1"}));
  ASSERT_TRUE(stale) << stale.error().internal;
  EXPECT_EQ(stale->kind, ObservationOutcome::Kind::not_current);
  EXPECT_EQ(f.episodes(), 0);
  EXPECT_EQ(f.sources(), 0);
  // The open attempt is the new request's, and the old commit left it alone.
  EXPECT_EQ(f.attempt(), 1);
  const std::vector<std::pair<std::string, std::string>> status{{"library.acquisition.v1.x", "{}"}};
  // A request that is not current gives a successful result holding false, not an error, which is
  // why the result is dereferenced here.
  EXPECT_FALSE(*put_setting_if_request_current(f.c(), old, status));
  EXPECT_EQ(f.setting("library.acquisition.v1.x"), std::nullopt);

  ASSERT_EQ(*f.commit(fresh, page({"1"})), baseline(1));
}

// A refresh of a watched source feeds two ledgers in one commit. The follow side has a baseline of
// its own: the first two keys are stored there without being queued, and only key 3 of the second
// page reaches the outbox.
TEST(RefreshCommit, FollowedRefreshHandsItsKeysToTheFollowLedger) {
  CommitFixture f;
  f.watch(kSeries, WatchlistState::watching);
  ASSERT_EQ(*f.commit(f.begin(), page({"1", "2"}), kFinal, false), baseline(2));
  EXPECT_EQ(f.row(kSeries).last_result, "baseline");
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM follow_key WHERE source_url=?", kSeries), 2);
  ASSERT_EQ(*f.commit(f.begin(), page({"1", "2", "3"}), kFinal, true), compared(3, 1));
  EXPECT_EQ(f.texts("SELECT key_text FROM follow_outbox WHERE source_url=? AND state='pending'", kSeries),
            std::vector<std::string>{"3"});
  // The commits passed false and then true for completeness, and the row shows the later value.
  EXPECT_EQ(f.row(kSeries).complete, 1);
}

// An automatic request carries the presence token and epoch it was opened under. Turning following
// off and on again looks the same from outside but gives another epoch, so the page no longer
// belongs to the current following.
TEST(RefreshCommit, AutomaticRequestWhoseEpochMovedOnOnlyClosesItsAttempt) {
  CommitFixture f;
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow));
  const auto s = f.sync(kSeries);
  auto request = f.begin(true, FollowPair{s.presence_token, s.epoch});
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "off", kNow));
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow));  // a new epoch while the page was read
  auto outcome = f.commit(request, page({"1"}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ObservationOutcome::Kind::not_current);
  // Unlike a superseded request, this one is still the latest for its source, so it closes its own
  // attempt. Leaving it open would show a refresh under way that has already ended.
  EXPECT_EQ(f.attempt(), 0);
  EXPECT_EQ(f.episodes(), 0);
  EXPECT_EQ(f.sources(), 0);
}

// A failed read is recorded without touching the series. The new status replaces the old one but
// keeps its cover type and references, which the failure itself does not supply.
TEST(RefreshFailure, FailedReadsRecordReasonNineAndTheFollowBackOff) {
  CommitFixture f;
  f.watch(kSeries, WatchlistState::watching);
  ASSERT_EQ(f.refresh(page({"1"})), baseline(1));
  f.put(acquisition_status_key(kSeries), "{\"phase\":\"ready\",\"message\":\"m\",\"checked_at\":null,"
                                          "\"poster_mime\":\"image/jpeg\",\"references\":{\"anilist\":{\"id\":7,"
                                          "\"url\":\"https://anilist.co/anime/7\"}}}");
  records::AcquisitionStatus failed;
  failed.phase = records::AcquisitionPhase::error;
  failed.message = "AnimeWorld ha risposto con HTTP 503";

  auto request = f.begin();
  // The 120 seconds set only the retry time, at kNow + 120. The next regular check is set
  // separately, at kNow + 900.
  auto recorded = fail_followed_refresh(f.c(), request, 120, kSeries, failed, f.clock);
  ASSERT_TRUE(recorded) << recorded.error().internal;
  EXPECT_TRUE(*recorded);
  auto row = f.row(kSeries);
  EXPECT_EQ(row.failures, 1);
  EXPECT_EQ(row.retry_until, kNow + 120);
  EXPECT_EQ(row.next_due, kNow + 900);
  auto status = read_observation_status(f.c(), kSeries);
  EXPECT_EQ(status->reason, "lettura_fallita");
  EXPECT_EQ(status->last_outcome, "indisponibile");
  // The earlier baseline had counted one episode, but a failed read has no count of its own, so
  // the status shows none rather than the old figure.
  EXPECT_EQ(status->observed_count, std::nullopt);
  EXPECT_EQ(f.episodes(), 1);  // the series is not touched
  auto stored = records::deserialize_acquisition_status(*f.setting(acquisition_status_key(kSeries)));
  EXPECT_EQ(stored->message, failed.message);
  EXPECT_EQ(stored->poster_mime, "image/jpeg");
  ASSERT_TRUE(stored->references.anilist);
  EXPECT_EQ(stored->references.anilist->id, 7);
  EXPECT_FALSE(*fail_followed_refresh(f.c(), request, 120, kSeries, failed, f.clock));  // already committed

  // The refresh of a provider that is not read: no follow failure.
  auto other = f.begin();
  ASSERT_TRUE(*fail_series_refresh(f.c(), other, kSeries, failed, f.clock));
  // The count stays at 1 from the first failure, so this path closes the attempt without
  // lengthening the follow back-off.
  EXPECT_EQ(f.row(kSeries).failures, 1);
  EXPECT_EQ(f.attempt(), 0);
}

// Works on plain values with no database: key rule, baseline address, final address, recorded keys
// and page labels go in, and either the keys to record or the kind of failure comes out.
TEST(CollectObservedKeys, BaselineComparisonAndFailures) {
  // Key 1 appears twice, but " 1 " trims to the same label as "1", so it is a harmless repeat and
  // not a collision. Two keys are counted from three labels.
  const std::vector<EpisodeLabel> labels{{"2", "2"}, {"1", " 1 "}, {"1", "1"}};
  auto base = collect_observed_keys(1, std::nullopt, kFinal, nullptr, labels);
  ASSERT_TRUE(std::holds_alternative<ObservedKeys>(base));
  const auto& first = std::get<ObservedKeys>(base);
  EXPECT_TRUE(first.baseline);
  EXPECT_EQ(first.observed_count, 2u);
  EXPECT_TRUE(first.new_keys.empty());
  EXPECT_EQ(first.keys_to_record, (std::map<std::string, std::string>{{"1", "1"}, {"2", "2"}}));

  // Key 0 is recorded but not on the page, and key 2 is on the page but not recorded. Only the
  // second matters, so the new keys are just "2".
  const std::map<std::string, std::string> stored{{"1", "1"}, {"0", "0"}};
  auto next = collect_observed_keys(1, kFinal, kFinal, &stored, labels);
  EXPECT_EQ(std::get<ObservedKeys>(next).new_keys, std::vector<std::string>{"2"});

  using Kind = ComparisonFailure::Kind;
  EXPECT_EQ(std::get<ComparisonFailure>(collect_observed_keys(2, std::nullopt, kFinal, nullptr, labels)).kind,
            Kind::key_rule);
  // Recorded keys without a baseline address do not fit together, so this is refused as an address
  // failure instead of being taken for a first baseline.
  EXPECT_EQ(std::get<ComparisonFailure>(collect_observed_keys(1, std::nullopt, kFinal, &stored, labels)).kind,
            Kind::final_url);
  // A label that is blank after trimming gives no key at all, so the page fails even though
  // nothing is recorded to compare it with.
  const std::vector<EpisodeLabel> blank{{"", " "}};
  EXPECT_EQ(std::get<ComparisonFailure>(collect_observed_keys(1, std::nullopt, kFinal, nullptr, blank)).kind,
            Kind::key);
}

}  // namespace
}  // namespace keldo::storage
