// The library database's schema, version 8: every table, column, constraint and index, as SQL constants.
//
// The migration (migration.hpp) is the only code that runs these statements, stage by stage, except
// `kCreateManualEpisodeWatch`, which the first writer of a manual watch mark runs when that table is missing.
// The texts are exactly what ends up in sqlite_master; tests compare a fresh database against a golden list,
// so a change here is a schema change and needs a new version and a migration step.
#pragma once

#include "storage/sqlite.hpp"

namespace keldo::storage::schema {

// `read_schema_version` does not use this constant: it accepts one character from '1' to '8' by
// its own test. Raising the number here alone would make a library that records '9' read as
// unsupported and be refused, so both places change together. A version of two digits would also
// need that test to accept more than one character.
inline constexpr int kCurrentVersion = 8;

// ---- Library tables (base stage; each only when missing) -----------------------------------------------------

inline constexpr const char* kCreateSettings =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// The CHECK lists compare exact text, so 'finito' is accepted and 'Finito' fails the insert; a
// writer has to bring a page's wording to these words first. `last_updated` may be NULL, for a
// series stored without a date. SQLite gives a TIMESTAMP column numeric affinity: text that looks
// like a number is stored as a number, while a date text with dashes stays text.
inline constexpr const char* kCreateAnime =
    "CREATE TABLE IF NOT EXISTS anime ("
    "anime_url TEXT PRIMARY KEY, "
    "title TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN ('finito','in corso')), "
    "language TEXT NOT NULL CHECK(language IN ('ita','sub ita')), "
    "last_updated TIMESTAMP)";

// Only the address column: the observation stage adds the rest with ALTER TABLE.
inline constexpr const char* kCreateAnimeUrlsBase = "CREATE TABLE IF NOT EXISTS anime_urls (url TEXT PRIMARY KEY)";

// The episodes table as version 8 declares it; `kCreateEpisodes` keeps an existing table, the rebuild of a
// legacy one uses `kCreateEpisodesNew` after renaming the old one away.
#define KELDO_EPISODES_BODY                                                                                   \
  " episodes ("                                                                                               \
  "id INTEGER PRIMARY KEY, "                                                                                  \
  "anime_url TEXT NOT NULL, "                                                                                 \
  "episode_number TEXT NOT NULL, "                                                                            \
  "episode_sort_value REAL NOT NULL, "                                                                        \
  "title TEXT NOT NULL, "                                                                                     \
  "direct_url TEXT NOT NULL, "                                                                                \
  "UNIQUE(anime_url,episode_number), "                                                                        \
  "FOREIGN KEY(anime_url) REFERENCES anime(anime_url))"
// The body begins with a space because the literals are joined as they stand; without it the name
// would run into EXISTS. `episode_number` is text, so '1' and '01' are two episodes under the
// UNIQUE rule, and text order would put '10' before '2'; `episode_sort_value` carries the numeric
// order instead. SQLite turns a NaN into NULL, which NOT NULL then refuses. Where foreign keys are
// enforced, the `anime` row has to be there before its episodes.
inline constexpr const char* kCreateEpisodes = "CREATE TABLE IF NOT EXISTS" KELDO_EPISODES_BODY;
// Without IF NOT EXISTS the statement fails while a table named `episodes` is still there, so a
// rebuild that skipped the rename stops here instead of going on with the legacy table. Both forms
// share one body, and SQLite leaves IF NOT EXISTS out of the text it keeps in sqlite_master, so a
// rebuilt library and a fresh one record the same declaration.
inline constexpr const char* kCreateEpisodesNew = "CREATE TABLE" KELDO_EPISODES_BODY;
#undef KELDO_EPISODES_BODY

// Serves reading one series in episode order: the address selects a run of entries that already
// lie by sort value, so no separate sort is needed. It is not unique, and two episodes of a series
// may share a sort value. In a rebuild the order of steps matters: a renamed table keeps its
// indexes under their old names, so while the legacy table still holds this name, IF NOT EXISTS
// skips the statement and the new table gets no index. Drop the old table or its index first.
inline constexpr const char* kCreateIndexEpisodesAnimeSort =
    "CREATE INDEX IF NOT EXISTS idx_episodes_anime_sort ON episodes(anime_url,episode_sort_value)";
// Lets series be ordered or selected by date without scanning the whole table. Series with a NULL
// date are in the index too: SQLite sorts them before every date in ascending order, and a range
// comparison on the date leaves them out. IF NOT EXISTS covers only the index name, so the `anime`
// table must have been created before this runs.
inline constexpr const char* kCreateIndexAnimeLastUpdated =
    "CREATE INDEX IF NOT EXISTS idx_anime_last_updated ON anime(last_updated)";

// ---- Personal-state tables -----------------------------------------------------------------------------------

#define KELDO_PLAYBACK_PROGRESS_BODY                                                                          \
  " playback_progress ("                                                                                      \
  "anime_url TEXT NOT NULL, "                                                                                 \
  "episode_number TEXT NOT NULL, "                                                                            \
  "edition_id TEXT NOT NULL, "                                                                                \
  "position_seconds REAL NOT NULL DEFAULT 0, "                                                                \
  "duration_seconds REAL, "                                                                                   \
  "watched INTEGER NOT NULL DEFAULT 0, "                                                                      \
  "updated_at TIMESTAMP NOT NULL, "                                                                           \
  "PRIMARY KEY(anime_url,episode_number,edition_id))"
// Progress is kept per edition: episode '3' watched in two editions has two rows, each with its
// own position and watched mark. A new row may leave out the position and the mark, which start at
// 0, but has to give `updated_at`. `duration_seconds` stays NULL when no length is given. No
// foreign key ties these rows to `anime` or `episodes`, so progress can exist without a stored
// episode and is not removed along with one.
inline constexpr const char* kCreatePlaybackProgress = "CREATE TABLE IF NOT EXISTS" KELDO_PLAYBACK_PROGRESS_BODY;
// For a rebuild, when the name is free: it fails if `playback_progress` still exists, so the old
// table has to be renamed away first. Rows copied in must give an `edition_id`, since the column
// is NOT NULL and has no default. Two old rows that end up with the same address, episode and
// edition break the primary key and fail the copy, unless the copying statement settles such
// conflicts itself.
inline constexpr const char* kCreatePlaybackProgressNew = "CREATE TABLE" KELDO_PLAYBACK_PROGRESS_BODY;
#undef KELDO_PLAYBACK_PROGRESS_BODY

// One row per series, so a series has a single state at a time. NOT NULL is spelled out because
// SQLite otherwise allows NULL in a text primary key. Nothing refers to `anime`, so a series can
// be on the list without being stored in the library. IF NOT EXISTS leaves an existing table as it
// is: a state added to the CHECK here would still be refused by older libraries until their table
// is rebuilt. `updated_at` is plain TEXT and keeps its digits as text, unlike the TIMESTAMP
// columns.
inline constexpr const char* kCreateLocalSeriesWatchlist =
    "CREATE TABLE IF NOT EXISTS local_series_watchlist ("
    "source_url TEXT PRIMARY KEY NOT NULL, "
    "state TEXT NOT NULL CHECK(state IN ('planned','watching','completed','on_hold','dropped')), "
    "updated_at TEXT NOT NULL)";

// Not part of the migration: created by the first write of a manual watch mark.
inline constexpr const char* kCreateManualEpisodeWatch =
    "CREATE TABLE IF NOT EXISTS manual_episode_watch ("
    "source_url TEXT NOT NULL, "
    "episode_number TEXT NOT NULL, "
    "state TEXT NOT NULL CHECK(state IN ('not_watched','watching','watched')), "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY(source_url, episode_number))";

