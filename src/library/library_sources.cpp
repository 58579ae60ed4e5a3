/*
 * Adds, refreshes and removes library sources. The page refresh, the title lookup, the HTTP client
 * and the exit test come in through a SourceRefresh table of functions, so the same steps can run
 * with others in their place. Adding splits the text, stores the new addresses in one call,
 * refreshes them one after another and then looks up titles. Title lookups follow a refresh only
 * if its page was read, wholly or in part.
 */
#include "library/library_sources.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/exiting.hpp"
#include "base/text.hpp"
#include "catalogue/page_fetch.hpp"
#include "catalogue/providers.hpp"
#include "metadata/title_lookup.hpp"
#include "storage/library_database.hpp"
#include "storage/sources.hpp"

namespace keldo::library {

namespace {

using base::pass;

// `partial` counts as read, so a title lookup still follows a page that gave only some of its
// data.
bool page_was_read(const SeriesRefreshResult& result) {
  return result.status.phase == records::AcquisitionPhase::ready ||
         result.status.phase == records::AcquisitionPhase::partial;
}

// The connection is local and closes on return, before refresh_all_sources starts its refreshes.
Result<std::vector<std::string>> library_urls(const std::filesystem::path& data_root) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  return storage::list_library_urls(database->connection());
}

}  // namespace

// Returns nothing, so a lookup cannot turn a finished refresh into a failed one through its
// result.
void lookup_title_after_refresh(const std::filesystem::path& data_root, std::string_view url,
                                const net::HttpClient& client) {
  metadata::lookup_title_for_source(data_root, url, client);
}

// The table is built once, on first use, and lives until the program ends, so callers may keep the
// reference.
const SourceRefresh& catalogue_source_refresh() {
  static const SourceRefresh refresh{
      .client = [] { return catalogue::catalogue_http_client(); },
      .added = [](const std::filesystem::path& root, std::string_view url,
                  const net::HttpClient& client) { return catalogue::refresh_added_series(root, url, client); },
      .user = [](const std::filesystem::path& root, std::string_view url,
                 const net::HttpClient& client) { return catalogue::refresh_series(root, url, client); },
      .title_lookup = &lookup_title_after_refresh,
      .exiting = [] { return base::is_exiting(); },
  };
  return refresh;
}

// Splits at commas, semicolons and line ends, trims each piece and drops empty ones: "a, b;;c"
// gives "a", "b" and "c". Repeats are kept, because the caller reports them.
std::vector<std::string> split_source_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // `start` may equal the size when the text ends in a separator; the last piece is then empty, is
  // dropped, and the loop breaks.
  while (start <= text.size()) {
    const auto end = text.find_first_of(",;\n\r", start);
    const auto piece = base::trim(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

Result<AddResult> add_sources_from_text(const std::filesystem::path& data_root, std::string_view text,
                                        const SourceRefresh& refresh) {
  auto client = refresh.client();
  if (!client) return pass(client);
  const storage::LibraryRun run(data_root);
  AddResult result;
  std::vector<std::string> inserted;
  // Links each new address to its line in the report. For the pieces bad, A, A the entries are
  // invalid, added and already_present, `inserted` is {A} and this is {1}, so A's refresh lands on
  // entry 1.
  std::vector<std::size_t> inserted_entry;
  {
    // Borrowed from the run: the refreshes borrow it in turn once this step has ended.
    auto database = storage::open_library_database(data_root);
    if (!database) return pass(database);
    auto existing = storage::list_library_urls(database->connection());
    if (!existing) return pass(existing);
    // Taken before the insert, so it holds just the addresses that were there before this call.
    const std::set<std::string, std::less<>> in_library(existing->begin(), existing->end());
    std::set<std::string, std::less<>> seen;
    for (auto& piece : split_source_text(text)) {
      AddEntry entry{result.entries.size(), piece, "", std::nullopt};
      if (!catalogue::is_http_url(piece)) {
        entry.outcome = "invalid";
        ++result.invalid;
      } else if (in_library.contains(piece) || !seen.insert(piece).second) {
        entry.outcome = "already_present";
        ++result.duplicates;
      } else {
        entry.outcome = "added";
        inserted.push_back(piece);
        inserted_entry.push_back(result.entries.size());
      }
      result.entries.push_back(std::move(entry));
    }
    if (!inserted.empty()) {
      if (auto stored = storage::insert_library_sources(database->connection(), inserted); !stored) {
        return pass(stored);
      }
    }
    result.added = inserted.size();
  }

  // The addresses are stored by now, so a refresh that returns an error ends the call but leaves
  // them in the library.
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    auto refreshed = refresh.added(data_root, inserted[i], *client);
    if (!refreshed) return pass(refreshed);
    // Copied before the next line moves the whole result away.
    result.entries[inserted_entry[i]].acquisition = refreshed->status;
    result.acquisitions.push_back(std::move(*refreshed));
  }
  // Lookups wait until all pages are refreshed, so the sources are filled in first.
  for (const auto& acquisition : result.acquisitions) {
    if (page_was_read(acquisition)) refresh.title_lookup(data_root, acquisition.url, *client);
  }
  return result;
}

Result<SeriesRefreshResult> refresh_source(const std::filesystem::path& data_root, std::string_view url,
                                           const SourceRefresh& refresh) {
  auto client = refresh.client();
  if (!client) return pass(client);
  auto refreshed = refresh.user(data_root, url, *client);
  if (!refreshed) return refreshed;
  // A program that is closing keeps the refreshed page but starts no further lookup.
  if (!refresh.exiting() && page_was_read(*refreshed)) refresh.title_lookup(data_root, url, *client);
  return refreshed;
}

// Same refresh as refresh_source, but without the title lookup, so a download does not wait for
// it.
Result<SeriesRefreshResult> refresh_source_for_download(const std::filesystem::path& data_root, std::string_view url,
                                                        const SourceRefresh& refresh) {
  auto client = refresh.client();
  if (!client) return pass(client);
  return refresh.user(data_root, url, *client);
}

Result<RefreshAllReport> refresh_all_sources(const std::filesystem::path& data_root, const SourceRefresh& refresh) {
  auto client = refresh.client();
  if (!client) return pass(client);
  const storage::LibraryRun run(data_root);
  auto urls = library_urls(data_root);
  if (!urls) return pass(urls);
  RefreshAllReport report;
  for (const auto& url : *urls) {
    auto refreshed = refresh.added(data_root, url, *client);
    if (refreshed) {
      report.entries.push_back(RefreshAllEntry{url, std::move(*refreshed), std::nullopt});
    } else {
      // One source's error is kept as text in its entry and the loop goes on, unlike adding, where
      // the first error ends the call.
      report.entries.push_back(RefreshAllEntry{url, std::nullopt, refreshed.error().text()});
    }
  }
  for (const auto& entry : report.entries) {
    // Asked before each lookup, so closing stops the rest; the report is still returned with an
    // entry for every source.
    if (refresh.exiting()) break;
    if (entry.acquisition && page_was_read(*entry.acquisition)) refresh.title_lookup(data_root, entry.url, *client);
  }
  return report;
}

// Gives false, not an error, when the address is not in the library. The match is exact, so a
// different spelling of the same address is not found.
Result<bool> remove_selected_sources(const std::filesystem::path& data_root, std::string_view url) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto urls = storage::list_library_urls(database->connection());
  if (!urls) return pass(urls);
  if (std::ranges::find(*urls, url) == urls->end()) return false;
  const std::vector<std::string> removed{std::string(url)};
  if (auto deleted = storage::delete_library_source(database->connection(), removed); !deleted) return pass(deleted);
  return true;
}

}  // namespace keldo::library
