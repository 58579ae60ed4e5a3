// The kel-do command table: which words each command takes, which commands work only on the protected
// per-user storage, and the argument checks that run before any library work. Pure functions of the argument
// vector, so every refusal text is testable without a database or a console.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldo::cli {

enum class Command {
  help, exit, add, add_bulk, refresh, refresh_all, metadata_consent, myanimelist_complete, anilist_search,
  anilist_complete, anilist_associate, list, remove, settings, download, plan, scrape, providers, update,
  library_fixture, library_import, library_open,
};

enum class UpdateAction { status = 0, check = 1, download = 2, install = 3, restore = 4 };

struct DownloadArguments {
  std::optional<std::string> source;
  std::optional<std::string> episode;
  std::optional<std::string> request_id;
};

// The arguments after the optional leading `--db PATH` has been taken off.
struct SplitArguments {
  std::vector<std::string> words;  // the command word first; empty means the guide
  std::optional<std::string> explicit_database;
};

base::Result<SplitArguments> split_database_option(std::vector<std::string> arguments);

// True when `word` names a row of the command table (aliases and help forms included).
bool is_known_command(std::string_view word);

// The checked command: the table row and what its further checks extracted.
struct CheckedCommand {
  Command command = Command::help;
  std::optional<UpdateAction> update_action;
  DownloadArguments download;
  std::int64_t anilist_id = 0;
  bool consent_on = false;
};

// Runs the row's checks in their order: count, protected storage, values. `words` holds the command word first.
base::Result<CheckedCommand> check_command(const std::vector<std::string>& words, bool explicit_database);

std::optional<base::Error> wrong_argument_count(const std::vector<std::string>& words, size_t n);
base::Result<DownloadArguments> check_download_args(const std::vector<std::string>& words);

struct RemoveSelection {
  std::set<std::uint64_t> indices;
  std::vector<std::string> errors;
};
RemoveSelection parse_remove_selection(std::string_view selection, std::uint64_t count);

// The guide exactly as printed without a console: the 35 lines, a line feed, and the four "+" lines.
const std::string& guide_text();

}  // namespace keldo::cli
