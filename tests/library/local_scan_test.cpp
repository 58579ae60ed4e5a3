/*
 * Builds small folder trees on disk, scans them and compares the report with the series expected,
 * first without a database and then with one. A scan walks down from the root, takes a folder that
 * holds files as a series folder, reads status and language words from its path and matches it to
 * candidate series. With a database, the result also rewrites the stored links between source
 * addresses and folders, which the fixture reads back. The progress callback runs during the walk,
 * so tests use it to cancel the scan or change the tree at a known moment. Tests of a successful
 * database scan must choose the library root first.
 */
#include "library/local_scan.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "library/local_links.hpp"
#include "library_fixture.hpp"
#include "storage/source_records.hpp"

namespace keldo::library {
namespace {

namespace fs = std::filesystem;
using test::LibraryFixture;
using test::TempDir;
using test::touch;

// All four arguments are plain strings, so two swapped ones would still compile: the order is
// address, title, status, language.
ScanSeries series(std::string url, std::string title, std::string status, std::string language) {
  return ScanSeries{std::move(url), std::move(title), std::move(status), std::move(language)};
}

// Leaves `file_limit_reached` at its default; a test that expects the limit sets it on the result.
ScannedSeriesFolder folder(std::string name, fs::path relative, std::optional<std::string> status,
                           std::optional<std::string> language, std::uint64_t files, FolderReconciliation state,
                           std::optional<std::string> source, std::vector<std::string> candidates) {
  ScannedSeriesFolder f;
  f.folder_name = std::move(name);
  f.relative_path = std::move(relative);
  f.observed_status = std::move(status);
  f.observed_language = std::move(language);
  f.file_count = files;
  f.reconciliation = state;
  f.source_url = std::move(source);
  f.candidate_source_urls = std::move(candidates);
  return f;
}

// For scans expected to succeed. A failure is recorded and gives an empty report, so callers check
// the number of series before they index into it.
LibraryScanReport scan(const fs::path& root, const std::vector<ScanSeries>& candidates = {}) {
  ScanCancel cancel{false};
  auto report = scan_library_folder(root, candidates, cancel, nullptr);
  EXPECT_TRUE(report) << report.error().internal;
  return report ? *report : LibraryScanReport{};
}

// Case and repeated blanks do not matter in a title, but the whole title must match: "Titolo Serie
// 2" is refused. An observed word that is absent restricts nothing, while one that is present must
// equal the series' own, so "ita" does not match "sub ita".
TEST(LocalScan, TitleMatchFoldsTheNameAndHonoursObservedWords) {
  const auto s = series("u", "Titolo  SERIE", "finito", "sub ita");
  ScannedSeriesFolder f;
  f.folder_name = "titolo serie";
  EXPECT_TRUE(scan_title_matches(s, f));
  f.observed_status = "finito";
  f.observed_language = "sub ita";
  EXPECT_TRUE(scan_title_matches(s, f));
  f.observed_language = "ita";
  EXPECT_FALSE(scan_title_matches(s, f));
  f.observed_language.reset();
  f.observed_status = "in corso";
  EXPECT_FALSE(scan_title_matches(s, f));
  f.observed_status.reset();
  f.folder_name = "Titolo Serie 2";
  EXPECT_FALSE(scan_title_matches(s, f));
}

// One tree covers linked, ambiguous and unmatched folders together with what the walk must pass
// over: symbolic links, folders without files and folders below a series folder.
TEST(LocalScan, GeneratedTreeGivesTheExpectedReport) {
  TempDir root;
  const fs::path& r = root.path();
  touch(r / "completi" / "ita" / "Titolo Uno" / "Uno 01.mkv");
  touch(r / "In  Corso" / "Sub ITA" / "Titolo Due" / "a.mp4");
  touch(r / "In  Corso" / "Sub ITA" / "Titolo Due" / "a.srt");
  touch(r / "Doppio" / "x.mkv");
  touch(r / "Sconosciuta" / "note.txt");
  fs::create_symlink(r / "Sconosciuta" / "note.txt", r / "Sconosciuta" / "link.txt");  // not counted
  fs::create_directories(r / "Solo Cartelle" / "Altro");
  touch(r / "Con Sotto" / "f");
  // "Con Sotto" holds a file and so is a series folder itself. The walk does not go below it, and
  // this inner folder is not reported although its name matches a title.
  touch(r / "Con Sotto" / "Titolo Uno" / "never-visited.mkv");
  fs::create_directory_symlink(r, r / "Anello");  // a loop back to the root, never entered

  // Two series are called "Titolo Uno", but the folder lies under "completi", which reads as
  // "finito", so a alone matches and e does not. "Doppio" has no such words in its path, so c1 and
  // c2 both match and the folder is ambiguous, with no source chosen.
  const std::vector<ScanSeries> candidates = {
      series("https://a", "Titolo Uno", "finito", "ita"),
      series("https://b", "titolo  DUE", "in corso", "sub ita"),
      series("https://c1", "Doppio", "finito", "ita"),
      series("https://c2", "Doppio", "in corso", "ita"),
      series("https://e", "Titolo Uno", "in corso", "ita"),
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  ScanCancel cancel{false};
  auto report = scan_library_folder(r, candidates, cancel,
                                    [&](std::uint64_t dirs, std::uint64_t found) { progress.emplace_back(dirs, found); });
  ASSERT_TRUE(report);
  using R = FolderReconciliation;
  // The report is sorted by relative path in byte order, where capitals come before small letters.
  // That is why "completi/ita/Titolo Uno" comes last.
  const std::vector<ScannedSeriesFolder> expected = {
      folder("Con Sotto", "Con Sotto", {}, {}, 1, R::local_only, {}, {}),
      folder("Doppio", "Doppio", {}, {}, 1, R::ambiguous, {}, {"https://c1", "https://c2"}),
      folder("Titolo Due", "In  Corso/Sub ITA/Titolo Due", "in corso", "sub ita", 2, R::linked, "https://b",
             {"https://b"}),
      folder("Sconosciuta", "Sconosciuta", {}, {}, 1, R::local_only, {}, {}),
      folder("Titolo Uno", "completi/ita/Titolo Uno", "finito", "ita", 1, R::linked, "https://a", {"https://a"}),
  };
  EXPECT_EQ(report->series, expected);
  EXPECT_EQ(report->phase, ScanPhase::completed);
  EXPECT_EQ(report->message, "Scansione completata: 5 serie locali osservate.");
  EXPECT_EQ(report->root, r);
  // The root, the five series folders, and In  Corso, Sub ITA, Solo Cartelle, Altro, completi, ita.
  EXPECT_EQ(report->directories_read, 12u);
  // The callback runs once for each series folder, with the count found so far: 1, 2, 3, 4, 5.
  ASSERT_EQ(progress.size(), 5u);
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i].second, i + 1);
  // Folders without files may still be read after the last series is found, so the last directory
  // count can be below the final 12.
  EXPECT_LE(progress.back().first, 12u);
}

// The path ends in a byte that is not valid UTF-8. It is written as the replacement character,
// three bytes long, so the report stays valid JSON. An absent language is written as null, not
// left out.
TEST(LocalScan, ReportTextKeepsTheKeyOrder) {
  LibraryScanReport report;
  report.root = "/libreria";
  report.phase = ScanPhase::partial;
  report.directories_read = 3;
  report.message = "m";
  report.series.push_back(folder("Serie", std::string("a/Serie\xff"), "finito", {}, 2, FolderReconciliation::linked,
                                 "https://a", {"https://a"}));
  report.series.back().file_limit_reached = true;
  auto text = scan_report_json(report);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"root\":\"/libreria\",\"phase\":\"partial\",\"directories_read\":3,\"series\":[{\"folder_name\":"
            "\"Serie\",\"relative_path\":\"a/Serie\xEF\xBF\xBD\",\"observed_status\":\"finito\","
            "\"observed_language\":null,\"file_count\":2,\"file_limit_reached\":true,\"reconciliation\":\"linked\","
            "\"source_url\":\"https://a\",\"candidate_source_urls\":[\"https://a\"]}],\"message\":\"m\"}");
}

