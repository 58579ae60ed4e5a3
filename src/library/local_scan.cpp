/*
 * Walks the library folder depth first, turns the first folder with files on each branch into a
 * series folder, and matches it to library series by folded title and by status and language
 * words. One report is passed by reference through the whole recursion and gathers the counters,
 * the folders found and the partial flag. The links are rebuilt only after the walk has ended,
 * inside a transaction that reads the stored ones afresh. Links already stored take precedence
 * over matches by name.
 */
#include "library/local_scan.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "html/nodes.hpp"
#include "storage/library_database.hpp"
#include "library/local_links.hpp"
#include "platform/directory_reader.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::library {

namespace {

namespace fs = std::filesystem;

using base::pass;

// Expects folded text and compares the whole word, so "finiti 2020" gives nothing. The results are
// the spellings that `ScanSeries::status` uses, since the two are compared directly.
std::optional<std::string> status_word(const std::string& folded) {
  if (folded == "finito" || folded == "finiti" || folded == "completi") return "finito";
  if (folded == "ongoing" || folded == "in corso" || folded == "in-corso") return "in corso";
  return std::nullopt;
}

std::optional<std::string> language_word(const std::string& folded) {
  if (folded == "ita" || folded == "italiano") return "ita";
  if (folded == "sub ita" || folded == "sub italiano") return "sub ita";
  return std::nullopt;
}

// The directory's path below the root; the whole path when the root is not its prefix.
fs::path relative_to_root(const fs::path& root, const fs::path& directory) {
  // Both paths are walked in step, passing over empty and "." components: root "/lib/" and
  // directory "/lib/ita/Titolo" give "ita/Titolo", and the root itself gives an empty path. ".."
  // is compared like any other name and not resolved.
  auto r = root.begin();
  auto d = directory.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
  };
  while (true) {
    skip_empty(r, root.end());
    skip_empty(d, directory.end());
    if (r == root.end()) break;
    if (d == directory.end() || *r != *d) return directory;
    ++r;
    ++d;
  }
  fs::path rest;
  for (; d != directory.end(); ++d)
    if (!d->empty() && *d != ".") rest /= *d;
  return rest;
}

// The candidates with their titles folded once for the whole walk: every series folder is compared with every
// library series.
struct Candidates {
  // A reference, so the vector must outlive this object. `folded_titles[i]` belongs to
  // `series[i]`; the matching loop relies on the two having the same order.
  const std::vector<ScanSeries>& series;
  std::vector<std::string> folded_titles;
  explicit Candidates(const std::vector<ScanSeries>& all) : series(all) {
    folded_titles.reserve(all.size());
    for (const auto& s : all) folded_titles.push_back(html::fold_text(s.title));
  }
};

// A word missing from the path restricts nothing: under "ita/Titolo" both a finished and an
// ongoing series can match, provided their language is "ita".
bool qualifiers_match(const ScanSeries& series, const ScannedSeriesFolder& folder) {
  if (folder.observed_status && series.status != *folder.observed_status) return false;
  if (folder.observed_language && series.language != *folder.observed_language) return false;
  return true;
}

// Builds the entry for one series folder: first the qualifiers from the path, then the candidates
// those qualifiers allow, then the verdict from the number of candidates.
void record_series_folder(const fs::path& root, const fs::path& directory, const std::vector<std::string>& words,
                          const Candidates& candidates, std::uint64_t file_count, bool limit_reached,
                          const ScanProgress& progress, LibraryScanReport& report) {
  ScannedSeriesFolder folder;
  folder.relative_path = relative_to_root(root, directory);
  folder.folder_name = folder_display_name(directory).value_or(kUnnamedScanFolder);
  for (const auto& word : words) {
    const std::string folded = html::fold_text(word);
    // The words run from the outermost folder inwards and the first hit stays: for
    // "completi/ita/Titolo" the status comes from "completi" and the language from "ita". Below
    // "ongoing/finiti" the status remains "in corso".
    if (!folder.observed_status) folder.observed_status = status_word(folded);
    if (!folder.observed_language) folder.observed_language = language_word(folded);
  }
  folder.file_count = file_count;
  folder.file_limit_reached = limit_reached;
  const std::string folded_name = html::fold_text(folder.folder_name);
  for (std::size_t i = 0; i < candidates.series.size(); ++i)
    if (candidates.folded_titles[i] == folded_name && qualifiers_match(candidates.series[i], folder))
      folder.candidate_source_urls.push_back(candidates.series[i].url);
  // Only a single match is linked. With two or more the folder is ambiguous and keeps the full
  // list, leaving `source_url` empty.
  if (folder.candidate_source_urls.size() == 1) {
    folder.reconciliation = FolderReconciliation::linked;
    folder.source_url = folder.candidate_source_urls.front();
  } else {
    folder.reconciliation =
        folder.candidate_source_urls.empty() ? FolderReconciliation::local_only : FolderReconciliation::ambiguous;
  }
  report.series.push_back(std::move(folder));
  // An empty callback is allowed, and calling one would throw. The folder just added is already in
  // the count.
  if (progress) progress(report.directories_read, report.series.size());
}

