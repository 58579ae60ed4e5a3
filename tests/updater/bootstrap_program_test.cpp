// --bootstrap-initial on a helper built with the tests' release key: the installer's first registration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "platform/files.hpp"
#include "program_runner.hpp"
#include "release_signing.hpp"
#include "temp_dir.hpp"
#include "updater/capsules.hpp"
#include "updater/state_files.hpp"

// Built only where minisign is installed; the tests skip themselves otherwise.
#ifndef KELDO_TEST_HELPER
#define KELDO_TEST_HELPER ""
#endif

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo::updater;

namespace {

// Starts a copied helper program on a temporary data root and checks what --bootstrap-initial
// accepts and what it leaves on disk. SetUp copies the helper into an installation folder and
// registers it, lay_out then writes a signed release, and run passes that release to the helper.
// One test follows a valid release into the registry and its capsule folder. The other runs a
// table of refusals and compares the state file byte for byte before and after. The reason for a
// refusal is read from the diagnostics, so the logs are emptied before each refusal case.
std::string read(const fs::path& p) { return keldo::platform::read_file(p).value_or("<missing>"); }
// Creates the parent folder first because an ofstream does not, and truncates so that a case can
// overwrite what lay_out wrote. The stream is a temporary, so the file is closed by the end of the
// statement, before any helper reads it.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// GoogleTest builds a new fixture for each test, so the installation, data root, release and logs,
// all kept under one temporary folder, are never shared between tests.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is signed or copied, and GoogleTest then leaves
    // out the test body too.
    if (keldo::test::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    key = keldo::test::build_test_key();
    fs::create_directories(inst() / "maintenance");
    // The helper must run from a maintenance folder, since it refuses to register an installation
    // from elsewhere. copy_file does not create that folder, hence the line above.
    fs::copy_file(KELDO_TEST_HELPER, helper());
    // Writes installation.json, without which a bootstrap fails; the profile gui given here is the
    // one the registered capsule later carries.
    ASSERT_EQ(run({"--register-installation", "gui"}).exit_status, 0);
    // The explicit length 9 keeps the embedded NUL: M, Z, 0x90, NUL and the five letters of setup.
    // Without it the string would end after three bytes. With the padding the installer has 70009
    // bytes.
    installer = std::string("MZ\x90\0setup", 9) + std::string(70000, 's');
  }

  fs::path inst() const { return dir.path() / "inst"; }
  fs::path helper() const { return inst() / "maintenance" / "kel-do-update-helper"; }
  fs::path root() const { return dir.path() / "root"; }
  fs::path release_dir() const { return dir.path() / "release"; }

  keldo::test::RunResult run(const std::vector<std::string>& args) {
    keldo::test::RunOptions o;
    o.environment["KEL_DO_DATA_ROOT"] = root().string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (dir.path() / "logs").string();
    return keldo::test::run_program(helper().string(), args, o);
  }

  // Later failure events overwrite earlier ones, so the result is the last one met. Folder order
  // is unspecified, which is why a caller that wants the error of one run empties the logs first.
  // The logs folder must exist, as directory_iterator throws otherwise.
  std::string last_error() const {
    std::string error;
    for (const auto& entry : fs::directory_iterator(dir.path() / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto event = json::parse(line);
        // A line that is not JSON is skipped, but a parsed line must have a string event, because
        // the result of find is dereferenced unchecked.
        if (event && *event->find("event")->as_string() == "failure") {
          error = *event->find("details")->find("error")->as_string();
        }
      }
    }
    return error;
  }

