/*
 * Exercises the observation ledger: starting requests, reading a source's status, acknowledging
 * events and measuring the registry. Each test works on its own LedgerFixture and changes rows
 * directly in SQL to reach states that are hard to produce otherwise. A request returns sequence
 * numbers that later writes are checked against, so an overtaken request can no longer store
 * anything. Acknowledgements are guarded in a similar way by the presence token and the revision
 * of the source. Many checks after a refused call read the tables again to show that nothing was
 * changed.
 */
#include "storage/observations.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ledger_fixture.hpp"

namespace keldo::storage {
namespace {

using test::kNow;
using test::kOtherSeries;
using test::kSeries;
using test::LedgerFixture;

// A clock fixed at the given second, which lets the wait tests hit the exact boundary.
base::ManualClock clock_at(std::int64_t seconds) {
  return base::ManualClock(base::WallTime(std::chrono::seconds(seconds)));
}

// An observed source with keys 1 to 8 and unacknowledged events with the ids 5 and 7 (keys 5 and 7).
void seed_events(LedgerFixture& f) {
  // Sources go in before their keys, and keys before the events that refer to them. The recursive
  // query counts i from 1 to 8 and uses it as id, text and label, so event 5 belongs to key "5".
  // Source 2 exists to own event 9, which must not show up under source 1. The ids are fixed, so
  // this can run once per fixture.
  f.exec(
      "INSERT INTO observation_source(id,source_url,key_rule,baseline_final_url,baseline_established,revision,"
      "current_valid,last_outcome) VALUES (1,'https://www.animeworld.so/play/serie.abc12',1,"
      "'https://www.animeworld.so/play/serie.abc12',1,4,1,1);"
      "INSERT INTO observation_source(id,source_url,key_rule,baseline_final_url,baseline_established,revision) "
      "VALUES (2,'https://www.animeworld.so/play/altra.xyz34',1,'',1,0);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<8) "
      "INSERT INTO observation_key(id,source_id,key_text,raw_label) SELECT i,1,i,i FROM n;"
      "INSERT INTO observation_key(id,source_id,key_text,raw_label) VALUES (20,2,'1','1');"
      "INSERT INTO observation_event(id,source_id,key_id) VALUES (5,1,5),(7,1,7),(9,2,20);");
}

// Fills the whole id with one byte: equal numbers stand for a repeated request, different numbers
// for separate ones.
AcknowledgementRequestId request_id(std::uint8_t fill) {
  AcknowledgementRequestId id{};
  id.fill(fill);
  return id;
}

TEST(ObservationRequest, FirstRequestRaisesBothSequencesAndOpensTheAttemptWithoutAnObservationRow) {
  LedgerFixture f;
  f.add(kSeries);
  auto clock = clock_at(kNow);
  // After the series come the automatic flag, the follow pair that an automatic request has to
  // present, and whether a wait asked for by the source is honoured.
  auto request = begin_observation_request(f.c(), kSeries, false, std::nullopt, false, clock);
  ASSERT_TRUE(request) << request.error().internal;
  EXPECT_EQ(request->request_seq, 1);
  EXPECT_EQ(request->cover_seq, 1);
  EXPECT_FALSE(request->follow_enabled);
  EXPECT_EQ(request->follow_epoch, 1);
  EXPECT_EQ(request->presence_token, f.int_of("SELECT presence_token FROM anime_urls WHERE url=?", kSeries));
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM observation_source WHERE source_url<>?", ""), 0);
  EXPECT_EQ(f.row(kSeries).next_due, std::nullopt);  // the follow row was synchronised

  auto tx = Transaction::deferred(f.c());
  // Asked inside an explicit transaction, which is committed before the calls that follow.
  EXPECT_TRUE(*observation_request_current(f.c(), *request));
  ASSERT_TRUE(tx->commit());
  auto status = read_observation_status(f.c(), kSeries);
  ASSERT_TRUE(status);
  // With no observation row, the status comes from the library entry alone: nothing has been
  // recorded yet, but an attempt is open.
  EXPECT_EQ(status->last_outcome, "non_iniziato");
  EXPECT_EQ(status->attempt, "non_concluso");

  // A newer request overtakes the first: settings guarded by the old one are not written.
  auto newer = begin_observation_request(f.c(), kSeries, false, std::nullopt, false, clock);
  ASSERT_TRUE(newer);
  const std::vector<std::pair<std::string, std::string>> pairs{{"library.acquisition.v1.x", "{}"}};
  // Being overtaken is an ordinary false result and not an error. The same pairs are then written
  // through the newer request, so the stored value can only come from that one.
  EXPECT_FALSE(*put_setting_if_request_current(f.c(), *request, pairs));
  EXPECT_EQ(f.setting("library.acquisition.v1.x"), std::nullopt);
  EXPECT_TRUE(*put_setting_if_request_current(f.c(), *newer, pairs));
  EXPECT_EQ(f.setting("library.acquisition.v1.x"), "{}");

  // kOtherSeries was not added to the library, and a request does not add it.
  auto missing = begin_observation_request(f.c(), kOtherSeries, false, std::nullopt, false, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().internal, "Source is not in the library");
}

TEST(ObservationRequest, HonouredWaitRefusesOnlyStrictlyBeforeRetryUntil) {
  LedgerFixture f;
  f.add(kSeries);
  auto clock = clock_at(kNow);
  // This first call also creates the follow_source row; without it the UPDATE statements below
  // would match nothing.
  ASSERT_TRUE(begin_observation_request(f.c(), kSeries, false, std::nullopt, true, clock));  // NULL retry_until
  // With the clock at kNow, a wait ending at 1767225600 is already over and the request passes.
  // One second later, 1767225601, is still ahead and refuses it.
  f.exec("UPDATE follow_source SET retry_until=1767225600");
  EXPECT_TRUE(begin_observation_request(f.c(), kSeries, false, std::nullopt, true, clock));
  f.exec("UPDATE follow_source SET retry_until=1767225601");
  auto refused = begin_observation_request(f.c(), kSeries, false, std::nullopt, true, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "La fonte ha richiesto di attendere prima di riprovare l'aggiornamento");
  // The same pending wait does not stop a request that passes false for honouring it.
  EXPECT_TRUE(begin_observation_request(f.c(), kSeries, false, std::nullopt, false, clock));
  // A missing follow row counts as no wait.
  f.exec("DELETE FROM follow_source");
  EXPECT_TRUE(begin_observation_request(f.c(), kSeries, false, std::nullopt, true, clock));
}

TEST(ObservationRequest, AutomaticRequestNeedsTheFollowTicketAndAnEpochMismatchRollsBackTheSyncToo) {
  LedgerFixture f;
  f.add(kSeries);
  auto clock = clock_at(kNow);
  // The series is in the library but not followed, so the request is refused whatever pair it
  // presents.
  auto disabled = begin_observation_request(f.c(), kSeries, true, FollowPair{1, 1}, false, clock);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "Controllo automatico disattivato");

