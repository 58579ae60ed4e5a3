/*
 * Parses minisign key and signature files and checks a payload against them with OpenSSL.
 * Verification runs in a fixed order: signature format and algorithm, key id, payload digest,
 * trusted comment, and last the version named in that comment. The comment's text is used only
 * after its own signature has been verified, so the version check must stay last. Both signatures
 * are checked with the same key.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/digest.hpp"

namespace keldo::updater {

namespace {

constexpr const char* kMalformed = "minisign signature is malformed";

// Lines split at LF, one CR before it dropped; a final line feed ends the last line rather than starting another.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line, so an extra blank line at the end changes the count the
  // parsers insist on.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The caller has checked the length: `bytes` holds at least offset + N bytes.
template <std::size_t N>
void copy_bytes(std::string_view bytes, std::size_t offset, std::array<std::uint8_t, N>& out) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

// `signature` must point to 64 readable bytes. Ed25519 takes no separate digest in OpenSSL, hence
// the null digest type and the one-shot call. Only a return of 1 is a match; 0, negative values
// and setup failures all become false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Returns the 64 raw digest bytes, not hex, or an empty string on failure, which the caller
// catches by checking the size.
std::string blake2b512(std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(payload.data(), payload.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// The 42 decoded bytes are the tag "Ed" at 0, the key id at 2 and the 32-byte key at 10. The size
// check must come before the copies, which do not check bounds. The first line has to exist, but
// its text is not examined.
base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 2) return base::fail("minisign public key is malformed");
  auto bytes = base::base64_decode(lines[1]);
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return base::fail("minisign public key is malformed");
  MinisignPublicKey key;
  copy_bytes(*bytes, 2, key.key_id);
  copy_bytes(*bytes, 10, key.key);
  return key;
}

// The configured value is base64 of the whole two-line key file, whose second line is base64
// again, so the key is decoded twice.
base::Result<MinisignPublicKey> decode_configured_public_key(std::string_view base64_text) {
  auto file = base::base64_decode(base64_text);
  if (!file) return base::fail("minisign public key is malformed");
  return parse_minisign_public_key(*file);
}

base::Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return base::fail(kMalformed);
  }
  auto signature = base::base64_decode(lines[1]);
  auto global = base::base64_decode(lines[3]);
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return base::fail(kMalformed);
  MinisignSignature out;
  copy_bytes(*signature, 0, out.algorithm);
  copy_bytes(*signature, 2, out.key_id);
  copy_bytes(*signature, 10, out.signature);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(*global, 0, out.global_signature);
  return out;
}

base::Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                   std::string_view payload, std::optional<std::string_view> signed_version) {
  auto signature = parse_minisign_signature(signature_file);
  if (!signature) return std::unexpected(signature.error());
  // In a signature, "Ed" means the payload itself was signed and "ED" means its BLAKE2b-512 digest
  // was; only the latter goes on. The public key's tag is "Ed" in both cases.
  if (signature->algorithm[0] == 'E' && signature->algorithm[1] == 'd') {
    return base::fail("legacy minisign signatures are not accepted");
  }
  if (signature->algorithm[0] != 'E' || signature->algorithm[1] != 'D') return base::fail(kMalformed);
  if (signature->key_id != key.key_id) return base::fail("minisign signature key id does not match the update key");
  const std::string digest = blake2b512(payload);
  if (digest.size() != 64 || !ed25519_verify(key.key, signature->signature.data(), digest)) {
    return base::fail("minisign signature does not verify");
  }
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix, which ties the comment to this payload's signature.
  std::string global_message(reinterpret_cast<const char*>(signature->signature.data()), 64);
  global_message += signature->trusted_comment;
  if (!ed25519_verify(key.key, signature->global_signature.data(), global_message)) {
    return base::fail("minisign trusted comment signature does not verify");
  }
  // Without a `signed_version` this check is skipped. The comment is split at tabs:
  // "timestamp:1\tversion:0.6.42" gives one match, equal to "0.6.42". The comparison is on exact
  // text, so "v0.6.42" would differ.
  if (signed_version) {
    std::size_t matches = 0;
    bool equal = false;
    std::string_view rest = signature->trusted_comment;
    for (;;) {
      const std::size_t tab = rest.find('\t');
      const std::string_view field = rest.substr(0, tab);
      if (field.starts_with("version:")) {
        ++matches;
        equal = field.substr(8) == *signed_version;
      }
      if (tab == std::string_view::npos) break;
      rest = rest.substr(tab + 1);
    }
    // Counting the matches refuses a comment with no version field, and also one with two, even if
    // both name the expected version.
    if (matches != 1 || !equal) return base::fail("signed version does not match the release version");
  }
  return {};
}

}  // namespace keldo::updater
