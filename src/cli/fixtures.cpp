/*
 * Builds a small library to try without a network from one fixture, either built in or read from
 * JSON, and reports which of its episodes are on disk. Both fixture sources meet in the import,
 * which validates first, then stores the series, then opens the database a second time and works
 * only from what it reads back. From the stored series it plans the episode paths, puts a
 * placeholder at one of them and plans again to see what exists. An existing library can also be
 * opened on its own, which takes the same reading path but writes no placeholder. Steps pass
 * failures back as results, and a failed phase is logged before the error is returned.
 */
#include "cli/fixtures.hpp"

#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "base/time.hpp"
#include "catalogue/episode_keys.hpp"
#include "cli/limited_file.hpp"
#include "platform/files.hpp"
#include "records/codec.hpp"
#include "storage/database.hpp"
#include "storage/sources.hpp"

namespace keldo::records {
// The quoted names are the keys a fixture file is read by, so changing one stops existing fixture
// files from being read.
KELDO_RECORD(cli::OfflineLibraryFixture, "OfflineLibraryFixture", kStrict,
             field("title", &cli::OfflineLibraryFixture::title),
             field("status", &cli::OfflineLibraryFixture::status),
             field("language", &cli::OfflineLibraryFixture::language),
             field("source_url", &cli::OfflineLibraryFixture::source_url),
             field("episodes", &cli::OfflineLibraryFixture::episodes),
             field("present_episode", &cli::OfflineLibraryFixture::present_episode));
}  // namespace keldo::records

namespace keldo::cli {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using storage::DiagnosticOperation;

constexpr std::string_view kSyntheticSource = "offline://kel-do/synthetic-library";

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

json::Object object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(k, v);
  return o;
}

json::Object explicit_database() { return object({{"database", json::Value("explicit")}}); }

// Runs `step` as one phase: its failure is logged under `phase` and returned.
template <class T>
base::Result<T> logged(const DiagnosticOperation& op, std::string_view phase, base::Result<T> result) {
  // The step has already run by the time this is entered, since its result is the argument. A
  // "started" phase therefore has to be logged before the call, and "success" is left to the
  // caller, who knows the details to add.
  if (!result) storage::log_diagnostic_failure(op, phase, result.error());
  return result;
}

base::Result<void> check_fixture(const OfflineLibraryFixture& f, const fs::path& database, const fs::path& library) {
  if (database.empty() || library.empty()) {
    return base::fail("An explicit database path and library directory are required");
  }
  // Status and language must match one of the two accepted spellings byte for byte, so "Finito" is
  // refused. Text made only of white space counts as blank, and a fixture without episodes is
  // refused too.
  if (is_blank(f.title) || (f.status != "in corso" && f.status != "finito") ||
      (f.language != "sub ita" && f.language != "ita") || is_blank(f.source_url) || f.episodes.empty()) {
    return base::fail("Invalid offline library fixture");
  }
  for (const auto& e : f.episodes) {
    // An infinite or NaN sort value gives no usable place among the episodes, so it is refused
    // here before anything is stored.
    if (is_blank(e.episode_number) || !std::isfinite(e.sort_value) || is_blank(e.title)) {
      return base::fail("Invalid offline fixture episode");
    }
  }
  for (const auto& e : f.episodes) {
    // The match is on the exact text, not on the numeric value: "01" does not find episode "1". An
    // empty present_episode never matches, because blank episode numbers were refused above.
    if (e.episode_number == f.present_episode) return {};
  }
  return base::fail("Fixture present episode is missing");
}

// The placeholder is written only where nothing stands yet: an existing file at that path may be a real episode
// (or an earlier placeholder), and it counts as present as it is.
base::Result<void> write_placeholder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as something standing at
  // the path. If the status itself cannot be read, the code goes on and lets the file creation
  // report the error.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) return {};
  auto file = platform::create_new_file(path, 0644);
  if (!file) {
    // Something else may have created the path between the check above and the creation. That
    // counts as present, just as if it had been there from the start.
    if (fs::exists(fs::symlink_status(path, ec))) return {};
    return std::unexpected(file.error());
  }
  auto written = platform::write_all(file->get(), kPlaceholderText, path);
  // Closing is part of the write: an error reported only at close must also fail the placeholder.
  if (written) written = file->close();
  if (!written) {
    // A partly written file has to go, because the next run would find it at the path and take it
    // for a present episode. A failure to remove it is ignored, so the caller gets the original
    // write error.
    fs::remove(path, ec);
    return written;
  }
  return {};
}

