/*
 * Runs one cover through a chain of checks, from address to status, declared type and bytes; the
 * first that fails picks the notice, and an image comes back only when all pass.
 */
#include "catalogue/cover_fetch.hpp"

#include "catalogue/page_fetch.hpp"

namespace keldo::catalogue {
namespace {

CoverFetch notice(std::string_view text) {
  CoverFetch out;
  out.notice = std::string(text);
  return out;
}

}  // namespace

CoverFetch fetch_series_cover(const net::HttpClient& client, std::string_view cover_url) {
  if (!is_public_http_url(cover_url)) return notice(kCoverUnusableNotice);
  auto page = fetch_public_page_limited(client, cover_url, kCoverByteCap);
  if (!page) return notice(kCoverNotFetchedNotice);
  if (page->status < 200 || page->status > 299 || page->body.empty()) return notice(kCoverUnavailableNotice);
  // A missing content type and an unrecognised one both leave this empty and share a notice.
  std::optional<ImageKind> kind;
  if (page->content_type) kind = image_mime_from_content_type(*page->content_type);
  if (!kind) return notice(kCoverUnsupportedNotice);
  if (!image_bytes_match_mime(*kind, page->body)) return notice(kCoverInvalidNotice);
  CoverFetch out;
  out.image = CoverImage{std::string(image_kind_text(*kind)), std::move(page->body)};
  return out;
}

}  // namespace keldo::catalogue
