/*
 * Drives the `minisign` command line to create keys, sign payloads and check signatures,
 * exchanging signature text with callers through short-lived files beside the payload. Key
 * creation and signing throw when the tool exits with an error, while verification turns that into
 * false.
 */
#include "release_signing.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/digest.hpp"
#include "child_process.hpp"

namespace keldo::test {

namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, with no error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Name "release" gives release.key and release.pub. The secret key is kept only as a path, while
// the whole public file, comment line included, is encoded.
SigningKey key_at(const fs::path& dir, const std::string& name) {
  SigningKey key{dir / (name + ".key"), dir / (name + ".pub"), {}};
  key.configured = base::base64_encode(read_all(key.public_file));
  return key;
}

}  // namespace

const std::string& minisign_program() {
  // The search runs once per process, so later changes to PATH have no effect.
  static const std::string path = [] {
    const char* env_path = std::getenv("PATH");
    std::stringstream dirs(env_path ? env_path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const fs::path candidate = fs::path(dir) / "minisign";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string();
  }();
  return path;
}

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  // -W avoids a password prompt, and -f replaces an existing pair of the same name.
  auto made = run_program(minisign_program(), {"-G", "-W", "-f", "-p", (dir / (name + ".pub")).string(), "-s",
                                               (dir / (name + ".key")).string()});
  if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
  return key_at(dir, name);
}

SigningKey build_test_key() {
#ifdef KELDO_TEST_RELEASE_KEY_DIR
  return key_at(KELDO_TEST_RELEASE_KEY_DIR, "release");
#else
  throw std::runtime_error("no test release key in this build");
#endif
}

std::string sign_file(const SigningKey& key, const fs::path& payload, const std::string& trusted_comment, bool legacy) {
  // The process id keeps parallel test processes that sign the same payload apart: process 42
  // writes "<payload>.minisig-42".
  const fs::path out = payload.string() + ".minisig-" + std::to_string(::getpid());
  std::vector<std::string> args{"-S", "-s", key.secret.string(), "-m", payload.string(), "-x", out.string(), "-t",
                                trusted_comment};
  if (legacy) args.push_back("-l");
  auto signed_ = run_program(minisign_program(), args);
  if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
  std::string text = read_all(out);
  fs::remove(out);
  return text;
}

bool minisign_accepts(const fs::path& public_file, const fs::path& payload, const std::string& signature_text,
                      bool prehashed_only) {
  const fs::path sig = payload.string() + ".check-" + std::to_string(::getpid());
  // The temporary stream is closed at the end of this statement, so the signature is on disk
  // before the tool reads it.
  std::ofstream(sig, std::ios::binary | std::ios::trunc) << signature_text;
  std::vector<std::string> args{"-V", "-q", "-p", public_file.string(), "-m", payload.string(), "-x", sig.string()};
  if (prehashed_only) args.push_back("-H");
  // Every non-zero exit counts as a refusal, so false doesn't tell a wrong signature from an
  // unreadable key.
  const bool ok = run_program(minisign_program(), args).exit_code == 0;
  fs::remove(sig);
  return ok;
}

}  // namespace keldo::test
