// Which connection addresses count as public, and the date form of Retry-After.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "net/http/address_policy.hpp"
#include "net/http/http_date.hpp"

namespace keldo::net {
namespace {

// Each address is judged through its family's check and again through the sockaddr form, so the
// two entry points cannot drift apart.
TEST(AddressPolicy, OnlyPublicUnicastAddressesPass) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"172.32.0.1", true},       {"100.63.255.255", true}, {"100.128.0.0", true},
      {"0.0.0.0", false},         {"0.1.2.3", false},         {"10.1.1.1", false},      {"100.64.0.1", false},
      {"127.0.0.1", false},       {"127.255.0.9", false},     {"169.254.169.254", false}, {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.1.10", false},    {"224.0.0.1", false},     {"255.255.255.255", false},
      {"192.0.2.1", false},       {"2606:4700::1111", true},  {"::", false},            {"::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", false}, {"::127.0.0.1", false},   {"fe80::1", false},
      {"fc00::1", false},         {"fd12::1", false},         {"ff02::1", false},       {"2001:db8::1", false},
      {"2002:0a00:0001::1", false}, {"2002:0808:0808::1", true}, {"64:ff9b::7f00:1", false},
  };
  for (const Case& c : cases) {
    if (auto v4 = parse_ipv4_literal(c.address)) {
      EXPECT_EQ(is_public_ipv4(*v4), c.is_public) << c.address;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      // The parsed bytes are already in network order, so they are copied without a swap.
      std::memcpy(&sa.sin_addr, v4->data(), 4);
      EXPECT_EQ(is_public_address(reinterpret_cast<sockaddr*>(&sa)), c.is_public) << c.address;
    } else {
      auto v6 = parse_ipv6_literal(c.address);
      ASSERT_TRUE(v6) << c.address;
      EXPECT_EQ(is_public_ipv6(*v6), c.is_public) << c.address;
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      std::memcpy(&sa.sin6_addr, v6->data(), 16);
      EXPECT_EQ(is_public_address(reinterpret_cast<sockaddr*>(&sa)), c.is_public) << c.address;
    }
  }
  EXPECT_TRUE(is_loopback_ipv4(*parse_ipv4_literal("127.3.4.5")));
  EXPECT_TRUE(is_loopback_ipv6(*parse_ipv6_literal("[::1]")));
  // The mapped form does not count as loopback, although the table above has it as not public.
  EXPECT_FALSE(is_loopback_ipv6(*parse_ipv6_literal("::ffff:127.0.0.1")));
  EXPECT_FALSE(parse_ipv4_literal("127.1"));
}

TEST(HttpDate, ReadsTheMailAndHttpForms) {
  struct Case {
    const char* text;
    // Seconds since the start of 1970 in UTC. Zero is a valid date, so a rejected text is an empty
    // optional instead.
    std::optional<std::int64_t> seconds;
  };
  // The first five rows name one instant: 09:28 at +0200 and 03:28 EDT are both 07:28 UTC, and
  // missing seconds count as zero.
  const Case cases[] = {
      {"Wed, 21 Oct 2026 07:28:00 GMT", 1792567680},
      {"21 Oct 2026 07:28:00 GMT", 1792567680},
      {"Wed, 21 Oct 2026 09:28:00 +0200", 1792567680},
      {"wed, 21 oct 2026 03:28 EDT", 1792567680},
      {"Wed, 21 Oct 2026 07:28:00 GMT (comment)", 1792567680},
      {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
      {"Sat, 29 Feb 2020 12:00:00 UT", 1582977600},
      {"Thu, 21 Oct 2026 07:28:00 GMT", std::nullopt},  // wrong day of the week
      {"Wed, 32 Oct 2026 07:28:00 GMT", std::nullopt},
      {"Fri, 29 Feb 2019 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00", std::nullopt},
      {"Wednesday, 21-Oct-26 07:28:00 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc2822_date(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace keldo::net
