// A library with one downloaded episode for the desktop tests that play it: the library folder set, one series
// of the source `url` with its episode 1, and a short clip made at test time as that episode's file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_kit.hpp"
#include "player/media_fixture.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"

namespace keldo::test {

inline void seed_episode_library(const DesktopHome& home, const std::string& url) {
  auto db = storage::open_library_database(home.data());
  ASSERT_TRUE(db) << db.error().internal;
  const auto library = home.dir.path() / "library";
  ASSERT_TRUE(storage::put_setting(db->connection(), storage::kLibraryRootPathKey, library.string()));
  ASSERT_TRUE(storage::insert_library_sources(db->connection(), std::vector<std::string>{url}));
  std::vector<storage::EpisodeRecord> episodes{{"1", 1, "Episodio 1", url + "/ep-1"}};
  auto tx = db->begin_immediate();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(storage::save_scraped_series(
      db->connection(), storage::new_anime_metadata("Cielo di Vetro", "in corso", "sub ita", url, episodes), url,
      std::nullopt, {}));
  ASSERT_TRUE(tx->commit());
  const auto folder = library / "in_corso" / "sub_ita" / "Cielo di Vetro";
  std::filesystem::create_directories(folder);
  player::test::make_clip(folder, 20, "Episodio 1.mp4");
}

}  // namespace keldo::test
