// The reader's error texts and positions, and the reading rules that differ between records: object or array
// form, defaults, optional fields, strict records, enumerations and data enumerations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "record_samples.hpp"

namespace records = keldo::records;
using namespace keldo::records;

namespace {

// The reading error's full text, or "ok" followed by the record written back.
template <class T>
std::string outcome(std::string_view text) {
  // T is given explicitly because it cannot be deduced from the text. It selects both the reading
  // rules and the type name that appears in messages.
  auto v = records::read<T>(text);
  // The internal text carries the message with its position, so a row pins the wording and the
  // place together.
  if (!v) return v.error().internal;
  // Writing the record back makes the reader's choices visible: defaults are filled in, skipped
  // keys are gone, and fields come in the record's own order. The first row gives its keys in
  // reverse and still gets version, width, height, maximized.
  auto w = records::write_text(*v);
  // The marker separates a record that was read but could not be written from a reading error. No
  // row expects it, so such a failure shows up as a mismatch.
  return "ok " + (w ? *w : std::string("<unwritable>"));
}

// One row of the table: which record to read, the stored text, and the full outcome. A row expects
// either an error message or a text starting with "ok", so accepted and refused input can stand
// side by side.
struct Case {
  // A plain function pointer is enough because every outcome<T> has the same signature whatever T
  // is. This lets one table mix records, enumerations and service answers.
  std::string (*read)(std::string_view);
  // Values under unknown keys still have to be well formed, although nothing is kept of them.
  // 1e400 and a lone surrogate escape pass there, while 01, a bare minus sign, the escape \q and a
  // comma before the closing bracket are refused. As a C string, the text ends at its first zero
  // byte, so a row cannot contain one.
  const char* text;
  const char* expected;
};

// Records can be read as objects or as arrays in field order, and absent values differ between the
// two. An optional field may be left out of an object: Cache without excerpt reads as null. The
// array form ["s","f"] fails, because an optional element must be written as null. Fields with a
// default may be missing from the end of an array too: CalendarState accepts five of its seven
// elements and fills times and claim_pending, but four are too few. A default covers absence only,
// so "times":null is a type error.
TEST(RecordReader, ErrorTextsAndPositions) {
  // Number rows probe the edges of each type. For u32, 4294967295 is accepted and 4294967296 is an
  // invalid value. One past the largest usize is already read as a floating point number, so it
  // fails as a wrong type instead. A floating point field takes the integer 1280 and writes
  // 1280.0, whereas an integer field refuses 1.0. Strict records reject unknown keys, and
  // strictness is not inherited: V2Progress refuses extra at its own level but lets it pass inside
  // identity. Repeated struct fields are errors, but in the editions map the later entry wins, so
  // "a" ends with position 3.
  const Case cases[] = {
      // Object and array forms of a plain record.
      {outcome<SavedWindow>, R"({"maximized":false,"height":720.0,"width":1280,"version":1})",
       R"(ok {"version":1,"width":1280.0,"height":720.0,"maximized":false})"},
      {outcome<SavedWindow>, "[4294967295, 1280.0, 720.0, false]\n",
       R"(ok {"version":4294967295,"width":1280.0,"height":720.0,"maximized":false})"},
      {outcome<SavedWindow>, "[1, 2]", "invalid length 2, expected struct SavedWindow with 4 elements at line 1 column 6"},
      {outcome<SavedWindow>, "[1,2,3,true,5]", "trailing characters at line 1 column 13"},
      {outcome<SavedWindow>, "[1,2,3,true,]", "trailing comma at line 1 column 13"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2})", "missing field `maximized` at line 1 column 34"},
      {outcome<SavedWindow>, R"({"version":1,"version":1,"width":1,"height":2,"maximized":true})",
       "duplicate field `version` at line 1 column 22"},
      {outcome<SavedWindow>, R"({"version":1.0,"width":1,"height":2,"maximized":true})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {outcome<SavedWindow>, R"({"version":4294967296,"width":1,"height":2,"maximized":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {outcome<SavedWindow>, R"({"version":1,"width":null,"height":2,"maximized":true})",
       "invalid type: null, expected f64 at line 1 column 25"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 51"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":{"x":[1,{}]}})",
       R"(ok {"version":1,"width":1.0,"height":2.0,"maximized":true})"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":[1,})",
       "expected value at line 1 column 63"},
      // A skipped value is scanned for its form only.
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":[1e400,"\udc00",-0.5E-3]})",
       R"(ok {"version":1,"width":1.0,"height":2.0,"maximized":true})"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":[1,]})", "expected value at line 1 column 63"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":{"a":1,}})", "key must be a string at line 1 column 67"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":[1 2]})", "expected `,` or `]` at line 1 column 63"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":-})", "invalid number at line 1 column 61"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":1.})", "invalid number at line 1 column 62"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":1e})", "invalid number at line 1 column 62"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":01})", "invalid number at line 1 column 61"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":{"a" 1}})", "expected `:` at line 1 column 65"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":{"a":1)", "EOF while parsing an object at line 1 column 65"},
      {outcome<SavedWindow>, R"({"version":1,"width":1,"height":2,"maximized":true,"later":"\q"})", "invalid escape at line 1 column 62"},
      {outcome<SavedWindow>, "{\"version\":1,\"width\":1,\"height\":2,\"maximized\":true}\n", R"(ok {"version":1,"width":1.0,"height":2.0,"maximized":true})"},
      {outcome<SavedWindow>, "{\"version\":1,\"width\":1,\"height\":2,\"maximized\":true} {}", "trailing characters at line 1 column 53"},
      {outcome<SavedWindow>, "true", "invalid type: boolean `true`, expected struct SavedWindow at line 1 column 4"},
      {outcome<SavedWindow>, "\"w\"", "invalid type: string \"w\", expected struct SavedWindow at line 1 column 3"},
      {outcome<SavedWindow>, "", "EOF while parsing a value at line 1 column 0"},
      {outcome<SavedWindow>, "{\"Width\":1}", "missing field `version` at line 1 column 11"},
      // Integer kinds and their names.
      {outcome<DownloadSettings>, R"({"max_parallel_episodes":3.0,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":12})",
       "invalid type: floating point `3.0`, expected usize at line 1 column 28"},
      {outcome<DownloadSettings>, R"([-1,4,8,12])", "invalid value: integer `-1`, expected usize at line 1 column 3"},
      {outcome<DownloadSettings>, R"([0,4,8,18446744073709551615])",
       R"(ok {"max_parallel_episodes":0,"max_connections_per_file":4,"max_connections_per_host":8,"max_total_connections":18446744073709551615})"},
      {outcome<DownloadSettings>, R"([0,4,8,18446744073709551616])",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 27"},
      {outcome<OpenedDatabasesRegistry>, R"({"version":256,"databases":[]})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {outcome<OpenedDatabasesRegistry>, R"({"version":1,"databases":[]})", R"(ok {"version":1,"databases":[]})"},
      {outcome<OpenedDatabasesRegistry>, R"({"version":1,"databases":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {outcome<OpenedDatabasesRegistry>, R"({"version":1,"databases":[["i",7]]})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {outcome<SourceReference>, R"({"id":-5,"url":"u"})", R"(ok {"id":-5,"url":"u"})"},
      {outcome<SourceReference>, R"({"id":9223372036854775808,"url":"u"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {outcome<Excerpt>, R"({"text":"t","article":"a","revision":-1,"qid":"q","license_url":"l","license_name":"n"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {outcome<Excerpt>, R"({"article":"a","revision":1})", "missing field `text` at line 1 column 28"},
      {outcome<AniSkipCatalogCache>, R"({"source":"s","fingerprint":"f","mal_id":4294967296,"labels":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {outcome<AniSkipCatalogCache>, R"({"source":"s","fingerprint":"f","mal_id":1})", "missing field `labels` at line 1 column 43"},
      {outcome<AniListSelection>, R"({"id":1,"title":"t","episodes":-1})", "invalid value: integer `-1`, expected usize at line 1 column 33"},
      {outcome<AniListSelection>, R"({"id":1,"title":"t","episodes":1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 34"},
      {outcome<AniListSelection>, R"({"id":1})", "missing field `title` at line 1 column 8"},
      // Optional fields and defaults.
      {outcome<CalendarState>, R"({"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4,"consumed_ms":5})",
       R"(ok {"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4,"consumed_ms":5,"times":[],"claim_pending":false})"},
      {outcome<CalendarState>, "[1,2,3,4,5]",
       R"(ok {"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4,"consumed_ms":5,"times":[],"claim_pending":false})"},
      {outcome<CalendarState>, "[1,2,3,4,5,[6]]",
       R"(ok {"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4,"consumed_ms":5,"times":[6],"claim_pending":false})"},
      {outcome<CalendarState>, "[1,2,3,4]", "invalid length 4, expected struct CalendarState with 7 elements at line 1 column 9"},
      {outcome<CalendarState>, "[1,2,3,4,5,[],true,8]", "trailing characters at line 1 column 20"},
      {outcome<CalendarState>, R"({"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4})", "missing field `consumed_ms` at line 1 column 62"},
      {outcome<CalendarState>, R"({"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4,"consumed_ms":5,"times":null})",
       "invalid type: null, expected a sequence at line 1 column 90"},
      {outcome<CalendarState>, R"({"presence":1,"epoch":2,"appointment_ms":3,"baseline_rowid":4,"consumed_ms":5,"claim_pending":null})",
       "invalid type: null, expected a boolean at line 1 column 98"},
      {outcome<AcquisitionStatus>, R"({"phase":"ready","message":"m"})",
       R"(ok {"phase":"ready","message":"m","checked_at":null,"poster_mime":null,"references":{"anilist":null,"myanimelist":null}})"},
      {outcome<AcquisitionStatus>, R"({"phase":"ready","message":"m","references":null})",
       "invalid type: null, expected struct SourceReferences at line 1 column 48"},
      {outcome<AcquisitionStatus>, R"(["error","m",null,null])",
       R"(ok {"phase":"error","message":"m","checked_at":null,"poster_mime":null,"references":{"anilist":null,"myanimelist":null}})"},
      {outcome<AcquisitionStatus>, R"(["error","m",null])", "invalid length 3, expected struct AcquisitionStatus with 5 elements at line 1 column 18"},
      {outcome<AcquisitionStatus>, R"({"poster_mime":null})", "missing field `phase` at line 1 column 20"},
      {outcome<Cache>, R"(["s","f"])", "invalid length 2, expected struct Cache with 3 elements at line 1 column 9"},
      {outcome<Cache>, R"({"source":"s","fingerprint":"f","excerpt":null})", R"(ok {"source":"s","fingerprint":"f","excerpt":null})"},
      {outcome<Cache>, R"({"source":"s","fingerprint":"f"})", R"(ok {"source":"s","fingerprint":"f","excerpt":null})"},
      {outcome<CustomMetadata>, "{}", R"(ok {"title":null,"description":null,"poster_mime":null})"},
      {outcome<CustomMetadata>, R"({"title":null,"description":null,"poster_mime":null})", R"(ok {"title":null,"description":null,"poster_mime":null})"},
      {outcome<SynopsisReferenceEvidence>, R"({"generation":"g","myanimelist_conflict":false,"anilist_conflict":false})",
       "missing field `references` at line 1 column 72"},
      {outcome<PlaybackProgress>, R"({"position_seconds":12.5,"watched":false})",
       R"(ok {"position_seconds":12.5,"duration_seconds":null,"watched":false,"updated_at":null})"},
      {outcome<PlaybackProgress>, "[12.5,null,false,null]",
       R"(ok {"position_seconds":12.5,"duration_seconds":null,"watched":false,"updated_at":null})"},
      {outcome<PlaybackProgress>, "[12.5]", "invalid length 1, expected struct PlaybackProgress with 4 elements at line 1 column 6"},
      {outcome<Query>, R"({"mapping":{"mal_id":1,"episode":2,"duration_ms":3,"confirmed":false},"binding":"b"})",
       R"(ok {"mapping":{"mal_id":1,"episode":2,"duration_ms":3,"confirmed":false},"binding":"b","automatic":true,"source_generation":null,"consent_epoch":null})"},
      {outcome<Query>, R"([[1,2,3,false],"b"])",
       R"(ok {"mapping":{"mal_id":1,"episode":2,"duration_ms":3,"confirmed":false},"binding":"b","automatic":true,"source_generation":null,"consent_epoch":null})"},
      {outcome<Query>, R"([[1,2,3]])", "invalid length 3, expected struct Mapping with 4 elements at line 1 column 8"},
      // Strict records.
      {outcome<LocalIntervals>, "{}", R"(ok {"opening":null,"ending":null})"},
      {outcome<LocalIntervals>, R"({"opening":null,"ending":null,"x":null})",
       "unknown field `x`, expected `opening` or `ending` at line 1 column 33"},
      {outcome<Mapping>, R"({"mal_id":1,"Episode":2})",
       "unknown field `Episode`, expected one of `mal_id`, `episode`, `duration_ms`, `confirmed` at line 1 column 21"},
      {outcome<SkipRange>, R"({"start_seconds":0,"end_seconds":90})", R"(ok {"start_seconds":0.0,"end_seconds":90.0})"},
      {outcome<EpisodeIdentity>, R"({"series_id":"s","episode_id":"e","edition_id":"d","extra":1})",
       R"(ok {"series_id":"s","episode_id":"e","edition_id":"d"})"},
      {outcome<V2Progress>, R"({"identity":{"series_id":"s","episode_id":"e","edition_id":"d","extra":1},"progress":[1,null,true,null]})",
       R"(ok {"identity":{"series_id":"s","episode_id":"e","edition_id":"d"},"progress":{"position_seconds":1.0,"duration_seconds":null,"watched":true,"updated_at":null}})"},
      {outcome<V2Progress>, R"({"identity":["s","e","d"],"progress":[1,null,true,null],"extra":1})",
       "unknown field `extra`, expected `identity` or `progress` at line 1 column 63"},
      {outcome<V2Progress>, R"({"identity":["s","e","d"]})", "missing field `progress` at line 1 column 26"},
      {outcome<V2ProgressIndex>, R"({"series_id":"s","episode_id":"e","editions":{"b":[1,null,false,null],"a":[2,null,false,null],"a":[3,null,true,null]}})",
       R"(ok {"series_id":"s","episode_id":"e","editions":{"a":{"position_seconds":3.0,"duration_seconds":null,"watched":true,"updated_at":null},"b":{"position_seconds":1.0,"duration_seconds":null,"watched":false,"updated_at":null}}})"},
      {outcome<V2ProgressIndex>, R"({"series_id":"s","episode_id":"e","editions":[]})", "invalid type: sequence, expected a map at line 1 column 45"},
      {outcome<Record>, R"({"enabled":true,"mapping":null,"manual":{},"blocked":[true,false],"proposal":null,"accepted":null,"checked_at":null})",
       R"(ok {"enabled":true,"mapping":null,"manual":{"opening":null,"ending":null},"blocked":[true,false],"proposal":null,"accepted":null,"checked_at":null,"automatic_disabled":false,"automatic_binding":null})"},
      {outcome<Record>, R"({"enabled":true,"blocked":[true,false]})", "missing field `manual` at line 1 column 39"},
      {outcome<Record>, R"({"enabled":true,"manual":{},"blocked":[true]})", "invalid length 1, expected an array of length 2 at line 1 column 44"},
      {outcome<Record>, R"({"enabled":true,"manual":{},"blocked":[true,false,true]})", "trailing characters at line 1 column 51"},
      {outcome<Record>, R"({"enabled":true,"manual":{},"blocked":true})", "invalid type: boolean `true`, expected an array of length 2 at line 1 column 42"},
      {outcome<LegacyLookupProtection>, R"({"enabled":true,"blocked":[false,true],"automatic_binding":{"x":[1,2]},"other":1})",
       R"(ok {"enabled":true,"blocked":[false,true],"automatic_disabled":false,"automatic_binding":true})"},
      {outcome<LegacyLookupProtection>, R"({"enabled":true,"blocked":[false,true],"automatic_binding":null})",
       R"(ok {"enabled":true,"blocked":[false,true],"automatic_disabled":false,"automatic_binding":null})"},
      {outcome<LegacyLookupProtection>, R"({"enabled":true,"blocked":[false,true],"automatic_binding":{"x":}})", "expected value at line 1 column 65"},
      // Unit enumerations.
      {outcome<AcquisitionStatus>, R"({"phase":{"partial":null},"message":"m"})",
       R"(ok {"phase":"partial","message":"m","checked_at":null,"poster_mime":null,"references":{"anilist":null,"myanimelist":null}})"},
      {outcome<AcquisitionStatus>, R"({"phase":"Ready","message":"m"})",
       "unknown variant `Ready`, expected one of `not_requested`, `ready`, `partial`, `error`, `unsupported` at line 1 column 16"},
      {outcome<AcquisitionStatus>, R"({"phase":null,"message":"m"})", "expected value at line 1 column 10"},
      {outcome<AcquisitionStatus>, R"({"phase":7,"message":"m"})", "expected value at line 1 column 10"},
      {outcome<AcquisitionStatus>, R"({"phase":{"ready":1},"message":"m"})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {outcome<AcquisitionStatus>, R"({"phase":{"ready":null,"error":null},"message":"m"})", "expected value at line 1 column 22"},
      {outcome<AcquisitionStatus>, R"({"phase":{"ready":null)", "EOF while parsing an object at line 1 column 22"},
      {outcome<AcquisitionStatus>, R"({"phase":{},"message":"m"})", "expected value at line 1 column 11"},
      {outcome<AcquisitionStatus>, R"({"phase":{7:null},"message":"m"})", "invalid type: integer `7`, expected variant identifier at line 1 column 11"},
      {outcome<MetadataCatalog>, R"("ani_list")", R"(ok "ani_list")"},
      {outcome<MetadataCatalog>, R"( {"ani_list" : null} )", R"(ok "ani_list")"},
      {outcome<MetadataCatalog>, R"("anilist")", "unknown variant `anilist`, expected `my_anime_list` or `ani_list` at line 1 column 9"},
      {outcome<SkipSegment>, R"({"kind":"opening","start_seconds":0,"end_seconds":1,"verification":"Verified","origin":"Local"})",
       "unknown variant `opening`, expected one of `Opening`, `Ending`, `Mixed`, `Unknown` at line 1 column 17"},
      {outcome<SkipSegment>, R"({"kind":{"Opening":null},"start_seconds":0,"end_seconds":1,"verification":"Verified","origin":"Local"})",
       R"(ok {"kind":"Opening","start_seconds":0.0,"end_seconds":1.0,"verification":"Verified","origin":"Local"})"},
      // Data enumerations.
      {outcome<Completion>, R"({"Sequential":{"bytes":5,"eof":true}})", R"(ok {"Sequential":{"bytes":5,"total":null,"eof":true}})"},
      {outcome<Completion>, R"({"Sequential":[5,null,true]})", R"(ok {"Sequential":{"bytes":5,"total":null,"eof":true}})"},
      {outcome<Completion>, R"({"Sequential":[5,true]})", "invalid type: boolean `true`, expected u64 at line 1 column 21"},
      {outcome<Completion>, R"({"Sequential":[5]})", "invalid length 1, expected struct variant Completion::Sequential with 3 elements at line 1 column 17"},
      {outcome<Completion>, R"({"Ranges":{"total":9,"ranges":[[0,9,1]]}})", "trailing characters at line 1 column 37"},
      {outcome<Completion>, R"({"Ranges":{"total":9,"ranges":[[0]]}})", "invalid length 1, expected a tuple of size 2 at line 1 column 34"},
      {outcome<Completion>, R"({"Ranges":{"total":9,"ranges":[[0,9]]},"Sequential":{}})", "expected value at line 1 column 38"},
      {outcome<Completion>, R"({"Chunked":{}})", "unknown variant `Chunked`, expected `Sequential` or `Ranges` at line 1 column 10"},
      {outcome<Completion>, R"({"Ranges":7})", "invalid type: integer `7`, expected struct variant Completion::Ranges at line 1 column 11"},
      {outcome<Completion>, R"("Ranges")", "invalid type: unit variant, expected struct variant"},
      {outcome<Proof>, R"([1,2,3,"s","d",4,5,6,"h","Sequential"])", "invalid type: unit variant, expected struct variant at line 1 column 38"},
      {outcome<Proof>, R"({"item":1,"presence":2,"attempt":3,"stage":"s","destination":"d","device":4,"file":5,"bytes":6,"sha256":"h","completion":{"Sequential":{"bytes":6,"eof":true}},"later":1})",
       R"(ok {"item":1,"presence":2,"attempt":3,"stage":"s","destination":"d","device":4,"file":5,"bytes":6,"sha256":"h","completion":{"Sequential":{"bytes":6,"total":null,"eof":true}},"modified_ns":null,"changed_ns":null})"},
      // Answers of the skip-interval service.
      {outcome<ApiResponse>, R"({"found":false,"results":[],"statusCode":404})", R"(ok {"found":false,"results":[],"statusCode":404})"},
      {outcome<ApiResponse>, R"({"found":false,"statusCode":404})", "missing field `results` at line 1 column 32"},
      {outcome<ApiResponse>, R"({"found":true,"results":[],"statusCode":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 45"},
      {outcome<ApiResponse>, R"({"found":"yes","results":[],"statusCode":200})", "invalid type: string \"yes\", expected a boolean at line 1 column 14"},
      {outcome<ApiResponse>,
       R"({"found":true,"results":[{"interval":{"startTime":1.5,"endTime":90,"x":[]},"skipType":"op","skipId":"i","episodeLength":1420.1,"extra":{"a":null}}],"statusCode":200,"message":"ok"})",
       R"(ok {"found":true,"results":[{"interval":{"startTime":1.5,"endTime":90.0},"skipType":"op","skipId":"i","episodeLength":1420.1}],"statusCode":200})"},
      // Positions across lines.
      {outcome<SavedWindow>, "{\n  \"version\": 1,\n  \"width\": \"wide\"\n}", "invalid type: string \"wide\", expected f64 at line 3 column 17"},
  };
  // EXPECT_EQ keeps going after a mismatch, and the printed input identifies the row. Among the
  // later rows, a unit variant may be a plain string or an object with one key and null, so
  // "partial" and {"partial":null} read alike. A data variant needs the object form with exactly
  // one key, and its content may be an object or a full array. The bare string "Ranges" is
  // refused, without a position when it is the outermost value but with one inside a Proof. Fixed
  // pairs must have two elements: one gives a length error, three give trailing characters.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// Nesting is counted from the outermost value and goes on inside skipped keys, so a key the record