  f.watch(kSeries, WatchlistState::watching);
  const auto followed = f.sync(kSeries);
  // The watchlist changed behind the ledger's back: the request's sync would start a new epoch.
  f.exec("UPDATE local_series_watchlist SET state='planned'");
  // Mode 'on' asks for following even though the series is only planned, while enabled=0 says it
  // is off. The sync inside the request would settle that difference by opening a new epoch, which
  // makes the pair taken above outdated.
  f.exec("UPDATE follow_source SET mode='on'");
  f.exec("UPDATE follow_source SET enabled=0");
  const auto seq_before = f.int_of("SELECT request_seq FROM anime_urls WHERE url=?", kSeries);
  auto stale = begin_observation_request(
      f.c(), kSeries, true, FollowPair{followed.presence_token, followed.epoch}, false, clock);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Epoca controllo superata");
  // Had the sync been kept, the epoch would have moved on and the row would be enabled.
  EXPECT_EQ(f.row(kSeries).epoch, followed.epoch);  // the sync was undone with the rest
  EXPECT_FALSE(f.row(kSeries).enabled);
  EXPECT_EQ(f.int_of("SELECT request_seq FROM anime_urls WHERE url=?", kSeries), seq_before);
  // One value serves both comparisons because the two sequences are raised together and are equal
  // at this point.
  EXPECT_EQ(f.int_of("SELECT cover_seq FROM anime_urls WHERE url=?", kSeries), seq_before);

