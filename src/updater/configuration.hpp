// The helper's application configuration: the fixed data the build gives the updater component.
//
// Every value is a constant of the build: the version, the manifest endpoint, the release public key and the
// installer target come from CMake cache settings (KELDO_UPDATE_ENDPOINT, KELDO_UPDATE_PUBKEY,
// KELDO_UPDATE_TARGET) compiled into the helper's entry; nothing changes them at run time. The record keeps the
// identity and the updater section and leaves out the desktop's permission and asset tables, which the helper
// never consults. Plain data.
#pragma once

#include <string>
#include <vector>

#include "updater/semver.hpp"

namespace keldo::updater {

// The raw values one helper executable is built with.
struct HelperBuildSettings {
  const char* version;
  const char* endpoint;
  const char* pubkey;  // base64 of a minisign public-key file
  const char* target;
};

struct UpdaterSection {
  bool allow_downgrades = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
};

struct HelperConfiguration {
  std::string product_name = "Kel-Do Update Helper";
  std::string version_text;
  SemanticVersion version;
  std::string identifier = "local.keldo.update-helper";
  std::string package_description = "Offline desktop cineteca for Kel-Do";
  std::string package_name = "kel-do";
  UpdaterSection updater;
  // The release-manifest entry this build installs.
  std::string target;
};

// Builds the record; fails only when the version text is no semantic version (a broken build).
base::Result<HelperConfiguration> generate_helper_context(const HelperBuildSettings& settings);

}  // namespace keldo::updater
