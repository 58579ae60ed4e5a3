// A fake update service on the loopback HTTPS harness: it publishes a release under updates.kel-do.example
// (manifest at /latest.json, installer at /setup.exe), signed with `minisign` at test time, and lies on request.
//
// Programs reach it under the real host names through `environment()` (the test seam's CONNECT_TO entry for every
// https host and the test CA). Thread-safe as the loopback server is.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.hpp"
#include "release_signing.hpp"

namespace keldo::test {

inline constexpr const char* kUpdateHost = "updates.kel-do.example";
inline constexpr const char* kUpdateTarget = "linux-x86_64";

struct Release {
  Release(std::string version, std::string payload, std::optional<std::string> notes = std::nullopt)
      : version(std::move(version)), payload(std::move(payload)), notes(std::move(notes)) {}
  // A legacy (non-prehashed) signature.
  Release& legacy_signature() {
    legacy = true;
    return *this;
  }
  // A signature file made elsewhere, served as it stands.
  Release& signed_with(std::string file) {
    signature_file = std::move(file);
    return *this;
  }

  std::string version;                 // announced by the manifest
  std::string payload;                 // the installer's bytes
  std::optional<std::string> notes;
  std::string signed_version;          // "" means the announced version
  bool legacy = false;
  std::optional<std::string> signature_file;
};

class FakeUpdateServer {
 public:
  enum class Lie {
    none,
    cut_body,            // the installer declares its length and breaks off early
    cdn_host,            // the manifest names the installer on cdn.kel-do.example
    plain_http,          // ... over http
    other_port,          // ... on port 8443
    redirect_off_origin, // the installer's address redirects to cdn.kel-do.example
    oversized_manifest,  // the manifest is larger than 1 MiB
    stalled_payload,     // the installer stops after 1000 bytes until `release_stall`
  };

  FakeUpdateServer(SigningKey key, std::filesystem::path work_dir);

  // Signs and serves the release; returns the signature file's text.
  std::string publish(const Release& release, Lie lie = Lie::none);
  // The manifest text last published.
  const std::string& manifest() const { return manifest_; }
  void release_stall();

  // KEL_DO_NET_CONNECT_TO and KEL_DO_NET_CA_FILE for the programs under test.
  std::vector<std::pair<std::string, std::string>> environment() const;
  LoopbackServer& server() { return *server_; }

 private:
  SigningKey key_;
  std::filesystem::path work_dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<Gate> stall_;
  std::string manifest_;
};

}  // namespace keldo::test
