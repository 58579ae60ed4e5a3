// The maintenance state files: their forms, their loaders' rules, the transitions and the state lock.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "temp_dir.hpp"
#include "updater/state_files.hpp"

namespace fs = std::filesystem;
using namespace keldo::updater;

namespace {

// The filler for an unreadable file equals none of the expected contents, so a missing file fails
// a comparison with a readable message.
std::string read(const fs::path& p) { return keldo::platform::read_file(p).value_or("<missing>"); }
// Creates the parent folders itself, because tests plant state files before any call of the
// updater has made them.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Version and profile are fixed, so two capsules differ only in id, phase and notes. The default
// note lets a comparison notice when a transition loses it.
CapsuleRecord capsule(std::string id, CapsulePhase phase, std::optional<std::string> notes = "Note") {
  return CapsuleRecord{std::move(id), "0.6.41", phase, InstallationProfile::gui, std::move(notes)};
}

class StateFiles : public ::testing::Test {
 protected:
  keldo::test::TempDir dir;
  fs::path root() const { return dir.path() / "root"; }
  fs::path state() const { return update_state_path(root()); }
};

// A missing state file means that no update has happened yet and is not an error. Loading still
// prepares the four folders, but leaves neither a state file nor a lock file in the maintenance
// folder.
TEST_F(StateFiles, MissingStateReadsEmptyMakesTheFoldersAndWritesNothing) {
  auto registry = load_update_registry(root());
  ASSERT_TRUE(registry.has_value()) << registry.error().internal;
  EXPECT_EQ(*registry, UpdateRegistry{});
  for (const char* name : {"data", "logs", "backups", "maintenance"}) EXPECT_TRUE(fs::is_directory(root() / name));
  EXPECT_TRUE(fs::is_empty(root() / "maintenance"));
}

TEST_F(StateFiles, StoreWritesThePrettyFormInFieldOrder) {
  // The candidate comes before last_good. One capsule has no notes and the other has an accent and
  // quotes, which shows that null is written out, UTF-8 is kept as it is and quotes are escaped.
  UpdateRegistry registry{1, capsule("txn-2-1", CapsulePhase::pending, std::nullopt),
                          capsule("txn-1-1", CapsulePhase::healthy, "Città \"nuova\"")};
  ASSERT_TRUE(store_update_registry(root(), registry).has_value());
  EXPECT_EQ(read(state()),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"candidate\": {\n"
            "    \"id\": \"txn-2-1\",\n"
            "    \"version\": \"0.6.41\",\n"
            "    \"phase\": \"pending\",\n"
            "    \"profile\": \"gui\",\n"
            "    \"notes\": null\n"
            "  },\n"
            "  \"last_good\": {\n"
            "    \"id\": \"txn-1-1\",\n"
            "    \"version\": \"0.6.41\",\n"
            "    \"phase\": \"healthy\",\n"
            "    \"profile\": \"gui\",\n"
            "    \"notes\": \"Città \\\"nuova\\\"\"\n"
            "  }\n"
            "}");
  // Replaces a longer file, so nothing of the old text may remain. The form ends at the closing
  // brace, with no line feed.
  ASSERT_TRUE(store_update_registry(root(), UpdateRegistry{}).has_value());
  EXPECT_EQ(read(state()), "{\n  \"schema\": 1,\n  \"candidate\": null,\n  \"last_good\": null\n}");
  // Only the state file remains: each temporary file was moved into place.
  std::vector<std::string> names;
  // The exact list also rules out a lock file: storing the registry directly does not create one.
  for (const auto& e : fs::directory_iterator(root() / "maintenance")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"update-state.json"});
  ASSERT_TRUE(store_installation_record(root(), {1, InstallationProfile::cli, "/opt/Kel Do"}).has_value());
  EXPECT_EQ(read(installation_state_path(root())),
            "{\n  \"schema\": 1,\n  \"profile\": \"cli\",\n  \"install_dir\": \"/opt/Kel Do\"\n}");
}