// Words are compared after folding case, repeated blanks and hyphens, so "in-corso" reads as "in
// corso", while "subita" without a blank is not recognised. Where two words compete, the outer
// folder's is expected: "completi" above "ongoing" gives "finito", and "Sub  Italiano" above "ita"
// gives "sub ita".
TEST(LocalScan, StatusAndLanguageWordsAlongThePath) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> status, language;
  };
  const Case cases[] = {
      {{"In  Corso"}, "in corso", {}},
      {{"Sub ITA"}, {}, "sub ita"},
      {{"finiti"}, "finito", {}},
      {{"completi", "ongoing"}, "finito", {}},
      {{"in-corso", "ITALIANO"}, "in corso", "ita"},
      {{"Sub  Italiano", "ita"}, {}, "sub ita"},
      {{"altro", "FINITO", "sub ita"}, "finito", "sub ita"},
      {{"subita"}, {}, {}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tree, since a folder left from an earlier one would add a second
    // series.
    TempDir root;
    fs::path dir = root.path();
    for (const auto& w : c.words) dir /= w;
    touch(dir / "Serie" / "f.mkv");
    const auto report = scan(root.path());
    ASSERT_EQ(report.series.size(), 1u);
    EXPECT_EQ(report.series[0].observed_status, c.status) << c.words.front();
    EXPECT_EQ(report.series[0].observed_language, c.language) << c.words.front();
  }
  // The series folder's own name is a path word too.
  TempDir root;
  touch(root.path() / "ITA" / "f.mkv");
  EXPECT_EQ(scan(root.path()).series.at(0).observed_language, "ita");
}

