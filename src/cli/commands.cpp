/*
 * Turns one checked command into work on a file, the library or the storage, and prints the
 * outcome as one JSON report. run_command picks the body from the command value, and the body
 * reads its words by position, so the argument check must have run first. A body returns at the
 * first step that fails and hands that error up, so no report is printed for unfinished work. The
 * bodies that read or change stored rows directly open the database at the invocation's path;
 * those that go through the library functions pass the data root instead.
 */
#include "cli/commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.hpp"
#include "catalogue/episode_keys.hpp"
#include "catalogue/providers.hpp"
#include "catalogue/series_page.hpp"
#include "cli/cli_main.hpp"
#include "cli/download_command.hpp"
#include "cli/fixtures.hpp"
#include "cli/limited_file.hpp"
#include "cli/reports.hpp"
#include "cli/update_command.hpp"
#include "library/library_settings.hpp"
#include "library/library_sources.hpp"
#include "library/outside_references.hpp"
#include "records/codec.hpp"
#include "storage/database.hpp"
#include "storage/download_limits.hpp"
#include "storage/settings.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::cli {

// Text and line feed are joined in one copy first, so a single length check covers both. An empty
// text still gives one line feed.
base::Result<void> print_stdout(std::string_view text) {
  std::string block(text);
  block += '\n';
  // Standard output is buffered when it goes to a file or pipe, so a full disk or a closed reader
  // may show only at the flush. Without the flush the command could report success for a report
  // that was never delivered. errno is read at once, before another call can change it.
  if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() || std::fflush(stdout) != 0) {
    return base::fail(std::string("Unable to write the report to standard output: ") + std::strerror(errno));
  }
  return {};
}

