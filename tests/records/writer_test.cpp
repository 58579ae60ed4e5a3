// What the writers produce beyond the golden texts: value forms with byte-ordered keys, non-finite numbers,
// paths that cannot be written, the exact identity text the digests are taken over, and the rules that sit
// next to the records (completion proofs, snapshot equality).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/digest.hpp"
#include "record_samples.hpp"

namespace json = keldo::base::json;
namespace records = keldo::records;
namespace samples = keldo::records::samples;
using namespace keldo::records;

namespace {

// JSON has no notation for NaN or infinity, so these two constants drive the tests of the null
// replacement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Value forms sort their keys, unlike the direct text writers, which follow a fixed field order.
// Here direct_url comes before episode_number although the sample names episode_number first.
TEST(RecordWriter, ValueFormsListKeysInByteOrder) {
  AnimeMetadata m = samples::anime_metadata();
  // Alters the local copy only. The second episode must then show null while the first keeps 1.0,
  // decimal part included.
  m.episodes[1].sort_value = kInf;
  EXPECT_EQ(json::write_compact(serialize_anime_metadata_value(m)),
            R"({"episodes":[{"direct_url":"/play/x/1","episode_number":"1","sort_value":1.0,"title":"Ep\t1"},)"
            R"({"direct_url":"/play/x/2","episode_number":"12.5","sort_value":null,"title":"Speciale"}],)"
            R"("first_episode":"1","language":"Sub ITA","last_episode":"12.5","last_updated":null,)"
            R"("source_url":"https://www.animeworld.ac/play/bocchi-the-rock.AbCd","status":"Finito",)"
            R"("title":"Bocchi the Rock!","total_episodes":2})");
  EXPECT_EQ(json::write_compact(serialize_episode_record_value(m.episodes[0])),
            R"({"direct_url":"/play/x/1","episode_number":"1","sort_value":1.0,"title":"Ep\t1"})");
  // Empty references still write both keys with null, so a consumer can count on the keys being
  // there.
  EXPECT_EQ(json::write_compact(serialize_source_references_value({})), R"({"anilist":null,"myanimelist":null})");
  EXPECT_EQ(json::write_compact(serialize_source_reference_value({.id = 5, .url = "u"})), R"({"id":5,"url":"u"})");
  EXPECT_EQ(json::write_compact(serialize_aniskip_source_episode_label_value({.episode_number = "1", .raw_number = "01"})),
            R"({"episode_number":"1","raw_number":"01"})");

  const EpisodeDownloadProgress row{.episode_number = "03", .phase = EpisodeDownloadPhase::skipped_unverifiable,
                                    .downloaded_bytes = 1024, .total_bytes = std::nullopt, .message = "In attesa"};
  // Wrapping the row in an array shows the indent at two depths: two spaces for the object and
  // four for its keys. No line break follows the closing bracket.
  EXPECT_EQ(json::write_pretty(json::Value(json::Array{episode_download_progress_value(row)})),
            "[\n  {\n    \"downloaded_bytes\": 1024,\n    \"episode_number\": \"03\",\n    \"message\": \"In attesa\",\n"
            "    \"phase\": \"skipped_unverifiable\",\n    \"total_bytes\": null\n  }\n]");
}

// Writing loses the non-finite value without an error, and what happens on reading depends on the
// field: a required number rejects null, an optional one becomes absent.
TEST(RecordWriter, NonFiniteNumbersAreWrittenAsNullAndDoNotReadBackWhereRequired) {
  const SavedWindow w{.version = 1, .width = kNaN, .height = -kInf, .maximized = true};
  const std::string text = serialize_saved_window(w);
  EXPECT_EQ(text, R"({"version":1,"width":null,"height":null,"maximized":true})");
  // Column 25 is the last character of the first null: {"version":1, takes 13 columns, "width":
  // takes 8, and null fills 22 to 25. Reading stops there, before height is reached.
  EXPECT_EQ(deserialize_saved_window(text).error().internal, "invalid type: null, expected f64 at line 1 column 25");

  const PlaybackProgress p{.position_seconds = 3.0, .duration_seconds = kNaN, .watched = false, .updated_at = {}};
  auto back = records::read<PlaybackProgress>(records::write(p));
  // Stops the test on a failed read, because the next line dereferences the result.
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->duration_seconds.has_value());  // an optional non-finite value comes back absent