// A file directly in the root makes the root the one series folder. Its relative path is empty,
// its name is the root's own, and "sub" is never read, hence a directory count of 1.
TEST(LocalScan, RootHoldingFilesIsItsOwnSeriesFolder) {
  TempDir root;
  touch(root.path() / "f.mkv");
  touch(root.path() / "sub" / "g.mkv");
  const auto report = scan(root.path());
  ASSERT_EQ(report.series.size(), 1u);
  EXPECT_EQ(report.series[0].relative_path, fs::path());
  EXPECT_EQ(report.series[0].folder_name, root.path().filename().string());
  EXPECT_EQ(report.directories_read, 1u);
  // A file-system root has no name of its own: the scan shows it as "Libreria locale".
  EXPECT_EQ(folder_display_name("/"), std::nullopt);
  // A trailing separator does not hide the last name. A name that is not UTF-8 gives no value,
  // just as the file-system root does.
  EXPECT_EQ(folder_display_name("/libri/Serie/"), "Serie");
  EXPECT_EQ(folder_display_name(std::string("/libri/\xff")), std::nullopt);
}

// Tests both sides of the limit. With exactly 2000 files the folder is complete; with 2001 the
// count stays at 2000, the flag is set and the whole scan becomes partial.
TEST(LocalScan, EntryLimitPerFolder) {
  for (const int count : {2000, 2001}) {
    TempDir root;
    fs::create_directory(root.path() / "Serie");
    for (int i = 0; i < count; ++i) touch(root.path() / "Serie" / ("f" + std::to_string(i)));
    const auto report = scan(root.path());
    ASSERT_EQ(report.series.size(), 1u);
    EXPECT_EQ(report.series[0].file_count, 2000u) << count;
    EXPECT_EQ(report.series[0].file_limit_reached, count == 2001);
    EXPECT_EQ(report.phase, count == 2001 ? ScanPhase::partial : ScanPhase::completed);
    if (count == 2001) {
      EXPECT_EQ(report.message, "Scansione parziale: alcuni limiti o cartelle non sono verificabili.");
    }
  }
}

// The tree has 601 folders including the root, and the root counts towards the 512. Reaching the
// limit gives a partial report, not an error, even with no series found.
TEST(LocalScan, FolderLimitPerScan) {
  TempDir root;
  for (int i = 0; i < 600; ++i) fs::create_directory(root.path() / ("d" + std::to_string(i)));
  const auto report = scan(root.path());
  EXPECT_EQ(report.directories_read, 512u);
  EXPECT_EQ(report.phase, ScanPhase::partial);
  EXPECT_TRUE(report.series.empty());
}

// A relative root has an error text of its own, while a missing folder and a plain file share one.
// All three fail outright and give no partial report.
TEST(LocalScan, RootMustBeAnAbsoluteReadableFolder) {
  TempDir dir;
  touch(dir.path() / "file");
  ScanCancel cancel{false};
  const std::pair<fs::path, const char*> cases[] = {
      {"relativa/libreria", kRootNotAbsoluteText},
      {dir.path() / "assente", kRootUnreadableText},
      {dir.path() / "file", kRootUnreadableText},
  };
  for (const auto& [root, text] : cases) {
    auto report = scan_library_folder(root, {}, cancel, nullptr);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), text);
  }
}

