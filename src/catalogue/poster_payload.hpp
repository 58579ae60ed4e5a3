// The stored form of a cover picture: a JSON array of its media type (as given) and the standard base64 of its
// bytes. Only a supported image kind, 1 to 786,432 bytes that carry that kind's signature, is encoded; anything
// else is "Invalid poster payload". Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "catalogue/cover_fetch.hpp"

namespace keldo::catalogue {

inline constexpr const char* kInvalidPosterPayload = "Invalid poster payload";

base::Result<std::string> encode_poster_payload(std::string_view media_type, std::string_view bytes);
base::Result<std::string> encode_poster_payload(const CoverImage& image);

}  // namespace keldo::catalogue