  PlayerSnapshot s;
  s.rate = std::numeric_limits<float>::infinity();
  // The comma in the searched text ties the match to the whole value, so a longer token starting
  // with null would not pass.
  EXPECT_NE(serialize_player_snapshot(s).find(R"("rate":null,)"), std::string::npos);
}

TEST(RecordWriter, PathsThatAreNotUtf8CannotBeWritten) {
  Proof p = samples::proof_sequential();
  // The bytes FF and FE never occur in UTF-8. A hex escape takes in as many hex digits as follow
  // it, and the dot is what ends \xFE here.
  p.destination = std::string("/lib/\xFF\xFE.mp4");
  EXPECT_EQ(serialize_proof(p).error().internal, "path contains invalid UTF-8 characters");
  OpenedDatabasesRegistry r = samples::registry();
  // C3 opens a two-byte sequence, but the parenthesis (0x28) is no continuation byte. The first
  // database has a valid path, so this shows that one bad path fails the whole registry.
  r.databases[1].path = std::string("/media/\xC3(");
  EXPECT_EQ(serialize_opened_databases_registry(r).error().internal, "path contains invalid UTF-8 characters");
  // Reading takes any JSON string as a path.
  auto read_back = deserialize_opened_databases_registry(R"({"version":1,"databases":[{"identity":"i","path":"\u0000x"}]})");
  ASSERT_TRUE(read_back);
  // The explicit length of 2 is needed: without it the string would end at the leading NUL and
  // compare as empty.
  EXPECT_EQ(read_back->databases[0].path.native(), std::string("\0x", 2));
}

// Digests are computed from this text, so key order, spacing and escaping must not change; any
// difference would give the same episode another digest.
TEST(RecordWriter, EpisodeIdentityBytesAreFixed) {
  const std::string text = serialize_episode_identity({.series_id = "a", .episode_id = "1", .edition_id = ""});
  EXPECT_EQ(text, R"({"series_id":"a","episode_id":"1","edition_id":""})");
  // The exact count, 50 bytes, leaves no room for spaces between tokens or a final line break.
  EXPECT_EQ(text.size(), 50u);
  // A precomposed and a decomposed accent are different bytes, so they give different texts and digests.
  const std::string precomposed = serialize_episode_identity({.series_id = "caff\xC3\xA8", .episode_id = "", .edition_id = ""});
  // Here the accent is a plain e followed by the combining grave accent U+0300 (CC 80), against
  // the single character C3 A8 above. The writer must not normalize one into the other.
  const std::string decomposed = serialize_episode_identity({.series_id = "caffe\xCC\x80", .episode_id = "", .edition_id = ""});
  EXPECT_EQ(precomposed, "{\"series_id\":\"caff\xC3\xA8\",\"episode_id\":\"\",\"edition_id\":\"\"}");
  EXPECT_NE(keldo::base::sha256_hex(precomposed), keldo::base::sha256_hex(decomposed));
  EXPECT_EQ(serialize_episode_identity({.series_id = "", .episode_id = "", .edition_id = "\x7f/\b\x1b"}),
            "{\"series_id\":\"\",\"episode_id\":\"\",\"edition_id\":\"\x7f/\\b\\u001b\"}");
}

// Two kinds of output meet here: the _name functions return the bare word, while the serializers
// return JSON text with its quotes.
TEST(RecordWriter, EnumerationNames) {
  EXPECT_EQ(player_phase_name(PlayerPhase::closed), "closed");
  EXPECT_EQ(player_phase_name(PlayerPhase::error_playback), "error_playback");
  EXPECT_EQ(serialize_player_track({.id = -2, .name = "Italiano", .selected = false}),
            R"({"id":-2,"name":"Italiano","selected":false})");
  EXPECT_EQ(serialize_acquisition_phase(AcquisitionPhase::not_requested), "\"not_requested\"");
  EXPECT_EQ(episode_download_phase_name(EpisodeDownloadPhase::unsupported), "unsupported");
  EXPECT_EQ(records::write(AniSkipUnavailableReason::catalog_consent_disabled), "\"catalog_consent_disabled\"");
  EXPECT_EQ(records::write(AniSkipEligibility{.kind = AniSkipEligibilityKind::source_declared_n_to_n, .mal_id = 5,
                                              .episode = 3}),
            R"({"kind":"source_declared_n_to_n","mal_id":5,"episode":3})");
}

