/*
 * Links a library series to a MyAnimeList entry in three stages: read the stored state, fetch and
 * parse the entry's page, write the result. apply_myanimelist_link drives them and carries the
 * cover ticket from the first stage to the last, where store_myanimelist_link checks it again
 * before writing. fetch_myanimelist_page validates the reference, then the response, then the
 * text, so the HTML parser sees only a non-empty UTF-8 body from a successful answer. Errors stop
 * the chain at the stage where they occur, while a picture problem only shapes the message.
 */
#include "catalogue/myanimelist_page.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "catalogue/library_step.hpp"
#include "catalogue/link_picture.hpp"
#include "catalogue/page_fetch.hpp"
#include "catalogue/providers.hpp"
#include "catalogue/series_page.hpp"
#include "html/nodes.hpp"
#include "net/url/url.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"

namespace keldo::catalogue {
namespace {

using base::text_error;

std::unexpected<base::Error> failure(std::string_view text) { return std::unexpected(text_error(std::string(text))); }

// The media type of a Content-Type value: the part before the first ";" without surrounding blanks.
bool is_plain_html_type(std::string_view content_type) {
  return base::ascii_iequals(base::trim(content_type.substr(0, content_type.find(';'))), "text/html");
}

// Returns the first match in the order of the node list, or null. The pointer refers into `nodes`,
// so the list must outlive it.
const html::HtmlNode* first_with_attribute(const html::HtmlNodes& nodes, std::string_view name,
                                           std::string_view attribute, std::string_view value) {
  for (const html::HtmlNode& node : nodes)
    if (node.name == name && html::element_attr(node, attribute) == value) return &node;
  return nullptr;
}

// The data- attributes come first because lazy-loading pages commonly keep the real address there
// and a placeholder in src. The first attribute present decides: if its value cannot be resolved,
// the later ones are not tried and the link has no picture.
std::optional<std::string> picture_address(const html::HtmlNode& image, std::string_view page_url) {
  for (std::string_view attribute : {"data-src", "data-original", "src"}) {
    const auto value = html::element_attr(image, attribute);
    if (!value) continue;
    auto resolved = join_page_url(page_url, *value);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
  }
  return std::nullopt;
}

// What the first database step hands on to the steps after the page fetch, when its connection is
// already closed.
struct LinkStart {
  storage::CoverTicket ticket;
  std::optional<records::MyAnimeListSelection> current;
};

// The final write: every row or none, and none once the ticket moved on.
base::Result<void> store_myanimelist_link(storage::Connection& connection, const storage::CoverTicket& ticket,
                                          const std::optional<std::string>& encoded_picture,
                                          const records::MyAnimeListSelection& selection, bool make_editorial) {
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  // Checked inside the immediate transaction, so no other writer can move the ticket on between
  // this test and the commit.
  auto current = storage::cover_ticket_current(connection, ticket);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    if (auto rolled = tx->rollback(); !rolled) return rolled;
    return failure(kCoverTicketSuperseded);
  }
  if (encoded_picture) {
    if (auto put = storage::put_setting(
            connection, storage::poster_data_key(ticket.address, storage::PosterOrigin::myanimelist),
            *encoded_picture);
        !put) {
      return put;
    }
  }
  if (auto put = storage::put_setting(connection, storage::myanimelist_selection_key(ticket.address),
                                      records::serialize_myanimelist_selection(selection));
      !put) {
    return put;
  }
  const std::string catalog_key = storage::editorial_catalog_key(ticket.address);
  auto catalog = storage::get_setting(connection, catalog_key);
  if (!catalog) return std::unexpected(catalog.error());
  // An editorial catalogue chosen earlier is kept unless the caller forces the change; a series
  // without one gets MyAnimeList.
  if (!*catalog || make_editorial) {
    if (auto put = storage::put_setting(connection, catalog_key,
                                        records::serialize_metadata_catalog(records::MetadataCatalog::my_anime_list));
        !put) {
      return put;
    }
  }
  return tx->commit();
}

}  // namespace

base::Result<std::int64_t> parse_myanimelist_reference(const records::SourceReference& reference) {
  if (reference.id < 1) return failure(kMyAnimeListInvalidId);
  // Tested apart from the page check below so that an address that does not parse gets its own
  // message.
  if (!net::Url::parse(reference.url)) return failure(kMyAnimeListUnreadableReference);
  // The page named must be the entry of the id itself: a page of another entry would link the wrong series.
  const auto named = parse_source_reference(reference.url, kMyAnimeListHost);
  // With id 5, an address naming entry 5 is accepted, while one naming entry 6 is refused even
  // though it is a valid anime page.
  if (!named || named->id != reference.id) return failure(kMyAnimeListNotAnimePage);
  return reference.id;
}

std::string myanimelist_page_url(std::int64_t id) { return fmt::format("https://{}/anime/{}", kMyAnimeListHost, id); }