// does not know cannot be used to nest deeper than a known one. The two texts differ by a single
// bracket pair and so sit on either side of the limit.
TEST(RecordReader, RecursionLimitCountsFromTheOutermostValue) {
  // A record one level down, then 127 more levels inside a skipped key: the 129th level fails.
  const std::string deep = R"({"version":1,"width":1,"height":2,"maximized":true,"x":)" + std::string(127, '[') +
                           std::string(127, ']') + "}";
  // The record's brace is level 1 and the 127 brackets reach level 128, the deepest that is
  // accepted. The skipped value leaves no trace in the text written back.
  EXPECT_EQ(outcome<SavedWindow>(deep), R"(ok {"version":1,"width":1.0,"height":2.0,"maximized":true})");
  // One more bracket makes 129 levels. The brackets are balanced, so the text is well formed and
  // depth is the one thing left to refuse.
  const std::string deeper = R"({"version":1,"width":1,"height":2,"maximized":true,"x":)" + std::string(128, '[') +
                             std::string(128, ']') + "}";
  // The column is that of the bracket that goes too deep: 55 characters come before the first
  // bracket, and the 128th bracket stands at 55 + 128 = 183. Changing the text before the brackets
  // means recomputing this number.
  EXPECT_EQ(outcome<SavedWindow>(deeper), "recursion limit exceeded at line 1 column 183");
}

