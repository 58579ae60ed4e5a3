// SHA-256, lower-case hexadecimal and base64 (standard alphabet, with padding), over OpenSSL's libcrypto.
//
// Pure functions and one incremental hasher; thread-safe (each Sha256 object belongs to one thread at a time).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal of the SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (files, transfers).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // Ends the hash; the object starts over afterwards.
  Sha256Digest finish();
  // The digest of what was fed so far, leaving the hash running (a copy of its state is finished).
  Sha256Digest snapshot() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string hex_lower(std::string_view bytes);
std::string hex_lower(const Sha256Digest& digest);

std::string base64_encode(std::string_view bytes);
// Strict decoding: standard alphabet, padding required, no white space; anything else is an error.
Result<std::string> base64_decode(std::string_view text);

}  // namespace keldo::base
