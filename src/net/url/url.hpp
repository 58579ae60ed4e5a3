// URLs as browsers read them: the WHATWG URL parser, its host parser and the serialiser.
//
// Every address the system reads from a page, a user or a service goes through `Url::parse`, so two spellings
// that a browser treats as one address (case, default ports, dot segments, numeric IPv4 forms, Unicode host
// names) come out as the same text. Host names go through UTS #46 (ICU) the way the URL standard asks:
// non-transitional, CheckBidi and CheckJoiners on, no STD3 rules, no DNS length limits.
//
// A `Url` is a plain value: it keeps the serialised address (`href`) and the offsets of its components, so the
// getters are views into one string and copying a Url copies one string. Input is UTF-8; a broken sequence counts
// as U+FFFD, as a browser's decoder would read it. Everything here is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::net {

// What a URL's host is. `empty` is the empty host of "file:///x" or "sc:///x"; `none` means no host at all
// ("mailto:a@b", "sc:/x").
enum class HostType : std::uint8_t { none, empty, domain, ipv4, ipv6, opaque };

struct UrlBuilder;

class Url {
 public:
  // Parses `input` as an absolute URL, or as a reference against `base` when one is given.
  static base::Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static base::Result<Url> parse(std::string_view input, const Url& base) { return parse(input, &base); }
  // Parses `base` first (as an absolute URL; its failure is the result), then `input` against it.
  static base::Result<Url> parse(std::string_view input, std::string_view base);

  // The serialised URL.
  std::string_view href() const { return href_; }
  // The ASCII serialisation of the origin: "https://host[:port]" for http(s), ws(s) and ftp, the inner URL's
  // origin for "blob:" addresses of http(s), "null" for everything else.
  std::string origin() const;

  std::string_view scheme() const { return view(0, scheme_end_); }
  std::string_view protocol() const { return view(0, scheme_end_ + 1); }  // scheme and ":"
  std::string_view username() const { return view(user_begin_, user_end_); }
  std::string_view password() const { return view(pass_begin_, pass_end_); }
  std::string_view host() const { return view(host_begin_, port_end_); }  // host and ":port" when a port is set
  std::string_view hostname() const { return view(host_begin_, host_end_); }
  std::string_view port() const { return port_end_ > host_end_ ? view(host_end_ + 1, port_end_) : std::string_view{}; }
  std::string_view pathname() const { return view(path_begin_, path_end()); }
  // "?query" / "#fragment", or "" when the component is absent or empty (as the standard's getters).
  std::string_view search() const;
  std::string_view hash() const;

  // The components without their leading "?" / "#"; nullopt when absent (an empty query is "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // The explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The explicit port, else the scheme's default port, else nullopt.
  std::optional<std::uint16_t> effective_port() const;

  bool is_special() const { return special_; }
  bool has_host() const { return host_type_ != HostType::none; }
  bool has_credentials() const { return user_end_ > user_begin_ || pass_end_ > pass_begin_; }
  bool has_opaque_path() const { return opaque_path_; }
  HostType host_type() const { return host_type_; }
  // The address of an IPv4 host (network order as a number: 127.0.0.1 is 0x7f000001).
  std::optional<std::uint32_t> ipv4() const;
  // The eight 16-bit pieces of an IPv6 host, most significant first.
  std::optional<std::array<std::uint16_t, 8>> ipv6() const;

  // The standard's setters for the path, the query and the fragment. `set_search("")` and `set_hash("")` remove
  // the component; `set_pathname` does nothing on a URL with an opaque path.
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;
  Url() = default;

  std::string_view view(std::uint32_t b, std::uint32_t e) const {
    return std::string_view(href_).substr(b, e - b);
  }
  std::uint32_t path_end() const;
  // Takes the builder's result; a result too long to hold leaves the URL as it was.
  void assign(const UrlBuilder& b);

  std::string href_;
  std::uint32_t scheme_end_ = 0;  // the ':' after the scheme
  std::uint32_t user_begin_ = 0, user_end_ = 0;
  std::uint32_t pass_begin_ = 0, pass_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0, port_end_ = 0;
  std::uint32_t path_begin_ = 0;
  std::uint32_t query_begin_ = 0;     // the '?', or kAbsent
  std::uint32_t fragment_begin_ = 0;  // the '#', or kAbsent
  std::optional<std::uint16_t> port_;
  HostType host_type_ = HostType::none;
  bool special_ = false;
  bool opaque_path_ = false;
  union {
    std::uint32_t v4;
    std::array<std::uint16_t, 8> v6;
  } address_{};
};

// Domain to ASCII as a URL's host parser applies it (UTS #46 with the standard's options, then the forbidden
// domain code points). `input` is UTF-8 and already percent-decoded. Fails with a short English text.
base::Result<std::string> domain_to_ascii(std::string_view input);

// The standard's text forms of IP addresses: dotted decimal, and the compressed lower-case IPv6 form without
// brackets.
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace keldo::net
