// Update capsules: staging and registration, completeness, read-back, and the guards of install and restore.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/database.hpp"
#include "temp_dir.hpp"
#include "updater/capsules.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo::updater;

namespace {

// Calls the capsule functions directly, without a helper process, on a temporary data root. The
// fixture stores an installation record and a dummy helper file, from which the tests register
// capsules, read them back and damage them. Registration takes the profile from that record and
// accepts made-up signature and installer bytes, so no signing key is needed here. The guards are
// then tried with tables of inputs, where a null error means the guard lets the case pass. The
// last table covers the cleaning of release notes.
std::string read(const fs::path& p) { return keldo::platform::read_file(p).value_or("<missing>"); }

// Sorted because directory order is unspecified. A missing folder gives an empty list, so callers
// that must tell absent from empty use fs::exists as well.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class Capsules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(helper()) << "helper bytes";
    // Registration needs this record: it gives the candidate its profile, and without it
    // register_candidate fails.
    ASSERT_TRUE(store_installation_record(root(), {1, InstallationProfile::gui, "/opt/kel-do"}).has_value());
  }
  fs::path root() const { return dir.path() / "root"; }
  fs::path helper() const { return dir.path() / "helper-binary"; }

  // Builds a new value at each call, so a test can alter its copy. The helper is passed as a path
  // to be copied, while the installer is passed as bytes; its length 12 keeps the NUL between MZ
  // and installer.
  CapsuleContent content(std::optional<std::string> notes = "<b>Novità</b>\tqui") const {
    return CapsuleContent{"0.6.42", std::move(notes),
                          json::parse(R"({"version":"0.6.42","targets":{},"notes":"x"})").value(), "signature file\n",
                          std::string("MZ\0installer", 12), helper()};
  }

  keldo::test::TempDir dir;
};

