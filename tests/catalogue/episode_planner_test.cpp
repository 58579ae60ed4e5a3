/*
 * Checks how a series' episode list is matched with a folder on disk: planning gives each episode
 * a path and a state, and locating then picks the one file to play from that plan. Most tests fill
 * a real temporary folder, plan against it and compare the states in episode order. The plan is a
 * snapshot, while locating looks at the disk again, so a file removed between the two calls
 * changes the answer. The planner's last argument turns on the search among sibling folders.
 * Number reading and the video check are also tested directly.
 */
#include "catalogue/episode_planner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "catalogue_test_util.hpp"
#include "temp_dir.hpp"

namespace keldo::catalogue {
namespace {

namespace fs = std::filesystem;

// Each pair is an episode number and its title, and the title doubles as the planned file name.
// The series title and language matter too: the sibling search compares folder names with them.
AnimeMetadata series_with(std::vector<std::pair<std::string, std::string>> episodes) {
  AnimeMetadata series;
  series.title = "Titolo Serie";
  series.status = "in corso";
  series.language = "ITA";
  for (auto& [number, title] : episodes)
    series.episodes.push_back(EpisodeRecord{number, 0.0, title, "https://animeworld.so/play/t/" + number});
  return series;
}

using keldo::test::touch;  // makes the missing folders too

// States come out in the order of the episodes given to series_with, so expected lists are matched
// by position and not by episode number.
std::vector<LocalFileState> states(const EpisodeFilePlan& plan) {
  std::vector<LocalFileState> out;
  for (const auto& e : plan.episodes) out.push_back(e.state);
  return out;
}

// Both refusals come from the names alone, since the folder given does not exist. One bad name
// fails the whole plan instead of marking a single episode.
TEST(EpisodePlanner, NamesEqualIgnoringCaseCollide) {
  const auto series = series_with({{"1", "Episodio 1.mp4"}, {"2", "episodio 1.MP4"}});
  EXPECT_EQ(plan_episode_filenames(series, "/nowhere/x", false).error().internal, "Colliding episode filenames");
  // CON is a reserved device name on Windows, and an extension does not lift the reservation.
  const auto unsafe = series_with({{"1", "CON.mp4"}});
  EXPECT_EQ(plan_episode_filenames(unsafe, "/nowhere/x", false).error().internal,
            "Unsafe Windows library component");
}

TEST(EpisodePlanner, NumberedFilesDecidePresenceAndAmbiguity) {
  TempDir dir;
  // This and the next file both read as number 1 ("01" loses its zero), so episode 1 has two
  // candidates and becomes ambiguous.
  touch(dir.path() / "Serie Ep 01.mkv");
  touch(dir.path() / "Serie ep 1 (v2).mkv");
  // Subtitles do not count as an episode file, so episode 3 stays missing although its number
  // matches.
  touch(dir.path() / "Serie Ep 03.srt");
  // Found by number only, as no Quarto.mp4 exists. Quinto.mp4 below is the opposite case: found by
  // its planned name, with no number in it.
  touch(dir.path() / "Serie Episodio 4.mp4");
  touch(dir.path() / "Quinto.mp4");
  const auto series =
      series_with({{"1", "Primo.mp4"}, {"3", "Terzo.mp4"}, {"4", "Quarto.mp4"}, {"5", "Quinto.mp4"}, {"6", "Sesto"}});
  const auto plan = plan_episode_filenames(series, dir.path(), false);
  ASSERT_TRUE(plan.has_value());
  const std::vector<LocalFileState> expected = {LocalFileState::ambiguous, LocalFileState::missing,
                                                LocalFileState::present, LocalFileState::present,
                                                LocalFileState::missing};
  EXPECT_EQ(states(*plan), expected);
  // A missing episode still gets a path, the folder plus the title as given, with no extension
  // added.
  EXPECT_EQ(plan->episodes[4].path, dir.path() / "Sesto");
  EXPECT_TRUE(plan->episodes[3].exists);
  // The flag is false for an ambiguous episode even though files for it are on disk.
  EXPECT_FALSE(plan->episodes[0].exists);
}

TEST(EpisodePlanner, SiblingSearchForTheDefaultFolder) {
  TempDir root;
  const auto series = series_with({{"1", "Uno.mp4"}});
  const fs::path wanted = root.path() / "Titolo Serie";

  // Here the parent folder is absent as well. That gives missing, not an error and not
  // not_verifiable.
  auto plan = plan_episode_filenames(series, root.path() / "absent" / "Titolo Serie", true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::missing});

