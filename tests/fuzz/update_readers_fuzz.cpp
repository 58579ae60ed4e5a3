// fuzz-sources: src/base/json.cpp src/base/text.cpp src/base/digest.cpp src/updater/minisign.cpp src/updater/manifest.cpp src/updater/semver.cpp
// fuzz-libs: -licuuc -licudata -lcrypto
//
// The readers of what an update server sends: the release manifest, a signature file and a public-key file. None
// crashes on any bytes, every refusal has a text, and a signature that parses is judged without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace updater = keldo::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto manifest = updater::parse_release_manifest(input); !manifest) {
    if (manifest.error().internal.empty()) std::abort();
  } else if (auto version = updater::SemanticVersion::parse(manifest->version); version) {
    if (!updater::SemanticVersion::parse(version->text()).has_value()) std::abort();
  }
  if (auto key = updater::parse_minisign_public_key(input); !key && key.error().internal.empty()) std::abort();
  if (auto signature = updater::parse_minisign_signature(input)) {
    const updater::MinisignPublicKey key{};
    if (updater::verify_minisign(key, input, input, "1.0.0").has_value()) std::abort();
  }
  return 0;
}
