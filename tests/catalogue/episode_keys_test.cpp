/*
 * Checks how episode numbers, languages and titles become keys and folder names, and how those
 * lead to local files. The number tests cover trimming, padding and the float grammar beneath
 * them. The folder tests build a series, plan its folder under a temporary root and look at the
 * state of each episode. Such a plan is then narrowed to one episode by its key, which is refused
 * when the key is ambiguous or the file is not known to be missing. The last test walks a label
 * map through a cursor.
 */
#include "catalogue/episode_keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "catalogue_test_util.hpp"

namespace keldo::catalogue {
namespace {

TEST(EpisodeKey, TrimsBlanksAndOneTrailingPointZero) {
  // One ending of exactly .0 is removed, once: 5.0.0 becomes 5.0, while 5.00 does not end that way
  // and stays. Leading zeros stay too, and .0 alone leaves an empty key. Blanks include the
  // ideographic and the no-break space.
  const std::pair<std::string, std::string> cases[] = {
      {" 12 ", "12"},   {"12.0", "12"},       {"12.5", "12.5"}, {"0.0", "0"},   {"OAV", "OAV"},
      {"5.0.0", "5.0"}, {"5.00", "5.00"},     {".0", ""},       {"0", "0"},     {"07", "07"},
      {"sp", "sp"},     {"\u3000 9.0\u00A0", "9"}, {"", ""},    {" \t", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_episode_number(input), expected) << input;
}

TEST(EpisodeKey, CanonicalNumberPadsWholeNumbersOnly) {
  // Whole numbers get at least two characters, so 7 gives 07 and -3 is already wide enough. Text
  // that is no finite decimal number comes back as it was: 1e400 overflows to infinity and stays,
  // whereas 1e-400 underflows to zero and gives 00. Whole values beyond 64 bits stop at the
  // integer limits, as 1e30 shows.
  const std::pair<std::string, std::string> cases[] = {
      {"5.0", "05"},   {"05", "05"}, {"100", "100"}, {"2.5", "2.5"}, {"S1E2", "S1E2"}, {"7", "07"},
      {"007", "07"},   {"12", "12"}, {"-3", "-3"},   {"0", "00"},    {"-0", "00"},     {"1e3", "1000"},
      {"1.5", "1.5"},  {"SP", "SP"}, {"12a", "12a"}, {"1,5", "1,5"}, {"inf", "inf"},   {"NaN", "NaN"},
      {"+4", "04"},    {"4.", "04"}, {".5", ".5"},   {" 3 ", "03"},  {"1e400", "1e400"}, {"1e-400", "00"},
      {"1e30", "9223372036854775807"}, {"-1e30", "-9223372036854775808"}, {"0x10", "0x10"}, {"+-1", "+-1"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonical_episode_number(input), expected) << input;
}

// The whole text must match, so blanks, digit separators, hexadecimal and nan with a payload are
// refused. Callers that accept padded input have to trim it first.
TEST(EpisodeKey, DecimalFloatGrammar) {
  EXPECT_EQ(parse_decimal_float("1.5"), 1.5);
  EXPECT_EQ(parse_decimal_float("-2E2"), -200.0);
  EXPECT_TRUE(std::isinf(*parse_decimal_float("Infinity")));
  // NaN never compares equal, not even to itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(*parse_decimal_float("-nan")));
  for (const char* bad : {"", ".", "e5", "1e", "1e+", " 1", "1 ", "1_000", "nan(1)", "0x1p3", "--1", "1.2.3"})
    EXPECT_FALSE(parse_decimal_float(bad).has_value()) << bad;
}

TEST(LibraryFolder, LanguageLabelReplacesReservedAndWhiteSpace) {
  EXPECT_EQ(language_folder_label("sub ita"), "sub_ita");
  EXPECT_EQ(language_folder_label("ita"), "ita");
  // Each reserved or blank character becomes one underscore. The no-break space is two bytes long
  // but still gives a single underscore.
  EXPECT_EQ(language_folder_label("a<b>c:d\"e/f\\g|h?i*j\tk\u00A0l"), "a_b_c_d_e_f_g_h_i_j_k_l");
}

TEST(LibraryFolder, SafeComponentTable) {
  struct Case {
    std::string input;
    std::string expected;  // empty: an error with `error`
    std::string error;
  };
  const std::string kUnsafe = "Unsafe library component";
  const std::string kWindows = "Unsafe Windows library component";
  // Slash, colon and question mark are replaced, but control characters, a trailing dot or blank
  // and invalid UTF-8 are refused. Device names are compared without case and up to the first dot,
  // so NUL.txt fails; COM needs one digit, superscripts included, so COM and COM10 pass. The limit
  // is 255 bytes. The explicit length 10 keeps the embedded NUL in its case.
  const Case cases[] = {
      {"Serie/Uno: Parte 1", "Serie_Uno_ Parte 1", ""},
      {"Nome.", "", kUnsafe},
      {"Nome ", "", kUnsafe},
      {"", "", kUnsafe},
      {".", "", kUnsafe},
      {"..", "", kUnsafe},
      {"con", "", kWindows},
      {"Aux.Serie", "", kWindows},
      {"NUL.txt", "", kWindows},
      {"lpt9", "", kWindows},
      {"COM10", "COM10", ""},
      {"com\u00B2", "", kWindows},
      {"LPT\u00B9.mkv", "", kWindows},
      {"COM", "COM", ""},
      {"Console", "Console", ""},
      {"Nome\x01Serie", "", kWindows},
      {"Nome\u0085Serie", "", kWindows},
      {std::string("Nome\0Serie", 10), "", kWindows},
      {"bad\xFFutf8", "", kUnsafe},
      {"?", "_", ""},
      {".hidden", ".hidden", ""},
      {" leading", " leading", ""},
      {"Città di Notte", "Città di Notte", ""},
      {std::string(255, 'a'), std::string(255, 'a'), ""},
      {std::string(256, 'a'), "", kUnsafe},
  };
  for (const auto& c : cases) {
    const auto result = safe_library_component(c.input);
    // The error column decides which branch applies, so a case that expects failure must name its
    // text.
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().internal;
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error().internal, c.error) << c.input;
    }
  }
}

TEST(LibraryFolder, ThreeHundredByteTitleIsRefusedAndStopsTheFolder) {
  // 150 two-byte letters: 150 characters but 300 bytes, beyond what one Linux component holds.
  std::string title;
  // U+00E8 takes two bytes in UTF-8; the size check below guards against a source encoding that
  // would change this.
  for (int i = 0; i < 150; ++i) title += "\u00E8";
  ASSERT_EQ(title.size(), 300u);
  EXPECT_EQ(safe_library_component(title).error().internal, "Unsafe library component");

  TempDir root;
  AnimeMetadata series;
  series.title = title;
  series.status = "finito";
  series.language = "ita";
  const auto plan = series_library_folder(series, root.path());
  // Status and language are valid here, so the title alone stops the plan, and its error text
  // comes through unchanged.
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().internal, "Unsafe library component");
}

// The title doubles as the file name looked for in the series folder, as the test with an existing
// file shows.
EpisodeRecord episode(std::string number, std::string title) {
  return EpisodeRecord{std::move(number), 0.0, std::move(title), "https://animeworld.so/play/x/1"};
}

TEST(LibraryFolder, SeriesFolderFromStatusLanguageAndTitle) {
  TempDir root;
  AnimeMetadata series;
  series.title = "Serie: Uno";
  series.status = "finito";
  series.language = "sub ita";
  series.episodes = {episode("1", "Episodio 01.mp4")};
  auto plan = series_library_folder(series, root.path());
  ASSERT_TRUE(plan.has_value()) << plan.error().internal;
  // The parts follow different rules: the blank in the language becomes an underscore, while the
  // one in the title stays and only its colon is replaced.
  EXPECT_EQ(plan->folder, root.path() / "completi" / "sub_ita" / "Serie_ Uno");
  ASSERT_EQ(plan->episodes.size(), 1u);
  EXPECT_EQ(plan->episodes[0].state, LocalFileState::missing);

  series.status = "Finito";  // the comparison is exact
  plan = series_library_folder(series, root.path());
  ASSERT_TRUE(plan.has_value());
  // Anything but the exact text finito lands in in_corso, so a change of case moves the series to
  // another folder.
  EXPECT_EQ(plan->folder, root.path() / "in_corso" / "sub_ita" / "Serie_ Uno");

  series.language = "";
  // An empty language would drop a folder level, so it is refused like an empty title.
  EXPECT_EQ(series_library_folder(series, root.path()).error().internal, "Unsafe library component");
}

TEST(LibraryFolder, SeriesFolderSeesAnExistingFile) {
  TempDir root;
  AnimeMetadata series;
  series.title = "Serie";
  series.status = "in corso";
  series.language = "ita";
  series.episodes = {episode("1", "Serie Ep 01.mp4"), episode("2", "Serie Ep 02.mp4")};
  const auto folder = root.path() / "in_corso" / "ita" / "Serie";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // plan is made.
  std::ofstream(folder / "Serie Ep 01.mp4") << "x";
  const auto plan = series_library_folder(series, root.path());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->episodes[0].state, LocalFileState::present);
  EXPECT_TRUE(plan->episodes[0].exists);
  EXPECT_EQ(plan->episodes[1].state, LocalFileState::missing);