  // Lays out DIR: setup.exe, setup.exe.sig (signed for `signed_version`) and release.json announcing `version`.
  struct Release {
    // The sidecar's own text, before the base64 encoding used in release.json.
    std::string signature;
    std::string release_json;
  };
  // The two versions are separate so that a case can make them disagree: with "0.6.41" and
  // "0.6.40" the metadata announces 0.6.41 while the signed trusted comment says version:0.6.40.
  // The signer and legacy choose the key and the signature kind.
  Release lay_out(const std::string& version, const std::string& signed_version,
                  const keldo::test::SigningKey& signer, bool legacy = false) {
    // Written first, because sign_file reads the installer from disk.
    write(release_dir() / "setup.exe", installer);
    const std::string signature =
        keldo::test::sign_file(signer, release_dir() / "setup.exe", "file:setup.exe\tversion:" + signed_version, legacy);
    write(release_dir() / "setup.exe.sig", signature);
    // The tags and the double space in the notes are there to be cleaned: the helper must report
    // "Prima versione". The signature goes in as base64 of the sidecar text, so the two agree
    // unless a case changes one.
    const std::string release = R"({"version":")" + version +
                                R"(","notes":"<b>Prima</b>  versione","targets":{"linux-x86_64":)"
                                R"({"url":"https://updates.kel-do.example/setup.exe","signature":")" +
                                keldo::base::base64_encode(signature) + R"("}},"pub_date":"2026-12-31"})";
    write(release_dir() / "release.json", release);
    return {signature, release};
  }

  keldo::test::TempDir dir;
  keldo::test::SigningKey key;
  std::string installer;
};

TEST_F(Bootstrap, AValidReleaseBecomesTheHealthyLastGood) {
  const Release release = lay_out("0.6.41", "0.6.41", key);
  auto r = run({"--bootstrap-initial", release_dir().string()});
  ASSERT_EQ(r.exit_status, 0) << last_error();
  auto registry = load_update_registry(root()).value();
  ASSERT_TRUE(registry.last_good.has_value());
  // A bootstrap fills last_good directly and does not pass through a candidate.
  EXPECT_FALSE(registry.candidate.has_value());
  const CapsuleRecord& good = *registry.last_good;
  EXPECT_EQ(good.phase, CapsulePhase::healthy);
  EXPECT_EQ(good.version, "0.6.41");
  EXPECT_EQ(good.profile, InstallationProfile::gui);
  // The whole line is compared as text, so field order counts. The transaction id is made during
  // the run and can only be taken from the registry.
  EXPECT_EQ(r.standard_output, R"({"kind":"response","protocol":1,"phase":"healthy","channel_configured":true,)"
                               R"("transaction_id":")" + good.id +
                                   R"(","version":"0.6.41","notes":"Prima versione","downloaded_bytes":null,)"
                                   R"("total_bytes":null,"message":"Capsule iniziale verificata e registrata come )"
                                   R"(last-good."})" "\n");
  const auto files = capsule_files(root(), good).value();
  EXPECT_EQ(read(files.setup), installer);
  EXPECT_EQ(read(files.signature), release.signature);
  // The installer and signature are kept byte for byte, but the release is stored pretty-printed
  // with sorted keys, so the expected text is rendered the same way.
  EXPECT_EQ(read(files.release), json::write_pretty(json::parse(release.release_json).value(), {.sort_keys = true}));
  EXPECT_EQ(read(files.helper), read(helper()));
  EXPECT_EQ(fs::directory_iterator(capsules_root(root())) != fs::directory_iterator(), true);
  std::size_t folders = 0;
  // Exactly one folder, named by the transaction id, also proves that no staging folder stayed
  // behind.
  for (const auto& e : fs::directory_iterator(capsules_root(root()))) {
    EXPECT_EQ(e.path().filename(), good.id);
    ++folders;
  }
  EXPECT_EQ(folders, 1u);
  // The status that follows reports it.
  EXPECT_NE(run({"status"}).standard_output.find(R"("phase":"idle","channel_configured":true,"transaction_id":")" +
                                                 good.id + R"(","version":"0.6.41","notes":"Prima versione")"),
            std::string::npos);
}

