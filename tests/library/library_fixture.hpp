// A data root with a fresh library database and a library folder, for the library-service tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"
#include "temp_dir.hpp"

namespace keldo::library::test {

using keldo::test::TempDir;
using keldo::test::touch;

// Does not derive from the gtest base class, so a test fixture can inherit from both. The two
// folders are separate, which keeps database files out of the library that is searched.
struct LibraryFixture {
  TempDir data;
  TempDir library;

  // Gives a new connection at each call. The helpers below keep thers in a local variable, so it
  // closes when they return.
  storage::CacheDatabase open() {
    auto db = storage::open_library_database(data.path());
    EXPECT_TRUE(db) << db.error().internal;
    return std::move(*db);
  }

  // Stores the text as given, with no check, so a test can also plant an empty root or a folder
  // that does not exist.
  void set_root(const std::string& text) {
    auto db = open();
    ASSERT_TRUE(storage::put_setting(db.connection(), storage::kLibraryRootPathKey, text));
  }
  void use_library_root() { set_root(library.path().string()); }

  // A source with its series row and one episode.
  void add_series(const std::string& url, const std::string& title, const std::string& status,
                  const std::string& language) {
    // The source goes in before the series saved under the same address, and the series is written
    // inside a transaction that must be committed to last beyond this connection.
    auto db = open();
    ASSERT_TRUE(storage::insert_library_sources(db.connection(), std::vector<std::string>{url}));
    std::vector<storage::EpisodeRecord> episodes{{"1", 1, "Episodio 1", url + "/ep-1"}};
    auto tx = db.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage::save_scraped_series(db.connection(),
                                             storage::new_anime_metadata(title, status, language, url, episodes),
                                             url, std::nullopt, {}));
    ASSERT_TRUE(tx->commit());
  }

  // Gives nullopt when no links are stored; a failed read gives it too, but marks the test as
  // failed.
  std::optional<std::string> links_text() {
    auto db = open();
    auto got = storage::get_setting(db.connection(), storage::kScanLinksKey);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  void put_links(const std::string& json) {
    auto db = open();
    ASSERT_TRUE(storage::put_setting(db.connection(), storage::kScanLinksKey, json));
  }
};

}  // namespace keldo::library::test
