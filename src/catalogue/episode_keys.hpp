// Episode keys and library folder names.
//
// Episodes are matched across the catalogue's pages, the library database, the download and follow ledgers and
// the files on disk by one short text, the `EpisodeKey`: the number the page shows, trimmed, with one trailing
// ".0" removed; case and leading zeros are kept, so "07" and "7" are different episodes. The display form
// (`canonical_episode_number`) pads whole numbers to two digits.
//
// A library folder may sit on a disk that Windows also reads, so names that become one path component follow
// the Windows component rules as well as the Linux limits (255 bytes, no NUL). All functions here are pure except
// `series_library_folder`, which looks at the series folder on disk through the episode file planner.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "catalogue/episode_planner.hpp"

namespace keldo::catalogue {


using EpisodeKey = std::string;

// White space trimmed from both ends (Unicode White_Space), then one trailing ".0" removed when the text is at
// least two bytes long: "5.0.0" gives "5.0", "5.00" stays, ".0" gives "".
EpisodeKey trim_episode_number(std::string_view text);

// Whole numbers written in decimal with at least two characters, the sign counting ("7" → "07", "-3" → "-3",
// "1e3" → "1000"); any other text stays as its key ("1.5", "SP", "12a").
std::string canonical_episode_number(std::string_view text);

// The text parsed as a decimal floating-point number (optional sign, digits, optional fraction and exponent,
// and the words "inf", "infinity" and "nan" in any case); nothing when it does not parse. No white space is
// accepted. Overflow gives an infinity and underflow zero, as a correctly rounded parse does.
std::optional<double> parse_decimal_float(std::string_view text);

// The nine characters that Windows refuses in a component and every white-space character become "_".
std::string language_folder_label(std::string_view text);

// The text with the nine reserved characters replaced by "_", or an error when the result cannot be one
// component of a path: empty, "." or "..", ending in "." or blank, longer than 255 bytes, holding NUL or a
// control character, not valid UTF-8, or a reserved Windows device name ("CON", "COM1", "LPT²", …).
// Errors: "Unsafe library component", "Unsafe Windows library component".
base::Result<std::string> safe_library_component(std::string_view text);

// The series' own folder under the library root — root / "completi" or "in_corso" / language / title — planned
// by the episode file planner with the sibling-folder search on.
base::Result<EpisodeFilePlan> series_library_folder(const AnimeMetadata& series,
                                                    const std::filesystem::path& library_root);

// The plan narrowed to the one episode whose key is `key` (byte for byte), which must be missing locally.
// Errors (Italian, shown to the user): "Chiave episodio non disponibile o ambigua.",
// "File già presente o associazione locale non verificabile: riapri la scheda.".
base::Result<EpisodeFilePlan> resolve_episode_key(const EpisodeFilePlan& plan, std::string_view key);

// Episode key → its raw labels, both ordered by bytes.
using EpisodeLabelMap = std::map<std::string, std::set<std::string>>;

// A walk over an `EpisodeLabelMap` in ascending key order that skips the keys of an optional exclusion set.
// The map and the set must outlive the cursor.
class EpisodeLabelCursor {
 public:
  explicit EpisodeLabelCursor(const EpisodeLabelMap& entries, const std::set<std::string>* exclude = nullptr)
      : at_(entries.begin()), end_(entries.end()), exclude_(exclude) {}

 private:
  friend std::optional<std::pair<std::string, std::string>> next_unique_episode_label(EpisodeLabelCursor&);
  EpisodeLabelMap::const_iterator at_;
  EpisodeLabelMap::const_iterator end_;
  const std::set<std::string>* exclude_;
};

// One step of the walk: the next key not excluded, with the first of its labels; nothing at the end. A key
// without labels has nothing to record and is passed over.
std::optional<std::pair<std::string, std::string>> next_unique_episode_label(EpisodeLabelCursor& cursor);

}  // namespace keldo::catalogue