// The matchers turn a key or variant name into an enumerator and are called here without a reader.
// Their errors therefore have no position; the table above shows the same wording with line and
// column added.
TEST(RecordReader, FieldMatchers) {
  EXPECT_EQ(match_download_settings_field("max_total_connections"), DownloadSettingsField::max_total_connections);
  // Names match by exact case. DownloadSettings is not strict, so an unknown name maps to the
  // enumerator ignored and is no error, which is why this matcher returns the enumerator directly.
  EXPECT_EQ(match_download_settings_field("Max_total_connections"), DownloadSettingsField::ignored);
  // Strict records have a matcher that can fail, hence the value() call before comparing.
  EXPECT_EQ(match_local_intervals_field("ending").value(), LocalIntervalsField::ending);
  // A prefix of a known name is not a match. With two candidates the message joins them with "or";
  // the four names of the mapping below are listed after "one of".
  EXPECT_EQ(match_local_intervals_field("end").error().text(), "unknown field `end`, expected `opening` or `ending`");
  EXPECT_EQ(match_skip_range_field("end_seconds").value(), SkipRangeField::end_seconds);
  EXPECT_EQ(match_skip_mapping_field("x").error().text(),
            "unknown field `x`, expected one of `mal_id`, `episode`, `duration_ms`, `confirmed`");
  EXPECT_EQ(match_title_preference_variant("native").value(), TitlePreference::native);
  // Variant names follow the same rules as strict fields: case counts, and an unknown name is an
  // error that lists the choices in declaration order.
  EXPECT_EQ(match_title_preference_variant("Native").error().text(),
            "unknown variant `Native`, expected one of `current`, `source`, `romaji`, `native`");
}

