/*
 * Builds SQLite library files in the shape of an older schema version, and gives tests small
 * helpers to read, replace or open such files directly. build_legacy_database opens the file
 * through raw_connection and passes the connection to one shape function. The builders for 5 to 7
 * are cumulative: 7 runs 6, which runs 5, and then adds its own tables and rows and moves
 * schema_version. Tables for 1 to 4 are written out by hand, while from 5 on they come from the
 * schema constants, so editing those constants changes these fixtures as well.
 */
#include "legacy_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage/schema.hpp"

namespace keldo::storage::test {

namespace {

// The three series every fixture holds, added in the order b, a, c.
constexpr const char* kThreeSeries =
    "INSERT INTO anime VALUES ('https://a.example/b','B','in corso','ita',NULL);"
    "INSERT INTO anime VALUES ('https://a.example/a','A','finito','sub ita','2024-01-01');"
    "INSERT INTO anime VALUES ('https://a.example/c','C','finito','ita',NULL);"
    "INSERT INTO anime_urls VALUES ('https://a.example/b');"
    "INSERT INTO anime_urls VALUES ('https://a.example/a');"
    "INSERT INTO anime_urls VALUES ('https://a.example/c');";

// A fatal assertion leaves only this helper, not the function that called it, so later scripts
// still run after a failure. The first message, with its SQL, is the one to read.
void exec(Connection& c, const char* sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r) << r.error().internal << "\n" << sql;
}

// The shape releases 1 to 4 wrote: no watchlist, integer episode numbers, progress without editions.
void legacy_shape(Connection& c, int version) {
  // Versions 1 to 4 share these tables and rows and differ only in the schema_version row written
  // last. No table declares a foreign key, so the episode of the absent series goes in.
  exec(c,
       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "CREATE TABLE anime (anime_url TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL, "
       "language TEXT NOT NULL, last_updated TIMESTAMP);"
       "CREATE TABLE anime_urls (url TEXT PRIMARY KEY);"
       "CREATE TABLE episodes (id INTEGER PRIMARY KEY, anime_url TEXT NOT NULL, episode_number INTEGER NOT NULL, "
       "title TEXT NOT NULL, direct_url TEXT NOT NULL, UNIQUE(anime_url, episode_number));"
       "CREATE TABLE playback_progress (anime_url TEXT NOT NULL, episode_number TEXT NOT NULL, "
       "position_seconds REAL NOT NULL DEFAULT 0, duration_seconds REAL, watched INTEGER NOT NULL DEFAULT 0, "
       "updated_at TIMESTAMP NOT NULL, PRIMARY KEY(anime_url, episode_number));");
  exec(c, kThreeSeries);
  exec(c,
       "INSERT INTO episodes VALUES (10,'https://a.example/a',1,'Uno','https://a.example/a/1');"
       "INSERT INTO episodes VALUES (11,'https://a.example/a',3,'Tre','https://a.example/a/3');"
       "INSERT INTO episodes VALUES (12,'https://a.example/b',2,'Due','https://a.example/b/2');"
       "INSERT INTO episodes VALUES (13,'https://a.example/gone',1,'Orfano','https://a.example/gone/1');"
       "INSERT INTO playback_progress VALUES ('https://a.example/a','1',12.5,1400,0,'2024-02-02 10:00:00');"
       "INSERT INTO settings VALUES ('max_threads','4');");
  const std::string v = std::to_string(version);
  ASSERT_TRUE(c.execute("INSERT INTO settings VALUES ('schema_version', ?)", v));
}

// Version 5: what the base stage of the migration leaves.
void v5_shape(Connection& c) {
  // The order matters: tables come before their indexes, and the settings table before the script
  // that seeds it.
  for (const char* sql : {schema::kCreateSettings, schema::kCreateAnime, schema::kCreateAnimeUrlsBase,
                          schema::kCreateEpisodes, schema::kCreatePlaybackProgress,
                          schema::kCreateIndexEpisodesAnimeSort, schema::kCreateIndexAnimeLastUpdated,
                          schema::kCreateLocalSeriesWatchlist, schema::kSeedLegacySettings}) {
    exec(c, sql);
  }
  exec(c, kThreeSeries);
  // The max_threads UPDATE relies on a row from the seed script, since an UPDATE that matches
  // nothing succeeds silently. Series b is 'watching' while older files migrate to 'planned',
  // which lets a test tell a kept watchlist row from a newly made one.
  exec(c,
       "INSERT INTO episodes VALUES (10,'https://a.example/a','1',1.0,'Uno','https://a.example/a/1');"
       "INSERT INTO episodes VALUES (11,'https://a.example/a','3',3.0,'Tre','https://a.example/a/3');"
       "INSERT INTO episodes VALUES (12,'https://a.example/b','2',2.0,'Due','https://a.example/b/2');"
       "INSERT INTO playback_progress VALUES ('https://a.example/a','1','ed-1',12.5,1400,0,'2024-02-02');"
       "INSERT INTO local_series_watchlist VALUES ('https://a.example/b','watching','2024-03-03T00:00:00.000Z');"
       "INSERT INTO local_series_watchlist VALUES ('https://a.example/a','planned','2024-03-03T00:00:00.000Z');"
       "INSERT INTO local_series_watchlist VALUES ('https://a.example/c','planned','2024-03-03T00:00:00.000Z');"
       "UPDATE settings SET value='4' WHERE key='max_threads';"
       "INSERT INTO settings VALUES ('schema_version','5');");
}

void v6_shape(Connection& c) {
  v5_shape(c);
  exec(c, schema::kAddAnimeUrlsObservationColumns);
  // Tokens follow the address order a, b, c and not the insertion order b, a, c. The counter holds
  // the highest token handed out, here 3, and has to be changed together with them.
  exec(c,
       "UPDATE anime_urls SET presence_token = CASE url WHEN 'https://a.example/a' THEN 1 "
       "WHEN 'https://a.example/b' THEN 2 ELSE 3 END;"
       "INSERT INTO settings VALUES ('observation.presence_counter.v1','3');");
  exec(c, schema::kCreateObservationTables);
  exec(c,
       "INSERT INTO observation_source (id, source_url, key_rule, baseline_final_url) "
       "VALUES (1,'https://a.example/a',1,'https://a.example/a');"
       "INSERT INTO observation_key VALUES (1,1,'01','1');"
       "INSERT INTO observation_event VALUES (1,1,1,0);"
       "UPDATE settings SET value='6' WHERE key='schema_version';");
}

void v7_shape(Connection& c) {
  v6_shape(c);
  exec(c, schema::kCreateDownloadTables);
  // The item is inserted without an id and, as the first row of a new table, gets 1, the id that
  // the interest row names. Its key '01' is the one the version 6 rows hold for the same series.
  exec(c,
       "INSERT INTO download_request VALUES ('req-1', zeroblob(32), 'https://a.example/a', 1, 'target', "
       "'active', NULL, 1700000000, NULL, 0);"
       "INSERT INTO download_item (source_url, presence, episode_key, state, created_at) "
       "VALUES ('https://a.example/a', 1, '01', 'queued', 1700000000);"
       "INSERT INTO download_interest VALUES ('req-1', 1, 1);"
       "UPDATE settings SET value='7' WHERE key='schema_version';");
}

}  // namespace

std::string file_bytes(const std::filesystem::path& path) {
  // Binary mode keeps line endings untranslated, so two results can be compared byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Connection raw_connection(const std::filesystem::path& path) {
  auto c = Connection::open(path);
  EXPECT_TRUE(c) << c.error().internal;
  // Fixtures need no durability; skipping the flushes keeps the tests quick on a busy disk.
  if (c) {
    EXPECT_TRUE(c->exec("PRAGMA synchronous = OFF"));
  }
  return std::move(*c);
}

void build_legacy_database(const std::filesystem::path& path, int version) {
  Connection c = raw_connection(path);
  // The connection is local to this function, so none made here is still open when the caller
  // opens the file.
  switch (version) {
    case 0: exec(c, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"); break;
    case 1: case 2: case 3: case 4: legacy_shape(c, version); break;
    case 5: v5_shape(c); break;
    case 6: v6_shape(c); break;
    case 7: v7_shape(c); break;
    default: FAIL() << "no fixture for version " << version;
  }
}

}  // namespace keldo::storage::test
