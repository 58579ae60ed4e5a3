// Query strings and path segments built from data: the application/x-www-form-urlencoded serializer of the URL
// standard (name=value pairs joined by "&", a space written "+", every byte outside the unreserved few written
// %XX), and one path segment in which "/", "%", "?" and "#" are data. Input is UTF-8 bytes, encoded as they
// stand. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldo::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": the pairs in order.
std::string form_urlencoded(const FormPairs& pairs);

// One name or value of a form: the form byte serializer with spaces as "+".
std::string form_urlencode(std::string_view text);

// The text as one path segment ("a/b" becomes "a%2Fb").
std::string encode_path_segment(std::string_view text);

}  // namespace keldo::net