// Steps 5 to 7 of the scan over the stored links: folders that are a source's stored link come back linked to
// it, then every source that collected exactly one linked folder gets that folder. A scan that did not finish
// also keeps the stored links whose folders it never read, so a cancelled walk or an unmounted disk does not
// erase links the user made.
ScanLinks reconcile_links(const fs::path& root, const ScanLinks& stored, const std::set<std::string>& sources,
                          LibraryScanReport& report) {
  // A stored link overrides the verdict by name, so an ambiguous or local-only folder comes back
  // linked; its candidate list is left as found. Links of addresses outside `sources` are ignored.
  for (auto& folder : report.series) {
    const fs::path path = root / folder.relative_path;
    for (const auto& [address, linked] : stored) {
      if (!sources.contains(address) || !same_folder(linked, path)) continue;
      folder.reconciliation = FolderReconciliation::linked;
      folder.source_url = address;
      // Should two stored addresses name the same folder, the first in the map's ascending order
      // takes it.
      break;
    }
  }
  // Grouping by source exposes duplicates: if two folders were both linked to source A, A has two
  // paths here and gets no entry in the rebuilt map.
  std::map<std::string, std::vector<fs::path>> collected;
  for (const auto& folder : report.series) {
    if (folder.reconciliation != FolderReconciliation::linked || !folder.source_url) continue;
    const fs::path path = root / folder.relative_path;
    if (folder_lies_under(root, path)) collected[*folder.source_url].push_back(path);
  }
  ScanLinks rebuilt;
  for (const auto& [address, folders] : collected)
    // The setting is JSON text: a folder whose path is not UTF-8 cannot be kept in it.
    if (folders.size() == 1 && base::is_valid_utf8(folders.front().native()))
      rebuilt[address] = folders.front().string();
  // After a complete walk the findings are the whole truth, so a stored link whose folder was not
  // found is dropped.
  if (report.phase == ScanPhase::completed) return rebuilt;
  for (const auto& [address, linked] : stored) {
    // A source that collected folders has been decided above, even when that left it without a
    // link, so its old entry is not brought back.
    if (collected.contains(address) || !sources.contains(address)) continue;
    // A folder that was read but did not end up linked to this source is evidence against the old
    // link, for instance because it no longer holds files. A folder that was not reached proves
    // nothing, and its link stays.
    const bool reached = std::any_of(report.reached.begin(), report.reached.end(),
                                     [&](const fs::path& relative) { return same_folder(linked, root / relative); });
    if (!reached) rebuilt[address] = linked;
  }
  return rebuilt;
}

}  // namespace

// Applies the same rule as the matching inside the walk, but folds both texts on each call,
// whereas the walk uses titles folded beforehand.
bool scan_title_matches(const ScanSeries& series, const ScannedSeriesFolder& folder) {
  return html::fold_text(folder.folder_name) == html::fold_text(series.title) && qualifiers_match(series, folder);
}

namespace {

void walk_directory(const fs::path& root, const fs::path& directory, const std::vector<std::string>& words,
                    const Candidates& candidates, const ScanCancel& cancel, const ScanProgress& progress,
                    LibraryScanReport& report) {
  if (cancel.load()) return;
  // The budget covers the whole walk, not one branch: after 512 folders the next one is refused.
  // It also bounds the recursion depth, since each level uses up one folder.
  if (report.directories_read >= kScanDirectoryLimit) {
    report.partial = true;
    return;
  }
  // Counted before opening, so a folder that cannot be opened uses up budget too.
  ++report.directories_read;
  // Below the root every folder was seen as a real folder; opening without following refuses one that was
  // swapped for a link meanwhile.
  platform::DirectoryReader reader(
      directory, directory == root ? platform::DirectoryReader::Follow::final_link : platform::DirectoryReader::Follow::never);
  // Leaves before the folder is added to `reached`, so a stored link to it survives the rebuild.
  if (!reader.is_open()) {
    report.partial = true;
    return;
  }
  // Subfolders are only noted while reading, because a file listed later can still make this a
  // series folder, and then none of them may be visited.
  std::vector<std::string> subdirectories;
  std::uint64_t files = 0;
  bool limit_reached = false;
  platform::DirectoryEntry entry;
  for (std::uint64_t index = 0;; ++index) {
    // A folder interrupted here is neither recorded nor marked as reached, so its incomplete file
    // count never shows up in the report.
    if (cancel.load()) return;
    const auto step = reader.next(entry);
    if (step == platform::DirectoryReader::Step::end) break;
    if (step == platform::DirectoryReader::Step::failed) {
      report.partial = true;
      break;
    }
    // Tested after an entry has been delivered: a folder with exactly 2000 entries ends through
    // the check for the end above and is not partial, while entry 2001 (index 2000) sets the
    // limit.
    if (index == kScanEntryLimit) {
      report.partial = true;
      limit_reached = true;
      break;
    }
    // Links and unreadable entries do not add to `files`, so a folder holding nothing else is not
    // taken for a series folder. An unreadable entry still makes the scan partial.
    switch (entry.type) {
      case platform::EntryType::directory: subdirectories.push_back(entry.name); break;
      case platform::EntryType::file: ++files; break;
      case platform::EntryType::link: break;
      case platform::EntryType::unreadable: report.partial = true; break;
    }
  }
  report.reached.push_back(relative_to_root(root, directory));
  // At the limit the folder counts as a series folder even with no file seen, as the unread
  // entries may include some. `file_count` is then a lower bound.
  if (files > 0 || limit_reached) {
    record_series_folder(root, directory, words, candidates, files, limit_reached, progress, report);
    return;
  }
  for (const auto& name : subdirectories) {
    // Each subfolder gets its own copy, so the name of one never becomes a word for its siblings.
    // A name that is not UTF-8 is left out of the words, but its folder is still walked.
    std::vector<std::string> below = words;
    if (base::is_valid_utf8(name)) below.push_back(name);
    walk_directory(root, directory / name, below, candidates, cancel, progress, report);
    if (cancel.load()) return;
  }
}

}  // namespace

