/*
 * Upgrades an old library step by step, each stage taking the tables the one before it left and
 * writing the next version number into settings. That number is how the stages hand over: the next
 * stage reads or verifies it before it changes anything. The stages open no transaction themselves
 * and rely on the one migrate_schema holds, so they must not be run on their own.
 */
#include "storage/migration.hpp"

#include <initializer_list>

#include "storage/schema.hpp"
#include "storage/schema_version.hpp"
#include "storage/verify.hpp"

namespace keldo::storage {
namespace {

Result<void> run(Connection& c, const char* sql) { return c.exec(sql); }

// Runs the statements in order; the first failure ends the run.
Result<void> run_all(Connection& c, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) {
    if (auto r = c.exec(sql); !r) return r;
  }
  return {};
}

// Accepts whatever a file of version 0 to 4 holds by looking at the columns it finds instead of
// the version number, and ends with version 5.
Result<void> base_stage(Connection& c) {
  // A legacy episodes table may hold rows of series that are gone; they are copied by the rebuild below and
  // deleted a few statements later. Deferring the foreign-key checks to COMMIT lets that sequence run with
  // enforcement on; whatever still dangles at COMMIT fails it. SQLite clears the pragma at the transaction's end.
  if (auto r = run(c, "PRAGMA defer_foreign_keys = ON"); !r) return r;

  if (auto r = run_all(c, {schema::kCreateSettings, schema::kCreateAnime, schema::kCreateAnimeUrlsBase,
                           schema::kCreateEpisodes});
      !r) {
    return r;
  }

  auto episodes = collect_table_columns(c, "episodes");
  if (!episodes) return std::unexpected(episodes.error());
  // A missing column gives an empty string, so it fails the type comparison below just as a wrong
  // type does.
  const auto declared = [](const std::map<std::string, std::string>& columns, const char* name) -> std::string {
    auto it = columns.find(name);
    return it == columns.end() ? std::string() : it->second;
  };
  // The rebuild keeps the number as text and derives the sort value from it: a stored 12 becomes
  // '12' and 12.0. The old table is renamed first because the new one takes its name.
  if (declared(*episodes, "episode_number") != "TEXT" || declared(*episodes, "episode_sort_value") != "REAL") {
    auto r = run_all(c, {"ALTER TABLE episodes RENAME TO episodes_legacy", schema::kCreateEpisodesNew,
                         "INSERT INTO episodes (anime_url, episode_number, episode_sort_value, title, direct_url) "
                         "SELECT anime_url, CAST(episode_number AS TEXT), CAST(episode_number AS REAL), title, "
                         "direct_url FROM episodes_legacy",
                         "DROP TABLE episodes_legacy"});
    if (!r) return r;
  }

  auto progress = collect_table_columns(c, "playback_progress");
  if (!progress) return std::unexpected(progress.error());
  // An empty column map means there is no table to rename, and the statements at the end create
  // it. Rows from before editions existed all get the edition 'legacy-unverified'.
  if (!progress->empty() && !progress->contains("edition_id")) {
    auto r = run_all(c, {"ALTER TABLE playback_progress RENAME TO playback_progress_legacy",
                         schema::kCreatePlaybackProgressNew,
                         "INSERT INTO playback_progress (anime_url, episode_number, edition_id, position_seconds, "
                         "duration_seconds, watched, updated_at) "
                         "SELECT anime_url, episode_number, 'legacy-unverified', position_seconds, "
                         "duration_seconds, watched, updated_at FROM playback_progress_legacy",
                         "DROP TABLE playback_progress_legacy"});
    if (!r) return r;
  }

  // The orphan rows go only now, after the rebuild has copied them. Sources already on the
  // watchlist keep their state; the others start as 'planned'. The version is written last, once
  // the rest has succeeded.
  return run_all(c, {schema::kCreatePlaybackProgress, schema::kCreateIndexEpisodesAnimeSort,
                     schema::kCreateIndexAnimeLastUpdated,
                     "DELETE FROM episodes WHERE anime_url NOT IN (SELECT anime_url FROM anime)",
                     "UPDATE episodes SET episode_sort_value = CAST(episode_number AS REAL) "
                     "WHERE episode_sort_value IS NULL",
                     schema::kSeedLegacySettings, schema::kCreateLocalSeriesWatchlist,
                     "INSERT INTO local_series_watchlist (source_url, state, updated_at) "
                     "SELECT url, 'planned', strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM anime_urls "
                     "WHERE url NOT IN (SELECT source_url FROM local_series_watchlist)",
                     "INSERT OR REPLACE INTO settings (key, value) VALUES ('schema_version', '5')"});
}

Result<void> observation_stage(Connection& c) {
  auto version = read_schema_version(c);
  if (!version) return std::unexpected(version.error());
  if (!version->is(5)) return base::fail(kObservationNeedsV5Text);
  if (auto r = run(c, schema::kAddAnimeUrlsObservationColumns); !r) return r;
  // Numbers the sources 1, 2, 3 in byte order of their URL, so each token is positive and unique.
  // The counter is set second because it reads the highest token just given: three sources store
  // '3', an empty library '0'.
  auto r = run(c,
               "UPDATE anime_urls SET presence_token = numbered.n FROM "
               "(SELECT url, row_number() OVER (ORDER BY url COLLATE BINARY) AS n FROM anime_urls) AS numbered "
               "WHERE numbered.url = anime_urls.url;"
               "INSERT OR REPLACE INTO settings (key, value) VALUES ('observation.presence_counter.v1', "
               "(SELECT CAST(coalesce(max(presence_token), 0) AS TEXT) FROM anime_urls));");
  if (!r) return r;
  if (auto made = run(c, schema::kCreateObservationTables); !made) return made;
  return run(c, "INSERT OR REPLACE INTO settings (key, value) VALUES ('schema_version', '6')");
}

// The check covers both ways in: a file that started at version 6 and one that observation_stage
// has just brought there.
Result<void> download_stage(Connection& c) {
  if (auto v6 = verify_schema_v6(c); !v6) return v6;
  if (auto r = run(c, schema::kCreateDownloadTables); !r) return r;
  return run(c, "UPDATE settings SET value = '7' WHERE key = 'schema_version'");
}

// No later stage would check these tables, so this one verifies its own result while a failure can
// still undo everything.
Result<void> follow_stage(Connection& c) {
  if (auto v7 = verify_schema_v7(c); !v7) return v7;
  if (auto r = run(c, schema::kCreateFollowTables); !r) return r;
  if (auto r = run(c, "UPDATE settings SET value = '8' WHERE key = 'schema_version'"); !r) return r;
  return verify_schema_v8(c);
}

}  // namespace

// Version 5, for example, skips the base stage and runs the other three; version 7 runs the follow
// stage alone. Taking the write lock at the start keeps other writers out between the stages. A
// return before the commit abandons all of them together.
Result<void> migrate_schema(Connection& connection, int from_version) {
  if (from_version < 0 || from_version > 7) return base::fail(kUnsupportedSchemaText);
  auto tx = Transaction::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  if (from_version <= 4) {
    if (auto r = base_stage(connection); !r) return r;
  }
  if (from_version <= 5) {
    if (auto r = observation_stage(connection); !r) return r;
  }
  if (from_version <= 6) {
    if (auto r = download_stage(connection); !r) return r;
  }
  if (auto r = follow_stage(connection); !r) return r;
  return tx->commit();
}

}  // namespace keldo::storage
