// The MyAnimeList entry a catalogue page names: its page read (title, synopsis, picture) and the link that
// stores it as the series' MyAnimeList selection, with the picture as a cover of origin "myanimelist" and, when
// no editorial catalogue was chosen yet (or the caller forces it), MyAnimeList as that catalogue.
//
// The link opens one connection before the page fetch and one after it, never holding one across the network
// access. Its final write is one immediate transaction guarded by the cover ticket (presence token and cover
// sequence): a ticket that moved on in the meantime writes nothing and ends with "Aggiornamento copertina
// superato". Picture problems are never failures; they change only the message. Blocking; runs on the caller's
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "catalogue/cover_fetch.hpp"
#include "net/http/http_client.hpp"
#include "records/series_records.hpp"
#include "storage/sources.hpp"

namespace keldo::catalogue {

inline constexpr std::string_view kMyAnimeListInvalidId = "Il riferimento MyAnimeList non ha un ID valido";
inline constexpr std::string_view kMyAnimeListUnreadableReference = "Il riferimento MyAnimeList non è leggibile";
inline constexpr std::string_view kMyAnimeListNotAnimePage =
    "Il riferimento MyAnimeList non indica una scheda anime valida";
inline constexpr std::string_view kMyAnimeListRateLimited = "MyAnimeList ha limitato le richieste.";
inline constexpr std::string_view kMyAnimeListEmptyPage = "MyAnimeList ha restituito una pagina vuota";
inline constexpr std::string_view kMyAnimeListNotHtml = "MyAnimeList non ha restituito una pagina HTML";
inline constexpr std::string_view kMyAnimeListUnreadableText = "MyAnimeList ha restituito testo non leggibile";
inline constexpr std::string_view kMyAnimeListNoTitle = "La pagina MyAnimeList non contiene un titolo della scheda";
inline constexpr std::string_view kCoverTicketSuperseded = "Aggiornamento copertina superato";

inline constexpr std::size_t kMyAnimeListTitleLimit = 300;
inline constexpr std::size_t kMyAnimeListDescriptionLimit = 8000;

// The MyAnimeList anime id of a reference: its `id` (at least 1) when its `url` is an anime page of the
// MyAnimeList site (the host with or without "www.", any ASCII case; first path segment "anime", second the same
// id; a title slug may follow).
base::Result<std::int64_t> parse_myanimelist_reference(const records::SourceReference& reference);

// "https://myanimelist.net/anime/<id>".
std::string myanimelist_page_url(std::int64_t id);

// What a MyAnimeList page shows, before its picture is fetched.
struct MyAnimeListPageText {
  std::string title;                       // never empty, at most 300 characters
  std::optional<std::string> description;  // at most 8000 characters; absent when empty
  std::optional<std::string> picture_url;  // resolved against the page address
};

// Pure. "La pagina MyAnimeList non contiene un titolo della scheda" when the page has no usable title.
base::Result<MyAnimeListPageText> parse_myanimelist_page(std::string_view html, std::string_view page_url);

struct MyAnimeListPage {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> description;
  CoverFetch cover;  // neither picture nor notice when the page names no usable picture address
};

// Reads the entry's page (2 MiB at most) and fetches its picture.
base::Result<MyAnimeListPage> fetch_myanimelist_page(const net::HttpClient& client,
                                                     const records::SourceReference& reference);

struct MyAnimeListLinkResult {
  records::MyAnimeListSelection selection;
  std::string message;
};

// Links the library series at `source_url` to the referenced entry. Without a ticket it reserves a new cover
// sequence for the source first. `make_editorial` makes MyAnimeList the editorial catalogue even when another
// one was chosen.
base::Result<MyAnimeListLinkResult> apply_myanimelist_link(const std::filesystem::path& data_root,
                                                           std::string_view source_url,
                                                           const records::SourceReference& reference,
                                                           const net::HttpClient& client, bool make_editorial,
                                                           const std::optional<storage::CoverTicket>& ticket);

}  // namespace keldo::catalogue