base::Result<catalogue::EpisodeFilePlan> plan(const records::AnimeMetadata& series, const fs::path& library) {
  return catalogue::series_library_folder(series, library);
}

}  // namespace

// The set mixes a two-digit, a fractional and a one-digit number, listed out of numeric order.
// present_episode refers to the episode number "1", not to the "01" in that episode's title. In an
// otherwise empty library the summary thus has "1" present and "10" and "4.5" missing.
OfflineLibraryFixture synthetic_fixture() {
  OfflineLibraryFixture f;
  f.title = "Anime sintetico offline";
  f.status = "finito";
  f.language = "sub ita";
  f.source_url = std::string(kSyntheticSource);
  f.episodes = {
      {"10", 10.0, "Anime sintetico offline - Episodio 10.txt", "offline://fixture/episode-10.txt"},
      {"4.5", 4.5, "Anime sintetico offline - Episodio 4.5.txt", "offline://fixture/episode-4.5.txt"},
      {"1", 1.0, "Anime sintetico offline - Episodio 01.txt", "offline://fixture/episode-01.txt"},
  };
  f.present_episode = "1";
  return f;
}

base::Result<OfflineLibraryFixture> parse_fixture(std::string_view text) {
  return records::read<OfflineLibraryFixture>(text);
}

base::Result<OfflineLibrarySummary> select_fixture(const DiagnosticOperation& op, const fs::path& database,
                                                   const fs::path& library) {
  storage::log_diagnostic_phase(op, "select_fixture", "success",
                                object({{"fixture", json::Value("built_in_synthetic")}}));
  return import_fixture(op, synthetic_fixture(), database, library);
}

// Reading and parsing share one phase name, so a file that cannot be read and a file with unusable
// JSON both appear as a failed "read_fixture"; the error tells them apart.
base::Result<OfflineLibrarySummary> read_fixture(const DiagnosticOperation& op, const fs::path& fixture_path,
                                                 const fs::path& database, const fs::path& library) {
  storage::log_diagnostic_phase(
      op, "read_fixture", "started",
      object({{"fixture", json::Value("local_file")}, {"raw_contents", json::Value("not_recorded")}}));
  auto text = logged(op, "read_fixture", read_limited_file(fixture_path));
  if (!text) return std::unexpected(text.error());
  auto fixture = logged(op, "read_fixture", parse_fixture(*text));
  if (!fixture) return std::unexpected(fixture.error());
  storage::log_diagnostic_phase(op, "read_fixture", "success", object({{"format", json::Value("json")}}));
  return import_fixture(op, *fixture, database, library);
}

