// Which network addresses a client may connect to when it fetches something a page named.
//
// A cover picture or a link found on a page is outside input: without these checks it could make the program
// talk to the user's router, a local service or the cloud metadata endpoint. The rules refuse every address that
// is not a public unicast one: loopback, private, shared (carrier-grade NAT), link-local, multicast, unspecified,
// documentation and benchmarking ranges, and IPv6 forms that carry an IPv4 address (mapped, compatible) or
// private scopes. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr;

namespace keldo::net {

enum class AddressPolicy {
  any,          // connect wherever the name resolves
  public_only,  // only public unicast addresses (see is_public_ipv4 / is_public_ipv6)
  // Refuses the private destinations a download must never reach (see is_private_destination_ipv4 / ipv6); the
  // narrower rule of the downloader, which lets shared (carrier-grade NAT) and documentation space through.
  no_private,
};

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

bool is_public_ipv4(const Ipv4Bytes& a);
bool is_public_ipv6(const Ipv6Bytes& a);

// The downloader's private destinations: IPv4 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 224/4, 0.0.0.0 and
// 255.255.255.255; IPv6 ::, ::1, fc00::/7, fe80::/10 and ff00::/8. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is judged by its IPv4 address, since that is where the connection goes.
bool is_private_destination_ipv4(const Ipv4Bytes& a);
bool is_private_destination_ipv6(const Ipv6Bytes& a);

bool is_loopback_ipv4(const Ipv4Bytes& a);
bool is_loopback_ipv6(const Ipv6Bytes& a);

// Literal address texts: dotted-quad IPv4, or IPv6 with or without brackets. Nothing for any other text.
std::optional<Ipv4Bytes> parse_ipv4_literal(std::string_view text);
std::optional<Ipv6Bytes> parse_ipv6_literal(std::string_view text);

// For a socket address as the resolver or the connection hands it over (AF_INET or AF_INET6; anything else is
// neither public nor loopback).
bool is_public_address(const sockaddr* address);
bool is_loopback_address(const sockaddr* address);
// True for any other family too: what cannot be judged is not connected to.
bool is_private_destination_address(const sockaddr* address);

// The address in text form for error messages ("203.0.113.7", "[::1]").
std::array<char, 64> address_text(const sockaddr* address);

}  // namespace keldo::net
