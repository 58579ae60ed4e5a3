// Releases: the manifest reader, version precedence, the release rules and the updater an action builds.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "temp_dir.hpp"
#include "updater/release.hpp"
#include "updater/state_files.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo::updater;

namespace {

// A key in the configured form, for updaters that never verify here.
constexpr const char* kSomeKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzdCRkMxMEUwN0Q4MTA2QwpSV1JzRU5nSERzRy9ONms5NkxyWHFKbUZIVnVPNmNHOFpNdGdydndYMncxSFVHaHhGYXl1Ym1kOQo=";

// The string is static so that the storage behind v.c_str() outlives the call. All calls share it
// and each assigns a new version, so work with one context at a time.
HelperContext context(const char* version = "0.6.41") {
  static std::string v;
  v = version;
  return HelperContext{generate_helper_context({v.c_str(), "https://updates.kel-do.example/latest.json", kSomeKey,
                                                "linux-x86_64"})
                           .value(),
                       "/opt/kel-do/maintenance/kel-do-update-helper"};
}

// The text of extra is pasted before "targets" and must bring its own trailing comma, as in "x":1,
// while an empty one adds nothing. The version isn't checked or escaped: manifest("six") is valid
// JSON with a version that can't be parsed.
std::string manifest(const std::string& version, const std::string& extra = "") {
  return R"({"version":")" + version + R"(","notes":"N",)" + extra +
         R"("targets":{"linux-x86_64":{"url":"https://updates.kel-do.example/setup.exe","signature":"c2ln"}}})";
}

TEST(ReleaseManifest, ReaderRules) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Notes may be absent or null, yet a number there is refused, while unknown fields may hold
  // anything. Duplicates are refused among the target names too, not just among the fixed fields.
  // In the last row only spaces are added to an accepted manifest, so its length alone is the
  // cause.
  const std::vector<Case> cases = {
      {manifest("0.6.42"), nullptr},
      {R"({"version":"1.0.0","targets":{}})", nullptr},
      {R"({"version":"1.0.0","notes":null,"targets":{},"pub_date":"2026","signature":1})", nullptr},
      {R"({"targets":{}})", "missing field `version`"},
      {R"({"version":"1.0.0"})", "missing field `targets`"},
      {R"({"version":"1.0.0","version":"1.0.1","targets":{}})", "duplicate field `version`"},
      {R"({"version":"1.0.0","targets":{"a":{"url":"u","signature":"s"},"a":{"url":"v","signature":"t"}}})",
       "duplicate field `a`"},
      {R"({"version":"1.0.0","targets":{"a":{"url":"u"}}})", "missing field `signature`"},
      {R"({"version":"1.0.0","notes":5,"targets":{}})", "invalid type"},
      {R"({"version":"1.0.0","targets":[]})", "invalid type"},
      {"", "EOF while parsing"},
      {R"({"version":"1.0.0","targets":{}})" + std::string(kManifestLimit, ' '), "exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    auto m = parse_release_manifest(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(m.has_value()) << c.text << ": " << m.error().internal;
    } else {
      // Cuts the text to 80 characters, or a failure of the oversized row would print more than a
      // mebibyte.
      ASSERT_FALSE(m.has_value()) << c.text.substr(0, 80);
      // Every refusal shares one prefix, and the particular cause follows it.
      EXPECT_TRUE(m.error().internal.starts_with("update manifest is not valid: ")) << m.error().internal;
      EXPECT_NE(m.error().internal.find(c.error), std::string::npos) << m.error().internal;
    }
  }
}

TEST(SemanticVersions, PrecedenceWithBuildMetadataLast) {
  // Numeric parts compare as numbers, so beta.2 comes before beta.11, which text order would
  // reverse; a number ranks below a word, as in alpha.1 and alpha.beta. Semantic Versioning leaves
  // build metadata out of precedence, but here it breaks ties: 0.6.41 < 0.6.41+a < 0.6.41+b.1.
  const std::vector<std::string> ascending = {
      "0.6.9",        "0.6.40",     "0.6.41-alpha", "0.6.41-alpha.1", "0.6.41-alpha.beta", "0.6.41-beta",
      "0.6.41-beta.2", "0.6.41-beta.11", "0.6.41-rc.1", "0.6.41", "0.6.41+a", "0.6.41+b.1", "0.6.42", "1.0.0",
  };
  // Compares neighbours only, so a new version must be inserted at its exact place in the list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = SemanticVersion::parse(ascending[i]).value();
    auto b = SemanticVersion::parse(ascending[i + 1]).value();
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(a.text(), ascending[i]);
  }
  // Among these are a missing or a fourth number, a leading zero, an empty identifier, a "v"
  // prefix and a trailing space: nothing is trimmed or filled in.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b",
                          "1.2.x", "1.2.3 "}) {
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
  }
  // A leading zero is barred only from purely numeric pre-release parts. "0a" and "01b" contain
  // letters, and "001" is build metadata, where zeros may lead.
  EXPECT_TRUE(SemanticVersion::parse("1.2.3-0a.01b+001").has_value());
}

class Releases : public ::testing::Test {
 protected:
  // build_updater fails without an installation record, so each test begins with one for the gui
  // profile.
  void SetUp() override {
    ASSERT_TRUE(store_installation_record(root(), {1, InstallationProfile::gui, "/opt/kel-do"}).has_value());
  }
  fs::path root() const { return dir.path() / "root"; }
  keldo::test::TempDir dir;
};