base::Result<OfflineLibrarySummary> import_fixture(const DiagnosticOperation& op, const OfflineLibraryFixture& f,
                                                   const fs::path& database, const fs::path& library) {
  storage::log_diagnostic_phase(
      op, "validate_fixture", "started",
      object({{"input", json::Value(object({{"database", json::Value("explicit")},
                                            {"fixture", json::Value("structured_offline_data")},
                                            {"library_root", json::Value("explicit")}}))}}));
  // This comes before any folder, database or placeholder is created, so a refused fixture leaves
  // nothing behind on disk.
  if (auto checked = logged(op, "validate_fixture", check_fixture(f, database, library)); !checked) {
    return std::unexpected(checked.error());
  }
  storage::log_diagnostic_phase(
      op, "validate_fixture", "success",
      object({{"episode_count", json::Value(static_cast<std::uint64_t>(f.episodes.size()))}}));

  records::AnimeMetadata series =
      storage::new_anime_metadata(f.title, f.status, f.language, f.source_url, f.episodes);

  storage::log_diagnostic_phase(op, "open_database", "started", explicit_database());
  {
    // The opened database lives only inside this block. It must be gone before the reopening
    // below, so that the summary rests on what reached the file and not on the state of the
    // connection that wrote it.
    auto opened = logged(op, "open_database", [&]() -> base::Result<storage::CacheDatabase> {
      // A bare file name such as "library.db" has no parent folder, so there is nothing to create.
      // Folders that already exist are not an error.
      if (database.has_parent_path() && !database.parent_path().empty()) {
        std::error_code ec;
        fs::create_directories(database.parent_path(), ec);
        if (ec) return base::fail("Unable to create the database folder: " + ec.message());
      }
      return storage::open_database_at(database);
    }());
    if (!opened) return std::unexpected(opened.error());
    storage::log_diagnostic_phase(op, "open_database", "success", object({{"schema", json::Value("checked")}}));

    storage::log_diagnostic_phase(
        op, "save_fixture", "started",
        object({{"episode_count", json::Value(static_cast<std::uint64_t>(f.episodes.size()))}}));
    auto saved = logged(op, "save_fixture",
                        save_fixture_transaction(opened->connection(), series, base::local_timestamp_text()));
    if (!saved) return std::unexpected(saved.error());
    storage::log_diagnostic_phase(op, "save_fixture", "success");
  }

  storage::log_diagnostic_phase(op, "reopen_database", "started", explicit_database());
  auto reopened = logged(op, "reopen_database", storage::open_database_at(database));
  if (!reopened) return std::unexpected(reopened.error());
  storage::log_diagnostic_phase(op, "reopen_database", "success",
                                object({{"persistence", json::Value("reopened")}}));

  // Passing the fixture is what makes this call write the placeholder; open_fixture_library passes
  // null and only looks at the files.
  auto summary = logged(op, "materialize_and_plan",
                        materialize_fixture_files(reopened->connection(), library, f.source_url, &f));
  if (!summary) return summary;
  storage::log_diagnostic_phase(
      op, "materialize_and_plan", "success",
      object({{"missing_count", json::Value(static_cast<std::uint64_t>(summary->missing_episodes.size()))},
              {"present_count", json::Value(static_cast<std::uint64_t>(summary->present_episodes.size()))}}));
  return summary;
}

// Unlike the import, this neither checks its arguments nor creates the database's folder. A
// source_url with no stored series fails in the "read_library" phase.
base::Result<OfflineLibrarySummary> open_fixture_library(const DiagnosticOperation& op, const fs::path& database,
                                                         const fs::path& library, std::string_view source_url) {
  storage::log_diagnostic_phase(op, "open_database", "started", explicit_database());
  auto opened = logged(op, "open_database", storage::open_database_at(database));
  if (!opened) return std::unexpected(opened.error());
  storage::log_diagnostic_phase(op, "open_database", "success", object({{"schema", json::Value("checked")}}));
  auto summary =
      logged(op, "read_library", materialize_fixture_files(opened->connection(), library, source_url, nullptr));
  if (!summary) return summary;
  storage::log_diagnostic_phase(
      op, "read_library", "success",
      object({{"missing_count", json::Value(static_cast<std::uint64_t>(summary->missing_episodes.size()))},
              {"present_count", json::Value(static_cast<std::uint64_t>(summary->present_episodes.size()))}}));
  return summary;
}