  // A known key whose file is already present is refused, which keeps a second download from being
  // planned over it.
  EXPECT_EQ(resolve_episode_key(*plan, "1").error().text(),
            "File già presente o associazione locale non verificabile: riapri la scheda.");
  // Success returns a plan cut down to the one episode, with the folder unchanged.
  const auto one = resolve_episode_key(*plan, "2");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->episodes.size(), 1u);
  EXPECT_EQ(one->episodes[0].episode_number, "2");
  EXPECT_EQ(one->folder, plan->folder);
}

TEST(ResolveEpisodeKey, AbsentOrSharedKeyIsRefused) {
  EpisodeFilePlan plan;
  plan.folder = "/lib/x";
  // Key 2 is entered twice to make it ambiguous; the other keys are unique.
  for (const char* key : {"1", "2", "2", "SP"}) {
    PlannedEpisode e;
    e.episode_number = key;
    e.state = LocalFileState::missing;
    plan.episodes.push_back(e);
  }
  // Index 3 is SP. Its key is unique, so the refusal below comes from its state and carries the
  // other message.
  plan.episodes[3].state = LocalFileState::not_verifiable;
  EXPECT_EQ(resolve_episode_key(plan, "2").error().text(), "Chiave episodio non disponibile o ambigua.");
  EXPECT_EQ(resolve_episode_key(plan, "3").error().text(), "Chiave episodio non disponibile o ambigua.");
  // Keys are compared as text: 01 does not find 1, so callers must pass the key exactly as
  // planned.
  EXPECT_EQ(resolve_episode_key(plan, "01").error().text(), "Chiave episodio non disponibile o ambigua.");
  EXPECT_EQ(resolve_episode_key(plan, "SP").error().text(),
            "File già presente o associazione locale non verificabile: riapri la scheda.");
  EXPECT_TRUE(resolve_episode_key(plan, "1").has_value());
}

TEST(UniqueEpisodeLabels, AscendingKeysFirstLabelExclusionsSkipped) {
  // Key 2 will be excluded and 3 has no labels, so neither may appear. Key 1 yields its first
  // label, 01.
  const EpisodeLabelMap entries = {{"10", {"10"}}, {"2", {"2.0", "2"}}, {"1", {"01", "1"}}, {"3", {}}};
  const std::set<std::string> exclude = {"2"};
  EpisodeLabelCursor cursor(entries, &exclude);
  std::vector<std::pair<std::string, std::string>> seen;
  while (auto next = next_unique_episode_label(cursor)) seen.push_back(*next);
  const std::vector<std::pair<std::string, std::string>> expected = {{"1", "01"}, {"10", "10"}};
  EXPECT_EQ(seen, expected);

  // Without an exclusion set key 2 returns, making three results from four entries; the one
  // without labels is still passed over.
  EpisodeLabelCursor all(entries);
  std::size_t count = 0;
  while (next_unique_episode_label(all)) ++count;
  EXPECT_EQ(count, 3u);
}

}  // namespace
}  // namespace keldo::catalogue
