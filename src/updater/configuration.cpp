#include "updater/configuration.hpp"

namespace keldo::updater {

base::Result<HelperConfiguration> generate_helper_context(const HelperBuildSettings& settings) {
  HelperConfiguration config;
  config.version_text = settings.version;
  auto version = SemanticVersion::parse(config.version_text);
  if (!version) return std::unexpected(version.error());
  config.version = std::move(*version);
  config.updater.allow_downgrades = false;
  config.updater.endpoints = {settings.endpoint};
  config.updater.pubkey = settings.pubkey;
  config.updater.require_signed_version = true;
  config.target = settings.target;
  return config;
}

}  // namespace keldo::updater
