// A data root whose library holds one series with a settled outside identity for the synopsis lookup:
// MyAnimeList and AniList 21 named by the catalogue page, evidence of the last refresh that matches them, and the
// consent on. The ids are those of the default `FakeArticle`. Header-only, for tests and tools that link storage.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "records/codec.hpp"
#include "records/lookup_cache_records.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"

namespace keldo::test {

inline constexpr const char* kSynopsisSeriesUrl = "https://www.animeworld.so/play/mononoke.AbCd";

inline base::Result<void> seed_synopsis_library(const std::filesystem::path& data_root,
                                                const std::string& url = kSynopsisSeriesUrl) {
  auto db = storage::open_library_database(data_root);
  if (!db) return std::unexpected(db.error());
  auto& c = db->connection();
  const std::vector<std::string> urls{url};
  if (auto added = storage::insert_library_sources(c, urls); !added) return added;
  {
    auto tx = db->begin_immediate();
    if (!tx) return std::unexpected(tx.error());
    std::vector<records::EpisodeRecord> episodes{{"01", 1, "Uno", url + "/01"}};
    auto series = storage::new_anime_metadata("Mononoke", "finito", "sub ita", url, std::move(episodes));
    if (auto saved = storage::save_scraped_series(c, series, url, std::nullopt, {}); !saved) return saved;
    if (auto committed = tx->commit(); !committed) return committed;
  }
  const std::string status =
      R"({"phase":"ready","message":"ok","checked_at":null,"poster_mime":null,"references":{)"
      R"("anilist":{"id":21,"url":"https://anilist.co/anime/21"},)"
      R"("myanimelist":{"id":21,"url":"https://myanimelist.net/anime/21"}}})";
  if (auto put = storage::put_setting(c, storage::acquisition_status_key(url), status); !put) return put;
  if (auto put = storage::put_setting(c, storage::aniskip_source_generation_key(url), "gen-1"); !put) return put;
  records::SynopsisReferenceEvidence evidence;
  evidence.generation = "gen-1";
  evidence.references.anilist = records::SourceReference{21, "https://anilist.co/anime/21"};
  evidence.references.myanimelist = records::SourceReference{21, "https://myanimelist.net/anime/21"};
  if (auto put = storage::put_setting(c, storage::synopsis_reference_evidence_key(url), records::write(evidence));
      !put) {
    return put;
  }
  return storage::save_player_preferences(c, storage::PlayerPreferences{false, false, true});
}

}  // namespace keldo::test
