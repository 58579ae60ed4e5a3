/*
 * Reads two environment variables and turns them into checked settings: a list of connection
 * redirects and an optional certificate file. The redirect text is cut at commas, each piece is
 * split into four fields and validated, and the first bad piece fails the whole list. A finished
 * list keeps the order of the text, and the lookup walks it in that order, so earlier entries win.
 * No state is kept between calls.
 */
#include "net/http/test_seam.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "net/http/address_policy.hpp"

namespace keldo::net {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes one field up to the next ':' (a bracketed IPv6 literal counts as one field).
std::optional<std::string_view> take_field(std::string_view& rest, bool last) {
  std::size_t end;
  // The colons inside [::1] would otherwise end the field early, so a bracketed field runs to its
  // ']' and only ':' or the end of the text may follow.
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    end = close + 1;
    if (end < rest.size() && rest[end] != ':') return std::nullopt;
  } else {
    end = last ? rest.size() : rest.find(':');
    if (end == std::string_view::npos) return std::nullopt;
  }
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  if (!last) {
    if (rest.empty()) return std::nullopt;
    rest.remove_prefix(1);
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return field;
}

// The five-character cap keeps the value at 99999 or below, so it cannot overflow before the range
// check. from_chars must also consume the whole text, which refuses "80x". Port 0 is refused;
// leading zeros are accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

base::Result<ConnectOverride> parse_entry(std::string_view entry) {
  auto bad = [&](std::string_view why) {
    return base::fail(fmt::format("{} entry \"{}\" is not HOST:PORT:ADDR:PORT with a loopback ADDR: {}",
                                  kConnectToVariable, entry, why));
  };
  std::string_view rest = entry;
  auto host = take_field(rest, false);
  // Each step runs only if the one before it succeeded, so a single test of addr_port covers all
  // four fields.
  auto port = host ? take_field(rest, false) : std::nullopt;
  auto addr = port ? take_field(rest, false) : std::nullopt;
  auto addr_port = addr ? take_field(rest, true) : std::nullopt;
  if (!addr_port) return bad("wrong number of fields");
  ConnectOverride o;
  o.host = ascii_lower(*host);
  if (!port->empty()) {
    o.port = parse_port(*port);
    if (!o.port) return bad("bad port");
  }
  if (parse_ipv4_literal(*addr)) {
    if (!is_loopback_ipv4(*parse_ipv4_literal(*addr))) return bad("target address is not loopback");
    o.address = std::string(*addr);
  } else if (addr->size() > 2 && addr->front() == '[' && parse_ipv6_literal(*addr)) {
    if (!is_loopback_ipv6(*parse_ipv6_literal(*addr))) return bad("target address is not loopback");
    o.address = std::string(*addr);
  } else {
    return bad("target must be a loopback address literal");
  }
  auto target_port = parse_port(*addr_port);
  if (!target_port) return bad("bad target port");
  o.address_port = *target_port;
  return o;
}

}  // namespace

std::string ConnectOverride::curl_entry() const {
  return fmt::format("{}:{}:{}:{}", host, port ? std::to_string(*port) : std::string(), address, address_port);
}

bool ConnectOverride::matches(std::string_view url_host, std::uint16_t url_port) const {
  // Only url_host is folded here, so the stored host must already be lower-case, as parse_entry
  // leaves it.
  if (!host.empty() && ascii_lower(url_host) != host) return false;
  if (port && *port != url_port) return false;
  return true;
}

base::Result<std::vector<ConnectOverride>> parse_connect_overrides(std::string_view text) {
  std::vector<ConnectOverride> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto parsed = parse_entry(entry);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

base::Result<std::vector<ConnectOverride>> connect_overrides_from_env() {
  const char* value = std::getenv(kConnectToVariable);
  if (value == nullptr || *value == '\0') return std::vector<ConnectOverride>{};
  return parse_connect_overrides(value);
}

base::Result<std::optional<std::filesystem::path>> ca_file_from_env() {
  const char* value = std::getenv(kCaFileVariable);
  if (value == nullptr || *value == '\0') return std::optional<std::filesystem::path>{};
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing
  // path becomes the ordinary error result.
  if (!std::filesystem::is_regular_file(value, ec) || ::access(value, R_OK) != 0)
    return base::fail(fmt::format("{} names no readable file: {}", kCaFileVariable, value));
  return std::optional<std::filesystem::path>(std::filesystem::path(value));
}

// The result points into the caller's vector, so it is valid only while that vector lives and is
// not changed; nullptr means no redirect.
const ConnectOverride* find_override(const std::vector<ConnectOverride>& overrides, std::string_view host,
                                     std::uint16_t port) {
  for (const ConnectOverride& o : overrides)
    if (o.matches(host, port)) return &o;
  return nullptr;
}

}  // namespace keldo::net