// ---- Observation tables (version 6) --------------------------------------------------------------------------

inline constexpr const char* kAddAnimeUrlsObservationColumns =
    "ALTER TABLE anime_urls ADD COLUMN presence_token INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE anime_urls ADD COLUMN request_seq INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE anime_urls ADD COLUMN cover_seq INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE anime_urls ADD COLUMN observation_attempt INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE anime_urls ADD COLUMN observation_reason INTEGER NOT NULL DEFAULT 0;";

// Plain CREATE TABLE: these tables must not exist before the observation stage.
inline constexpr const char* kCreateObservationTables =
    "CREATE TABLE observation_source ("
    "id INTEGER PRIMARY KEY, "
    "source_url TEXT NOT NULL COLLATE BINARY UNIQUE, "
    "key_rule INTEGER NOT NULL, "
    "baseline_final_url TEXT NOT NULL, "
    "revision INTEGER NOT NULL DEFAULT 0 CHECK(revision>=0), "
    "current_valid INTEGER NOT NULL DEFAULT 0 CHECK(current_valid IN (0,1)), "
    "last_outcome INTEGER NOT NULL DEFAULT 0, "
    "last_reason INTEGER NOT NULL DEFAULT 0, "
    "observed_count INTEGER, "
    "new_count INTEGER, "
    "baseline_established INTEGER NOT NULL DEFAULT 1 CHECK(baseline_established IN (0,1)));"
    "CREATE TABLE observation_key ("
    "id INTEGER PRIMARY KEY, "
    "source_id INTEGER NOT NULL REFERENCES observation_source(id), "
    "key_text TEXT NOT NULL COLLATE BINARY, "
    "raw_label TEXT NOT NULL, "
    "UNIQUE(source_id,key_text), "
    "UNIQUE(id,source_id));"
    "CREATE TABLE observation_collision ("
    "source_id INTEGER NOT NULL REFERENCES observation_source(id), "
    "key_text TEXT NOT NULL COLLATE BINARY, "
    "raw_label TEXT NOT NULL COLLATE BINARY, "
    "PRIMARY KEY(source_id,key_text,raw_label));"
    "CREATE TABLE observation_event ("
    "id INTEGER PRIMARY KEY, "
    "source_id INTEGER NOT NULL, "
    "key_id INTEGER NOT NULL, "
    "acknowledged INTEGER NOT NULL DEFAULT 0 CHECK(acknowledged IN (0,1)), "
    "UNIQUE(source_id,key_id), "
    "FOREIGN KEY(key_id,source_id) REFERENCES observation_key(id,source_id));"
    "CREATE TABLE observation_ack ("
    "id INTEGER PRIMARY KEY, "
    "request_id BLOB NOT NULL UNIQUE CHECK(length(request_id)=16), "
    "source_id INTEGER NOT NULL REFERENCES observation_source(id), "
    "presence_token INTEGER NOT NULL, "
    "revision INTEGER NOT NULL, "
    "item_count INTEGER NOT NULL CHECK(item_count>0));"
    "CREATE TABLE observation_ack_item ("
    "ack_id INTEGER NOT NULL REFERENCES observation_ack(id), "
    "event_id INTEGER NOT NULL UNIQUE REFERENCES observation_event(id), "
    "PRIMARY KEY(ack_id,event_id));";

