// Client options that reach a LoopbackServer under real host names: connect overrides for the given hosts and
// the test CA as the only trust store. Header-only, for test programs that link the net layer.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "net/http/http_client.hpp"
#include "test_pki.hpp"

namespace keldo::test {

// The test CA as a file, written once per process into the temporary folder.
inline const std::filesystem::path& test_ca_file() {
  struct File {
    std::filesystem::path path = write_test_ca_file(
        std::filesystem::temp_directory_path() / ("keldo-test-ca-" + std::to_string(::getpid()) + ".pem"));
    ~File() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const File file;
  return file.path;
}

// `options` with every host of `hosts` on port 443 sent to `server` ("" sends every host there).
inline net::HttpClientOptions via_loopback(const LoopbackServer& server, net::HttpClientOptions options = {},
                                           const std::vector<std::string>& hosts = {""}) {
  std::string entries;
  for (const std::string& h : hosts) {
    if (!entries.empty()) entries += ",";
    entries += server.connect_to_entry(h, server.tls() ? 443 : 80);
  }
  auto parsed = net::parse_connect_overrides(entries);
  if (!parsed) std::abort();
  options.connect_overrides = std::move(*parsed);
  options.ca_file = test_ca_file();
  return options;
}

}  // namespace keldo::test