TEST_F(Releases, RulesChooseWhichReleaseIsOffered) {
  struct Case {
    const char* running;
    const char* release;
    ReleaseRule rule;
    bool offered;
  };
  // The configured rule offers whatever ranks above the running version, 0.6.41+build.2 over
  // 0.6.41 included. same_as_running offers a release only if it equals both the named and the
  // running version. different_from_running wants the named version and wants it to differ from
  // the running one, which lets 0.6.40 be offered to 0.6.41, a step back.
  const Case cases[] = {
      {"0.6.41", "0.6.42", ReleaseRule::configured(), true},
      {"0.6.41", "0.6.41", ReleaseRule::configured(), false},
      {"0.6.41", "0.6.40", ReleaseRule::configured(), false},
      {"0.6.41", "0.6.41+build.2", ReleaseRule::configured(), true},
      {"0.6.41", "0.6.42-rc.1", ReleaseRule::configured(), true},
      {"0.6.41", "0.6.41", ReleaseRule::same_as_running("0.6.41"), true},
      {"0.6.41", "0.6.41", ReleaseRule::same_as_running("0.6.42"), false},
      {"0.6.41", "0.6.40", ReleaseRule::same_as_running("0.6.40"), false},
      {"0.6.41", "0.6.40", ReleaseRule::different_from_running("0.6.40"), true},
      {"0.6.41", "0.6.41", ReleaseRule::different_from_running("0.6.41"), false},
      {"0.6.41", "0.6.40", ReleaseRule::different_from_running("0.6.39"), false},
  };
  for (const Case& c : cases) {
    auto updater = build_updater(context(c.running), root(), c.rule, std::nullopt);
    ASSERT_TRUE(updater.has_value()) << updater.error().internal;
    auto update = updater->update_from_document(json::parse(manifest(c.release)).value());
    // Two layers: the outer result says whether the document could be judged, the inner optional
    // whether it holds an offer. A release that the rule turns down is a success with an empty
    // optional.
    ASSERT_TRUE(update.has_value()) << update.error().internal;
    EXPECT_EQ(update->has_value(), c.offered) << c.running << " " << c.release;
    if (*update) {
      EXPECT_EQ((*update)->version, c.release);
      EXPECT_EQ((*update)->download_url, "https://updates.kel-do.example/setup.exe");
      EXPECT_EQ((*update)->notes, "N");
    }
  }
  auto updater = build_updater(context(), root(), ReleaseRule::configured(), std::nullopt).value();
  // The version is far higher than the running one, but the only target is for another platform,
  // so there is no offer and no error.
  auto other_target = updater.update_from_document(json::parse(
      R"({"version":"9.0.0","targets":{"windows-x86_64-nsis":{"url":"https://updates.kel-do.example/a","signature":"s"}}})")
                                                       .value());
  ASSERT_TRUE(other_target.has_value());
  EXPECT_FALSE(other_target->has_value());
  // A version that can't be parsed is an error, unlike a release that is merely not offered.
  EXPECT_FALSE(updater.update_from_document(json::parse(manifest("six")).value()).has_value());
  // For saved metadata a missing offer becomes an error: release 0.6.40 is neither the running
  // version nor the one named by the rule.
  EXPECT_EQ(saved_release_update(context(), root(), json::parse(manifest("0.6.40")).value(),
                                 ReleaseRule::same_as_running("0.6.41"), std::nullopt)
                .error()
                .internal,
            "saved release metadata is not eligible for this operation");
}

TEST_F(Releases, TheUpdaterCarriesTheInstallationsProgramAndTheTransaction) {
  auto gui = build_updater(context(), root(), ReleaseRule::configured(), "txn-12-3");
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(gui->executable, "/opt/kel-do/kel-do-desktop");
  // The transaction id reaches the installer as a single /TXN= argument; without an id the list is
  // empty.
  EXPECT_EQ(gui->installer_arguments, std::vector<std::string>{"/TXN=txn-12-3"});
  EXPECT_EQ(gui->headers, (std::vector<std::pair<std::string, std::string>>{{"user-agent", "Kel-Do/0.6.41"}}));
  EXPECT_EQ(gui->target, "linux-x86_64");
  EXPECT_FALSE(gui->allow_downgrades);
  EXPECT_TRUE(gui->require_signed_version);
  EXPECT_TRUE(build_updater(context(), root(), ReleaseRule::configured(), std::nullopt)->installer_arguments.empty());
  // Ids are case-sensitive, so the capital prefix is refused when the updater is built.
  EXPECT_EQ(build_updater(context(), root(), ReleaseRule::configured(), "TXN-1").error().internal,
            "invalid updater transaction id");

  // Replaces the gui record. The next call picks the command-line program, so the record is read
  // anew on each build and not remembered.
  ASSERT_TRUE(store_installation_record(root(), {1, InstallationProfile::cli, "/opt/kel-do"}).has_value());
  EXPECT_EQ(build_updater(context(), root(), ReleaseRule::configured(), std::nullopt)->executable, "/opt/kel-do/kel-do");
  // With the record gone, the program to update can't be determined and no updater is built.
  fs::remove(installation_state_path(root()));
  EXPECT_FALSE(build_updater(context(), root(), ReleaseRule::configured(), std::nullopt).has_value());
}

}  // namespace