// Sets the cancel flag from another thread as soon as the first series folder is reported.
struct CancelOnFirstFolder {
  // The scan reads this flag while another thread sets it. The object must outlive the scan,
  // because the callback holds a pointer to it.
  ScanCancel flag{false};
  ScanProgress callback() {
    return [this](std::uint64_t, std::uint64_t found) {
      // Joining at once means the flag is set before the callback returns. The scan can then see
      // it before recording a second folder, which makes the result repeatable.
      if (found == 1) std::thread([this] { flag.store(true); }).join();
    };
  }
};

// Cancelling is a success with its own phase, and the series already recorded is kept. Ten folders
// leave plenty unread, so a count of exactly 1 shows that the walk really stopped.
TEST(LocalScan, CancelFromAnotherThreadKeepsPartialResults) {
  TempDir root;
  for (int i = 0; i < 10; ++i) touch(root.path() / ("Serie " + std::to_string(i)) / "f.mkv");
  CancelOnFirstFolder cancel;
  auto report = scan_library_folder(root.path(), {}, cancel.flag, cancel.callback());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->phase, ScanPhase::cancelled);
  EXPECT_EQ(report->message, "Scansione annullata: risultati parziali conservati.");
  EXPECT_EQ(report->series.size(), 1u);
}

// Runs `body` where folder permissions bind: here, or, for the superuser whom they do not bind, in a child
// process that gives up root for the user nobody (the folders handed to it are made nobody's first). The
// child's result comes back as its exit status.
template <class Body>
int run_unprivileged(const fs::path& tree, Body body) {
  // The result has to fit an exit status, 0 to 255, and should stay clear of 100, 101 and 102,
  // which report failures of this helper itself.
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // Ownership changes while the process is still root, since the child could not do it later.
  // `lchown` changes a symbolic link itself and not its target, which may lie outside the tree.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return 100;
  }
  if (::lchown(tree.c_str(), kNobody, kNobody) != 0) return 100;
  // The child works on a copy of memory, so a test failure recorded there would be lost to the
  // parent: `body` must report through its return value. The child leaves by `_exit`, which runs
  // no destructors, so it does not remove the temporary folders the parent still uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: extra groups go first, then the group, then the user. Once the user is no
    // longer root, the process may not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(101);
    }
    ::_exit(body());
  }
  int status = 0;
  // A failed fork is tested before waiting, because waiting on -1 would mean any child. A child
  // ended by a signal has no exit status and also gives 102.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 102;
  return WEXITSTATUS(status);
}

// One closed folder must not spoil the rest: the open one is still reported and the scan is
// partial.
TEST(LocalScan, UnreadableFolderMakesTheScanPartial) {
  TempDir root;
  touch(root.path() / "Chiusa" / "f.mkv");
  touch(root.path() / "Aperta" / "f.mkv");
  fs::permissions(root.path() / "Chiusa", fs::perms::none);
  // 0: partial with only the open folder; 1: the scan failed; 2: another phase; 3: other series.
  const int outcome = run_unprivileged(root.path(), [&] {
    ScanCancel cancel{false};
    auto report = scan_library_folder(root.path(), {}, cancel, nullptr);
    if (!report) return 1;
    if (report->phase != ScanPhase::partial) return 2;
    if (report->series.size() != 1 || report->series[0].folder_name != "Aperta") return 3;
    return 0;
  });
  // Permissions come back before the outcome is checked, so the temporary tree can be deleted
  // whatever the result.
  fs::permissions(root.path() / "Chiusa", fs::perms::owner_all);
  EXPECT_EQ(outcome, 0);
}

