/*
 * Seeds one series whose episode numbers clash or look irregular, then checks which file on disk a
 * selector resolves to and which refusal text comes back otherwise. The fixture commits the root
 * setting, the source and the series before it creates an empty series folder; the tests add files
 * there and resolve through the data root, not through an open connection. Opening is tested with
 * function objects in place of a real player, so what they record shows whether resolution came
 * first.
 */
#include "library/episode_files.hpp"

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "storage/sqlite.hpp"

namespace keldo::library::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUrl = "https://www.animeworld.so/play/cielo-di-vetro.Ab12";

struct EpisodeFileFixture : LibraryFixture, ::testing::Test {
  fs::path folder;
  void SetUp() override {
    use_library_root();
    auto db = open();
    ASSERT_TRUE(storage::insert_library_sources(db.connection(), std::vector<std::string>{kUrl}));
    // "7" and "07" are the same number, so a choice by number cannot tell them apart while a
    // choice by key can. The last title already ends in ".mkv", and its file is expected under
    // that very name, with no second extension.
    const std::vector<storage::EpisodeRecord> episodes{{"7", 1, "Settimo", ""},
                                                      {"07", 2, "Settimo bis", ""},
                                                      {"3", 3, "Il ritorno", ""},
                                                      {"SP", 4, "Speciale.mkv", ""}};
    // The commit has to come before any call to resolve, because another connection does not see
    // rows of an open transaction.
    auto tx = db.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage::save_scraped_series(
        db.connection(), storage::new_anime_metadata("Cielo di Vetro", "in corso", "sub ita", kUrl, episodes), kUrl,
        std::nullopt, {}));
    ASSERT_TRUE(tx->commit());
    // Status and language become folder names with underscores, "in corso" to "in_corso", while
    // the title keeps its spaces. A file placed elsewhere would not be found.
    folder = library.path() / "in_corso" / "sub_ita" / "Cielo di Vetro";
    fs::create_directories(folder);
  }
  base::Result<ResolvedEpisodeFile> resolve(std::string_view selector, EpisodeSelection mode) {
    return resolve_episode_file(data.path(), kUrl, selector, mode);
  }
};

TEST_F(EpisodeFileFixture, SelectionModes) {
  touch(folder / "Settimo.mp4");
  touch(folder / "Settimo bis.mp4");
  touch(folder / "Il ritorno.mp4");  // the downloader's published name
  touch(folder / "Speciale.mkv");
  // Exactly one of file and error is set in each row, and the loop below picks its branch by
  // testing file.
  struct Case {
    const char* selector;
    EpisodeSelection mode;
    const char* file;   // the file found, or
    const char* error;  // the refusal
  };
  const Case cases[] = {
      {"07", EpisodeSelection::number, nullptr, "Episodio ambiguo nella scheda salvata"},  // "7" and "07"
      {"7", EpisodeSelection::number, nullptr, "Episodio ambiguo nella scheda salvata"},
      // A number as the user or the source writes it finds the episode, not only its padded form.
      {"3", EpisodeSelection::number, "Il ritorno.mp4", nullptr},
      {" 3.0 ", EpisodeSelection::number, "Il ritorno.mp4", nullptr},
      {"4", EpisodeSelection::number, nullptr, "Episodio non disponibile nella scheda salvata"},
      {"7", EpisodeSelection::key, "Settimo.mp4", nullptr},
      {"07", EpisodeSelection::key, "Settimo bis.mp4", nullptr},
      {"03", EpisodeSelection::number, "Il ritorno.mp4", nullptr},
      {"3", EpisodeSelection::key, "Il ritorno.mp4", nullptr},
      {"SP", EpisodeSelection::number, "Speciale.mkv", nullptr},
      {"sp", EpisodeSelection::key, nullptr, "Episodio non disponibile nella scheda salvata"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.selector);
    auto got = resolve(test.selector, test.mode);
    if (test.file) {
      ASSERT_TRUE(got) << got.error().text();
      // The resolved path is canonical, so the expected one must be too; otherwise a temporary
      // folder reached through a symbolic link would make equal files compare unequal.
      EXPECT_EQ(got->path, fs::canonical(folder / test.file));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), test.error);
    }
  }
  // The episode saved with number "3" comes back with key "03" and with its number still as the
  // source wrote it.
  auto three = resolve("03", EpisodeSelection::number);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->episode_key, "03");
  EXPECT_EQ(three->episode_number, "3");
}