  // Two spaces instead of one: the sibling still matches, and the plan's folder becomes the one
  // found on disk, not the one asked for.
  fs::create_directory(root.path() / "Titolo  Serie");
  touch(root.path() / "Titolo  Serie" / "Uno.mp4");
  plan = plan_episode_filenames(series, wanted, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->folder, root.path() / "Titolo  Serie");
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::present});

  // Without the search the given folder alone counts.
  plan = plan_episode_filenames(series, wanted, false);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::missing});

  // The title followed by the language counts as a second match. With two matching siblings
  // neither is chosen, and the episode turns ambiguous although Uno.mp4 lies in one of them.
  fs::create_directory(root.path() / "Titolo Serie ITA");
  plan = plan_episode_filenames(series, wanted, true);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::ambiguous});
}

TEST(EpisodePlanner, OversizedOrUnreadableFolderIsNotVerifiable) {
  TempDir dir;
  // One entry over the limit of 2000. The listing is then not trusted to be complete, so the
  // episode is not_verifiable instead of missing.
  for (int i = 0; i < 2001; ++i) touch(dir.path() / ("f" + std::to_string(i)));
  const auto series = series_with({{"1", "Uno.mp4"}});
  auto plan = plan_episode_filenames(series, dir.path(), false);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::not_verifiable});

  TempDir other;
  touch(other.path() / "Titolo Serie");  // a file where the folder should be
  // The result must not depend on the sibling search: something that is not a folder at the wanted
  // place blocks both ways alike.
  for (const bool search : {true, false}) {
    plan = plan_episode_filenames(series, other.path() / "Titolo Serie", search);
    EXPECT_EQ(states(*plan), std::vector{LocalFileState::not_verifiable}) << search;
  }
  // A folder below a file is simply not there.
  plan = plan_episode_filenames(series, other.path() / "Titolo Serie" / "sotto", false);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::missing});
}

TEST(EpisodePlanner, NumberReadingFromNames) {
  // Keys make equal numbers compare equal as text: outer spaces, leading zeros and trailing zeros
  // of the fraction go, and a comma becomes a point, so " 12,50 " gives "12.5". A point with no
  // digit after it, or a letter, gives no key.
  const std::pair<std::string, std::optional<std::string>> keys[] = {
      {"01", "1"}, {" 12,50 ", "12.5"}, {"3.0", "3"}, {"000", "0"}, {"7.", std::nullopt}, {"1a", std::nullopt}};
  for (const auto& [text, key] : keys) EXPECT_EQ(episode_number_key(text), key) << text;
  // The episode word must stand alone: a letter next to it, accented ones included, or an
  // underscore rules it out, as in "Deep 3". Spaces, also the no-break one, or nothing may
  // separate it from the number, but a point may not. The first word that has a number wins, so
  // "Episode 2 ep 9" gives 2 while "ep x ep 8" goes on to 8.
  const std::pair<std::string, std::optional<std::string>> stems[] = {
      {"Serie Ep 05", "5"},          {"Serie Episodio 12,5", "12.5"}, {"Deep 3", std::nullopt},
      {"Serie_ep_05", std::nullopt}, {"Ep.7", std::nullopt},          {"Serie ep5", "5"},
      {"Serie Episode 2 ep 9", "2"}, {"\u00c8ep 3", std::nullopt},      {"Serie EP\u00e9 4", std::nullopt},
      {"Serie ep\u00a006", "6"},     {"Serie ep x ep 8", "8"},          {"\u00abEPISODIO 10\u00bb", "10"}};
  for (const auto& [stem, key] : stems) EXPECT_EQ(episode_number_from_name(stem), key) << stem;
}

