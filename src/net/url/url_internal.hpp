// Pieces the URL parser and the host parser share: the percent-encode sets and the parsed host.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/url/url.hpp"

namespace keldo::net::url_detail {

// A percent-encode set as a 256-bit table: a byte in the set is written as %XX. Every byte from 0x80 up is in
// every set, which is how the sets treat non-ASCII code points once they are UTF-8 encoded.
struct EncodeSet {
  std::array<std::uint64_t, 4> bits{};
  constexpr bool contains(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
};

extern const EncodeSet kC0ControlSet;
extern const EncodeSet kFragmentSet;
extern const EncodeSet kQuerySet;
extern const EncodeSet kSpecialQuerySet;
extern const EncodeSet kPathSet;
extern const EncodeSet kUserinfoSet;
extern const EncodeSet kComponentSet;
extern const EncodeSet kFormUrlencodedSet;
extern const EncodeSet kPathSegmentSet;

inline void append_percent_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set.contains(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void append_percent_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  for (char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD, one for each maximal ill-formed part, the
// way a browser's decoder reads them.
std::string repair_utf8(std::string_view in);

struct ParsedHost {
  HostType type = HostType::none;
  std::string text;  // the host's serialisation (IPv6 in brackets)
  std::uint32_t v4 = 0;
  std::array<std::uint16_t, 8> v6{};
};

// The host parser: `opaque` is true for URLs of a non-special scheme.
base::Result<ParsedHost> parse_host(std::string_view input, bool opaque);

}  // namespace keldo::net::url_detail