  // A sync of its own is committed, so the new epoch stays and the pair built from it is accepted.
  auto fresh = f.sync(kSeries);
  auto current = begin_observation_request(f.c(), kSeries, true, FollowPair{fresh.presence_token, fresh.epoch},
                                           false, clock);
  ASSERT_TRUE(current) << current.error().internal;
  EXPECT_TRUE(current->automatic);
  EXPECT_TRUE(current->follow_enabled);
  EXPECT_EQ(current->follow_epoch, fresh.epoch);
  // Following is enabled by now, yet an automatic request without a pair is still refused.
  EXPECT_FALSE(begin_observation_request(f.c(), kSeries, true, std::nullopt, false, clock));
}

TEST(ObservationRequest, ExhaustedSequencesAndRevisionsChangeNothing) {
  LedgerFixture f;
  f.add(kSeries);
  // This is the largest 64-bit signed integer, so the next number cannot be formed. Each step puts
  // the previous column back to 0 first, so that only one counter is exhausted at a time and the
  // error names that one.
  f.exec("UPDATE anime_urls SET request_seq=9223372036854775807");
  EXPECT_EQ(begin_observation_request(f.c(), kSeries, false, std::nullopt, false).error().internal,
            "Observation request sequence exhausted");
  f.exec("UPDATE anime_urls SET request_seq=0,cover_seq=9223372036854775807");
  EXPECT_EQ(begin_observation_request(f.c(), kSeries, false, std::nullopt, false).error().internal,
            "Cover request sequence exhausted");
  f.exec("UPDATE anime_urls SET cover_seq=0");
  // The revision lives in the observation row, so this limit can only be reached once the source
  // has one.
  seed_events(f);
  f.exec("UPDATE observation_source SET revision=9223372036854775807 WHERE id=1");
  EXPECT_EQ(begin_observation_request(f.c(), kSeries, false, std::nullopt, false).error().internal,
            "Observation revision exhausted");
  // The request failed on the revision, and the request sequence has not kept an increment either.
  EXPECT_EQ(f.int_of("SELECT request_seq FROM anime_urls WHERE url=?", kSeries), 0);
  f.exec("UPDATE observation_source SET revision=4 WHERE id=1");
  ASSERT_TRUE(begin_observation_request(f.c(), kSeries, false, std::nullopt, false));
  // A successful request raises the revision of an observed source by one, from 4 to 5, which
  // makes acknowledgements based on 4 outdated.
  EXPECT_EQ(f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kSeries), 5);
}

TEST(ObservationStatus, NeverAddedAddressReadsAsAbsentWithEveryDefault) {
  LedgerFixture f;
  auto status = read_observation_status(f.c(), kSeries);
  ASSERT_TRUE(status);
  // Only four fields are set, so the comparison also requires the remaining ones to hold their
  // defaults.
  ObservationStatus expected;
  expected.source_url = std::string(kSeries);
  expected.last_outcome = "fonte_assente";
  expected.last_recorded = "non_iniziato";
  expected.attempt = "nessuno";
  EXPECT_EQ(*status, expected);
  // Unset optional fields, such as the revision and the counts, are left out of the JSON, while an
  // empty pending list is still written as [].
  EXPECT_EQ(base::json::write_compact(observation_status_value(*status)),
            "{\"source_url\":\"https://www.animeworld.so/play/serie.abc12\",\"baseline\":false,"
            "\"last_outcome\":\"fonte_assente\",\"last_recorded\":\"non_iniziato\",\"pending\":[],"
            "\"attempt\":\"nessuno\"}");
}