TEST(EpisodePlanner, FolderLimitsAreExact) {
  const auto series = series_with({{"1", "Uno.mp4"}});
  TempDir dir;
  // 1999 fillers plus Uno.mp4 make exactly 2000 entries, the largest folder still read.
  for (int i = 0; i < 1999; ++i) touch(dir.path() / ("f" + std::to_string(i)));
  touch(dir.path() / "Uno.mp4");
  auto plan = plan_episode_filenames(series, dir.path(), false);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::present});  // 2000 entries are read whole

  TempDir parent;
  // The parent folder has its own limit: 513 entries are too many to search for siblings. With d0
  // removed, 512 are searched in full, none matches, and the answer becomes a firm missing.
  for (int i = 0; i < 513; ++i) fs::create_directory(parent.path() / ("d" + std::to_string(i)));
  plan = plan_episode_filenames(series, parent.path() / "Titolo Serie", true);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::not_verifiable});
  fs::remove(parent.path() / "d0");
  plan = plan_episode_filenames(series, parent.path() / "Titolo Serie", true);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::missing});
}

TEST(EpisodePlanner, SymbolicLinksAreNeverFollowed) {
  TempDir dir;
  const fs::path real = dir.path() / "reale";
  // These are the real files behind the links below, kept outside the folder being planned.
  touch(real / "Serie Ep 07.mkv");
  touch(real / "Uno.mp4");
  const fs::path folder = dir.path() / "Titolo Serie";
  fs::create_directory(folder);
  // One link would match by number and the other by planned name, so both ways of matching are
  // shown to skip links.
  fs::create_symlink(real / "Serie Ep 07.mkv", folder / "Serie Ep 07.mkv");
  fs::create_symlink(real / "Uno.mp4", folder / "Uno.mp4");
  const auto series = series_with({{"1", "Uno.mp4"}, {"7", "Sette.mkv"}});
  auto plan = plan_episode_filenames(series, folder, false);
  EXPECT_EQ(states(*plan), (std::vector{LocalFileState::missing, LocalFileState::missing}));

  // A folder that is a link is not read, with or without the sibling search.
  const fs::path linked = dir.path() / "collegata";
  // A linked folder gives not_verifiable, unlike a linked file inside a real folder, which just
  // leaves its episode missing.
  fs::create_directory_symlink(real, linked);
  for (const bool search : {false, true}) {
    plan = plan_episode_filenames(series, linked, search);
    EXPECT_EQ(states(*plan), (std::vector{LocalFileState::not_verifiable, LocalFileState::not_verifiable}));
  }
  // A sibling that is a link is no match.
  TempDir parent;
  // The name would match by its spacing, as in the sibling test above. Being a link, it is passed
  // over and the plan keeps the folder asked for.
  fs::create_directory_symlink(real, parent.path() / "Titolo  Serie");
  plan = plan_episode_filenames(series, parent.path() / "Titolo Serie", true);
  EXPECT_EQ(plan->folder, parent.path() / "Titolo Serie");
  EXPECT_EQ(states(*plan), (std::vector{LocalFileState::missing, LocalFileState::missing}));
}

TEST(EpisodePlanner, SiblingFolderHoldsThePlannedPaths) {
  TempDir root;
  // The sibling differs from the wanted name only in case, and episode 2 can only be found by its
  // number.
  touch(root.path() / "titolo serie" / "Serie Ep 02.mkv");
  const auto series = series_with({{"1", "Uno.mp4"}, {"2", "Due"}});
  auto plan = plan_episode_filenames(series, root.path() / "Titolo Serie", true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->folder, root.path() / "titolo serie");
  // Paths are built in the folder that was found, even for an episode that is missing there.
  EXPECT_EQ(plan->episodes[0].path, root.path() / "titolo serie" / "Uno.mp4");
  EXPECT_EQ(states(*plan), (std::vector{LocalFileState::missing, LocalFileState::present}));
  // The file the search found can be played.
  EXPECT_EQ(*locate_episode_file(*plan, "2", "02"), root.path() / "titolo serie" / "Serie Ep 02.mkv");
}

