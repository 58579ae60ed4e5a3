// The picture of a metadata link (MyAnimeList or AniList): which media type the stored selection names, the
// encoded picture to store with it, and the link's message. Picture problems are never failures of a link;
// they only change the message and keep the media type a link of the same entry stored before. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalogue/cover_fetch.hpp"

namespace keldo::catalogue {

struct LinkPicture {
  std::optional<std::string> poster_mime;
  std::optional<std::string> encoded;  // to store, when the picture could be encoded
  std::string message;
};

// `catalogue_name` is the service's name as the message shows it ("MyAnimeList", "AniList"); `kept_mime` the
// media type of the stored selection when it is the same entry.
LinkPicture settle_link_picture(std::string_view catalogue_name, const CoverFetch& cover,
                                std::optional<std::string> kept_mime);

}  // namespace keldo::catalogue
