// Releases: the rules that decide which release an action accepts, and the updater component that turns a
// release manifest (manifest.hpp) into a verified update. A manifest without an entry for this build's target
// offers no release. The release document kept in a capsule (release.json) is the manifest as received.
//
// The updater is built per action from the helper's configuration and installation.json (`build_updater`); it
// carries the release rule, the installer's path and arguments, the request headers and the public key. Plain
// values; nothing here touches the network (see update_network.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/codec.hpp"
#include "updater/actions.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace keldo::updater {

// Which releases an updater accepts. The versions compared are canonical texts (the parsed version printed back).
struct ReleaseRule {
  enum class Kind { configured, same_as_running, different_from_running };
  Kind kind = Kind::configured;
  std::string version_text;  // for the two running-version rules

  static ReleaseRule configured() { return {}; }
  static ReleaseRule same_as_running(std::string text) { return {Kind::same_as_running, std::move(text)}; }
  static ReleaseRule different_from_running(std::string text) {
    return {Kind::different_from_running, std::move(text)};
  }
};

// One release as an action uses it.
struct ReleaseUpdate {
  std::string version;  // canonical
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // base64 of the signature file
  base::json::Value document;
};

class Updater {
 public:
  // The release a manifest document offers under this updater's rule, or none.
  base::Result<std::optional<ReleaseUpdate>> update_from_document(const base::json::Value& document) const;
  // Checks installer bytes against the update's signature with the release key (and the signed version).
  base::Result<void> verify(const ReleaseUpdate& update, std::string_view installer) const;

  std::vector<std::string> endpoints;
  MinisignPublicKey key;
  bool require_signed_version = true;
  bool allow_downgrades = false;
  SemanticVersion running_version;
  ReleaseRule rule;
  std::string target;
  std::filesystem::path executable;  // the installed program whose installation an installer replaces
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> installer_arguments;
};

// Builds the updater for one action: installation.json chooses the program, a transaction id (checked) becomes
// the installer's only argument, a running-version rule replaces the configured one.
base::Result<Updater> build_updater(const HelperContext& context, const std::filesystem::path& root, ReleaseRule rule,
                                    std::optional<std::string_view> transaction_id);
// The release a saved document describes, with the updater that judged it; "saved release metadata is not
// eligible for this operation" when the rule refuses it or it has no entry for the target.
struct SavedRelease {
  Updater updater;
  ReleaseUpdate update;
};
base::Result<SavedRelease> saved_release_update(const HelperContext& context, const std::filesystem::path& root,
                                                 const base::json::Value& document, ReleaseRule rule,
                                                 std::optional<std::string_view> transaction_id);

}  // namespace keldo::updater
