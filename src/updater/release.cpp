/*
 * Decides whether a release manifest offers something this build may install, and checks installer
 * bytes against that release's signature. An updater is first filled from the helper's
 * configuration and the installation record, then asked to judge a document under its rule. The
 * saved-release path chains both steps and hands back the updater with the release, so the same
 * key and settings can verify the installer afterwards. Judging a document does not check the
 * signature; that takes a separate call with the bytes.
 */
#include "updater/release.hpp"

#include "base/digest.hpp"
#include "updater/manifest.hpp"
#include "updater/state_files.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;


base::Result<std::optional<ReleaseUpdate>> Updater::update_from_document(const base::json::Value& document) const {
  // The manifest reader takes text, so the parsed document is written out again before it is read
  // as a manifest.
  auto manifest = parse_release_manifest(base::json::write_compact(document));
  if (!manifest) return std::unexpected(manifest.error());
  auto version = SemanticVersion::parse(manifest->version);
  if (!version) return base::fail("update manifest is not valid: " + version.error().internal);
  const auto entry = manifest->targets.find(target);
  // A missing target is a successful empty result, not an error, and so is a release the rule
  // refuses.
  if (entry == manifest->targets.end()) return std::optional<ReleaseUpdate>();
  const std::string canonical = version->text();
  bool eligible = false;
  switch (rule.kind) {
    case ReleaseRule::Kind::configured:
      // With 1.4.0 running, 1.4.1 passes either way, 1.3.9 passes only when downgrades are
      // allowed, and 1.4.0 itself never passes. Build identifiers count too: 1.4.0+2 is newer than
      // 1.4.0+1.
      eligible = allow_downgrades ? *version != running_version : *version > running_version;
      break;
    case ReleaseRule::Kind::same_as_running:
      eligible = canonical == rule.version_text && *version == running_version;
      break;
    case ReleaseRule::Kind::different_from_running:
      // Both tests matter. For a rule naming 1.3.0 while 1.4.0 runs, a manifest for 1.3.0 passes,
      // but one for 1.2.0 fails the text test although it also differs from the running version.
      // The rule's text must be in canonical form, since it is compared as a string.
      eligible = canonical == rule.version_text && *version != running_version;
      break;
  }
  if (!eligible) return std::optional<ReleaseUpdate>();
  return std::optional<ReleaseUpdate>(
      ReleaseUpdate{canonical, manifest->notes, entry->second.url, entry->second.signature, document});
}

base::Result<void> Updater::verify(const ReleaseUpdate& update, std::string_view installer) const {
  auto signature = base::base64_decode(update.signature);
  if (!signature) return std::unexpected(signature.error());
  // The version handed over is the canonical text, so the signed version field must be spelled
  // that way. Without the requirement, nullopt leaves the version check out.
  return verify_minisign(key, *signature, installer,
                         require_signed_version ? std::optional<std::string_view>(update.version) : std::nullopt);
}

base::Result<Updater> build_updater(const HelperContext& context, const fs::path& root, ReleaseRule rule,
                                    std::optional<std::string_view> transaction_id) {
  auto installation = load_installation_record(root);
  if (!installation) return std::unexpected(installation.error());
  const HelperConfiguration& config = context.configuration;
  Updater updater;
  updater.target = config.target;
  updater.executable =
      installation->install_dir / (installation->profile == InstallationProfile::cli ? "kel-do" : "kel-do-desktop");
  updater.headers = {{"user-agent", "Kel-Do/" + config.version_text}};
  if (transaction_id) {
    // The check comes before the id is put into an installer argument, which limits it to
    // lower-case letters, digits and hyphens, 64 characters at most.
    if (!check_transaction_id(*transaction_id)) return base::fail("invalid updater transaction id");
    updater.installer_arguments = {"/TXN=" + std::string(*transaction_id)};
  }
  if (rule.kind != ReleaseRule::Kind::configured) updater.rule = std::move(rule);
  if (config.updater.endpoints.empty()) return base::fail("the updater configuration holds no endpoint");
  updater.endpoints = config.updater.endpoints;
  auto key = decode_configured_public_key(config.updater.pubkey);
  if (!key) return std::unexpected(key.error());
  updater.key = *key;
  updater.require_signed_version = config.updater.require_signed_version;
  updater.allow_downgrades = config.updater.allow_downgrades;
  updater.running_version = config.version;
  return updater;
}

base::Result<SavedRelease> saved_release_update(const HelperContext& context, const fs::path& root,
                                                 const base::json::Value& document, ReleaseRule rule,
                                                 std::optional<std::string_view> transaction_id) {
  auto updater = build_updater(context, root, std::move(rule), transaction_id);
  if (!updater) return std::unexpected(updater.error());
  auto update = updater->update_from_document(document);
  if (!update) return std::unexpected(update.error());
  // Here an empty result becomes an error, because the caller asked for this one document and has
  // no other release to fall back on.
  if (!*update) return base::fail("saved release metadata is not eligible for this operation");
  return SavedRelease{std::move(*updater), std::move(**update)};
}

}  // namespace keldo::updater
