// The skip-interval store: the identity digest, the policy that proves the acceptance flags, the legacy
// protection, the interval and mapping checks, the automatic-lookup gate, and the three write transactions
// refusing after a change made on another connection.
#include "metadata/skip_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "library/service_fixture.hpp"
#include "records/codec.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"

namespace keldo::metadata {
namespace {

using records::SkipRange;

// The series half of this identity also names the generation setting that the transaction test
// writes.
const EpisodeIdentity kFile{"https://www.animeworld.so/play/cielo.Ab", "1", "edizione"};

// The duration is in milliseconds: 1'440'000 is 1440 seconds, so an interval may end at 1440 but
// no later. The 12345 and 1 come back in the automatic binding of the gate test and must stay
// equal to it.
Mapping mapping(std::int64_t duration = 1'440'000) { return {12345, 1, duration, true}; }

// Computes the binding digest from the identity and mapping first, then the proposal digest over
// that query, the intervals and the ids. A proposal built here is therefore consistent, and a test
// that wants a broken one has to edit a field afterwards. The origin is not an input of the
// digest.
Proposal proposal_for(const EpisodeIdentity& identity, const Mapping& m, LocalIntervals intervals) {
  Query q{m, lookup_binding_digest(identity, m), false, std::nullopt, std::nullopt};
  std::vector<std::string> ids{"skip-op"};
  return Proposal{proposal_digest(q, intervals, ids), q, intervals, ids, std::string(kAniSkipApiBase)};
}

// Pins the digests as literals because stored rows are found by keys made from them: if the
// digested text changed, existing records would no longer be found.
TEST(SkipStoreDigest, IdentityText) {
  EXPECT_EQ(episode_identity_digest({"a", "1", "e"}),
            "b4ce35898445bcc7d17bba2f75a9aabe973949b5a4f302e9e79a1657884432ee");
  // A quote and a non-ASCII letter pin how such characters are written into the digested text.
  EXPECT_EQ(episode_identity_digest({"S\"é", "1", "e"}),
            "3e29b410d59f653ab7f15d5f8af4abe50b1e036517db916d7f3664fb2366006b");
  EXPECT_EQ(skip_record_key({"a", "1", "e"}),
            "player.aniskip.v2.b4ce35898445bcc7d17bba2f75a9aabe973949b5a4f302e9e79a1657884432ee");
  // The legacy key uses the canonical episode number.
  EXPECT_EQ(skip_legacy_key({"a", "1", "e"}), "player.aniskip.v1." + episode_identity_digest({"a", "01", "e"}));
}

TEST(SkipIntervals, Validation) {
  // NaN compares false with everything, so a plain start-not-before-end test would let it through;
  // the case below demands an explicit refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LocalIntervals intervals;
    std::int64_t duration;
    // Null means the intervals must be accepted.
    const char* error;
  };
  // Intervals are in seconds and durations in milliseconds. A zero duration is refused even with
  // no interval to check. An end of 1440.001 passes the 1440 seconds of the file by a millisecond,
  // and 0 to 91 runs one second into an ending that starts at 90, while 0 to 90 only touches it.
  const Case cases[] = {
      {{}, 0, kDurationUnavailable},
      {{SkipRange{0, 90}, SkipRange{90, 1440}}, 1'440'000, nullptr},  // touching ends
      {{SkipRange{10, 1440.001}, {}}, 1'440'000, kInvalidInterval},
      {{SkipRange{-1, 5}, {}}, 1'440'000, kInvalidInterval},
      {{SkipRange{5, 5}, {}}, 1'440'000, kInvalidInterval},
      {{SkipRange{nan, 5}, {}}, 1'440'000, kInvalidInterval},
      {{SkipRange{0, 91}, SkipRange{90, 100}}, 1'440'000, kOverlappingIntervals},
      {{SkipRange{1300, 1400}, SkipRange{10, 100}}, 1'440'000, kOverlappingIntervals},  // ending before opening
  };
  for (const Case& c : cases) {
    auto got = validate_skip_intervals(c.intervals, c.duration);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      EXPECT_TRUE(got) << got.error().text();
    }
  }
}

