// The components of a parsed URL under the names the conformance data and the adapter program use, in the
// order the adapter prints them.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "net/url/url.hpp"

namespace keldo::test {

inline std::array<std::pair<const char*, std::string>, 11> url_components(const net::Url& url) {
  return {{
      {"href", std::string(url.href())},
      {"origin", url.origin()},
      {"protocol", std::string(url.protocol())},
      {"username", std::string(url.username())},
      {"password", std::string(url.password())},
      {"host", std::string(url.host())},
      {"hostname", std::string(url.hostname())},
      {"port", std::string(url.port())},
      {"pathname", std::string(url.pathname())},
      {"search", std::string(url.search())},
      {"hash", std::string(url.hash())},
  }};
}

}  // namespace keldo::test