TEST(ObservationStatus, ReadingAfterRemovalAndReturnKeepsPendingEventsAndSaysWhy) {
  LedgerFixture f;
  f.add(kSeries);
  seed_events(f);
  // seed_events leaves both counts unset, so they are filled in here to see them reported now and
  // withheld later.
  f.exec("UPDATE observation_source SET observed_count=8,new_count=2 WHERE id=1");
  auto status = read_observation_status(f.c(), kSeries);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_outcome, "confrontabile");
  EXPECT_EQ(status->observed_count, 8);
  EXPECT_EQ(status->new_count, 2);
  // Event 9 is missing because it belongs to the other source.
  EXPECT_EQ(status->pending, (std::vector<PendingObservationEvent>{{5, "5"}, {7, "7"}}));
  EXPECT_NE(base::json::write_compact(observation_status_value(*status)).find(",\"revision\":4,\"baseline\":true,"),
            std::string::npos);

  f.remove(kSeries);
  f.add(kSeries);
  status = read_observation_status(f.c(), kSeries);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_outcome, "indisponibile");
  EXPECT_EQ(status->last_recorded, "confrontabile");
  EXPECT_EQ(status->reason, "cambio_presenza");
  // The count is withheld although the recorded outcome is still reported: figures from an earlier
  // presence must not pass as current ones.
  EXPECT_EQ(status->observed_count, std::nullopt);
  // Starting from 4, the removal gives 5 and the return 6.
  EXPECT_EQ(status->revision, 6);  // removal and return each invalidated it
  EXPECT_EQ(status->pending.size(), 2u);

  // Without an observation row a reason code of the library entry alone makes it unavailable.
  f.add(kOtherSeries);
  // Events, then keys, then the source: children are deleted before the row they refer to.
  f.exec("DELETE FROM observation_event WHERE source_id=2");
  f.exec("DELETE FROM observation_key WHERE source_id=2");
  f.exec("DELETE FROM observation_source WHERE id=2");
  // 42 has no word of its own and therefore reads as "indisponibile", the general fallback.
  f.exec("UPDATE anime_urls SET observation_reason=42 WHERE url='https://www.animeworld.so/play/altra.xyz34'");
  status = read_observation_status(f.c(), kOtherSeries);
  EXPECT_EQ(status->last_outcome, "indisponibile");
  EXPECT_EQ(status->reason, "indisponibile");
  EXPECT_EQ(status->revision, std::nullopt);
}

TEST(ObservationAcknowledgement, ReplayMatrixAndConflicts) {
  LedgerFixture f;
  f.add(kSeries);
  f.add(kOtherSeries);
  seed_events(f);
  const std::int64_t token = f.int_of("SELECT presence_token FROM anime_urls WHERE url=?", kSeries);
  const std::vector<std::int64_t> seven_five{7, 5}, five_seven{5, 7}, five{5}, five_nine{5, 9};

  // An empty or repeated event list is an error, whereas outdated or foreign data gives the
  // conflict outcome. These refused calls store nothing under request_id(1), which is why the same
  // id can still be applied below.
  EXPECT_EQ(store_observation_acknowledgement(f.c(), kSeries, token, 4, request_id(1), {}).error().internal,
            "Empty observation acknowledgement");
  EXPECT_EQ(store_observation_acknowledgement(f.c(), kSeries, token, 4, request_id(1), std::vector<std::int64_t>{5, 5})
                .error()
                .internal,
            "Duplicate event in acknowledgement");
  // An event of another source: nothing at all is acknowledged.
  EXPECT_EQ(*store_observation_acknowledgement(f.c(), kSeries, token, 4, request_id(2), five_nine),
            AcknowledgementOutcome::conflict);
  // Event 5 was valid on its own, but sharing the call with event 9 keeps it unacknowledged as
  // well.
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM observation_event WHERE acknowledged=1 AND id>?", "0"), 0);
  // A stale revision or presence token.
  EXPECT_EQ(*store_observation_acknowledgement(f.c(), kSeries, token, 3, request_id(2), five),
            AcknowledgementOutcome::conflict);
  EXPECT_EQ(*store_observation_acknowledgement(f.c(), kSeries, token + 1, 4, request_id(2), five),
            AcknowledgementOutcome::conflict);

  EXPECT_EQ(*store_observation_acknowledgement(f.c(), kSeries, token, 4, request_id(1), seven_five),
            AcknowledgementOutcome::applied);
  // The record keeps revision 4, the one the caller had seen, and not the 5 that results from
  // applying it.
  EXPECT_EQ(f.int_of("SELECT item_count FROM observation_ack WHERE revision=4 AND source_id=?", "1"), 2);
  EXPECT_EQ(f.texts("SELECT event_id FROM observation_ack_item WHERE ack_id IN (SELECT id FROM observation_ack "
                    "WHERE source_id=?) ORDER BY event_id",
                    "1"),
            (std::vector<std::string>{"5", "7"}));
  // Two events in one call raise the revision once, from 4 to 5.
  EXPECT_EQ(f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kSeries), 5);
  EXPECT_TRUE(read_observation_status(f.c(), kSeries)->pending.empty());

  // A replay still names revision 4 although the source is at 5, so the stored request id has to
  // be looked up before the revision is compared. The order of the events does not count as
  // different content.
  EXPECT_EQ(*store_observation_acknowledgement(f.c(), kSeries, token, 4, request_id(1), five_seven),
            AcknowledgementOutcome::already_applied);
  EXPECT_EQ(store_observation_acknowledgement(f.c(), kSeries, token, 4, request_id(1), five).error().internal,
            "Acknowledgement request id reused with different content");
  // A new id with the current revision 5 still conflicts, because event 5 is no longer pending.
  EXPECT_EQ(*store_observation_acknowledgement(f.c(), kSeries, token, 5, request_id(3), five),
            AcknowledgementOutcome::conflict);
  // Neither the replay nor the refusals moved the revision.
  EXPECT_EQ(f.int_of("SELECT revision FROM observation_source WHERE source_url=?", kSeries), 5);
}

