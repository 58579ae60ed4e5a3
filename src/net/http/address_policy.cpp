#include "net/http/address_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace keldo::net {
namespace {

struct V4Range {
  std::uint8_t a, b, c, d;
  int prefix;
};

bool in_v4(const Ipv4Bytes& x, const V4Range& r) {
  const std::uint32_t value = (std::uint32_t{x[0]} << 24) | (std::uint32_t{x[1]} << 16) |
                              (std::uint32_t{x[2]} << 8) | std::uint32_t{x[3]};
  const std::uint32_t base = (std::uint32_t{r.a} << 24) | (std::uint32_t{r.b} << 16) |
                             (std::uint32_t{r.c} << 8) | std::uint32_t{r.d};
  // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. A prefix must
  // lie in 0 to 32.
  const std::uint32_t mask = r.prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - r.prefix);
  return (value & mask) == (base & mask);
}

// Ranges that are not public unicast space (IANA special-purpose registry).
constexpr V4Range kV4NotPublic[] = {
    {0, 0, 0, 0, 8},        // "this network", 0.0.0.0 included
    {10, 0, 0, 0, 8},       // private
    {100, 64, 0, 0, 10},    // shared address space (carrier-grade NAT)
    {127, 0, 0, 0, 8},      // loopback
    {169, 254, 0, 0, 16},   // link-local (cloud metadata endpoints live here)
    {172, 16, 0, 0, 12},    // private
    {192, 0, 0, 0, 24},     // IETF protocol assignments
    {192, 0, 2, 0, 24},     // documentation
    {192, 88, 99, 0, 24},   // 6to4 relay anycast
    {192, 168, 0, 0, 16},   // private
    {198, 18, 0, 0, 15},    // benchmarking
    {198, 51, 100, 0, 24},  // documentation
    {203, 0, 113, 0, 24},   // documentation
    {224, 0, 0, 0, 4},      // multicast
    {240, 0, 0, 0, 4},      // reserved, 255.255.255.255 included
};

// Bytes missing from `head` count as zero, so an empty list with 96 bits asks for twelve zero
// bytes. `head` may hold at most 16 bytes and `bits` may be at most 128.
bool prefix_is(const Ipv6Bytes& a, std::initializer_list<std::uint8_t> head, int bits) {
  std::uint8_t want[16] = {};
  std::size_t i = 0;
  for (std::uint8_t b : head) want[i++] = b;
  int full = bits / 8;
  for (int k = 0; k < full; ++k)
    if (a[k] != want[k]) return false;
  int rest = bits % 8;
  // This return also keeps a 128-bit comparison from reading a[16], past the end of the array.
  if (rest == 0) return true;
  // Keeps the top `rest` bits of the next byte. For fe80::/10 one full byte is compared, then the
  // mask 0xC0 accepts second bytes 0x80 to 0xBF.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (want[full] & mask);
}

// The offset may be at most 12. The callers pass 12 when the IPv4 address ends the IPv6 one, and 2
// for 6to4, where it follows the 2002 prefix.
Ipv4Bytes embedded_v4(const Ipv6Bytes& a, int offset) {
  return {a[offset], a[offset + 1], a[offset + 2], a[offset + 3]};
}

}  // namespace

bool is_public_ipv4(const Ipv4Bytes& a) {
  for (const V4Range& r : kV4NotPublic)
    if (in_v4(a, r)) return false;
  return true;
}

bool is_private_destination_ipv4(const Ipv4Bytes& a) {
  constexpr V4Range kPrivate[] = {
      {10, 0, 0, 0, 8},     {127, 0, 0, 0, 8},    {172, 16, 0, 0, 12},      {192, 168, 0, 0, 16},
      {169, 254, 0, 0, 16}, {224, 0, 0, 0, 4},    {0, 0, 0, 0, 32},         {255, 255, 255, 255, 32},
  };
  for (const V4Range& r : kPrivate)
    if (in_v4(a, r)) return true;
  return false;
}

bool is_private_destination_ipv6(const Ipv6Bytes& a) {
  if (prefix_is(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96))
    return is_private_destination_ipv4(embedded_v4(a, 12));
  if (prefix_is(a, {}, 128)) return true;  // ::
  if (is_loopback_ipv6(a)) return true;
  // The 7-bit test ignores the lowest bit of the first byte, so it covers both fc and fd
  // addresses.
  return prefix_is(a, {0xfc}, 7) || prefix_is(a, {0xfe, 0x80}, 10) || prefix_is(a, {0xff}, 8);
}