TEST_F(StateFiles, RegistryReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The schema must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one too
  // many, and 1.0 has the wrong type. 2 can be read but is then refused as unsupported. The id "t"
  // passes, so loading does not apply the syntax of transaction ids. Fields may also come by
  // position in an array, and a phase as an object with null.
  const Case cases[] = {
      {R"({"schema":1})", nullptr},
      {R"({"schema":1,"future":[1,2],"candidate":null})", nullptr},
      {R"({"schema":1,"candidate":{"id":"txn-1","version":"1","phase":"pending","profile":"cli"}})", nullptr},
      {R"({"schema":1,"candidate":{"id":"t","version":"1","phase":{"pending":null},"profile":"both"}})", nullptr},
      {R"([1,null,null])", nullptr},
      {R"({"schema":2})", "unsupported local updater state schema"},
      {R"({"schema":-1})", "invalid value"},
      {R"({"schema":1.0})", "invalid type"},
      {R"({"schema":4294967296})", "invalid value"},
      {R"({"schema":1,"schema":1})", "duplicate field `schema`"},
      {R"({"candidate":null})", "missing field `schema`"},
      {R"({"schema":1,"candidate":{"id":"t","version":"1","phase":"Pending","profile":"cli"}})",
       "`pending`, `installed`, `healthy`"},
      {R"({"schema":1} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    // Overwrites the file of the row before, so each text is judged alone.
    write(state(), c.text);
    auto registry = load_update_registry(root());
    if (c.error == nullptr) {
      EXPECT_TRUE(registry.has_value()) << c.text << ": " << registry.error().internal;
    } else {
      ASSERT_FALSE(registry.has_value()) << c.text;
      EXPECT_NE(registry.error().internal.find(c.error), std::string::npos) << c.text << ": " << registry.error().internal;
    }
  }
  // Accepted above is not enough: here the values are looked at, and the fields left out must read
  // as absent.
  write(state(), R"({"schema":1,"candidate":{"id":"t","version":"1","phase":"pending","profile":"both"}})");
  auto read_back = load_update_registry(root());
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->candidate->profile, InstallationProfile::both);
  EXPECT_FALSE(read_back->candidate->notes.has_value());
  EXPECT_FALSE(read_back->last_good.has_value());
}

TEST_F(StateFiles, InstallationRecordRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A foreign schema and a relative folder share one message, as both are found after the text was
  // read. The capital profile fails earlier, in reading, and names the unknown variant.
  const Case cases[] = {
      {R"({"schema":1,"profile":"both","install_dir":"/opt/kel-do"})", nullptr},
      {R"({"schema":2,"profile":"gui","install_dir":"/opt/kel-do"})", "invalid local installation state"},
      {R"({"schema":1,"profile":"gui","install_dir":"opt/kel-do"})", "invalid local installation state"},
      {R"({"schema":1,"profile":"GUI","install_dir":"/opt"})", "unknown variant"},
  };
  for (const Case& c : cases) {
    write(installation_state_path(root()), c.text);
    auto record = load_installation_record(root());
    if (c.error == nullptr) {
      EXPECT_TRUE(record.has_value()) << c.text;
    } else {
      ASSERT_FALSE(record.has_value()) << c.text;
      EXPECT_NE(record.error().internal.find(c.error), std::string::npos) << record.error().internal;
    }
  }
  fs::remove(installation_state_path(root()));
  // Unlike the update registry, a missing installation record is an error, because no default
  // could stand in for the folder.
  EXPECT_NE(load_installation_record(root()).error().internal.find("No such file"), std::string::npos);
  auto relative = store_installation_record(root(), {1, InstallationProfile::gui, "relative"});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().internal, "installation state must use an absolute path");
  // The path is checked before anything is written, so a refused store leaves no file behind.
  EXPECT_FALSE(fs::exists(installation_state_path(root())));
}

TEST_F(StateFiles, WriteFileSyncedCreatesOnlyNewFiles) {
  fs::create_directories(dir.path() / "d");
  const fs::path file = dir.path() / "d" / "f";
  ASSERT_TRUE(write_file_synced(file, "bytes").has_value());
  EXPECT_EQ(read(file), "bytes");
  // Compares all the permission bits, so any access for group or others would fail as well.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // An existing file is an error and not overwritten; the next line makes sure that its bytes
  // survived.
  EXPECT_FALSE(write_file_synced(file, "other").has_value());
  EXPECT_EQ(read(file), "bytes");
  // A link planted at the name is refused rather than followed.
  fs::create_symlink(dir.path() / "d" / "target", dir.path() / "d" / "link");
  // The link points to a file that doesn't exist, so following it would create the target. The
  // check after it shows that this did not happen.
  EXPECT_FALSE(write_file_synced(dir.path() / "d" / "link", "x").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "d" / "target"));
}

TEST_F(StateFiles, Transitions) {
  ASSERT_TRUE(store_update_registry(root(), {1, capsule("txn-5-1", CapsulePhase::pending), std::nullopt}).has_value());
  // The id differs from the candidate's only in its last digit, which is enough for a refusal.
  EXPECT_EQ(mark_installed(root(), "txn-5-2").error().internal, "no pending update matches this transaction");
  auto installed = mark_installed(root(), "txn-5-1");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->phase, CapsulePhase::installed);
  // The id matches now, but the phase has moved on, hence a different message from the one for an
  // unknown id.
  EXPECT_EQ(mark_installed(root(), "txn-5-1").error().internal, "update is not pending");

  // Promotion takes no id: it acts on whichever candidate is recorded, provided that it is
  // installed.
  auto promoted = promote_healthy(root());
  ASSERT_TRUE(promoted.has_value() && promoted->has_value());
  EXPECT_EQ((*promoted)->phase, CapsulePhase::healthy);
  auto after = load_update_registry(root());
  EXPECT_FALSE(after->candidate.has_value());
  // Compares the whole capsule: it moves from candidate to last_good with id, version, profile and
  // notes kept, and only the phase changes.
  EXPECT_EQ(after->last_good, capsule("txn-5-1", CapsulePhase::healthy));

  const std::string before = read(state());
  // Having no candidate is a success with nothing promoted, so the call can be repeated. The file
  // must stay the same to the byte.
  auto nothing = promote_healthy(root());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(read(state()), before);
  // The id now belongs to last_good. Only the candidate is searched, so the answer is the one for
  // an unknown transaction.
  EXPECT_EQ(mark_installed(root(), "txn-5-1").error().internal, "no pending update matches this transaction");

  // A pending update can't skip the installed phase, and a candidate already marked healthy isn't
  // promoted either. Both refusals leave the file as it was.
  for (CapsulePhase phase : {CapsulePhase::pending, CapsulePhase::healthy}) {
    ASSERT_TRUE(store_update_registry(root(), {1, capsule("txn-6-1", phase), std::nullopt}).has_value());
    const std::string kept = read(state());
    EXPECT_EQ(promote_healthy(root()).error().internal, "only an installed update can become healthy");
    EXPECT_EQ(read(state()), kept);
  }
}