// ---- Download tables (version 7) -----------------------------------------------------------------------------

inline constexpr const char* kCreateDownloadTables =
    "CREATE TABLE download_request ("
    "request_id TEXT PRIMARY KEY NOT NULL, "
    "payload_digest BLOB NOT NULL CHECK(length(payload_digest)=32), "
    "source_url TEXT NOT NULL COLLATE BINARY, "
    "presence INTEGER NOT NULL, "
    "kind TEXT NOT NULL CHECK(kind IN ('target','all_missing','automatic')), "
    "state TEXT NOT NULL CHECK(state IN ('active','done','cancelled','failed')), "
    "terminal_result TEXT, "
    "created_at INTEGER NOT NULL, "
    "finished_at INTEGER, "
    "details_compacted INTEGER NOT NULL DEFAULT 0 CHECK(details_compacted IN (0,1)));"
    "CREATE TABLE download_item ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source_url TEXT NOT NULL COLLATE BINARY, "
    "presence INTEGER NOT NULL, "
    "episode_key TEXT NOT NULL COLLATE BINARY, "
    "state TEXT NOT NULL CHECK(state IN "
    "('queued','running','cancelling','paused','interrupted','verify','completed','cancelled','failed')), "
    "attempt INTEGER NOT NULL DEFAULT 0 CHECK(attempt>=0), "
    "reason TEXT, "
    "received INTEGER NOT NULL DEFAULT 0 CHECK(received>=0), "
    "total INTEGER CHECK(total>=0), "
    "proof BLOB, "
    "created_at INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX download_item_active_identity ON download_item(presence,source_url,episode_key) "
    "WHERE state IN ('queued','running','cancelling','paused','interrupted','verify');"
    "CREATE TABLE download_interest ("
    "request_id TEXT NOT NULL REFERENCES download_request(request_id), "
    "item_id INTEGER NOT NULL REFERENCES download_item(id), "
    "active INTEGER NOT NULL CHECK(active IN (0,1)), "
    "PRIMARY KEY(request_id,item_id));"
    "CREATE TABLE download_attempt ("
    "item_id INTEGER NOT NULL REFERENCES download_item(id), "
    "attempt INTEGER NOT NULL, "
    "presence INTEGER NOT NULL, "
    "stage_path TEXT NOT NULL, "
    "destination TEXT NOT NULL, "
    "device TEXT NOT NULL, "
    "file_id TEXT NOT NULL, "
    "validator TEXT, "
    "expected INTEGER CHECK(expected>=0), "
    "received INTEGER NOT NULL DEFAULT 0 CHECK(received>=0), "
    "checkpoint_sha256 TEXT, "
    "resume_allowed INTEGER NOT NULL DEFAULT 1 CHECK(resume_allowed IN (0,1)), "
    "PRIMARY KEY(item_id,attempt));"
    "CREATE TABLE download_scheduler ("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1), "
    "last_source TEXT NOT NULL);"
    "INSERT INTO download_scheduler (singleton,last_source) VALUES (1,'');";

