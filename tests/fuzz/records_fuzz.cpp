// fuzz-sources: src/base/json.cpp src/base/text.cpp src/records/*.cpp
// fuzz-corpus: tests/records/golden
// fuzz-libs: -licuuc -licudata
//
// Every record reader on arbitrary bytes: none crashes, every failure has a text, and a record that reads
// writes a text that reads back to a record writing the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/download_records.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/player_records.hpp"
#include "records/series_records.hpp"
#include "records/skip_records.hpp"
#include "records/state_records.hpp"

namespace records = keldo::records;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::string text_of(const T& v) {
  auto w = records::write_text(v);
  check(w.has_value());  // paths that were read are valid UTF-8
  return *w;
}

template <class T>
void round_trip(std::string_view text) {
  auto v = records::read_json<T>(text);
  if (!v) {
    check(!v.error().message.empty());
    return;
  }
  const std::string first = text_of(*v);
  auto again = records::read_json<T>(first);
  check(again.has_value());
  check(text_of(*again) == first);
}

template <class... T>
void round_trip_all(std::string_view text) {
  (round_trip<T>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace keldo::records;
  round_trip_all<Proof, Completion, Notice, DownloadSettings, CalendarState, SavedWindow, OpenedDatabasesRegistry,
                 AcquisitionStatus, AcquisitionPhase, LanguageEvidence, MetadataCatalog, TitlePreference,
                 SourceReferences, AniListSelection, MyAnimeListSelection, CustomMetadata, AnimeMetadata, Cache,
                 SynopsisReferenceEvidence, TitleVariantCache, AniSkipCatalogCache,
                 std::vector<AniSkipSourceEpisodeLabel>, EpisodeIdentity, PlaybackProgress, V2Progress,
                 V2ProgressIndex, LocalIntervals, EpisodeTimeline, Query, Proposal, Record, RecordPolicy,
                 LegacyLookupProtection, ApiResponse>(text);
  return 0;
}