bool is_loopback_ipv4(const Ipv4Bytes& a) { return a[0] == 127; }

bool is_loopback_ipv6(const Ipv6Bytes& a) {
  for (int i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] == 1;
}

// Works by exclusion: an address that matches none of the prefixes below counts as public, so a
// new special range needs its own line here.
bool is_public_ipv6(const Ipv6Bytes& a) {
  // ::/96 holds "::", "::1" and the deprecated IPv4-compatible form; ::ffff:0:0/96 is IPv4-mapped. Either way
  // the connection would really go to an IPv4 address, which the caller should have named as one.
  if (prefix_is(a, {}, 96)) return false;
  if (prefix_is(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return false;
  if (prefix_is(a, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96)) return false;  // IPv4-translated
  if (prefix_is(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return is_public_ipv4(embedded_v4(a, 12));  // NAT64
  if (prefix_is(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;                  // local NAT64
  if (prefix_is(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;                        // discard-only
  if (prefix_is(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;                              // documentation
  if (prefix_is(a, {0x20, 0x01, 0x00, 0x00}, 32)) return false;                              // Teredo
  if (prefix_is(a, {0x20, 0x01, 0x00, 0x10}, 28)) return false;                              // ORCHID
  if (prefix_is(a, {0x20, 0x02}, 16)) return is_public_ipv4(embedded_v4(a, 2));              // 6to4
  if (prefix_is(a, {0xfc}, 7)) return false;                                                 // unique local
  if (prefix_is(a, {0xfe, 0x80}, 10)) return false;                                          // link-local
  if (prefix_is(a, {0xfe, 0xc0}, 10)) return false;                                          // site-local
  if (prefix_is(a, {0xff}, 8)) return false;                                                 // multicast
  return true;
}

std::optional<Ipv4Bytes> parse_ipv4_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  in_addr addr{};
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  Ipv4Bytes out;
  std::memcpy(out.data(), &addr, 4);
  return out;
}

std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text) {
  // Brackets are removed only as a pair. "[::1" keeps its bracket and is then rejected by
  // inet_pton.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, s.c_str(), &addr) != 1) return std::nullopt;
  Ipv6Bytes out;
  std::memcpy(out.data(), &addr, 16);
  return out;
}

namespace {

// Applies one test to the address bytes of an AF_INET or AF_INET6 socket address; other families fail it.
template <class V4Test, class V6Test>
bool test_socket_address(const sockaddr* address, V4Test v4, V6Test v6) {
  // False means "not public" or "not loopback" to the callers. A caller for which false would mean
  // permission must deal with null and other families first.
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    Ipv4Bytes b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return v4(b);
  }
  if (address->sa_family == AF_INET6) {
    Ipv6Bytes b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return v6(b);
  }
  return false;
}

}  // namespace

bool is_public_address(const sockaddr* address) {
  return test_socket_address(address, [](const Ipv4Bytes& b) { return is_public_ipv4(b); },
                             [](const Ipv6Bytes& b) { return is_public_ipv6(b); });
}

bool is_loopback_address(const sockaddr* address) {
  return test_socket_address(address, [](const Ipv4Bytes& b) { return is_loopback_ipv4(b); },
                             [](const Ipv6Bytes& b) { return is_loopback_ipv6(b); });
}

bool is_private_destination_address(const sockaddr* address) {
  // The shared helper answers false for these inputs, which here would read as "not private", so
  // they are answered before it is called.
  if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return true;
  return test_socket_address(address, [](const Ipv4Bytes& b) { return is_private_destination_ipv4(b); },
                             [](const Ipv6Bytes& b) { return is_private_destination_ipv6(b); });
}

std::array<char, 64> address_text(const sockaddr* address) {
  std::array<char, 64> out{};
  if (address == nullptr) return out;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, out.data(), out.size());
  } else if (address->sa_family == AF_INET6) {
    out[0] = '[';
    // Writing starts after the bracket with a limit of 62 bytes, so the closing bracket can
    // replace the terminator and a zero byte still follows it.
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, out.data() + 1,
              out.size() - 2);
    std::size_t n = std::strlen(out.data());
    out[n] = ']';
  } else {
    std::strcpy(out.data(), "(other address family)");
  }
  return out;
}

}  // namespace keldo::net