base::Result<MyAnimeListPageText> parse_myanimelist_page(std::string_view html_text, std::string_view page_url) {
  const html::HtmlNodes nodes = html::parse_html(html_text);
  MyAnimeListPageText out;
  for (const html::HtmlNode& node : nodes) {
    // Only the first h1 of this class counts. If its cleaned text is empty the loop still stops,
    // and the page fails below for want of a title.
    if (node.name == "h1" && html::element_has_class(node, "title-name")) {
      out.title = html::clean_page_text(html::node_text(node), kMyAnimeListTitleLimit);
      break;
    }
  }
  if (out.title.empty()) return failure(kMyAnimeListNoTitle);
  // Description and picture are optional: a missing element, or a description that is blank after
  // cleaning, leaves the field absent instead of failing the page.
  if (const auto* description = first_with_attribute(nodes, "p", "itemprop", "description")) {
    std::string text = html::clean_page_text(html::node_text(*description), kMyAnimeListDescriptionLimit);
    if (!text.empty()) out.description = std::move(text);
  }
  if (const auto* image = first_with_attribute(nodes, "img", "itemprop", "image"))
    out.picture_url = picture_address(*image, page_url);
  return out;
}

base::Result<MyAnimeListPage> fetch_myanimelist_page(const net::HttpClient& client,
                                                     const records::SourceReference& reference) {
  auto id = parse_myanimelist_reference(reference);
  if (!id) return std::unexpected(id.error());
  // The address is rebuilt from the checked id, so a title slug or query in the stored reference
  // never reaches the request.
  const std::string page_url = myanimelist_page_url(*id);
  auto page = fetch_page_limited(client, page_url, kPageByteCap);
  if (!page) return std::unexpected(page.error());
  // Must come before the general status test, which would also catch 429 and lose the waiting
  // time. A retry_after of 30 adds " Riprova tra 30 secondi.".
  if (page->status == 429) {
    std::string text(kMyAnimeListRateLimited);
    if (page->retry_after) text += " Riprova tra " + base::counted(*page->retry_after, "secondo", "secondi") + ".";
    return std::unexpected(text_error(std::move(text)));
  }
  if (page->status < 200 || page->status > 299)
    return std::unexpected(text_error(fmt::format("MyAnimeList ha risposto con HTTP {}", page->status)));
  // Meaningful only after the status test, since fetch_page_limited leaves the body empty for any
  // answer outside 200 to 299.
  if (page->body.empty()) return failure(kMyAnimeListEmptyPage);
  // A missing Content-Type is accepted; one that is present must be text/html, with parameters
  // such as "; charset=utf-8" ignored.
  if (page->content_type && !is_plain_html_type(*page->content_type)) return failure(kMyAnimeListNotHtml);
  if (!base::is_valid_utf8(page->body)) return failure(kMyAnimeListUnreadableText);
  auto text = parse_myanimelist_page(page->body, page_url);
  if (!text) return std::unexpected(text.error());
  MyAnimeListPage out{*id, std::move(text->title), std::move(text->description), {}};
  // The cover comes back as a value with an optional notice, not as a Result, so a picture that
  // cannot be fetched does not fail the page.
  if (text->picture_url) out.cover = fetch_series_cover(client, *text->picture_url);
  return out;
}

base::Result<MyAnimeListLinkResult> apply_myanimelist_link(const std::filesystem::path& data_root,
                                                           std::string_view source_url,
                                                           const records::SourceReference& reference,
                                                           const net::HttpClient& client, bool make_editorial,
                                                           const std::optional<storage::CoverTicket>& ticket) {
  // Before the page is read: the source, its ticket and the selection stored so far.
  auto start = with_library_connection(data_root, [&](storage::Connection& connection) -> base::Result<LinkStart> {
    if (auto in_library = storage::require_source_in_library(connection, source_url); !in_library)
      return std::unexpected(in_library.error());
    LinkStart out;
    // The ticket is fixed before the network access. If it is superseded while the page loads, the
    // final write sees that and stores nothing, so a slow link cannot overwrite a newer one.
    if (ticket) {
      out.ticket = *ticket;
    } else {
      auto reserved = storage::reserve_cover_sequence(connection, source_url);
      if (!reserved) return std::unexpected(reserved.error());
      out.ticket = std::move(*reserved);
    }
    auto current = storage::read_myanimelist_selection(connection, source_url);
    if (!current) return std::unexpected(current.error());
    out.current = std::move(*current);
    return out;
  });
  if (!start) return std::unexpected(start.error());

  // The network access, with no connection open.
  auto page = fetch_myanimelist_page(client, reference);
  if (!page) return std::unexpected(page.error());

  std::optional<std::string> kept_mime;
  // The stored media type describes the picture of the entry linked so far, so it carries over
  // only when the same entry is linked again. Linking another entry without a usable picture
  // leaves poster_mime absent.
  if (start->current && start->current->id == page->id) kept_mime = start->current->poster_mime;
  LinkPicture picture = settle_link_picture("MyAnimeList", page->cover, std::move(kept_mime));
  records::MyAnimeListSelection selection{page->id, std::move(page->title), std::move(page->description),
                                          std::move(picture.poster_mime)};

  // The step borrows `selection` by reference; it is moved into the result only after the write
  // has succeeded.
  auto stored = with_library_connection(data_root, [&](storage::Connection& connection) {
    return store_myanimelist_link(connection, start->ticket, picture.encoded, selection, make_editorial);
  });
  if (!stored) return std::unexpected(stored.error());
  return MyAnimeListLinkResult{std::move(selection), std::move(picture.message)};
}

}  // namespace keldo::catalogue