// The first folder visited is not fixed, so all three are swapped. Whichever came first keeps its
// recorded result, and the other two are refused when opened, which makes the scan partial.
TEST(LocalScan, FolderSwappedForALinkDuringTheWalkIsNotEntered) {
  TempDir root;
  TempDir elsewhere;
  touch(elsewhere.path() / "fuori.mkv");
  for (const char* name : {"A", "B", "C"}) touch(root.path() / name / "1.mkv");
  // Once the first series folder is recorded, all three folders become links to a folder outside the library:
  // the two the walk has listed but not yet opened must not be entered.
  ScanCancel cancel{false};
  auto report = scan_library_folder(root.path(), {}, cancel, [&](std::uint64_t, std::uint64_t found) {
    if (found != 1) return;
    for (const char* name : {"A", "B", "C"}) {
      // The folder has to go first, as a link cannot be created under a name already in use.
      fs::remove_all(root.path() / name);
      fs::create_directory_symlink(elsewhere.path(), root.path() / name);
    }
  });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->phase, ScanPhase::partial);
  ASSERT_EQ(report->series.size(), 1u);
  EXPECT_EQ(report->directories_read, 4u);  // the root and the three folders, two of which would not open
}

// The whole scan over a library database.
struct ScanFixture : LibraryFixture {
  // Two folders are in play: `data` holds the database, while `library` holds the tree that is
  // scanned.
  base::Result<LibraryScanReport> run(ScanCancel& cancel, const ScanProgress& progress = nullptr) {
    return scan_local_library(data.path(), cancel, progress);
  }
  base::Result<LibraryScanReport> run() {
    ScanCancel cancel{false};
    return run(cancel);
  }
  // Stored links are absolute paths kept as text, so expected values are built the same way.
  std::string at(const fs::path& relative) { return (library.path() / relative).string(); }
  // Opens the database afresh for each read, so it sees what the scan has saved. A failed read is
  // recorded and gives an empty map.
  ScanLinks links() {
    auto db = open();
    auto got = storage::read_scan_links(db.connection());
    EXPECT_TRUE(got);
    return got ? *got : ScanLinks{};
  }
};

std::string links_json(const ScanLinks& links) { return records::write(links); }

// The root is never chosen here. The scan fails before it touches the stored links, whose text
// stays exactly the same.
TEST(LocalScanLinks, NoLibraryFolderLeavesTheLinksAlone) {
  ScanFixture f;
  f.put_links("{\"https://a\":\"/x\"}");
  auto report = f.run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "Scegli una cartella della libreria prima di scansionare");
  EXPECT_EQ(f.links_text(), "{\"https://a\":\"/x\"}");
}

// Goes through each way a link can change in a completed scan: a is linked by title, d keeps its
// stored folder, t is claimed by two folders, and two old links belong to addresses no longer in
// the library.
TEST(LocalScanLinks, CompletedScanRebuildsTheLinks) {
  ScanFixture f;
  f.use_library_root();
  f.add_series("https://a", "Titolo Uno", "finito", "ita");
  f.add_series("https://d", "Altro Nome", "finito", "ita");
  f.add_series("https://t", "Titolo Tre", "in corso", "ita");
  f.add_series("https://gone", "Sparita", "finito", "ita");
  touch(f.library.path() / "completi" / "Titolo Uno" / "1.mkv");
  touch(f.library.path() / "Mia Cartella" / "1.mkv");
  touch(f.library.path() / "x" / "Titolo Tre" / "1.mkv");
  touch(f.library.path() / "y" / "Titolo Tre" / "1.mkv");
  // The stored path for d ends in a separator but is saved again without one, so both spellings
  // count as the same folder.
  f.put_links(links_json({{"https://d", f.at("Mia Cartella/")},
                          {"https://gone", f.at("Assente")},
                          {"https://removed", f.at("completi/Titolo Uno")}}));
  {
    // The block ends this connection's life before the scan runs on the same database.
    auto db = f.open();
    ASSERT_TRUE(storage::delete_library_source(db.connection(), std::vector<std::string>{"https://gone"}));
  }
  auto report = f.run();
  ASSERT_TRUE(report) << report.error().internal;
  EXPECT_EQ(report->phase, ScanPhase::completed);
  ASSERT_EQ(report->series.size(), 4u);
  // "Mia Cartella" matches no title but is d's stored link: it comes back linked, its candidates untouched.
  EXPECT_EQ(report->series[0].relative_path, "Mia Cartella");
  EXPECT_EQ(report->series[0].reconciliation, FolderReconciliation::linked);
  EXPECT_EQ(report->series[0].source_url, "https://d");
  EXPECT_TRUE(report->series[0].candidate_source_urls.empty());
  // Two folders linked to t leave t without a link; the removed sources and the missing folder drop out.
  EXPECT_EQ(f.links(), (ScanLinks{{"https://a", f.at("completi/Titolo Uno")}, {"https://d", f.at("Mia Cartella")}}));
}