// Absent values appear as null and empty lists as [], so keys are not dropped. The search checks
// presence alone, not position. It also fixes the default rate at 1.0.
TEST(RecordWriter, EmptySnapshotWritesEveryKey) {
  const std::string text = serialize_player_snapshot(PlayerSnapshot{});
  for (const char* part : {R"("audio_tracks":[])", R"("subtitle_tracks":[])", R"("source_url":null)",
                           R"("episode_key":null)", R"("mapping":null)", R"("eligibility":null)",
                           R"("unavailable_reason":null)", R"("proposal":null)", R"("accepted_proposal":null)",
                           R"("rate":1.0)"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  std::string buffer = "prefix:";
  // This overload appends to the buffer without clearing it, so a caller can build a larger text
  // around the record.
  serialize_player_snapshot(buffer, PlayerSnapshot{});
  EXPECT_EQ(buffer, "prefix:" + text);
}

// A sequential download proves its length when it reached the end, is not empty and agrees with
// the total if one is known. Ranges prove the total when, once ordered, they run from 0 to it
// without gap, overlap or empty piece.
TEST(RecordRules, CompletionProvesALength) {
  // An empty proven means that the completion gives no reliable length; it does not mean a length
  // of zero.
  struct Case {
    Completion completion;
    std::optional<std::uint64_t> proven;
  };
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Ranges are half-open. {10, 30} and {0, 10} meet at 10 and prove 30 in either order, whereas
  // {0, 10} and {11, 30} miss byte 10. Ten bytes against a total of 11 prove nothing, even with
  // eof set.
  const Case cases[] = {
      {CompletionSequential{.bytes = 10, .total = std::nullopt, .eof = true}, 10},
      {CompletionSequential{.bytes = 10, .total = 10, .eof = true}, 10},
      {CompletionSequential{.bytes = 10, .total = 11, .eof = true}, std::nullopt},
      {CompletionSequential{.bytes = 10, .total = std::nullopt, .eof = false}, std::nullopt},
      {CompletionSequential{.bytes = 0, .total = std::nullopt, .eof = true}, std::nullopt},
      {CompletionRanges{.total = 30, .ranges = R{{10, 30}, {0, 10}}}, 30},
      {CompletionRanges{.total = 30, .ranges = R{{0, 10}, {11, 30}}}, std::nullopt},  // a gap
      {CompletionRanges{.total = 30, .ranges = R{{0, 20}, {10, 30}}}, std::nullopt},  // an overlap
      {CompletionRanges{.total = 30, .ranges = R{{0, 0}, {0, 30}}}, std::nullopt},    // an empty range
      {CompletionRanges{.total = 30, .ranges = R{{0, 29}}}, std::nullopt},            // short of the total
      {CompletionRanges{.total = 30, .ranges = R{{1, 30}}}, std::nullopt},            // not from 0
      {CompletionRanges{.total = 30, .ranges = R{}}, std::nullopt},
      {CompletionRanges{.total = 0, .ranges = R{{0, 0}}}, std::nullopt},
  };
  // On a mismatch the completion is printed as record text, which identifies the failing case.
  for (const auto& c : cases) EXPECT_EQ(proven_length(c.completion), c.proven) << records::write(c.completion);
}

TEST(RecordRules, SnapshotEqualityComparesEveryField) {
  const AniSkipSnapshot a = samples::aniskip_snapshot();
  EXPECT_TRUE(aniskip_snapshot_eq(a, a));
  AniSkipSnapshot b = a;
  b.recovery.ending_result = "applied";
  EXPECT_FALSE(aniskip_snapshot_eq(a, b));
  // Restoring the copy before each change keeps the differences apart, so each failed comparison
  // is due to a single field.
  b = a;
  b.eligibility.reset();
  EXPECT_FALSE(aniskip_snapshot_eq(a, b));
  b = a;
  // Changes the kind inside a filled optional, so comparing just whether both sides have a value
  // would miss it.
  b.eligibility->kind = AniSkipEligibilityKind::catalog_title_n_to_n;
  EXPECT_FALSE(aniskip_snapshot_eq(a, b));
  b = a;
  b.proposal->query.consent_epoch = "e";
  EXPECT_FALSE(aniskip_snapshot_eq(a, b));
  AniSkipSnapshot n1 = a;
  n1.proposal->intervals.ending = SkipRange{.start_seconds = kNaN, .end_seconds = 1.0};
  // The copy has identical content, so the result below comes from the NaN bound. Code that uses
  // this comparison to detect changes will see one each time while such a bound is present.
  const AniSkipSnapshot n2 = n1;
  EXPECT_FALSE(aniskip_snapshot_eq(n1, n2));  // a NaN bound equals nothing, not even itself
}

}  // namespace
