// Offline fixtures: the fixture file's rules, the import's checks, its transaction and the placeholder file.
#include "cli/fixtures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/database.hpp"
#include "storage/sources.hpp"

namespace fs = std::filesystem;
using keldo::cli::OfflineLibraryFixture;

namespace {

// Every test works in its own scratch folder, which holds the data root, logs, database and
// library, and creates whatever database it needs itself.
class Fixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name keeps tests within
    // one process apart.
    root_ = fs::temp_directory_path() /
            ("keldo-fixtures-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an interrupted run with the same process id would otherwise supply an old
    // database or library.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("KEL_DO_DATA_ROOT", (root_ / "data-root").c_str(), 1);
    // The imports take this operation as their first argument, so it is opened before any test
    // body. A failed assertion in SetUp makes GoogleTest skip the body, so op_ is not used unset.
    auto op = keldo::storage::open_diagnostic_log(root_ / "logs", "cli", "cli_startup");
    ASSERT_TRUE(op.has_value());
    op_ = *op;
  }
  void TearDown() override { fs::remove_all(root_); }

  // SetUp creates neither this path's folder nor the library. The validation test depends on that
  // when it checks that both are still absent.
  fs::path db() const { return root_ / "db" / "library.sqlite3"; }
  fs::path library() const { return root_ / "library"; }

  fs::path root_;
  keldo::storage::DiagnosticOperation op_;
};

TEST(FixtureFile, ObjectAndArrayFormsAndTheirRefusals) {
  // The unknown key "extra" is accepted inside an episode, whereas the first refused text below
  // has an unknown key "x" at the top level.
  const std::string episode = R"({"episode_number":"1","sort_value":1,"title":"E1","direct_url":"u","extra":[1]})";
  const std::string object = R"({"title":"T","status":"finito","language":"ita","source_url":"s","episodes":[)" +
                             episode + R"(],"present_episode":"1"})";
  auto read = keldo::cli::parse_fixture(object);
  ASSERT_TRUE(read.has_value()) << read.error().internal;
  EXPECT_EQ(read->episodes.at(0).title, "E1");

  // The array form goes by position: title, status, language, source address, episodes, present
  // episode. Each episode is an array too: number, sort value, title, address. The address may be
  // empty, and 1.5 shows that sort values can be fractional.
  auto array = keldo::cli::parse_fixture(R"(["T","finito","ita","s",[["1",1.5,"E1",""]],"1"])");
  ASSERT_TRUE(array.has_value()) << array.error().internal;
  EXPECT_EQ(array->episodes.at(0).sort_value, 1.5);

  // In order: an unknown top-level key, a missing present_episode, a null title, an array one
  // element short, an episode array without its address, a UTF-8 byte order mark before a valid
  // object, and text after a valid object.
  const std::vector<std::string> refused = {
      R"({"title":"T","status":"finito","language":"ita","source_url":"s","episodes":[],"present_episode":"1","x":1})",
      R"({"title":"T","status":"finito","language":"ita","source_url":"s","episodes":[]})",
      R"({"title":null,"status":"finito","language":"ita","source_url":"s","episodes":[],"present_episode":"1"})",
      R"(["T","finito","ita","s",[]])",
      R"(["T","finito","ita","s",[["1",1,"E1"]],"1"])",
      "\xEF\xBB\xBF" + object,
      object + " x",
  };
  for (const auto& text : refused) EXPECT_FALSE(keldo::cli::parse_fixture(text).has_value()) << text;
}

TEST_F(Fixtures, SyntheticImportStoresPlansAndRepeatsTheSameResult) {
  // The second pass imports over the database and library left by the first, so it must replace
  // its own rows and accept its own placeholder.
  for (int run = 0; run < 2; ++run) {
    auto summary = keldo::cli::select_fixture(op_, db(), library());
    ASSERT_TRUE(summary.has_value()) << summary.error().internal;
    EXPECT_EQ(summary->title, "Anime sintetico offline");
    EXPECT_EQ(summary->present_episodes, std::vector<std::string>{"1"});
    // The order is numeric: sorting the numbers as text would put "10" before "4.5".
    EXPECT_EQ(summary->missing_episodes, (std::vector<std::string>{"4.5", "10"}));
    EXPECT_TRUE(summary->reopened);
  }
  // Episode "1" becomes "01" in the file name, while the summary keeps the number as the fixture
  // writes it.
  const fs::path placeholder =
      library() / "completi" / "sub_ita" / "Anime sintetico offline" / "Anime sintetico offline - Episodio 01.txt";
  std::ifstream in(placeholder, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, keldo::cli::kPlaceholderText);
  // The literal size pins the text itself: an edit to the constant would still pass the comparison
  // above but fail here.
  EXPECT_EQ(bytes.size(), 45u);

  auto database = keldo::storage::open_database_at(db());
  ASSERT_TRUE(database.has_value());
  // Three rows after two imports show that the second one did not add its episodes again. The -1
  // stands for a query that returned no value, which can't be mistaken for a count.
  auto rows = database->connection().query_int64("SELECT COUNT(*) FROM episodes");
  EXPECT_EQ(rows->value_or(-1), 3);

  // Reopening finds the series by its source address alone, without a fixture, and an address that
  // was not imported is an error rather than an empty summary.
  auto reopened = keldo::cli::open_fixture_library(op_, db(), library(), "offline://kel-do/synthetic-library");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->present_episodes, std::vector<std::string>{"1"});
  auto unknown = keldo::cli::open_fixture_library(op_, db(), library(), "offline://other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().internal, "Offline library metadata was not found");
}