base::Result<void> save_fixture_transaction(storage::Connection& connection, const records::AnimeMetadata& series,
                                            std::string_view timestamp) {
  // Repeats the import's check because this function can be called directly with any series; it
  // runs before the transaction so that a bad value never takes the write lock.
  for (const auto& e : series.episodes) {
    if (!std::isfinite(e.sort_value)) return base::fail("Nonfinite episode sort value");
  }
  // An immediate transaction takes SQLite's write lock at once, so no other writer can add or
  // change the source between the existence query and the updates. Each early return below leaves
  // without committing.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  auto is_source = connection.query_int64("SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=?)", series.source_url);
  if (!is_source) return std::unexpected(is_source.error());
  // A source not stored yet skips the update. It would change zero rows there, which the check
  // below would mistake for an exhausted sequence.
  if (is_source->value_or(0) != 0) {
    // Raising both sequences makes a refresh or cover fetch still running for the source stale.
    auto changed = connection.execute(
        "UPDATE anime_urls SET request_seq=request_seq+1,cover_seq=cover_seq+1,observation_attempt=0,"
        "observation_reason=8 WHERE url=? AND request_seq<9223372036854775807 AND cover_seq<9223372036854775807",
        series.source_url);
    if (!changed) return std::unexpected(changed.error());
    // The limit in the WHERE clause is the largest 64-bit signed integer, beyond which SQLite
    // would turn the sum into a floating-point value. A sequence at 9223372036854775806 can still
    // rise once; the next import matches no row and fails here, with nothing saved.
    if (*changed != 1) return base::fail("Observation request sequence exhausted");
  }
  if (auto inv = storage::invalidate_observation(connection, series.source_url); !inv) return inv;
  if (auto saved = storage::save_scraped_series(connection, series, series.source_url, timestamp, {}); !saved) {
    return saved;
  }
  return tx->commit();
}

base::Result<OfflineLibrarySummary> materialize_fixture_files(storage::Connection& connection,
                                                              const fs::path& library, std::string_view source_url,
                                                              const OfflineLibraryFixture* fixture) {
  auto stored = storage::read_series(connection, source_url);
  if (!stored) return std::unexpected(stored.error());
  // Two layers are unwrapped: the outer result says whether the read worked, the inner one whether
  // a series exists for this source.
  if (!*stored) return base::fail("Offline library metadata was not found");
  const records::AnimeMetadata& series = **stored;

  auto first = plan(series, library);
  if (!first) return std::unexpected(first.error());
  if (fixture) {
    const catalogue::PlannedEpisode* target = nullptr;
    // Planned episodes are paired with stored ones by index, so both lists must keep the same
    // order. The double bound keeps a shorter plan from being read past its end.
    for (size_t i = 0; i < series.episodes.size() && i < first->episodes.size(); ++i) {
      if (series.episodes[i].episode_number == fixture->present_episode) {
        target = &first->episodes[i];
        break;
      }
    }
    if (!target) return base::fail("Fixture present episode is missing");
    const fs::path parent = target->path.parent_path();
    if (parent.empty()) return base::fail("Invalid offline fixture path");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::fail("Unable to create the series folder: " + ec.message());
    if (auto written = write_placeholder(target->path); !written) return std::unexpected(written.error());
  }
  // The first plan was made before the placeholder was written, so its exists flags may be out of
  // date. Planning again picks up the new file.
  auto second = plan(series, library);
  if (!second) return std::unexpected(second.error());

  OfflineLibrarySummary summary;
  summary.title = series.title;
  for (size_t i = 0; i < series.episodes.size(); ++i) {
    // An episode without a planned counterpart counts as missing.
    const bool present = i < second->episodes.size() && second->episodes[i].exists;
    summary.episodes.push_back({series.episodes[i].episode_number, series.episodes[i].title, present});
    (present ? summary.present_episodes : summary.missing_episodes).push_back(series.episodes[i].episode_number);
  }
  // Nothing is tested here. For an import the flag holds because import_fixture passes its second
  // connection.
  summary.reopened = true;
  return summary;
}

// The two number lists repeat what the present flags already say, in the same episode order. A
// list with no entries is still written, as an empty array, so the keys do not vary.
json::Value summary_report(const OfflineLibrarySummary& s) {
  json::Object o;
  o.push_back("title", json::Value(s.title));
  json::Array episodes;
  for (const auto& e : s.episodes) {
    episodes.emplace_back(object(
        {{"number", json::Value(e.number)}, {"title", json::Value(e.title)}, {"present", json::Value(e.present)}}));
  }
  o.push_back("episodes", json::Value(std::move(episodes)));
  json::Array present, missing;
  for (const auto& n : s.present_episodes) present.emplace_back(n);
  for (const auto& n : s.missing_episodes) missing.emplace_back(n);
  o.push_back("present_episodes", json::Value(std::move(present)));
  o.push_back("missing_episodes", json::Value(std::move(missing)));
  o.push_back("reopened", json::Value(s.reopened));
  return json::Value(std::move(o));
}

}  // namespace keldo::cli
