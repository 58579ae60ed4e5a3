// The release manifest the update service publishes (latest.json, at most 1 MiB):
//
//   {"version": "0.6.42", "notes": "..." | null, "targets": {"<target>": {"url": "https://...", "signature": "<b64>"}}}
//
// `signature` is base64 of a minisign signature file whose trusted comment carries "version:<version>". Unknown
// keys are ignored; a repeated key (target names included) or a missing one is refused. Pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/codec.hpp"

namespace keldo::updater {

inline constexpr std::size_t kManifestLimit = 1024 * 1024;

struct ManifestTarget {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, ManifestTarget> targets;
};

// Reads a manifest; every refusal reads "update manifest is not valid: <reason>".
base::Result<ReleaseManifest> parse_release_manifest(std::string_view text);

}  // namespace keldo::updater

namespace keldo::records {
KELDO_RECORD(updater::ManifestTarget, "ManifestTarget", kSkipsExtraKeys,
             field("url", &updater::ManifestTarget::url),
             field("signature", &updater::ManifestTarget::signature));
}  // namespace keldo::records