TEST_F(EpisodeFileFixture, LinksFoldersAndOutsidersAreRefused) {
  TempDir outside;
  touch(outside.path() / "Il ritorno.mp4");
  // The link and the directory both bear names that a lookup could accept, yet both get the
  // refusal for a file that is not there: the kind of entry counts, not just its name.
  fs::create_symlink(outside.path() / "Il ritorno.mp4", folder / "Il ritorno.mkv");
  fs::create_directories(folder / "Speciale.mkv");
  EXPECT_EQ(resolve("03", EpisodeSelection::number).error().text(), "Il file finale dell'episodio non è disponibile");
  EXPECT_EQ(resolve("SP", EpisodeSelection::key).error().text(), "Il file finale dell'episodio non è disponibile");

  // A folder linked by the scan that a symbolic link on the way leads outside the library.
  touch(outside.path() / "Cielo" / "Il ritorno.mp4");
  fs::create_symlink(outside.path(), library.path() / "Collegate");
  // As text, Collegate/Cielo lies under the library, and the episode file really exists behind it.
  // The refusal therefore depends on where the path leads once links are followed, and its words
  // differ from those for a missing file.
  put_links(std::string("{\"") + kUrl + "\":\"" + (library.path() / "Collegate" / "Cielo").string() + "\"}");
  auto outsider = resolve("03", EpisodeSelection::number);
  ASSERT_FALSE(outsider);
  EXPECT_EQ(outsider.error().text(), "Il file finale non appartiene alla libreria selezionata");
}

TEST_F(EpisodeFileFixture, OpenCallsTheOpenerOnlyAfterResolution) {
  touch(folder / "Il ritorno.mp4");
  std::vector<fs::path> opened;
  // Captures the list by reference and reports success, so each call leaves its path behind for
  // the check below.
  const FileOpener opener = [&](const fs::path& path) -> base::Result<void> {
    opened.push_back(path);
    return {};
  };
  auto result = open_episode_by_number(data.path(), kUrl, "03", opener);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->episode_key, "03");
  EXPECT_EQ(result->message, kOpeningFileText);
  // Key "7" is a listed episode, but its file was not created in this test. The single entry in
  // opened shows that this failed call never reached the opener.
  EXPECT_FALSE(open_episode_by_key(data.path(), kUrl, "7", opener));  // no file
  EXPECT_EQ(opened, std::vector<fs::path>{fs::canonical(folder / "Il ritorno.mp4")});
  const FileOpener failing = [](const fs::path&) -> base::Result<void> { return base::fail_user("nessuna"); };
  // The opener's own error comes back unchanged as the result of the open call.
  EXPECT_EQ(open_episode_by_key(data.path(), kUrl, "3", failing).error().text(), "nessuna");

  // A download waiting for verification blocks playing; so does a missing library folder.
  {
    // The file is still on disk and resolved a moment ago, so the refusal can come only from this
    // row. Its key is '3' while the resolved key is "03", and it still blocks.
    auto db = open();
    ASSERT_TRUE(db.connection().execute(
        "INSERT INTO download_item (source_url,presence,episode_key,state,created_at) VALUES (?,1,'3','verify',0)",
        std::string(kUrl)));
  }
  EXPECT_EQ(resolve("03", EpisodeSelection::number).error().text(),
            "File da verificare prima di riprodurre o scaricare questa fonte");
}

TEST_F(EpisodeFileFixture, LibraryFolderMustBeUsable) {
  // No episode file exists in this test, so these texts show that the root is checked before the
  // file. An empty setting and a folder that is gone are told apart.
  set_root("");
  EXPECT_EQ(resolve("03", EpisodeSelection::number).error().text(),
            "Scegli una cartella della libreria prima di riprodurre");
  set_root((library.path() / "gone").string());
  EXPECT_EQ(resolve("03", EpisodeSelection::number).error().text(), "La cartella della libreria non è disponibile");
  // The root still points at the missing folder here, yet the unknown source is what gets
  // reported: the source is looked up first.
  EXPECT_EQ(resolve_episode_file(data.path(), "https://altro", "1", EpisodeSelection::key).error().text(),
            "Fonte non trovata nella libreria");
}

}  // namespace
}  // namespace keldo::library::test
