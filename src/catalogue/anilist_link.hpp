// Linking a library series to one AniList entry: the entry is asked for, stored as the series' AniList
// selection with its cover (origin "anilist"), and AniList becomes the series' editorial catalogue.
//
// The user's consent to outside metadata lookups is checked before anything changes. The link then reserves a
// new cover sequence, so a refresh or another link that took its ticket earlier can no longer store a cover,
// and its own final write is refused with "Aggiornamento copertina superato" once anything takes a newer one.
// One connection before the AniList request and one after it; none is held across it.
//
// The AniList client itself lives above this layer, so the link receives the request as a function: the
// library service hands in the real AniList lookup, tests a stand-in. Blocking; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "catalogue/cover_fetch.hpp"
#include "net/http/http_client.hpp"
#include "records/series_records.hpp"

namespace keldo::catalogue {

// One AniList entry as the AniList lookup returns it, with its cover already fetched.
struct AniListCandidate {
  std::int64_t id = 0;
  std::optional<std::int64_t> id_mal;
  std::string title;
  std::optional<std::string> romaji;
  std::optional<std::string> english;
  std::optional<std::string> native;
  std::optional<std::string> description;
  std::optional<std::int64_t> year;
  std::optional<std::string> format;
  std::optional<std::uint64_t> episodes;
  CoverFetch cover;
};

// Asks AniList for the entry of an id with the given client; its error texts reach the caller unchanged.
using AniListCandidateFetch =
    std::function<base::Result<AniListCandidate>(const net::HttpClient& client, std::int64_t anilist_id)>;

// The candidate's fields with `poster_mime`; the cover bytes are not kept.
records::AniListSelection anilist_selection_from_candidate(const AniListCandidate& candidate,
                                                           std::optional<std::string> poster_mime);

struct AniListLinkResult {
  records::AniListSelection selection;
  std::string message;
};

base::Result<AniListLinkResult> apply_anilist_link(const std::filesystem::path& data_root,
                                                   std::string_view source_url, std::int64_t anilist_id,
                                                   const net::HttpClient& client,
                                                   const AniListCandidateFetch& fetch_anilist_candidate);

}  // namespace keldo::catalogue