TEST(ObservationRegistry, BytesAreTheUtf8LengthsOfEveryRegistryText) {
  LedgerFixture f;
  EXPECT_EQ(*observation_registry_bytes(f.c()), 0u);
  // Bytes and characters differ here on purpose of the sum: the label 'Épisode 1' has 9 characters
  // but 10 bytes, and the full-width digit takes 3 bytes. Counting characters would give 19.
  f.exec(
      "INSERT INTO observation_source(id,source_url,key_rule,baseline_final_url) VALUES (1,'ab',1,'cde');"
      "INSERT INTO observation_key(source_id,key_text,raw_label) VALUES (1,'1','Épisode 1');"
      "INSERT INTO observation_collision(source_id,key_text,raw_label) VALUES (1,'2','2'),(1,'2','２');");
  // 2 + 3 + (1 + 10) + (1 + 1) + (1 + 3)
  EXPECT_EQ(*observation_registry_bytes(f.c()), 22u);
  // The page statistics bound it from above.
  auto bound = observation_registry_bytes_bound(f.c());
  ASSERT_TRUE(bound);
  // The estimate may be absent even when the call succeeds, so it is compared only if there is
  // one.
  if (*bound) {
    EXPECT_GE(**bound, 22u);
  }
  auto counts = count_observation_keys(f.c(), "ab");
  EXPECT_EQ(counts->source, 1);
  EXPECT_EQ(counts->all, 1);
  EXPECT_EQ(count_observation_keys(f.c(), "zz")->source, 0);
  // Two labels for the same key text count as two collisions.
  EXPECT_EQ(read_observation_collisions(f.c(), 1)->size(), 2u);
  EXPECT_EQ(read_observation_source(f.c(), "ab")->value().baseline_final_url, "cde");
  EXPECT_FALSE(*observation_source_exists(f.c(), "zz"));

  f.add(kSeries);
  EXPECT_EQ(*read_presence_counter(f.c()), "1");
  // The argument is the counter to test against. The one series holds token 1, which fits a
  // counter of 1 but lies above 0.
  EXPECT_FALSE(*presence_tokens_invalid(f.c(), 1));
  EXPECT_TRUE(*presence_tokens_invalid(f.c(), 0));
  // Token and counter still agree, so the attempt value 2 alone makes the rows invalid.
  f.exec("UPDATE anime_urls SET observation_attempt=2");
  EXPECT_TRUE(*presence_tokens_invalid(f.c(), 1));
}

TEST(ObservationReason, WordsOfEveryCode) {
  // The position in the array is the code. Code 0 means there is no reason and has no word; a new
  // code needs both an entry here and a higher loop limit.
  const std::optional<std::string_view> words[] = {
      std::nullopt,        "collisione",      "url_finale_non_confrontabile", "regola_non_confrontabile",
      "chiave_non_confrontabile", "limite_registro", "limite_evidenze", "indisponibile", "writer_alternativo",
      "lettura_fallita",  "cambio_presenza"};
  for (std::int64_t code = 0; code <= 10; ++code) EXPECT_EQ(observation_reason_word(code), words[code]) << code;
  // Codes on either side of the known range fall back to the general word instead of failing or
  // returning nothing.
  EXPECT_EQ(observation_reason_word(11), "indisponibile");
  EXPECT_EQ(observation_reason_word(-1), "indisponibile");
}

}  // namespace
}  // namespace keldo::storage
