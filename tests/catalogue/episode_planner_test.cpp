#include "catalogue/episode_planner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "catalogue_test_util.hpp"

namespace keldo::catalogue {
namespace {

namespace fs = std::filesystem;

AnimeMetadata series_with(std::vector<std::pair<std::string, std::string>> episodes) {
  AnimeMetadata series;
  series.title = "Titolo Serie";
  series.status = "in corso";
  series.language = "ITA";
  for (auto& [number, title] : episodes)
    series.episodes.push_back(EpisodeRecord{number, 0.0, title, "https://animeworld.so/play/t/" + number});
  return series;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

std::vector<LocalFileState> states(const EpisodeFilePlan& plan) {
  std::vector<LocalFileState> out;
  for (const auto& e : plan.episodes) out.push_back(e.state);
  return out;
}

TEST(EpisodePlanner, NamesEqualIgnoringCaseCollide) {
  const auto series = series_with({{"1", "Episodio 1.mp4"}, {"2", "episodio 1.MP4"}});
  EXPECT_EQ(plan_episode_filenames(series, "/nowhere/x", false).error().internal, "Colliding episode filenames");
  const auto unsafe = series_with({{"1", "CON.mp4"}});
  EXPECT_EQ(plan_episode_filenames(unsafe, "/nowhere/x", false).error().internal,
            "Unsafe Windows library component");
}

TEST(EpisodePlanner, NumberedFilesDecidePresenceAndAmbiguity) {
  TempDir dir;
  touch(dir.path() / "Serie Ep 01.mkv");
  touch(dir.path() / "Serie ep 1 (v2).mkv");
  touch(dir.path() / "Serie Ep 03.srt");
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
  EXPECT_EQ(plan->episodes[4].path, dir.path() / "Sesto");
  EXPECT_TRUE(plan->episodes[3].exists);
  EXPECT_FALSE(plan->episodes[0].exists);
}

TEST(EpisodePlanner, SiblingSearchForTheDefaultFolder) {
  TempDir root;
  const auto series = series_with({{"1", "Uno.mp4"}});
  const fs::path wanted = root.path() / "Titolo Serie";

  auto plan = plan_episode_filenames(series, root.path() / "absent" / "Titolo Serie", true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::missing});

  fs::create_directory(root.path() / "Titolo  Serie");
  touch(root.path() / "Titolo  Serie" / "Uno.mp4");
  plan = plan_episode_filenames(series, wanted, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->folder, root.path() / "Titolo  Serie");
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::present});

  // Without the search the given folder alone counts.
  plan = plan_episode_filenames(series, wanted, false);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::missing});

  fs::create_directory(root.path() / "Titolo Serie ITA");
  plan = plan_episode_filenames(series, wanted, true);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::ambiguous});
}

TEST(EpisodePlanner, OversizedOrUnreadableFolderIsNotVerifiable) {
  TempDir dir;
  for (int i = 0; i < 2001; ++i) touch(dir.path() / ("f" + std::to_string(i)));
  const auto series = series_with({{"1", "Uno.mp4"}});
  auto plan = plan_episode_filenames(series, dir.path(), false);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::not_verifiable});

  TempDir other;
  touch(other.path() / "Titolo Serie");  // a file where the folder should be
  plan = plan_episode_filenames(series, other.path() / "Titolo Serie", true);
  EXPECT_EQ(states(*plan), std::vector{LocalFileState::not_verifiable});
}

TEST(EpisodePlanner, NumberReadingFromNames) {
  const std::pair<std::string, std::optional<std::string>> keys[] = {
      {"01", "1"}, {" 12,50 ", "12.5"}, {"3.0", "3"}, {"000", "0"}, {"7.", std::nullopt}, {"1a", std::nullopt}};
  for (const auto& [text, key] : keys) EXPECT_EQ(episode_number_key(text), key) << text;
  const std::pair<std::string, std::optional<std::string>> stems[] = {
      {"Serie Ep 05", "5"},          {"Serie Episodio 12,5", "12.5"}, {"Deep 3", std::nullopt},
      {"Serie_ep_05", std::nullopt}, {"Ep.7", std::nullopt},          {"Serie ep5", "5"},
      {"Serie Episode 2 ep 9", "2"}};
  for (const auto& [stem, key] : stems) EXPECT_EQ(episode_number_from_name(stem), key) << stem;
}

}  // namespace
}  // namespace keldo::catalogue
