// A throw-away certificate authority and one server certificate, made with OpenSSL when a test first asks.
//
// The server certificate names every host the programs talk to (the catalogue domains with their subdomains,
// the other two streaming sites, AniList, MyAnimeList, AniSkip, Wikidata, Wikipedia, "kel-do.example" for an
// update host, and the example domains tests use for CDNs) plus 127.0.0.1 and ::1, so one loopback server can play all of them under their real names. Keys are
// P-256; certificates are valid from an hour ago for two days. Made once per process, then read-only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace keldo::test {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::vector<std::string> dns_names;  // what the server certificate's subjectAltName lists
};

// The process's test PKI (built on first use; aborts the test program if OpenSSL fails, which is a broken
// installation rather than a test outcome).
const TestPki& test_pki();

// The host names the server certificate covers, wildcards included ("*.animeworld.so").
const std::vector<std::string>& test_certificate_names();

// Writes the CA certificate as a PEM file (mode 0644) and returns its path.
std::filesystem::path write_test_ca_file(const std::filesystem::path& path);

}  // namespace keldo::test