TEST(EpisodePlanner, VideoFiles) {
  TempDir dir;
  for (const char* name : {"a.MKV", "b.webm", "c.mpeg", "d.ts", "e.srt", "f", "g.mp4.part"}) touch(dir.path() / name);
  // A folder and a link with video names are refused, so the extension alone is not enough.
  fs::create_directory(dir.path() / "h.mp4");
  fs::create_symlink(dir.path() / "a.MKV", dir.path() / "i.mkv");
  // The extension is compared without regard to case and only the last one counts, so "g.mp4.part"
  // is no video. A file that is absent gives false.
  const std::pair<const char*, bool> cases[] = {{"a.MKV", true},  {"b.webm", true}, {"c.mpeg", true},
                                                {"d.ts", true},   {"e.srt", false}, {"f", false},
                                                {"g.mp4.part", false}, {"h.mp4", false}, {"i.mkv", false},
                                                {"assente.mp4", false}};
  for (const auto& [name, video] : cases) EXPECT_EQ(is_video_file(dir.path() / name), video) << name;
}

TEST(EpisodePlanner, LocatingTheFileToPlay) {
  TempDir dir;
  const fs::path& d = dir.path();
  touch(d / "Uno.mp4");
  touch(d / "Serie Ep 02.mkv");
  touch(d / "Serie Ep 03.mkv");
  // Shares number 3 with the .mkv above. The planner counts it although it is no video, which
  // makes the episode ambiguous.
  touch(d / "Serie Ep 03.txt");
  touch(d / "Serie Ep 04.txt");
  touch(d / "Serie Ep 05.mkv");
  touch(d / "Cinque");  // the planned name is there but is no video; two videos carry number 5 by name
  touch(d / "Altro Ep 5.avi");
  const auto series = series_with({{"1", "Uno.mp4"}, {"2", "Due"}, {"3", "Tre"}, {"4", "Quattro"},
                                   {"5", "Cinque"}, {"6", "Sei.mp4"}});
  auto plan = plan_episode_filenames(series, d, false);
  ASSERT_TRUE(plan);
  // The result has two layers: the outer star takes the successful value, and an empty optional
  // inside means there is nothing to play.
  EXPECT_EQ(*locate_episode_file(*plan, "1", "1"), d / "Uno.mp4");
  EXPECT_EQ(*locate_episode_file(*plan, "2", "02"), d / "Serie Ep 02.mkv");
  // Episode 3 counts two files, so it is ambiguous and not located.
  EXPECT_EQ(plan->episodes[2].state, LocalFileState::ambiguous);
  EXPECT_EQ(*locate_episode_file(*plan, "3", "3"), std::nullopt);
  // Episode 4 is present by a file that is no video.
  EXPECT_EQ(plan->episodes[3].state, LocalFileState::present);
  EXPECT_EQ(*locate_episode_file(*plan, "4", "4"), std::nullopt);
  EXPECT_EQ(*locate_episode_file(*plan, "6", "6"), std::nullopt);    // missing
  EXPECT_EQ(*locate_episode_file(*plan, "9", "9"), std::nullopt);    // no such episode
  EXPECT_EQ(*locate_episode_file(*plan, "2", "due"), std::nullopt);  // a key without a number

  // The planned name present but no video: the one video of its number is chosen, two are too many.
  EpisodeFilePlan by_name = *plan;
  // The state is set by hand on a copy, so the check rests on the files in the folder and not on
  // what the planner said of episode 5.
  by_name.episodes[4].state = LocalFileState::present;
  EXPECT_EQ(*locate_episode_file(by_name, "5", "5"), std::nullopt);
  // The plan is not rebuilt after the removal. The next call sees the change because the folder is
  // read again, and one video of number 5 is left.
  fs::remove(d / "Altro Ep 5.avi");
  EXPECT_EQ(*locate_episode_file(by_name, "5", "5"), d / "Serie Ep 05.mkv");
  // A folder gone since planning gives nothing.
  by_name.episodes[4].path = d / "assente" / "Cinque";
  // The first folder still holds Serie Ep 05.mkv, so the folder in the episode's own path is the
  // one that decides.
  EXPECT_EQ(*locate_episode_file(by_name, "5", "5"), std::nullopt);
}

}  // namespace
}  // namespace keldo::catalogue