namespace {

namespace json = base::json;

// Works on a page already saved as a file: words[1] is its path and words[2] goes to the parser
// with the text. No database is opened.
base::Result<void> scrape(const std::vector<std::string>& words) {
  auto html = read_limited_file(words[1]);
  if (!html) return std::unexpected(html.error());
  auto series = catalogue::parse_series_page(*html, words[2]);
  if (!series) return std::unexpected(series.error());
  return print_report(scrape_report(*series));
}

// remove numbers the result of this same query from 1, so a change to the order of
// list_library_urls also changes which address a given number removes.
base::Result<void> list(const CliInvocation& invocation) {
  auto db = storage::open_database_at(invocation.database_path);
  if (!db) return std::unexpected(db.error());
  auto urls = storage::list_library_urls(db->connection());
  if (!urls) return std::unexpected(urls.error());
  return print_report(text_list(*urls));
}

base::Result<void> remove(const CliInvocation& invocation) {
  const std::string& selection = invocation.arguments[1];
  // Zero means no choice: success with nothing deleted and no report, decided before the database
  // is opened.
  if (selection == "0") return {};
  auto db = storage::open_database_at(invocation.database_path);
  if (!db) return std::unexpected(db.error());
  auto urls = storage::list_library_urls(db->connection());
  if (!urls) return std::unexpected(urls.error());
  // Selection errors do not stop the command. The positions that were understood are still
  // removed, and the errors are printed beside them.
  const RemoveSelection chosen = parse_remove_selection(selection, urls->size());
  std::vector<std::string> removed;
  // Positions count from 1, hence the minus one; each must lie between 1 and the list size that
  // was passed to the parser. The walk is backwards, so indices 1 and 3 put the third address
  // first in the report and the first address second.
  for (auto it = chosen.indices.rbegin(); it != chosen.indices.rend(); ++it) removed.push_back((*urls)[*it - 1]);
  // Deletion goes by address, not by position, so a source added or removed since the list was
  // read cannot shift the choice to another one.
  if (auto deleted = storage::delete_library_source(db->connection(), removed); !deleted) return deleted;
  json::Object report;
  report.push_back("errors", text_list(chosen.errors));
  report.push_back("removed", text_list(removed));
  return print_value(json::Value(std::move(report)));
}

// Serves both reading and changing: the two paths share the transaction, the write back of the
// limits and the report at the end.
base::Result<void> settings(const CliInvocation& invocation) {
  const auto& words = invocation.arguments;
  auto db = storage::open_database_at(invocation.database_path);
  if (!db) return std::unexpected(db.error());
  auto& connection = db->connection();
  // The limits are read, changed and written back, and the report reads what was stored: under the write lock
  // from the first read, so a save of the window's settings meanwhile is neither lost nor half shown.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  auto limits = storage::read_download_limits(connection);
  if (!limits) return std::unexpected(limits.error());

  // Three words are the command, a key and a value. With another count nothing is changed and the
  // current values are reported.
  if (words.size() == 3) {
    const std::string& key = words[1];
    const std::string& value = words[2];
    // An unknown key and an unusable value give the same error. Each use returns before the commit
    // below.
    const auto unsupported = [] { return base::fail("Unsupported or invalid setting"); };
    if (key == "max_threads") {
      auto n = base::parse_unsigned_decimal(value, 255);
      // Whatever the parser accepts, the range kept here is 1 to 16, so "0" and "17" are both
      // refused.
      if (!n || *n < 1 || *n > 16) return unsupported();
      // The text is stored as it was typed; the parsed number serves only for the range check.
      if (auto put = storage::put_setting(connection, "max_threads", value); !put) return put;
    } else if (key == "download_path") {
      // The one library folder, the same the window sets: downloads and scans go there.
      auto folder = storage::library_folder_text(value);
      if (!folder) return std::unexpected(folder.error());
      // An empty folder is refused, so this command can replace the library folder but not clear
      // it.
      if (folder->empty()) return unsupported();
      if (auto stored = storage::store_library_root_path(connection, *folder); !stored) return stored;
    } else {
      // A pointer to member names the field to change, and null after the four tests means that no
      // key matched. For connections_per_host with 4, it points at max_connections_per_host, which
      // becomes 4 in the limits read above; the other three fields keep their stored values.
      std::uint64_t records::DownloadSettings::*field = nullptr;
      if (key == "parallel_episodes") field = &records::DownloadSettings::max_parallel_episodes;
      if (key == "connections_per_file") field = &records::DownloadSettings::max_connections_per_file;
      if (key == "connections_per_host") field = &records::DownloadSettings::max_connections_per_host;
      if (key == "total_connections") field = &records::DownloadSettings::max_total_connections;
      if (!field) return unsupported();
      // Only the form of the number is checked at this point. An error from store_download_limits
      // below still ends the command before the commit.
      auto n = base::parse_unsigned_decimal(value);
      if (!n) return unsupported();
      (*limits).*field = *n;
    }
  }
  // This is where a changed limit reaches the database. When no limit was changed, the values just
  // read are written back as they were.
  if (auto stored = storage::store_download_limits(connection, *limits); !stored) return stored;

  auto folder = storage::library_root_path(connection);
  if (!folder) return std::unexpected(folder.error());
  auto threads = storage::get_setting(connection, "max_threads");
  if (!threads) return std::unexpected(threads.error());
  // The commit comes before any output, so a failed commit returns its error and no report shows
  // values that were not kept.
  if (auto committed = tx->commit(); !committed) return committed;
  json::Object report;
  report.push_back("download_limits", records::to_value(*limits));
  // Null tells the reader that no library folder is set.
  report.push_back("download_path", *folder ? json::Value((*folder)->string()) : json::Value(nullptr));
  report.push_back("max_threads", optional_text(*threads));
  return print_value(json::Value(std::move(report)));
}

// `add` and `add-bulk` on an explicit database: addresses are checked for their form only and stored without
// any fetch.
base::Result<void> add_explicit(const CliInvocation& invocation, bool bulk) {
  const std::string& text = invocation.arguments[1];
  std::vector<std::string> candidates;
  // A single address is taken whole, so a comma or semicolon inside it does not split it.
  if (!bulk) {
    candidates.emplace_back(base::trim(text));
  } else {
    // Cuts at commas, semicolons and line breaks, and drops pieces that are empty after trimming:
    // "a, b;;c" gives a, b and c. For the last piece end is the text size, so start becomes size
    // plus one and the loop ends; an empty text takes one pass and yields nothing.
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of(",;\n\r", start);
      if (end == std::string::npos) end = text.size();
      std::string_view piece = base::trim(std::string_view(text).substr(start, end - start));
      if (!piece.empty()) candidates.emplace_back(piece);
      start = end + 1;
    }
  }
  std::vector<std::string> valid, invalid;
  // The form is checked before push_back moves the string away. Both lists keep the order of the
  // input, and repeated addresses stay repeated.
  for (auto& c : candidates) (catalogue::is_http_url(c) ? valid : invalid).push_back(std::move(c));
  // A single bad address is an error before the database is opened. A bulk run goes on and lists
  // the bad ones in its report, even when none was valid.
  if (!bulk && valid.empty()) return base::fail("URL non valido");
  auto db = storage::open_database_at(invocation.database_path);
  if (!db) return std::unexpected(db.error());
  if (auto inserted = storage::insert_library_sources(db->connection(), valid); !inserted) return inserted;
  json::Object report;
  report.push_back("invalid_urls", text_list(invalid));
  // Counts the addresses that passed the form check, not the rows added: an address given twice
  // counts twice.
  report.push_back("valid_count", json::Value(static_cast<std::uint64_t>(valid.size())));
  return print_value(json::Value(std::move(report)));
}