TEST_F(StateFiles, RegisterInstallationNeedsTheMaintenanceFolder) {
  struct Case {
    const char* helper;
    const char* error;
  };
  // The folder's name is compared with its case, so "Maintenance" is refused. A bare file name has
  // no parent, and "maintenance/kel-do-update-helper" has a parent but nothing above it to serve
  // as the installation.
  const Case cases[] = {
      {"/opt/kel-do/maintenance/kel-do-update-helper", nullptr},
      {"/opt/kel-do/Maintenance/kel-do-update-helper", "maintenance helper is not in the installed maintenance directory"},
      {"/opt/kel-do/kel-do-update-helper", "maintenance helper is not in the installed maintenance directory"},
      {"kel-do-update-helper", "maintenance helper has no parent directory"},
      {"maintenance/kel-do-update-helper", "maintenance helper has no installation directory"},
  };
  for (const Case& c : cases) {
    auto record = register_installation(root(), true, fs::path(c.helper));
    if (c.error == nullptr) {
      ASSERT_TRUE(record.has_value()) << c.helper << ": " << record.error().internal;
      // The installation folder is the helper's path less its last two parts, and the flag true
      // selects the gui profile.
      EXPECT_EQ(*record, (InstallationRecord{1, InstallationProfile::gui, "/opt/kel-do"}));
    } else {
      ASSERT_FALSE(record.has_value()) << c.helper;
      EXPECT_EQ(record.error().internal, c.error) << c.helper;
    }
  }
  // Registering writes the installation record only; the update state is a file of its own and
  // isn't created.
  EXPECT_FALSE(fs::exists(state()));
}

TEST(TransactionIds, Syntax) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The limit is 64 characters, prefix included: 4 + 60 passes and 4 + 61 does not. After the
  // prefix, small letters, digits and hyphens are accepted, and nothing at all may follow it. Dot
  // and slash are refused, and so is a letter outside ASCII, given here as its two UTF-8 bytes.
  const Case cases[] = {
      {"txn-", true},
      {"txn-" + std::string(60, '7'), true},
      {"txn-" + std::string(61, '7'), false},
      {"txn-1798695347996011900-12", true},
      {"txn-abc-z", true},
      {"TXN-1", false},
      {"txn_1", false},
      {"txn-1.2", false},
      {"txn-1/2", false},
      {"txn-\xc3\xa8", false},
      {"tx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_transaction_id(c.id), c.valid) << c.id;
  // Two ids made back to back must differ, so a clock reading of coarse resolution would not do as
  // the only source.
  auto a = new_transaction_id(), b = new_transaction_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(check_transaction_id(*a));
}

TEST_F(StateFiles, ModifyingTheStateWaitsForTheLockUpToItsBound) {
  ASSERT_TRUE(store_update_registry(root(), {1, capsule("txn-7-1", CapsulePhase::pending), std::nullopt}).has_value());
  // An flock lock belongs to the open file, not to the process, so this descriptor shuts out
  // another one opened in the same process and a single test can play both sides. O_CREAT is
  // needed because storing the registry made no lock file.
  const int held = ::open(update_state_lock_path(root()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Short times, as both refusals below wait in vain and would otherwise slow the test.
  const StateLockOptions short_bound{std::chrono::milliseconds(30), std::chrono::milliseconds(1)};
  EXPECT_EQ(mark_installed(root(), "txn-7-1", short_bound).error().internal, "maintenance state is busy");
  EXPECT_EQ(promote_healthy(root(), short_bound).error().internal, "maintenance state is busy");
  // The refused calls changed nothing, and this read gets through while the lock is still held.
  EXPECT_EQ(load_update_registry(root())->candidate->phase, CapsulePhase::pending);
  // Readers never wait.
  EXPECT_TRUE(load_update_registry(root()).has_value());
  ::close(held);
  // Closing the only descriptor released the lock, so the same call with the same bound now
  // succeeds.
  EXPECT_TRUE(mark_installed(root(), "txn-7-1", short_bound).has_value());
}

}  // namespace