TEST_F(Capsules, RegisteringWritesTheFourFilesAndMakesThePendingCandidate) {
  auto record = register_candidate(root(), content());
  ASSERT_TRUE(record.has_value()) << record.error().internal;
  EXPECT_EQ(record->phase, CapsulePhase::pending);
  EXPECT_EQ(record->profile, InstallationProfile::gui);
  // The tags and the tab each turn into a space, then runs of spaces shrink to one and the ends
  // are trimmed.
  EXPECT_EQ(record->notes, "Novità qui");
  // The folder is named by the transaction id, and it is the only entry, so staging has left
  // nothing next to it.
  EXPECT_EQ(names(capsules_root(root())), std::vector<std::string>{record->id});
  const auto files = capsule_files(root(), *record).value();
  // The helper gets this fixed name in the capsule although its source is called helper-binary.
  EXPECT_EQ(names(files.dir),
            (std::vector<std::string>{"kel-do-update-helper.exe", "release.json", "setup.exe", "setup.exe.sig"}));
  EXPECT_EQ(read(files.setup), std::string("MZ\0installer", 12));
  // Keys are sorted and there is no final newline: version, targets, notes in the input become
  // notes, targets, version.
  EXPECT_EQ(read(files.release), "{\n  \"notes\": \"x\",\n  \"targets\": {},\n  \"version\": \"0.6.42\"\n}");
  EXPECT_EQ(read(files.signature), "signature file\n");
  EXPECT_EQ(read(files.helper), "helper bytes");
  // The mask keeps only the read, write and execute bits; what remains must be 0700, so group and
  // others have no access.
  EXPECT_EQ(fs::status(files.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(load_update_registry(root())->candidate, record.value());

  auto saved = read_capsule(files);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->installer, std::string("MZ\0installer", 12));
  EXPECT_EQ(saved->signature, "signature file\n");
  // Both sides are written with sorted keys because the saved file has another key order than the
  // parsed input.
  EXPECT_EQ(json::write_compact(saved->release, {.sort_keys = true}),
            json::write_compact(content().release, {.sort_keys = true}));

  // A second registration replaces the candidate; both folders stay.
  auto second = register_candidate(root(), content(std::nullopt));
  ASSERT_TRUE(second.has_value());
  // Absent notes stay absent and do not become an empty text.
  EXPECT_FALSE(second->notes.has_value());
  EXPECT_EQ(names(capsules_root(root())).size(), 2u);
  EXPECT_EQ(load_update_registry(root())->candidate, second.value());
}

TEST_F(Capsules, AFailedRegistrationLeavesNoStagingAndTheStateAsItWas) {
  const std::string installation = read(installation_state_path(root()));
  // Without installation.json registration must stop before it creates the capsules folder, which
  // the fs::exists check below confirms.
  fs::remove(installation_state_path(root()));
  auto no_installation = register_candidate(root(), content());
  ASSERT_FALSE(no_installation.has_value());
  EXPECT_NE(no_installation.error().internal.find("No such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(capsules_root(root())));
  std::ofstream(installation_state_path(root())) << installation;

  // Stores an empty registry so that there is a real state file to compare. Otherwise read would
  // give its missing marker both before and after.
  ASSERT_TRUE(store_update_registry(root(), {}).has_value());
  const std::string before = read(update_state_path(root()));
  CapsuleContent no_helper = content();
  // The missing file makes the copy into the capsule fail, after the installation record has been
  // found; any staging folder must be gone again by the time the call returns.
  no_helper.helper = dir.path() / "missing-helper";
  EXPECT_FALSE(register_candidate(root(), no_helper).has_value());
  EXPECT_TRUE(names(capsules_root(root())).empty());
  EXPECT_EQ(read(update_state_path(root())), before);
}

TEST_F(Capsules, BootstrapRegistersTheHealthyLastGood) {
  // The candidate is registered first so that the test can see the bootstrap clear it.
  ASSERT_TRUE(register_candidate(root(), content()).has_value());
  auto record = bootstrap_initial(root(), content());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, CapsulePhase::healthy);
  auto registry = load_update_registry(root()).value();
  EXPECT_FALSE(registry.candidate.has_value());
  EXPECT_EQ(registry.last_good, record.value());
  EXPECT_EQ(last_good_capsule(root()).value(), record.value());
  // Having a last_good entry is not enough: one whose phase is installed is refused with the same
  // error as when there is none.
  ASSERT_TRUE(store_update_registry(root(), {1, std::nullopt, CapsuleRecord{"txn-1", "1", CapsulePhase::installed,
                                                                            InstallationProfile::cli, std::nullopt}})
                  .has_value());
  EXPECT_EQ(last_good_capsule(root()).error().internal, "no verified last-good capsule is registered");
}

TEST_F(Capsules, CompletenessAndIds) {
  auto record = register_candidate(root(), content()).value();
  auto files = capsule_files(root(), record).value();
  EXPECT_TRUE(check_capsule_complete(files).has_value());
  fs::remove(files.signature);
  // A folder under the right name must not pass for the file, so the check looks at the kind of
  // entry and not just at its existence.
  fs::create_directory(files.signature);
  EXPECT_EQ(check_capsule_complete(files).error().internal, "incomplete local update capsule");
  fs::remove(files.signature);
  fs::create_symlink(files.setup, files.signature);  // a link to a regular file counts
  EXPECT_TRUE(check_capsule_complete(files).has_value());
  fs::remove(files.helper);
  EXPECT_EQ(check_capsule_complete(files).error().internal, "incomplete local update capsule");
  // A path that climbs out, a suffix, capital letters and no text at all. The id becomes a folder
  // name, so capsule_files refuses these before it returns a path.
  for (const char* id : {"../txn-1", "txn-1.writing", "TXN-1", ""}) {
    record.id = id;
    EXPECT_EQ(capsule_files(root(), record).error().internal, "invalid updater transaction id") << id;
  }
}

// The base64 signature from the metadata is decoded and compared exactly with the sidecar text.
// One changed letter or an added newline is a mismatch, and text that does not decode is an error
// as well.
TEST(CapsuleGuards, SignatureSidecar) {
  ReleaseUpdate update;
  update.signature = "c2lnbmF0dXJl";  // "signature"
  EXPECT_TRUE(check_signature_sidecar(update, "signature").has_value());
  EXPECT_EQ(check_signature_sidecar(update, "signaturE").error().internal,
            "saved signature sidecar does not match release metadata");
  EXPECT_EQ(check_signature_sidecar(update, "signature\n").error().internal,
            "saved signature sidecar does not match release metadata");
  update.signature = "not base64!";
  EXPECT_FALSE(check_signature_sidecar(update, "signature").has_value());
}

// Scheme, host and port must equal those of the endpoint, while path, query, fragment and user
// part are ignored. UPDATES with port 443 passes, because host names ignore case and 443 is the
// default port of https. A subdomain, a parent domain or a bare file name is refused.
TEST(CapsuleGuards, PayloadOrigin) {
  const std::string endpoint = "https://updates.kel-do.example/latest.json";
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.kel-do.example/setup.exe", true},
      {"https://updates.kel-do.example/a/b/setup.exe?x=1#f", true},
      {"https://user:pw@updates.kel-do.example/setup.exe", true},
      {"https://UPDATES.kel-do.example:443/setup.exe", true},
      {"http://updates.kel-do.example/setup.exe", false},
      {"https://updates.kel-do.example:8443/setup.exe", false},
      {"https://cdn.updates.kel-do.example/setup.exe", false},
      {"https://cdn.kel-do.example/setup.exe", false},
      {"https://kel-do.example/setup.exe", false},
      {"ftp://updates.kel-do.example/setup.exe", false},
      {"setup.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_payload_origin(c.url, endpoint).has_value(), c.allowed) << c.url;
  EXPECT_EQ(check_payload_origin("http://updates.kel-do.example/", endpoint).error().internal,
            "update payload origin is not allowed");
}

TEST_F(Capsules, InstalledCandidateGuard) {
  struct Case {
    CapsulePhase phase;
    const char* version;
    InstallationProfile candidate;
    InstallationProfile installation;
    const char* error;
  };
  // Profiles match by whether they include the gui, so both and gui are accepted in either order,
  // while cli and gui are not. The remaining rows show that the version must equal the helper's
  // and that the phase must be installed; even a healthy candidate is refused.
  const Case cases[] = {
      {CapsulePhase::installed, "0.6.41", InstallationProfile::gui, InstallationProfile::both, nullptr},
      {CapsulePhase::installed, "0.6.41", InstallationProfile::both, InstallationProfile::gui, nullptr},
      {CapsulePhase::installed, "0.6.41", InstallationProfile::cli, InstallationProfile::cli, nullptr},
      {CapsulePhase::installed, "0.6.41", InstallationProfile::cli, InstallationProfile::gui,
       "installed capsule profile does not match registered installation"},
      {CapsulePhase::installed, "0.6.41", InstallationProfile::gui, InstallationProfile::cli,
       "installed capsule profile does not match registered installation"},
      {CapsulePhase::installed, "0.6.42", InstallationProfile::gui, InstallationProfile::gui,
       "installed capsule version does not match this maintenance helper"},
      {CapsulePhase::pending, "0.6.41", InstallationProfile::gui, InstallationProfile::gui,
       "candidate has not been marked installed by the setup"},
      {CapsulePhase::healthy, "0.6.41", InstallationProfile::gui, InstallationProfile::gui,
       "candidate has not been marked installed by the setup"},
  };
  for (const Case& c : cases) {
    // The guard reads the installed profile from disk, so the record is stored again for each row.
    ASSERT_TRUE(store_installation_record(root(), {1, c.installation, "/opt/kel-do"}).has_value());
    auto checked = check_installed_candidate(root(), {"txn-1", c.version, c.phase, c.candidate, std::nullopt}, "0.6.41");
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().internal;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().internal, c.error);
    }
  }
}

TEST_F(Capsules, RestoreSchemaGuard) {
  const fs::path db_path = keldo::storage::database_path(root()).value();
  EXPECT_TRUE(check_restore_schema(root()).has_value());
  EXPECT_FALSE(fs::exists(db_path)) << "the guard must not create the database";

  // A library database of this build keeps its schema number elsewhere: no schema_version table.
  { ASSERT_TRUE(keldo::storage::open_database(db_path, root()).has_value()); }
  EXPECT_TRUE(check_restore_schema(root()).has_value());
  // The next cases need a database of their own with a schema_version table.
  fs::remove(db_path);

  struct Case {
    const char* insert;  // the row of schema_version, or nullptr for an empty table
    const char* error;
  };
  // Version 4 passes and 5 is too new. Text that is no number, is negative or, like 99999999999,
  // exceeds 32 bits does not block the restore. The quotes matter: a stored integer 5 fails on its
  // type before any comparison.
  const Case cases[] = {
      {nullptr, nullptr},
      {"'4'", nullptr},
      {"'+4'", nullptr},
      {"'abc'", nullptr},
      {"''", nullptr},
      {"'-5'", nullptr},
      {"'99999999999'", nullptr},
      {"'5'", "the local data schema is newer than this recovery capsule"},
      {"'+5'", "the local data schema is newer than this recovery capsule"},
      {"5", "Invalid column type"},
  };
  for (const Case& c : cases) {
    // Starts from no file, since CREATE TABLE would fail on the table of the previous row.
    fs::remove(db_path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // The column has no declared type, so SQLite keeps each value as inserted: '5' stays text and
    // 5 stays an integer.
    std::string sql = "CREATE TABLE schema_version(version);";
    if (c.insert) sql += std::string("INSERT INTO schema_version VALUES(") + c.insert + ");";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the check so that the guard opens the file with no other connection on it.
    sqlite3_close(db);
    auto checked = check_restore_schema(root());
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << (c.insert ? c.insert : "empty") << ": " << checked.error().internal;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.insert;
      EXPECT_NE(checked.error().internal.find(c.error), std::string::npos) << checked.error().internal;
    }
  }
}

TEST(ReleaseNotes, Cleaning) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tags, a lone >, line breaks, tabs and Unicode spaces become one space, but other control
  // characters vanish, so "a\vb\fc" gives "abc". An unclosed < drops the rest. The limit of 4096
  // counts characters, not bytes: 4095 letters plus è fit although they take 4097 bytes. Some
  // literals are split because a hex escape would otherwise swallow a following b or c.
  const std::vector<Case> cases = {
      {"a<b>c", "a c"},
      {"x\r\ny", "x y"},
      {"   lead  and   trail  ", "lead and trail"},
      {"1 > 0", "1 0"},
      {"parola\xC2\xA0parola", "parola parola"},
      {"a\u3000b\u2028c", "a b c"},
      {"a\vb\fc", "abc"},
      {"a\x7f" "b\xC2\x85" "c", "abc"},
      {"visibile <nascosto senza fine", "visibile"},
      {"<p>Uno</p><p>Due</p>", "Uno Due"},
      {"tab\tfuori <a\thref>dentro</a>", "tab fuori dentro"},
      {"", ""},
      {std::string(5000, 'a'), std::string(4096, 'a')},
      {std::string(4095, 'a') + "è" + "zzz", std::string(4095, 'a') + "è"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_release_notes(c.in), c.out) << c.in.substr(0, 40);
}

}  // namespace
