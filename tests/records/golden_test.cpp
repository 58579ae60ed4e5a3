// Golden texts: one stored text per record kind, byte for byte, and every record read back from its own text
// writes the same text again. Set KELDO_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "record_samples.hpp"

namespace records = keldo::records;
namespace samples = keldo::records::samples;

namespace {

// A failed write becomes text too, so the comparison shows the reason. That text is not JSON, so
// the reread test cannot mistake it for a record.
template <class T>
std::string text_of(const T& v) {
  auto w = records::write_text(v);
  return w ? *w : "write failed: " + w.error().internal;
}

// Hides the record type behind two functions, so that one list can hold different records.
struct Golden {
  std::string name;
  std::function<std::string()> write;
  std::function<std::string(std::string_view)> reread;
};

template <class T>
Golden golden(std::string name, T sample) {
  // The sample is captured by copy because the functions outlive this call. Reading uses the same
  // T, which ties the text to the type that wrote it.
  return {std::move(name), [sample] { return text_of(sample); },
          [](std::string_view text) {
            auto v = records::read<T>(text);
            return v ? text_of(*v) : "read failed: " + v.error().internal;
          }};
}

// A name is also the stem of the stored file, so names must stay unique, and renaming an entry
// means renaming its file.
std::vector<Golden> all_goldens() {
  return {
      golden("Proof-sequential", samples::proof_sequential()),
      golden("Proof-ranges", samples::proof_ranges()),
      golden("Notice", samples::notice()),
      golden("DownloadSettings", samples::download_settings()),
      golden("CalendarState", samples::calendar_state()),
      golden("SavedWindow", samples::saved_window()),
      golden("OpenedDatabasesRegistry", samples::registry()),
      golden("AcquisitionStatus", samples::acquisition_status()),
      golden("AniListSelection", samples::anilist_selection()),
      golden("MyAnimeListSelection", samples::myanimelist_selection()),
      golden("CustomMetadata", samples::custom_metadata()),
      golden("TitlePreference", records::TitlePreference::romaji),
      golden("MetadataCatalog", records::MetadataCatalog::ani_list),
      golden("LanguageEvidence", records::LanguageEvidence::fallback),
      golden("Cache", samples::synopsis_cache()),
      golden("SynopsisReferenceEvidence", samples::synopsis_reference_evidence()),
      golden("TitleVariantCache", samples::title_variant_cache()),
      golden("AniSkipCatalogCache", samples::aniskip_catalog_cache()),
      golden("AniSkipSourceEpisodeLabels", samples::aniskip_catalog_cache().labels),
      golden("LocalIntervals", samples::proposal().intervals),
      golden("Mapping", samples::mapping()),
      golden("Query", samples::proposal().query),
      golden("Proposal", samples::proposal()),
      golden("Record", samples::skip_record()),
      golden("RecordPolicy", samples::record_policy()),
      golden("EpisodeTimeline", samples::episode_timeline()),
      golden("EpisodeIdentity", samples::episode_identity()),
      golden("V2Progress", samples::v2_progress()),
      golden("V2ProgressIndex", samples::v2_progress_index()),
      golden("PlayerSnapshot", samples::player_snapshot()),
  };
}

std::string golden_path(const std::string& name) {
  return std::string(KELDO_SOURCE_DIR) + "/tests/records/golden/" + name + ".json";
}

std::string read_file(const std::string& path) {
  // Binary mode keeps line ends untranslated, as the comparison is byte for byte. A file that
  // cannot be opened reads as empty text and shows up as a mismatch.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RecordGolden, WriterProducesTheStoredText) {
  // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("KELDO_UPDATE_GOLDEN") != nullptr;
  for (const auto& g : all_goldens()) {
    const std::string text = g.write();
    if (update) {
      // The temporary stream closes at the end of this statement. The folder must already exist,
      // and an update run compares nothing.
      std::ofstream(golden_path(g.name), std::ios::binary) << text;
      continue;
    }
    EXPECT_EQ(text, read_file(golden_path(g.name))) << g.name;
  }
}

// Leaves the stored files alone: the text written now is read and written again, which shows that
// reading loses nothing the writer puts out.
TEST(RecordGolden, EveryRecordReadFromItsTextWritesItBack) {
  for (const auto& g : all_goldens()) {
    const std::string text = g.write();
    EXPECT_EQ(g.reread(text), text) << g.name;
  }
}

}  // namespace