TEST(SkipMapping, CompleteAndDurationTolerance) {
  // Completeness wants the very same duration: 600'001 against 600'000 is already a mismatch,
  // unlike the tolerant check further down. An id of 0 counts as no mapping.
  EXPECT_TRUE(check_mapping_complete(mapping(600'000), 600'000));
  EXPECT_EQ(check_mapping_complete({0, 1, 600'000, true}, 600'000).error().text(), kMismatchedMapping);
  EXPECT_EQ(check_mapping_complete(mapping(600'000), 600'001).error().text(), kMismatchedMapping);
  // The three pairs agree with one percent of the duration, held between 5 and 15 seconds: 600'000
  // gives 6'000, 100'000 would give 1'000 and is raised to 5'000, and 2'000'000 would give 20'000
  // and is cut to 15'000.
  const std::pair<std::int64_t, std::int64_t> tolerances[] = {{600'000, 6'000}, {100'000, 5'000}, {2'000'000, 15'000}};
  for (auto [duration, tolerance] : tolerances) {
    EXPECT_TRUE(check_mapping_duration(mapping(duration), duration + tolerance)) << duration;
    EXPECT_TRUE(check_mapping_duration(mapping(duration), duration - tolerance)) << duration;
    // The limit itself is accepted and one millisecond more is refused.
    EXPECT_EQ(check_mapping_duration(mapping(duration), duration + tolerance + 1).error().text(), kMismatchedDuration);
  }
}

class SkipStore : public ::testing::Test, public library::test::ServiceFixture {
 protected:
  // Sets both acceptance flags, so storing it also writes a policy row. `accepted_automatic` is
  // false rather than empty: a recorded "no" must survive the round trip, and only an unproven
  // flag reads back as nullopt.
  SkipRecord accepted_record() {
    SkipRecord r;
    r.record.enabled = true;
    r.record.mapping = mapping();
    r.record.accepted = proposal_for(kFile, mapping(), {SkipRange{0, 90}, {}});
    r.accepted_automatic = false;
    r.preserve_accepted = true;
    return r;
  }
  // A missing row gives nullopt, which lets a test assert that nothing was stored.
  std::optional<std::string> setting(std::string_view key) { return storage::get_setting(c(), key).value(); }
};

TEST_F(SkipStore, PolicyFollowsTheExactRecordText) {
  const SkipRecord r = accepted_record();
  // The argument before the new record is what the caller believes is stored; `{}` fits here
  // because the file has no record yet.
  ASSERT_TRUE(store_skip_record_change(c(), skip_record_key(kFile), kFile, {}, r));
  auto loaded = read_skip_record(c(), kFile);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(skip_record_eq(**loaded, r));

  // One byte of change in the stored record voids both flags, without failing the load.
  std::string text = *setting(skip_record_key(kFile));
  // The pattern is 14 characters long and the replacement adds one space. The JSON still means the
  // same, so the flags can only be lost because the policy is tied to the text and not to the
  // parsed values.
  text.replace(text.find("\"enabled\":true"), 14, "\"enabled\":true ");
  put(skip_record_key(kFile), text);
  loaded = read_skip_record(c(), kFile);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->accepted_automatic, std::nullopt);
  EXPECT_EQ((*loaded)->preserve_accepted, std::nullopt);

  // A record without acceptance flags has no policy row.
  SkipRecord plain = **loaded;
  // The expected record has to be the one just loaded, with its flags already empty; `r` would no
  // longer describe the stored state.
  ASSERT_TRUE(store_skip_record_change(c(), skip_record_key(kFile), kFile, plain, plain));
  EXPECT_EQ(setting(aniskip_policy_key(kFile)), std::nullopt);
  // An unreadable policy is ignored.
  put(aniskip_policy_key(kFile), "{");
  EXPECT_TRUE(read_skip_record(c(), kFile));
}

TEST_F(SkipStore, WriteTransactionsRefuseAfterAChangeElsewhere) {
  // Consent and the generation are in place so that the lookup with "gen-1" gets past its own
  // checks and is refused for the changed record alone.
  put(storage::kExternalMetadataLookupKey, "true");
  put(storage::aniskip_source_generation_key(kFile.series_id), "gen-1");
  const SkipRecord start = accepted_record();
  ASSERT_TRUE(store_skip_record_change(c(), skip_record_key(kFile), kFile, {}, start));

  // Another window changes the record.
  SkipRecord other = start;
  other.record.blocked = {true, false};
  {
    // A second connection to the same library plays the other window. The block closes it before
    // the first connection writes again.
    auto second = storage::open_library_database(root());
    ASSERT_TRUE(second);
    ASSERT_TRUE(store_skip_record_change(second->connection(), skip_record_key(kFile), kFile, start, other));
  }
  SkipRecord mine = start;
  mine.record.manual.opening = SkipRange{1, 2};
  // `mine` was derived from `start`, which is no longer stored. The write is refused and not
  // merged, since it would drop the other window's `blocked` change.
  EXPECT_EQ(store_skip_record_change(c(), skip_record_key(kFile), kFile, start, mine).error().text(),
            kPlayerSettingsChanged);
  EXPECT_EQ(store_skip_lookup_outcome(c(), skip_record_key(kFile), kFile, start, mine, std::nullopt, "gen-1")
                .error()
                .text(),
            kPlayerSettingsChanged);
  // The lookup's own checks come first.
  EXPECT_EQ(store_skip_lookup_outcome(c(), skip_record_key(kFile), kFile, other, mine, std::nullopt, "gen-0")
                .error()
                .text(),
            kAutomaticLookupStateChanged);
  // The query carries the stored generation, so the stale `start` is what gets refused: the same
  // query succeeds at the end, once `other` is passed as the expected record.
  Query refresh = start.record.accepted->query;
  refresh.source_generation = "gen-1";
  EXPECT_EQ(store_skip_refresh_outcome(c(), skip_record_key(kFile), kFile, start, mine, refresh).error().text(),
            kRefreshStateChanged);
  auto kept = read_skip_record(c(), kFile);
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE(skip_record_eq(**kept, other));  // the other writer's record stays
  EXPECT_TRUE(store_skip_refresh_outcome(c(), skip_record_key(kFile), kFile, other, mine, refresh));
}

TEST_F(SkipStore, AutomaticLookupGate) {
  // An empty epoch matches a library where none has been recorded. Writing the consent row
  // directly leaves it that way, which is why `none` still passes after the switch and "1" does
  // not.
  const ConsentEpoch none;
  EXPECT_FALSE(*automatic_lookup_allowed(c(), kFile, none));  // consent off
  put(storage::kExternalMetadataLookupKey, "true");
  EXPECT_TRUE(*automatic_lookup_allowed(c(), kFile, none));
  EXPECT_FALSE(*automatic_lookup_allowed(c(), kFile, ConsentEpoch("1")));
  SkipRecord user;
  user.record.enabled = true;
  user.record.mapping = mapping();
  ASSERT_TRUE(store_skip_record_change(c(), skip_record_key(kFile), kFile, {}, user));
  EXPECT_FALSE(*automatic_lookup_allowed(c(), kFile, none));  // a mapping the user set
  // The binding is what tells an automatic mapping from one set by hand: the same 12345 and 1
  // blocked the lookup a moment ago and allow it now.
  SkipRecord bound = user;
  bound.record.automatic_binding = records::SourceDeclaredBinding{12345, 1};
  ASSERT_TRUE(store_skip_record_change(c(), skip_record_key(kFile), kFile, user, bound));
  EXPECT_TRUE(*automatic_lookup_allowed(c(), kFile, none));
  // A legacy row without `automatic_binding` protects the file.
  put(skip_legacy_key(kFile), R"({"enabled":true,"blocked":[false,false]})");
  EXPECT_FALSE(*automatic_lookup_allowed(c(), kFile, none));
  // The content of the legacy binding does not matter here; its presence is enough to lift the
  // protection.
  put(skip_legacy_key(kFile), R"({"enabled":true,"blocked":[false,false],"automatic_binding":{"x":1}})");
  EXPECT_TRUE(*automatic_lookup_allowed(c(), kFile, none));
  // An unreadable record is an error, not a "no": the next line tests the result itself, while the
  // earlier ones dereference it.
  put(skip_record_key(kFile), "{");
  EXPECT_FALSE(automatic_lookup_allowed(c(), kFile, none));
}

TEST(ProposalBinding, Checks) {
  const Proposal good = proposal_for(kFile, mapping(), {SkipRange{0, 90}, {}});
  EXPECT_TRUE(check_proposal_binding(good, kFile, mapping(1'441'000)));  // the duration is not compared
  Proposal foreign = good;
  // The digest does not cover the origin, so a foreign one has to be caught by its own comparison.
  foreign.origin = "https://api.aniskip.example/v2";
  EXPECT_EQ(check_proposal_binding(foreign, kFile, mapping()).error().text(), kInvalidProposalBinding);
  EXPECT_EQ(check_proposal_binding(good, {kFile.series_id, "2", "edizione"}, mapping()).error().text(),
            kInvalidProposalBinding);
  EXPECT_EQ(check_proposal_binding(good, kFile, std::nullopt).error().text(), kInvalidProposalBinding);
  Proposal edited = good;
  // The end moves from 90 to 91 while the digest still describes 90.
  edited.intervals.opening->end_seconds = 91;
  EXPECT_EQ(check_proposal_binding(edited, kFile, mapping()).error().text(), kInvalidProposalBinding);
  // Built through the helper, so its digests match. It gets as far as the interval check and fails
  // there, because 1441 seconds exceed the 1440 of the mapping.
  const Proposal outside = proposal_for(kFile, mapping(), {SkipRange{0, 1441}, {}});
  EXPECT_EQ(check_proposal_binding(outside, kFile, mapping()).error().text(), kInvalidInterval);
}

}  // namespace
}  // namespace keldo::metadata
