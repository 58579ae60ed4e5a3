/*
 * Encodes text for form bodies, queries and path segments by passing bytes to the shared percent
 * encoder with the set that fits each use.
 */
#include "net/url/form_encoding.hpp"

#include "net/url/url_internal.hpp"

namespace keldo::net {

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Space is also in the encode set, so it must be caught first or it would come out as %20.
    if (c == ' ') {
      out.push_back('+');
    } else {
      url_detail::append_percent_encoded(out, static_cast<unsigned char>(c), url_detail::kFormUrlencodedSet);
    }
  }
  return out;
}

std::string form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  url_detail::append_percent_encoded(out, text, url_detail::kPathSegmentSet);
  return out;
}

}  // namespace keldo::net
