// minisign signatures over OpenSSL's libcrypto: the release key and the check that the key signed a payload's
// exact bytes and the version the release claims.
//
// Public key: a comment line (never trusted, any length) and the key line, base64 of 42 bytes: the tag "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. Signature file: exactly four lines (LF or CRLF): an untrusted
// comment, base64 of 74 bytes (tag, key id, Ed25519 signature), "trusted comment: " and its text, and base64 of
// the 64-byte signature over the first signature followed by the trusted comment's text.
//
// Only prehashed signatures (tag "ED": Ed25519 over the payload's BLAKE2b-512) pass; a legacy "Ed" signature
// over the raw payload is refused. The checks run in a fixed order and each refusal has its own text, so the
// diagnostics tell them apart. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public-key file's text.
base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// Reads the configured form: base64 of a public-key file.
base::Result<MinisignPublicKey> decode_configured_public_key(std::string_view base64_text);
// Reads a signature file's text; any shape fault is "minisign signature is malformed".
base::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Verifies `payload` against the signature file's text: shape, tag, key id, the payload signature, the trusted
// comment's signature, then (when `signed_version` is given) exactly one "version:" field of the trusted comment,
// split at tabs, equal to it.
base::Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                   std::string_view payload, std::optional<std::string_view> signed_version);

}  // namespace keldo::updater