// Two report words differ from the enumerator names: missing is printed as "absent" and
// not_verifiable as "unverifiable". The switch has no default, so a compiler can warn when a new
// state is added; until it has a case it would print as "ambiguous".
std::string_view local_match_name(catalogue::LocalFileState state) {
  switch (state) {
    case catalogue::LocalFileState::present: return "present";
    case catalogue::LocalFileState::missing: return "absent";
    case catalogue::LocalFileState::not_verifiable: return "unverifiable";
    case catalogue::LocalFileState::ambiguous: break;
  }
  return "ambiguous";
}

// Takes the series from a record file rather than from the library, and reports the folder, the
// episode paths and the local state that the planner worked out for it.
base::Result<void> plan(const std::vector<std::string>& words) {
  auto text = read_limited_file(words[1]);
  if (!text) return std::unexpected(text.error());
  auto series = records::read<records::AnimeMetadata>(*text);
  if (!series) return std::unexpected(series.error());
  auto planned = catalogue::series_library_folder(*series, words[2]);
  if (!planned) return std::unexpected(planned.error());

  json::Object report;
  report.push_back("anime_title", json::Value(series->title));
  report.push_back("anime_status", json::Value(series->status));
  report.push_back("language", json::Value(series->language));
  auto folder = path_value(planned->folder);
  if (!folder) return std::unexpected(folder.error());
  report.push_back("folder_path", std::move(*folder));
  json::Array items;
  for (const auto& e : planned->episodes) {
    json::Object item;
    // The report carries the trimmed number as the key, which can differ from the text in the
    // planned episode.
    item.push_back("episode_key", json::Value(catalogue::trim_episode_number(e.episode_number)));
    item.push_back("title", json::Value(e.title));
    item.push_back("url", json::Value(e.direct_url));
    auto file = path_value(e.path);
    // Turning a path into JSON can fail, and one failure drops the whole report, including the
    // items already built.
    if (!file) return std::unexpected(file.error());
    item.push_back("file_path", std::move(*file));
    item.push_back("exists", json::Value(e.exists));
    item.push_back("local_match", json::Value(local_match_name(e.state)));
    items.emplace_back(std::move(item));
  }
  report.push_back("items", json::Value(std::move(items)));
  return print_report(json::Value(std::move(report)));
}

// The fixture commands take their database and folder from their own arguments and trace their steps on an
// operation of their own.
base::Result<void> fixture_command(const CommandContext& context) {
  const auto& words = context.invocation.arguments;
  const auto command = context.checked.command;
  const char* name = command == Command::library_fixture ? "cli_library_synthetic"
                     : command == Command::library_import ? "cli_library_import"
                                                          : "cli_library_open";
  const storage::DiagnosticOperation op = storage::begin_diagnostic_operation(context.operation, name);
  // Only the import reads words[3]; the other two commands have two words after the command. The
  // last branch stands for library_open, as run_command sends no fourth command here.
  base::Result<OfflineLibrarySummary> summary =
      command == Command::library_fixture  ? select_fixture(op, words[1], words[2])
      : command == Command::library_import ? read_fixture(op, words[1], words[2], words[3])
                                           : open_fixture_library(op, words[1], words[2],
                                                                  synthetic_fixture().source_url);
  if (!summary) return std::unexpected(summary.error());
  // Logged before printing, so the entry speaks for the fixture's work and not for the output.
  // After a failure it is not written.
  storage::log_diagnostic_complete(op, "command");
  return print_report(summary_report(*summary));
}

// Saving takes the full set of settings, so the current values are read and copied and one flag is
// changed. A field added to LibrarySettingsInput must be copied here too, or this command would
// save its default over the user's value.
base::Result<void> metadata_consent(const CliInvocation& invocation, bool on) {
  auto current = library::read_library_settings(invocation.data_root);
  if (!current) return std::unexpected(current.error());
  library::LibrarySettingsInput input;
  input.library_path = current->saved_library_path;
  input.preferences = current->preferences;
  // Must follow the copy of the preferences, which would overwrite it.
  input.preferences.external_metadata_lookup = on;
  input.download_notifications_enabled = current->download_notifications_enabled;
  input.myanimelist_default_enabled = current->myanimelist_default_enabled;
  input.download_settings = current->download_settings;
  input.title_preference = current->title_preference;
  auto saved = library::save_library_settings(invocation.data_root, input);
  if (!saved) return std::unexpected(saved.error());
  // The report is filled from what the save returned, not from the input.
  json::Object report;
  report.push_back("automatic_intro_skip", json::Value(saved->preferences.automatic_intro_skip));
  report.push_back("automatic_next_episode", json::Value(saved->preferences.automatic_next_episode));
  report.push_back("external_metadata_lookup", json::Value(saved->preferences.external_metadata_lookup));
  return print_report(json::Value(std::move(report)));
}