// The first folder read may be A, B or C, so the expected links are worked out from the report. If
// B comes first, 'B' - 'A' + 'a' gives b: b gets its new folder and c keeps the old one. If A
// comes first, a is added and both old links stay.
TEST(LocalScanLinks, CancelledScanRewritesTheLinksItReached) {
  ScanFixture f;
  f.use_library_root();
  f.add_series("https://a", "A", "finito", "ita");
  f.add_series("https://b", "B", "finito", "ita");
  f.add_series("https://c", "C", "finito", "ita");
  for (const char* name : {"A", "B", "C"}) touch(f.library.path() / name / "1.mkv");
  f.put_links(links_json({{"https://b", f.at("Vecchia B")}, {"https://c", f.at("Vecchia C")}}));
  CancelOnFirstFolder cancel;
  auto report = f.run(cancel.flag, cancel.callback());
  ASSERT_TRUE(report) << report.error().internal;
  EXPECT_EQ(report->phase, ScanPhase::cancelled);
  ASSERT_EQ(report->series.size(), 1u);
  const std::string reached = report->series[0].folder_name;
  const std::string source = "https://" + std::string(1, static_cast<char>(reached[0] - 'A' + 'a'));
  // The folder reached is linked; the stored links of folders the scan never read are kept.
  ScanLinks expected = {{source, f.at(reached)}};
  for (const auto& [address, path] : ScanLinks{{"https://b", f.at("Vecchia B")}, {"https://c", f.at("Vecchia C")}})
    if (address != source) expected[address] = path;
  EXPECT_EQ(f.links(), expected);
}

// The same stored link is tried twice. A completed scan has seen the whole tree, so a folder it
// did not find is gone; a partial one cannot know that and keeps the link.
TEST(LocalScanLinks, OnlyAFinishedScanDropsLinksOfFoldersNotFound) {
  ScanFixture f;
  f.use_library_root();
  f.add_series("https://a", "A", "finito", "ita");
  f.add_series("https://b", "B", "finito", "ita");
  touch(f.library.path() / "A" / "1.mkv");
  f.put_links(links_json({{"https://b", f.at("Staccata")}}));
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.links(), (ScanLinks{{"https://a", f.at("A")}}));

  // A folder over the entry limit makes the scan partial: b's folder, never read, keeps its link.
  f.put_links(links_json({{"https://b", f.at("Staccata")}}));
  // One file over the limit of 2000 is enough to make the scan partial. No series is called
  // "Grande", so the folder itself adds no link.
  for (int i = 0; i < 2001; ++i) touch(f.library.path() / "Grande" / ("f" + std::to_string(i)));
  auto report = f.run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->phase, ScanPhase::partial);
  EXPECT_EQ(f.links(), (ScanLinks{{"https://a", f.at("A")}, {"https://b", f.at("Staccata")}}));
}

TEST(LocalScanLinks, FolderWhosePathIsNotTextIsReportedButNotLinked) {
  ScanFixture f;
  f.use_library_root();
  // A folder name that is not UTF-8 shows as "Libreria locale", which a series may well be called.
  f.add_series("https://a", "Libreria Locale", "finito", "ita");
  touch(f.library.path() / std::string("\xff") / "1.mkv");
  auto report = f.run();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->series.size(), 1u);
  EXPECT_EQ(report->series[0].folder_name, "Libreria locale");
  EXPECT_EQ(report->series[0].source_url, "https://a");
  EXPECT_TRUE(f.links().empty());  // the setting stays readable JSON text
  EXPECT_TRUE(scan_report_json(*report));
}