void scan_library_directory(const fs::path& root, const fs::path& directory, const std::vector<std::string>& words,
                            const std::vector<ScanSeries>& candidates, const ScanCancel& cancel,
                            const ScanProgress& progress, LibraryScanReport& report) {
  // The temporary lives until the call returns, so the titles are folded once and stay valid
  // through the whole recursion.
  walk_directory(root, directory, words, Candidates(candidates), cancel, progress, report);
}

base::Result<LibraryScanReport> scan_library_folder(const fs::path& root, const std::vector<ScanSeries>& candidates,
                                                    const ScanCancel& cancel, const ScanProgress& progress) {
  if (!root.is_absolute()) return std::unexpected(base::text_error(kRootNotAbsoluteText));
  std::error_code ec;
  // The overload with an error code does not throw; a failed check reads as "not a directory" and
  // gives the same error text.
  if (!fs::is_directory(root, ec)) return std::unexpected(base::text_error(kRootUnreadableText));
  LibraryScanReport report;
  report.root = root;
  report.phase = ScanPhase::running;
  report.message = kScanRunningText;
  scan_library_directory(root, root, {}, candidates, cancel, progress, report);
  // Cancellation is tested first: a walk that was both cancelled and partial is reported as
  // cancelled.
  if (cancel.load()) {
    report.phase = ScanPhase::cancelled;
    report.message = kScanCancelledText;
  } else if (report.partial) {
    report.phase = ScanPhase::partial;
    report.message = kScanPartialText;
  } else {
    report.phase = ScanPhase::completed;
    report.message = "Scansione completata: " +
                     base::counted(report.series.size(), "serie locale osservata", "serie locali osservate") + ".";
  }
  // Comparing by component puts "a/b" before "a-b", since "a" sorts before "a-b"; a plain text
  // comparison would reverse them because '-' precedes '/'.
  std::stable_sort(report.series.begin(), report.series.end(), [](const auto& a, const auto& b) {
    return a.relative_path.compare(b.relative_path) < 0;
  });
  return report;
}

base::Result<LibraryScanReport> scan_local_library(const fs::path& data_root, const ScanCancel& cancel,
                                                   const ScanProgress& progress) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  auto root = storage::library_root_path(connection);
  if (!root) return pass(root);
  if (!*root) return std::unexpected(base::text_error(kScanNoRootText));
  auto urls = storage::list_library_urls(connection);
  if (!urls) return pass(urls);
  std::vector<ScanSeries> candidates;
  std::set<std::string> sources;
  for (const auto& url : *urls) {
    auto series = storage::read_series(connection, url);
    if (!series) return pass(series);
    // A source without a series row can match nothing. As it is also missing from `sources`, any
    // stored link it has is dropped in the rebuild.
    if (!*series) continue;
    candidates.push_back(ScanSeries{url, (*series)->title, (*series)->status, (*series)->language});
    sources.insert(url);
  }
  // The walk may take long, so it runs before the transaction is opened. A root error returns
  // here, before the links are touched.
  auto report = scan_library_folder(**root, candidates, cancel, progress);
  if (!report) return report;
  auto transaction = database->begin_immediate();
  if (!transaction) return pass(transaction);
  // Read after the walk, so a link the user made while it ran is taken into account.
  auto stored = storage::read_scan_links(connection);
  if (!stored) return pass(stored);
  // Also updates the report in place, so the returned folders show the stored links and not just
  // the matches by name.
  const ScanLinks rebuilt = reconcile_links(**root, *stored, sources, *report);
  if (auto written = write_scan_links(connection, rebuilt); !written) return pass(written);
  if (auto committed = transaction->commit(); !committed) return pass(committed);
  return report;
}

base::Result<std::string> scan_report_json(const LibraryScanReport& report) {
  // A name that is not UTF-8 is shown with replacement characters rather than losing the whole report.
  LibraryScanReport shown = report;
  // Only the copy is altered, so the caller's paths still name the real folders. `folder_name`
  // needs no conversion, having received a fallback during the walk.
  shown.root = base::to_valid_utf8(report.root.native());
  for (auto& folder : shown.series) folder.relative_path = base::to_valid_utf8(folder.relative_path.native());
  return records::write(shown);
}

}  // namespace keldo::library