// `add` and `add-bulk` on the protected storage: stored, read from the catalogue and looked up.
base::Result<void> add_protected(const CliInvocation& invocation) {
  auto added = library::add_sources_from_text(invocation.data_root, invocation.arguments[1]);
  if (!added) return std::unexpected(added.error());
  return print_record(*added);
}

base::Result<void> refresh(const CliInvocation& invocation) {
  auto entry = library::refresh_source(invocation.data_root, invocation.arguments[1]);
  if (!entry) return std::unexpected(entry.error());
  return print_record(*entry);
}

base::Result<void> refresh_all(const CliInvocation& invocation) {
  auto report = library::refresh_all_sources(invocation.data_root);
  if (!report) return std::unexpected(report.error());
  return print_record(*report);
}

// The four metadata commands print the stored selection (or the candidates) with the operation's sentence.
template <class Selection>
base::Result<void> print_selection(const base::Result<Selection>& linked) {
  if (!linked) return std::unexpected(linked.error());
  // The record writer gives text; parsing it back lets the report hold the selection as a nested
  // value instead of one quoted string.
  auto selection = json::parse(records::write(linked->selection));
  if (!selection) return std::unexpected(selection.error());
  json::Object report;
  report.push_back("selection", std::move(*selection));
  report.push_back("message", json::Value(linked->message));
  return print_report(json::Value(std::move(report)));
}

base::Result<void> metadata_command(const CommandContext& context) {
  const auto& invocation = context.invocation;
  const auto& words = invocation.arguments;
  switch (context.checked.command) {
    case Command::myanimelist_complete:
      return print_selection(library::complete_myanimelist_reference(invocation.data_root, words[1]));
    case Command::anilist_complete:
      return print_selection(library::complete_anilist_reference(invocation.data_root, words[1]));
    // The id comes already parsed from the argument check, so the word itself is not read again
    // here.
    case Command::anilist_associate:
      return print_selection(
          library::associate_anilist_reference(invocation.data_root, words[1], context.checked.anilist_id));
    default: break;
  }
  // Reached by anilist_search, which has no case above. It prints the found record directly,
  // without the selection and message pair.
  auto found = library::search_anilist_for_source(invocation.data_root, words[1], words[2]);
  if (!found) return std::unexpected(found.error());
  return print_record(*found);
}

base::Result<void> providers(const std::vector<std::string>& words) {
  // The command word alone asks for the general report; a second word is an address to report on.
  if (words.size() == 1) return print_report(providers_report());
  return print_report(provider_address_report(words[1]));
}

}  // namespace

// Each case returns, so a command must be listed here to run at all. The switch has no default,
// which lets a compiler point out a command without a case.
base::Result<void> run_command(const CommandContext& context) {
  const auto& words = context.invocation.arguments;
  switch (context.checked.command) {
    case Command::help:
    case Command::exit:
      return {};
    case Command::scrape: return scrape(words);
    case Command::providers: return providers(words);
    case Command::plan: return plan(words);
    case Command::library_fixture:
    case Command::library_import:
    case Command::library_open: return fixture_command(context);
    case Command::metadata_consent: return metadata_consent(context.invocation, context.checked.consent_on);
    case Command::list: return list(context.invocation);
    case Command::remove: return remove(context.invocation);
    case Command::settings: return settings(context.invocation);
    case Command::add:
    case Command::add_bulk:
      // The flag alone decides the path: on an explicit database addresses are stored by their
      // form, otherwise the library function handles the text for both commands.
      if (context.invocation.explicit_flag) {
        return add_explicit(context.invocation, context.checked.command == Command::add_bulk);
      }
      return add_protected(context.invocation);
    case Command::refresh: return refresh(context.invocation);
    case Command::refresh_all: return refresh_all(context.invocation);
    case Command::myanimelist_complete:
    case Command::anilist_search:
    case Command::anilist_complete:
    case Command::anilist_associate: return metadata_command(context);
    case Command::update: return update_command(context);
    case Command::download: return download_command(context);
  }
  return base::fail("Unknown command");
}

}  // namespace keldo::cli