TEST_F(Bootstrap, RefusalsChangeNothing) {
  const auto other = keldo::test::make_signing_key(dir.path() / "other", "other");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    // Empty means the usual --bootstrap-initial call on release_dir.
    std::vector<std::string> args;
    std::string error;
  };
  // The table sets only what differs from a valid release. The versions 0.6.40 and 0.6.42 are both
  // refused, so the release has to match the helper's own 0.6.41 and not merely be recent enough.
  const std::vector<Case> cases = {
      {"legacy signature", [&] { lay_out("0.6.41", "0.6.41", key, true); }, {},
       "legacy minisign signatures are not accepted"},
      {"another key", [&] { lay_out("0.6.41", "0.6.41", other); }, {},
       "minisign signature key id does not match the update key"},
      {"edited trusted comment",
       [&] {
         lay_out("0.6.41", "0.6.41", key);
         // The sidecar is edited first and release.json then takes its new base64. If only one
         // changed, the case would test the sidecar comparison instead of the trusted comment's
         // signature.
         for (const char* name : {"setup.exe.sig", "release.json"}) {
           std::string text = read(release_dir() / name);
           if (std::string(name) == "setup.exe.sig") {
             // Both names are 14 characters long, so only the file name inside the trusted comment
             // changes.
             text.replace(text.find("file:setup.exe"), 14, "file:other.exe");
           } else {
             std::string sig = read(release_dir() / "setup.exe.sig");
             // The searched text is 13 characters long, so the position lands on the first base64
             // character; the next quote ends the value, as base64 has none.
             const auto at = text.find("\"signature\":\"") + 13;
             text.replace(at, text.find('"', at) - at, keldo::base::base64_encode(sig));
           }
           write(release_dir() / name, text);
         }
       },
       {}, "minisign trusted comment signature does not verify"},
      {"an older release", [&] { lay_out("0.6.40", "0.6.40", key); }, {},
       "saved release metadata is not eligible for this operation"},
      {"a newer release", [&] { lay_out("0.6.42", "0.6.42", key); }, {},
       "saved release metadata is not eligible for this operation"},
      {"signed for another version", [&] { lay_out("0.6.41", "0.6.40", key); }, {},
       "signed version does not match the release version"},
      {"differing sidecar",
       [&] {
         lay_out("0.6.41", "0.6.41", key);
         // This signature is made with the right key over the same installer, so the only thing
         // wrong is that it differs from the one in release.json.
         write(release_dir() / "setup.exe.sig",
               keldo::test::sign_file(key, release_dir() / "setup.exe", "file:setup.exe\tversion:0.6.41\tagain:1"));
       },
       {}, "saved signature sidecar does not match release metadata"},
      {"altered installer",
       [&] {
         lay_out("0.6.41", "0.6.41", key);
         // One byte is added after signing; sidecar and metadata still agree, so the check has to
         // fail on the installer itself.
         write(release_dir() / "setup.exe", installer + "!");
       },
       {}, "minisign signature does not verify"},
      {"missing installation.json",
       [&] {
         lay_out("0.6.41", "0.6.41", key);
         fs::remove(installation_state_path(root()));
       },
       {}, "No such file"},
      {"relative folder", [&] { lay_out("0.6.41", "0.6.41", key); }, {"--bootstrap-initial", "release"},
       "bootstrap directory must be absolute"},
      {"missing release.json",
       [&] {
         lay_out("0.6.41", "0.6.41", key);
         fs::remove(release_dir() / "release.json");
       },
       {}, "No such file"},
  };
  // A last good already in place makes an unwanted replacement visible.
  const UpdateRegistry earlier{1, std::nullopt,
                               CapsuleRecord{"txn-1-1", "0.6.40", CapsulePhase::healthy, InstallationProfile::gui,
                                             std::nullopt}};
  for (const Case& c : cases) {
    fs::remove_all(release_dir());
    fs::remove_all(dir.path() / "logs");
    // Registers again for each case because one of them deletes installation.json. It must come
    // before prepare, or that deletion would be undone.
    ASSERT_EQ(run({"--register-installation", "gui"}).exit_status, 0);
    ASSERT_TRUE(store_update_registry(root(), earlier).has_value());
    // Taken after the registry is stored and before the helper runs, so any later difference comes
    // from the refused bootstrap.
    const std::string before = read(update_state_path(root()));
    c.prepare();
    auto r = run(c.args.empty() ? std::vector<std::string>{"--bootstrap-initial", release_dir().string()} : c.args);
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.standard_output, "") << c.what;
    EXPECT_NE(last_error().find(c.error), std::string::npos) << c.what << ": " << last_error();
    EXPECT_EQ(read(update_state_path(root())), before) << c.what;
    // The capsules folder may be absent or empty; anything inside it would be left over from the
    // refused release.
    EXPECT_FALSE(fs::exists(capsules_root(root())) && !fs::is_empty(capsules_root(root()))) << c.what;
  }
}

}  // namespace
