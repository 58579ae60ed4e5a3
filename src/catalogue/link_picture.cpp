/*
 * Turns a fetched cover into the media type, encoded picture and message of a link; the media type
 * is replaced only when encoding succeeds, and otherwise kept_mime stays.
 */
#include "catalogue/link_picture.hpp"

#include <fmt/format.h>

#include "catalogue/poster_payload.hpp"

namespace keldo::catalogue {

LinkPicture settle_link_picture(std::string_view catalogue_name, const CoverFetch& cover,
                                std::optional<std::string> kept_mime) {
  LinkPicture out{std::move(kept_mime), std::nullopt,
                  fmt::format("Scheda {} collegata. Gli episodi restano quelli della fonte.", catalogue_name)};
  if (cover.image) {
    if (auto encoded = encode_poster_payload(*cover.image)) {
      out.poster_mime = cover.image->mime;
      out.encoded = std::move(*encoded);
    } else {
      out.message = fmt::format("Scheda {} collegata, ma la copertina non è stata salvata.", catalogue_name);
    }
  }
  // Comes last so that a notice replaces whichever message was set above.
  if (cover.notice) out.message = fmt::format("Scheda {} collegata. {}", catalogue_name, *cover.notice);
  return out;
}

}  // namespace keldo::catalogue
