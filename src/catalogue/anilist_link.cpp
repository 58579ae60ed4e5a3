/*
 * Links a series to one AniList entry in stages, where a failure at any stage returns its error
 * and skips the rest. LinkStart carries the cover ticket and the previous selection out of the
 * first connection, the fetched entry is merged with them, and the second connection stores
 * selection and cover under that ticket.
 */
#include "catalogue/anilist_link.hpp"

#include "catalogue/library_step.hpp"
#include "catalogue/myanimelist_page.hpp"
#include "catalogue/link_picture.hpp"
#include "storage/source_records.hpp"

namespace keldo::catalogue {
namespace {

struct LinkStart {
  storage::CoverTicket ticket;
  std::optional<records::AniListSelection> current;
};

}  // namespace

records::AniListSelection anilist_selection_from_candidate(const AniListCandidate& candidate,
                                                           std::optional<std::string> poster_mime) {
  return records::AniListSelection{candidate.id,          candidate.id_mal,   candidate.title,
                                   candidate.romaji,      candidate.english,  candidate.native,
                                   candidate.description, candidate.year,     candidate.format,
                                   candidate.episodes,    std::move(poster_mime)};
}

base::Result<AniListLinkResult> apply_anilist_link(const std::filesystem::path& data_root,
                                                   std::string_view source_url, std::int64_t anilist_id,
                                                   const net::HttpClient& client,
                                                   const AniListCandidateFetch& fetch_anilist_candidate) {
  // Consent first: a refused link must not move the cover sequence.
  auto start = with_library_connection(data_root, [&](storage::Connection& connection) -> base::Result<LinkStart> {
    if (auto in_library = storage::require_source_in_library(connection, source_url); !in_library)
      return std::unexpected(in_library.error());
    if (auto consent = storage::require_metadata_consent(connection); !consent)
      return std::unexpected(consent.error());
    // Taken before the request, so the store at the end can tell whether a newer ticket was handed
    // out meanwhile.
    auto ticket = storage::reserve_cover_sequence(connection, source_url);
    if (!ticket) return std::unexpected(ticket.error());
    auto current = storage::read_anilist_selection(connection, source_url);
    if (!current) return std::unexpected(current.error());
    return LinkStart{std::move(*ticket), std::move(*current)};
  });
  if (!start) return std::unexpected(start.error());

  // The AniList request, with no connection open.
  auto candidate = fetch_anilist_candidate(client, anilist_id);
  if (!candidate) return std::unexpected(candidate.error());

  std::optional<std::string> kept_mime;
  // The stored picture type is carried over only when the series is already linked to the same
  // entry: a current id of 21 keeps it for candidate 21, while candidate 30 starts without one.
  if (start->current && start->current->id == candidate->id) kept_mime = start->current->poster_mime;
  LinkPicture picture = settle_link_picture("AniList", candidate->cover, std::move(kept_mime));
  // Only poster_mime is moved out of picture; its encoded and message members are still read
  // below.
  records::AniListSelection selection = anilist_selection_from_candidate(*candidate, std::move(picture.poster_mime));

  auto stored = with_library_connection(data_root, [&](storage::Connection& connection) {
    return storage::store_anilist_selection(connection, start->ticket, picture.encoded, selection);
  });
  if (!stored) return std::unexpected(stored.error());
  // A refused ticket arrives as a successful result, not as an error, so without this check the
  // caller would be told of a link that was not stored.
  if (*stored == storage::CoverStoreOutcome::not_current)
    return std::unexpected(base::text_error(std::string(kCoverTicketSuperseded)));
  return AniListLinkResult{std::move(selection), std::move(picture.message)};
}

}  // namespace keldo::catalogue