TEST_F(Fixtures, AnExistingFileAtThePlaceholderPathIsNeverOverwritten) {
  const fs::path folder = library() / "completi" / "sub_ita" / "Anime sintetico offline";
  fs::create_directories(folder);
  const fs::path episode = folder / "Anime sintetico offline - Episodio 01.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // import looks at the path.
  std::ofstream(episode) << "a real episode the user already had";
  auto summary = keldo::cli::select_fixture(op_, db(), library());
  ASSERT_TRUE(summary.has_value()) << summary.error().internal;
  // The user's file counts as the present episode although its content is not the placeholder
  // text.
  EXPECT_EQ(summary->present_episodes, std::vector<std::string>{"1"});
  std::ifstream in(episode);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "a real episode the user already had");
}

TEST_F(Fixtures, ValidationRefusesBeforeTouchingAnything) {
  struct Case {
    std::string name;
    void (*change)(OfflineLibraryFixture&);
    std::string error;
  };
  // Each case spoils one field of a valid fixture, so the error can come only from that field. The
  // message shows which check refused: the series fields, an episode, or the present episode. That
  // last one is matched as exact text, so neither "01" nor " 1" finds episode "1". A no-break
  // space alone counts as a blank title.
  const std::vector<Case> cases = {
      {"status case", [](OfflineLibraryFixture& f) { f.status = "Finito"; }, "Invalid offline library fixture"},
      {"language", [](OfflineLibraryFixture& f) { f.language = "eng"; }, "Invalid offline library fixture"},
      {"blank title", [](OfflineLibraryFixture& f) { f.title = " \t"; }, "Invalid offline library fixture"},
      {"no episodes", [](OfflineLibraryFixture& f) { f.episodes.clear(); }, "Invalid offline library fixture"},
      {"no-break space title", [](OfflineLibraryFixture& f) { f.episodes[0].title = "\u00a0"; },
       "Invalid offline fixture episode"},
      {"infinite sort value", [](OfflineLibraryFixture& f) { f.episodes[1].sort_value = 1.0 / 0.0; },
       "Invalid offline fixture episode"},
      {"present 01", [](OfflineLibraryFixture& f) { f.present_episode = "01"; }, "Fixture present episode is missing"},
      {"present with space", [](OfflineLibraryFixture& f) { f.present_episode = " 1"; },
       "Fixture present episode is missing"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps one change from leaking into the next.
    OfflineLibraryFixture f = keldo::cli::synthetic_fixture();
    c.change(f);
    auto r = keldo::cli::import_fixture(op_, f, db(), library());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().internal, c.error) << c.name;
  }
  auto empty = keldo::cli::import_fixture(op_, keldo::cli::synthetic_fixture(), "", library());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().internal, "An explicit database path and library directory are required");
  // These two checks stand after all the refusals, so one case that created a database or library
  // folder would be enough to fail them.
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_FALSE(fs::exists(library()));

  // An empty address is not checked and a different one is not a problem: only the shape is.
  OfflineLibraryFixture f = keldo::cli::synthetic_fixture();
  f.episodes[0].direct_url = "";
  EXPECT_TRUE(keldo::cli::import_fixture(op_, f, db(), library()).has_value());
}

TEST_F(Fixtures, AFailedSaveKeepsThePreviousSeries) {
  ASSERT_TRUE(keldo::cli::select_fixture(op_, db(), library()).has_value());
  OfflineLibraryFixture f = keldo::cli::synthetic_fixture();
  // The new title would show up below if the series row were saved without its episodes.
  f.title = "Un altro titolo";
  f.episodes[1].episode_number = "10";  // the episodes table refuses two rows of one number
  auto r = keldo::cli::import_fixture(op_, f, db(), library());
  ASSERT_FALSE(r.has_value());
  auto database = keldo::storage::open_database_at(db());
  ASSERT_TRUE(database.has_value());
  auto series = keldo::storage::read_series(database->connection(), "offline://kel-do/synthetic-library");
  // The outer value says the read worked, the inner one that the series exists. Both must hold
  // before the fields are read.
  ASSERT_TRUE(series.has_value() && series->has_value());
  // The old title together with all three episodes shows that the failed import was undone as a
  // whole.
  EXPECT_EQ((*series)->title, "Anime sintetico offline");
  EXPECT_EQ((*series)->episodes.size(), 3u);
}

TEST_F(Fixtures, ImportOverALibrarySourceMakesItsRunningWorkStale) {
  {
    // The database is opened here before any import has run, so the test makes the parent folder
    // itself. The block closes this connection before the import opens the same file.
    fs::create_directories(db().parent_path());
    auto database = keldo::storage::open_database_at(db());
    ASSERT_TRUE(database.has_value());
    // This is the synthetic fixture's own source address, so the import meets a row that already
    // exists.
    const std::vector<std::string> urls = {"offline://kel-do/synthetic-library"};
    ASSERT_TRUE(keldo::storage::insert_library_sources(database->connection(), urls).has_value());
  }
  ASSERT_TRUE(keldo::cli::select_fixture(op_, db(), library()).has_value());
  auto database = keldo::storage::open_database_at(db());
  ASSERT_TRUE(database.has_value());
  auto row = database->connection().prepare(
      "SELECT request_seq,cover_seq,observation_attempt,observation_reason FROM anime_urls WHERE url=?");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->bind(1, "offline://kel-do/synthetic-library").has_value());
  // A step that fails and a step that finds no row both end the test here, before any column is
  // read.
  ASSERT_TRUE(row->step().value_or(false));
  // Parameters are bound from 1 but columns are read from 0, so these indexes follow the order of
  // the SELECT list: both sequence numbers stand at 1 and the attempt count at 0 after the import.
  EXPECT_EQ(row->column_int64(0), 1);
  EXPECT_EQ(row->column_int64(1), 1);
  EXPECT_EQ(row->column_int64(2), 0);
  EXPECT_EQ(row->column_int64(3), 8);
}

}  // namespace