namespace keldo::catalogue {
namespace {

// A planned name without an extension is published with the media's one ("Il ritorno" as "Il ritorno.mp4"):
// that file is the planned file, for the plan and for playing it.
TEST(EpisodePlanner, PublishedExtensionFormIsThePlannedFile) {
  // When located is true the file expected is the first in files, so a case that can be played
  // must list that one first.
  struct Case {
    std::vector<std::string> files;
    LocalFileState state;
    bool located;
  };
  const Case cases[] = {
      {{"Il ritorno.mp4"}, LocalFileState::present, true},
      {{"Il ritorno.MKV"}, LocalFileState::present, true},
      {{"Il ritorno.nfo"}, LocalFileState::present, false},  // present, but nothing to play
      {{"Il ritorno.mp4", "Il ritorno.mkv"}, LocalFileState::ambiguous, false},
      {{"Il ritorno", "Il ritorno.mp4"}, LocalFileState::ambiguous, false},
      {{"Il ritorno.srt"}, LocalFileState::missing, false},        // subtitles aside
      {{"Il ritorno.mpeg42"}, LocalFileState::missing, false},     // six characters
      {{"Il ritorno.m-4"}, LocalFileState::missing, false},        // not letters or digits
      {{"Il ritorno 2.mp4"}, LocalFileState::missing, false},      // another stem
      {{"il ritorno.mp4"}, LocalFileState::missing, false},        // the stem must match exactly
      {{"Il ritorno.x"}, LocalFileState::missing, false},          // one character
  };
  for (const auto& test : cases) {
    // Names the files of the failing case, as all cases share the same checks.
    SCOPED_TRACE(test.files.front() + (test.files.size() > 1 ? " + " + test.files.back() : ""));
    TempDir dir;
    for (const auto& name : test.files) touch(dir.path() / name);
    const auto series = series_with({{"2", "Altro"}, {"3", "Il ritorno"}});
    const auto plan = plan_episode_filenames(series, dir.path(), false);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->episodes[1].state, test.state);
    // Guards the other episode: in "Il ritorno 2.mp4" the 2 has no episode word before it, so it
    // must not count for episode 2.
    EXPECT_EQ(plan->episodes[0].state, LocalFileState::missing);
    const auto located = locate_episode_file(*plan, "3", "03");
    // Finding nothing to play is a success with an empty value, not an error, also in the
    // ambiguous cases.
    ASSERT_TRUE(located.has_value());
    if (test.located) {
      ASSERT_TRUE(located->has_value());
      // The path returned is the real file with its extension, not the planned path without one.
      EXPECT_EQ(**located, dir.path() / test.files.front());
    } else {
      EXPECT_FALSE(located->has_value());
    }
  }
}

TEST(EpisodePlanner, PublishedFormIsNotAFolderOrLink) {
  TempDir dir;
  fs::create_directories(dir.path() / "Il ritorno.mp4");
  touch(dir.path() / "elsewhere.mp4");
  // If the folder above or this link counted, the state would be present or ambiguous instead of
  // missing.
  fs::create_symlink(dir.path() / "elsewhere.mp4", dir.path() / "Il ritorno.mkv");
  const auto plan = plan_episode_filenames(series_with({{"3", "Il ritorno"}}), dir.path(), false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->episodes[0].state, LocalFileState::missing);
}

}  // namespace
}  // namespace keldo::catalogue
