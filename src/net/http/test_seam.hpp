// The test seam of every outside connection: where tests and demos redirect real host names to loopback servers.
//
//   KEL_DO_NET_CONNECT_TO  comma-separated entries in libcurl's CONNECT_TO form, HOST:PORT:ADDR:PORT
//                          ("animeworld.so:443:127.0.0.1:40123"). ADDR must be a loopback address literal
//                          (127.0.0.0/8 or [::1]); any other entry makes every client build fail with a clear
//                          error, so a typo cannot send traffic somewhere real.
//   KEL_DO_NET_CA_FILE     a PEM bundle of trusted certificate authorities used in place of the system store.
//
// The URL, the Host header, TLS server name and certificate checks are untouched: only the TCP connection goes
// elsewhere. An empty variable counts as unset. Reading the environment is the only side effect; thread-safe as
// far as getenv is (nothing here writes the environment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldo::net {

inline constexpr const char* kConnectToVariable = "KEL_DO_NET_CONNECT_TO";
inline constexpr const char* kCaFileVariable = "KEL_DO_NET_CA_FILE";

// One HOST:PORT:ADDR:PORT entry. An empty host or port matches any, as in libcurl.
struct ConnectOverride {
  std::string host;                   // lower-case; IPv6 hosts keep their brackets
  std::optional<std::uint16_t> port;  // nullopt: any port
  std::string address;                // loopback literal, IPv6 in brackets
  std::uint16_t address_port = 0;

  // The entry in libcurl's CONNECT_TO syntax.
  std::string curl_entry() const;
  bool matches(std::string_view url_host, std::uint16_t url_port) const;
};

// Parses a comma-separated list (white space around entries is ignored; empty entries are skipped).
base::Result<std::vector<ConnectOverride>> parse_connect_overrides(std::string_view text);

// The overrides named by KEL_DO_NET_CONNECT_TO (none when unset), or the parse error.
base::Result<std::vector<ConnectOverride>> connect_overrides_from_env();

// The CA bundle named by KEL_DO_NET_CA_FILE, nullopt when unset; an error when it names no readable file.
base::Result<std::optional<std::filesystem::path>> ca_file_from_env();

// The first override that applies to a host and port, as libcurl would pick it.
const ConnectOverride* find_override(const std::vector<ConnectOverride>& overrides, std::string_view host,
                                     std::uint16_t port);

}  // namespace keldo::net