// The groups show the order of the checks: the path's form, then the source, then the chosen root,
// then the folder on disk. A bad path is refused even with no root set, and an unknown source is
// named before the missing root. No refusal changes the stored links.
TEST(LocalLinks, ManualLinkRefusals) {
  LibraryFixture f;
  f.add_series("https://a", "A", "finito", "ita");
  touch(f.library.path() / "Serie" / "1.mkv");
  touch(f.library.path() / "file");
  fs::create_directory_symlink(f.library.path() / "Serie", f.library.path() / "Collegata");
  TempDir outside;
  fs::create_directory_symlink(outside.path(), f.library.path() / "Fuori");
  f.put_links("{\"https://a\":\"/prima\"}");

  auto link = [&](std::string_view source, const fs::path& relative) {
    return link_local_series(f.data.path(), source, relative);
  };
  for (const char* bad : {"", "/assoluta", "a/../b", "./Serie", "..", "Serie/.", "\xff"})
    EXPECT_EQ(link("https://a", bad).error().text(), "Cartella locale non valida") << bad;
  EXPECT_EQ(link("https://zzz", "Serie").error().text(), "Fonte non trovata nella libreria");
  EXPECT_EQ(link("https://a", "Serie").error().text(), "Scegli una cartella della libreria prima di collegare");
  f.use_library_root();
  // Symbolic links are refused whether they point inside the library or out of it, with the same
  // text as a missing folder or a plain file.
  for (const char* gone : {"Assente", "file", "Collegata", "Fuori", "Fuori/x"})
    EXPECT_EQ(link("https://a", gone).error().text(), "Cartella locale non disponibile: ripeti la scansione")
        << gone;
  EXPECT_EQ(f.links_text(), "{\"https://a\":\"/prima\"}");
}

// A source has at most one folder and a folder at most one source. Linking b to F therefore
// removes two old links, the one from a to F and the one from b to G, and leaves a single entry.
TEST(LocalLinks, RelinkingMovesAFolderBetweenSources) {
  LibraryFixture f;
  f.use_library_root();
  f.add_series("https://a", "A", "finito", "ita");
  f.add_series("https://b", "B", "finito", "ita");
  fs::create_directories(f.library.path() / "F");
  fs::create_directories(f.library.path() / "sub" / "G");
  const std::string F = (f.library.path() / "F").string();
  const std::string G = (f.library.path() / "sub" / "G").string();

  auto linked = link_local_series(f.data.path(), "https://a", "F");
  ASSERT_TRUE(linked) << linked.error().internal;
  // The returned link carries the relative path as given, while the setting stores the absolute
  // one.
  EXPECT_EQ(*linked, (LocalFolderLink{"https://a", "F"}));
  ASSERT_TRUE(link_local_series(f.data.path(), "https://b", "sub/G"));
  EXPECT_EQ(f.links_text(), "{\"https://a\":\"" + F + "\",\"https://b\":\"" + G + "\"}");
  // F moves from a to b, and b's earlier folder G is let go.
  ASSERT_TRUE(link_local_series(f.data.path(), "https://b", "F"));
  EXPECT_EQ(f.links_text(), "{\"https://b\":\"" + F + "\"}");
}

// The result has two levels: an error means the setting could not be read, and an empty value
// means there is no usable folder. The folders need not exist on disk, as none is created here.
TEST(LocalLinks, LinkedFolderLookup) {
  LibraryFixture f;
  auto db = f.open();
  auto& c = db.connection();
  const fs::path root = f.library.path();
  const std::string inside = (root / "Serie").string();
  ASSERT_TRUE(storage::put_setting(
      c, storage::kScanLinksKey, links_json({{"https://a", inside}, {"https://rel", "Serie"}, {"https://out", "/altrove/x"}})));
  EXPECT_EQ(*linked_local_folder(c, "https://a", std::nullopt), std::nullopt);
  EXPECT_EQ(*linked_local_folder(c, "https://a", root), fs::path(inside));
  EXPECT_EQ(*linked_local_folder(c, "https://a", root / ""), fs::path(inside));  // a trailing separator
  // A stored path counts only when it is absolute and lies under the current root. The next checks
  // cover a relative path, one outside the root and a source with no link; each gives an empty
  // value, not an error.
  EXPECT_EQ(*linked_local_folder(c, "https://a", root / "Altra"), std::nullopt);  // the root moved elsewhere
  EXPECT_EQ(*linked_local_folder(c, "https://rel", root), std::nullopt);
  EXPECT_EQ(*linked_local_folder(c, "https://out", root), std::nullopt);
  EXPECT_EQ(*linked_local_folder(c, "https://none", root), std::nullopt);
  // This is valid JSON but an array where an object of links is expected. The lookup fails instead
  // of passing it off as no link.
  ASSERT_TRUE(storage::put_setting(c, storage::kScanLinksKey, "[1]"));
  EXPECT_FALSE(linked_local_folder(c, "https://a", root));
}

}  // namespace
}  // namespace keldo::library