// ---- Follow tables (version 8) -------------------------------------------------------------------------------

inline constexpr const char* kCreateFollowTables =
    "CREATE TABLE follow_source ("
    "source_url TEXT PRIMARY KEY COLLATE BINARY, "
    "presence INTEGER NOT NULL, "
    "mode TEXT NOT NULL CHECK(mode IN ('auto','on','off')), "
    "enabled INTEGER NOT NULL CHECK(enabled IN (0,1)), "
    "epoch INTEGER NOT NULL, "
    "baseline INTEGER NOT NULL CHECK(baseline IN (0,1)), "
    "next_due INTEGER, "
    "retry_until INTEGER, "
    "failures INTEGER NOT NULL DEFAULT 0, "
    "complete INTEGER CHECK(complete IN (0,1)), "
    "last_result TEXT NOT NULL DEFAULT 'non_iniziato');"
    "CREATE TABLE follow_key ("
    "source_url TEXT NOT NULL COLLATE BINARY, "
    "presence INTEGER NOT NULL, "
    "epoch INTEGER NOT NULL, "
    "key_text TEXT NOT NULL COLLATE BINARY, "
    "PRIMARY KEY(source_url,presence,epoch,key_text));"
    "CREATE TABLE follow_outbox ("
    "request_id TEXT PRIMARY KEY, "
    "source_url TEXT NOT NULL COLLATE BINARY, "
    "presence INTEGER NOT NULL, "
    "epoch INTEGER NOT NULL, "
    "key_text TEXT NOT NULL COLLATE BINARY, "
    "state TEXT NOT NULL CHECK(state IN ('pending','admitted','cancelled','present')), "
    "retry_at INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(source_url,presence,epoch,key_text));";

// ---- Settings the schema places ------------------------------------------------------------------------------

inline constexpr const char* kSchemaVersionKey = "schema_version";
// This text is the row's primary key inside existing libraries, so changing it would look for a
// row they do not have. For a missing row `advance_setting_counter` either fails or counts from 0
// again, as its caller chooses, and a restarted count hands out numbers that were used before. The
// `value` column is TEXT, so a counter is held there as decimal digits, such as '42'.
inline constexpr const char* kPresenceCounterKey = "observation.presence_counter.v1";

// The four legacy settings, seeded only when missing; an existing value is never changed.
inline constexpr const char* kSeedLegacySettings =
    "INSERT OR IGNORE INTO settings (key,value) VALUES ('max_threads','16');"
    "INSERT OR IGNORE INTO settings (key,value) VALUES ('download_path','vx-downloads');"
    "INSERT OR IGNORE INTO settings (key,value) VALUES ('output_container','mp4');"
    "INSERT OR IGNORE INTO settings (key,value) VALUES ('compression_mode','off');";

// Creates `manual_episode_watch` when it is missing; runs in the caller's transaction.
Result<void> ensure_manual_episode_watch(Connection& connection);

}  // namespace keldo::storage::schema
