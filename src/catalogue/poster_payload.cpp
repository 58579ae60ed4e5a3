/*
 * Checks a cover picture against its declared kind and writes it as a two-element JSON text; the
 * overload for a fetched cover hands its fields to the same checks.
 */
#include "catalogue/poster_payload.hpp"

#include "base/digest.hpp"
#include "base/json.hpp"
#include "catalogue/page_fetch.hpp"

namespace keldo::catalogue {

base::Result<std::string> encode_poster_payload(std::string_view media_type, std::string_view bytes) {
  const auto kind = image_mime_from_content_type(media_type);
  // `!kind` comes first because the signature test dereferences it.
  if (!kind || bytes.empty() || bytes.size() > kCoverByteCap || !image_bytes_match_mime(*kind, bytes)) {
    return base::fail(kInvalidPosterPayload);
  }
  std::string out = "[";
  base::json::append_string(out, media_type);
  out += ',';
  base::json::append_string(out, base::base64_encode(bytes));
  out += ']';
  return out;
}

base::Result<std::string> encode_poster_payload(const CoverImage& image) {
  return encode_poster_payload(image.mime, image.bytes);
}

}  // namespace keldo::catalogue