// The named functions follow the same rules as read<T>, including the alternative forms, so
// callers can use either.
TEST(RecordReader, NamedReadersTakeTheWholeStoredText) {
  // The object form with a null value is accepted here as well, not just the plain string.
  EXPECT_EQ(deserialize_metadata_catalog(R"({"ani_list":null})").value(), MetadataCatalog::ani_list);
  EXPECT_EQ(deserialize_title_preference("\"source\"").value(), TitlePreference::source);
  // The value itself is valid and ends at column 10. The stray x at column 12 still fails the
  // call, because nothing but white space may follow the value.
  EXPECT_EQ(deserialize_language_evidence("\"observed\" x").error().internal, "trailing characters at line 1 column 12");
  // An empty list is a valid value and differs from a reading error.
  EXPECT_EQ(deserialize_aniskip_source_episode_labels("[]").value().size(), 0u);
  // The two forms may be mixed within one list. In the array form the episode number comes first
  // and the raw number second; the object form names its keys, so their order is free.
  auto labels = deserialize_aniskip_source_episode_labels(R"([["1","01"],{"raw_number":"2","episode_number":"2"}])");
  // Fatal, because the next statement dereferences the result.
  ASSERT_TRUE(labels);
  // Both entries come back as objects with episode_number first, whichever form they were read
  // from. The raw number "01" keeps its leading zero because it is a string.
  EXPECT_EQ(serialize_aniskip_source_episode_labels(*labels),
            R"([{"episode_number":"1","raw_number":"01"},{"episode_number":"2","raw_number":"2"}])");
  auto window = deserialize_saved_window(R"({"version":1,"width":1,"height":2,"maximized":true})");
  ASSERT_TRUE(window);
  // The text holds the integer 1, which the floating point field takes as 1.0.
  EXPECT_EQ(window->width, 1.0);
}

}  // namespace
