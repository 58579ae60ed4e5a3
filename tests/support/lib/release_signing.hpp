// Signed releases for tests, made with Debian's `minisign` at test time: signing keys, signature files and the
// tool's own verdict, so our verifier is judged against the reference implementation.
//
// The build makes one key pair for the tests (tests/CMakeLists.txt) and compiles its public half into the test
// helpers; further keys ("another key") are made in a test's temporary folder. No secret key is committed.
#pragma once

#include <filesystem>
#include <string>

namespace keldo::test {

struct SigningKey {
  std::filesystem::path secret;
  std::filesystem::path public_file;
  // The configured form: base64 of the public-key file.
  std::string configured;
};

// The path of the `minisign` program (found in PATH), or "" when it is not installed.
const std::string& minisign_program();

// A new password-less key pair in `dir` (minisign -G -W).
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name = "release");
// The key pair the build made for the test helpers (KELDO_TEST_RELEASE_KEY_DIR below the build folder).
SigningKey build_test_key();

// Signs `payload` (minisign -S); the signature file's text. `legacy` makes a non-prehashed signature (-l).
std::string sign_file(const SigningKey& key, const std::filesystem::path& payload, const std::string& trusted_comment,
                      bool legacy = false);
// minisign -V (with -H when `prehashed_only`): true when the tool accepts the signature.
bool minisign_accepts(const std::filesystem::path& public_file, const std::filesystem::path& payload,
                      const std::string& signature_text, bool prehashed_only);

}  // namespace keldo::test
