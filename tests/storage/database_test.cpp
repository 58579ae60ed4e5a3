// Opening the library database: identity and canonical path, the opened-databases registry, the cooperative
// migration lock between processes (including one that died holding it), and how much each open verifies.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy_fixtures.hpp"
#include "platform/files.hpp"
#include "storage/database.hpp"
#include "storage/identity.hpp"
#include "storage/migration_lock.hpp"
#include "storage/registry.hpp"
#include "storage/schema_version.hpp"
#include "storage/settings.hpp"
#include "storage/snapshot.hpp"
#include "storage/verify_stamp.hpp"
#include "storage_test_util.hpp"

namespace keldo::storage {
namespace {

namespace fs = std::filesystem;
using test::build_legacy_database;
using test::file_bytes;
using test::write_file;
using test::raw_connection;
using test::TempDir;

std::string registry_line(const fs::path& canonical) {
  return "{\"identity\":\"" + database_identity(canonical) + "\",\"path\":\"" + canonical.string() + "\"}";
}

// Temporary registry files in the folder.
int temporary_files_in(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().ends_with(".tmp");
  return n;
}

int files_in(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::string journal_mode(Connection& c) {
  auto mode = c.prepare("PRAGMA journal_mode");
  if (!mode) return "error: " + mode.error().internal;
  auto row = mode->step();
  if (!row || !*row) return "no row";
  return mode->column_text(0);
}

class Opening : public ::testing::Test {
 protected:
  void SetUp() override { forget_verified_databases(); }
  TempDir dir;
  fs::path db_path() const { return dir.path() / "kel-do.sqlite3"; }
  fs::path root() const { return dir.path() / "root"; }
  fs::path registry() const { return root() / "maintenance" / "opened-databases.json"; }
};

TEST(DatabaseIdentity, HashesTheUtf8BytesOfThePath) {
  EXPECT_EQ(database_identity(std::string_view()), "cbf29ce484222325" "9e3779b185ebca87");
  EXPECT_EQ(database_identity(fs::path()), database_identity(std::string_view()));
  const std::string id = database_identity(fs::path("/data/kel-do.sqlite3"));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, database_identity(fs::path("/data/Kel-do.sqlite3")));
  // A byte that is not UTF-8 counts as U+FFFD, as a lossy conversion gives it.
  EXPECT_EQ(database_identity(fs::path("/x/\xff.db")), database_identity(std::string_view("/x/\xef\xbf\xbd.db")));
}

TEST_F(Opening, NewFileIsCreatedMigratedAndRegistered) {
  ASSERT_FALSE(fs::exists(db_path()));
  auto opened = open_database(db_path(), root());
  ASSERT_TRUE(opened) << opened.error().internal;
  EXPECT_EQ(opened->path(), fs::canonical(db_path()));
  EXPECT_FALSE(opened->snapshot());
  EXPECT_FALSE(fs::exists(migration_lock_path(opened->path())));
  EXPECT_EQ(file_bytes(registry()), "{\"version\":1,\"databases\":[" + registry_line(opened->path()) + "]}");
  EXPECT_EQ(temporary_files_in(root() / "maintenance"), 0);
  EXPECT_EQ(opened->connection().query_int64("PRAGMA foreign_keys")->value_or(0), 1);
  // Write-ahead logging, kept in the file: a later plain connection finds it too.
  EXPECT_EQ(journal_mode(opened->connection()), "wal");
  Connection later = raw_connection(db_path());
  EXPECT_EQ(journal_mode(later), "wal");
}

TEST_F(Opening, ALibraryWithTheRollbackJournalSwitchesOnceNobodyReadsIt) {
  ASSERT_TRUE(open_database(db_path(), root()));
  {
    Connection earlier = raw_connection(db_path());  // as an earlier build left it
    ASSERT_TRUE(earlier.exec("PRAGMA journal_mode=DELETE"));
  }
  {
    // A reader in another connection keeps the switch from taking its lock: the open still succeeds.
    Connection reader = raw_connection(db_path());
    ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM settings;"));
    OpenOptions quick;
    quick.busy_timeout = std::chrono::milliseconds(20);
    auto opened = open_database(db_path(), root(), quick);
    ASSERT_TRUE(opened) << opened.error().internal;
    EXPECT_EQ(journal_mode(opened->connection()), "delete");
    EXPECT_EQ(**get_setting(opened->connection(), "schema_version"), "8");
  }
  auto opened = open_database(db_path(), root());
  ASSERT_TRUE(opened) << opened.error().internal;
  EXPECT_EQ(journal_mode(opened->connection()), "wal");
}

TEST_F(Opening, EverySpellingOfThePathIsOneDatabase) {
  fs::create_directories(dir.path() / "sub");
  fs::create_symlink(dir.path() / "sub", dir.path() / "link");
  const fs::path plain = dir.path() / "sub" / "kel-do.sqlite3";
  auto first = open_database(plain, root());
  ASSERT_TRUE(first) << first.error().internal;
  for (const fs::path& spelling :
       {dir.path() / "sub" / ".." / "sub" / "kel-do.sqlite3", dir.path() / "link" / "kel-do.sqlite3"}) {
    auto again = open_database(spelling, root());
    ASSERT_TRUE(again) << again.error().internal;
    EXPECT_EQ(again->path(), first->path()) << spelling;
  }
  EXPECT_EQ(file_bytes(registry()), "{\"version\":1,\"databases\":[" + registry_line(first->path()) + "]}");
}

TEST_F(Opening, RegistryIsWrittenOnlyWhenItsTextChangesAndKeepsItsOrder) {
  const fs::path other = dir.path() / "other.sqlite3";
  auto a = open_database(db_path(), root());
  auto b = open_database(other, root());
  ASSERT_TRUE(a && b);
  const std::string expected =
      "{\"version\":1,\"databases\":[" + registry_line(a->path()) + "," + registry_line(b->path()) + "]}";
  ASSERT_EQ(file_bytes(registry()), expected);
  const auto before = platform::file_identity(registry());
  auto again = open_database(db_path(), root());
  ASSERT_TRUE(again);
  // Same text: the file is the one written before, untouched.
  EXPECT_EQ(file_bytes(registry()), expected);
  EXPECT_EQ(platform::file_identity(registry())->inode, before->inode);
  EXPECT_EQ(temporary_files_in(root() / "maintenance"), 0);

  // The same entries laid out otherwise are new text: replaced, through a temporary file and a rename.
  write_file(registry(), "{\"version\": 1, \"databases\": [" + registry_line(a->path()) + ", " +
                             registry_line(b->path()) + "]}");
  const auto reordered = platform::file_identity(registry());
  ASSERT_TRUE(open_database(db_path(), root()));
  EXPECT_EQ(file_bytes(registry()), expected);
  EXPECT_NE(platform::file_identity(registry())->inode, reordered->inode);
  EXPECT_EQ(temporary_files_in(root() / "maintenance"), 0);
}

TEST_F(Opening, RegistryReadsBothFormsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"{\"version\":1,\"databases\":[]}", true},
      {" [1, [[\"0123\", \"/elsewhere/x.sqlite3\"]]]\n", true},
      {"{\"databases\":[{\"path\":\"/p\",\"identity\":\"77\"}],\"version\":3,\"later\":{\"a\":[1]}}", true},
      {"", false},
      {"{", false},
      {"not json", false},
      {"{\"version\":256,\"databases\":[]}", false},
      {"{\"version\":-1,\"databases\":[]}", false},
      {"{\"version\":1.0,\"databases\":[]}", false},
      {"{\"version\":1}", false},
      {"{\"databases\":[]}", false},
      {"[1]", false},
      {"[1,[],2]", false},
      {"{\"version\":1,\"databases\":[{\"identity\":\"x\"}]}", false},
      {"{\"version\":1,\"databases\":[[\"x\",2]]}", false},
      {"{\"version\":1,\"databases\":{}}", false},
      {"{\"version\":1,\"version\":1,\"databases\":[]}", false},
      {"{\"version\":1,\"databases\":[]} {}", false},
  };
  ASSERT_TRUE(platform::ensure_directories(root() / "maintenance"));
  for (const Case& c : cases) {
    write_file(registry(), c.text);
    auto opened = open_database(db_path(), root());
    if (c.readable) {
      EXPECT_TRUE(opened) << c.text << ": " << opened.error().internal;
      EXPECT_TRUE(file_bytes(registry()).starts_with("{\"version\":1,\"databases\":[")) << c.text;
      EXPECT_TRUE(file_bytes(registry()).ends_with(registry_line(fs::canonical(db_path())) + "]}")) << c.text;
    } else {
      ASSERT_FALSE(opened) << c.text;
      EXPECT_EQ(opened.error().internal, "Opened databases registry cannot be read") << c.text;
      EXPECT_EQ(file_bytes(registry()), c.text);
    }
  }
  // Entries of the array form come back in the object form, in their order.
  write_file(registry(), "[1,[[\"0123\",\"/elsewhere/x.sqlite3\"]]]");
  ASSERT_TRUE(open_database(db_path(), root()));
  EXPECT_EQ(file_bytes(registry()), "{\"version\":1,\"databases\":[{\"identity\":\"0123\",\"path\":\"/elsewhere/"
                                    "x.sqlite3\"}," + registry_line(fs::canonical(db_path())) + "]}");
}

// Temporary names used to restart at 1 in every process, so one file left by a crash blocked every later
// open. Such leftovers are now stepped over.
TEST_F(Opening, LeftoverRegistryTemporaryFilesDoNotBlockOpening) {
  ASSERT_TRUE(platform::ensure_directories(root() / "maintenance"));
  for (int seq = 1; seq <= 8; ++seq) {
    write_file(root() / "maintenance" / (".opened-databases-" + std::to_string(seq) + ".tmp"), "old");
  }
  auto opened = open_database(db_path(), root());
  ASSERT_TRUE(opened) << opened.error().internal;
  EXPECT_EQ(temporary_files_in(root() / "maintenance"), 8);  // the leftovers, and no temporary file of ours
  EXPECT_TRUE(open_database(db_path(), root()));
}

TEST_F(Opening, FailedRegistryWriteLeavesNoTemporaryFile) {
  ASSERT_TRUE(platform::ensure_directories(root() / "maintenance"));
  const fs::path long_path = dir.path() / std::string(200, 'x');
  // A file-size limit below the registry's length makes the write itself fail half-way.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto registered = register_opened_database(root(), long_path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(registered);
  EXPECT_EQ(files_in(root() / "maintenance"), 0) << registered.error().internal;
}

TEST_F(Opening, HeldMigrationLockRefusesAnOldDatabaseAndChangesNothing) {
  build_legacy_database(db_path(), 7);
  const std::string before = file_bytes(db_path());
  auto lock = acquire_migration_lock(fs::canonical(db_path()));
  ASSERT_TRUE(lock) << lock.error().internal;
  EXPECT_EQ(file_bytes(lock->path()), "Kel-Do cooperative migration lock\n");
  // A second holder in the same process is refused too: the lock belongs to the open file, not the process.
  auto second = acquire_migration_lock(fs::canonical(db_path()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().internal, "Database migration is already in progress");

  // An open waits for the holder only as long as it is allowed to, and then refuses.
  OpenOptions brief;
  brief.migration_wait = std::chrono::milliseconds(150);
  int waits = 0;
  brief.on_migration_wait = [&] { ++waits; };
  auto opened = open_database(db_path(), root(), brief);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().internal, "Database migration is already in progress");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(file_bytes(db_path()), before);
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(fs::exists(lock->path()));  // someone else's lock is never removed

  lock->release();
  EXPECT_FALSE(fs::exists(migration_lock_path(fs::canonical(db_path()))));
  EXPECT_TRUE(open_database(db_path(), root()));
}

TEST_F(Opening, CurrentDatabaseIgnoresTheMigrationLock) {
  ASSERT_TRUE(open_database(db_path(), root()));
  auto lock = acquire_migration_lock(fs::canonical(db_path()));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(open_database(db_path(), root()));
  EXPECT_TRUE(fs::exists(lock->path()));
}

// A lock file that nobody holds is what a crash leaves behind; it used to lock the database out for good.
TEST_F(Opening, UnheldLockFileIsStaleAndRemoved) {
  build_legacy_database(db_path(), 7);
  const fs::path lock_file = migration_lock_path(fs::canonical(db_path()));
  write_file(lock_file, "Kel-Do cooperative migration lock\n");
  auto opened = open_database(db_path(), root());
  ASSERT_TRUE(opened) << opened.error().internal;
  EXPECT_TRUE(opened->snapshot());
  EXPECT_FALSE(fs::exists(lock_file));
}

// The moment between opening a lock file found in place and locking it: its holder lets go (deleting the file)
// and another opener takes the lock with a new file under the same name. What was opened is then free to lock,
// but it is no longer the file the name shows, and the name, someone else's live lock, must not be deleted.
TEST_F(Opening, LockFileReplacedWhileItIsInspectedIsNotTakenForStale) {
  build_legacy_database(db_path(), 7);
  const fs::path canonical = fs::canonical(db_path());
  const fs::path lock_file = migration_lock_path(canonical);
  write_file(lock_file, "Kel-Do cooperative migration lock\n");
  std::optional<MigrationLock> other;
  MigrationLockSeam seam;
  seam.after_opening_existing = [&] {
    if (other) return;
    ASSERT_EQ(::unlink(lock_file.c_str()), 0);
    auto taken = acquire_migration_lock(canonical);
    ASSERT_TRUE(taken) << taken.error().internal;
    other.emplace(std::move(*taken));
  };
  auto refused = acquire_migration_lock(canonical, seam);
  ASSERT_TRUE(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().internal, "Database migration is already in progress");
  // The other holder's file is still there and still held: a third opener is refused as well.
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_FALSE(acquire_migration_lock(canonical));
  other->release();
  EXPECT_FALSE(fs::exists(lock_file));
}

// Runs `child` in a forked process (forked before the caller opens any connection) once `go` is signalled;
// the child's report comes back as text.
class ChildProcess {
 public:
  template <class Body>
  explicit ChildProcess(Body child) {
    EXPECT_EQ(::pipe(go_), 0);
    EXPECT_EQ(::pipe(report_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go_[1]);
      ::close(report_[0]);
      char byte = 0;
      if (::read(go_[0], &byte, 1) != 1) ::_exit(2);
      const std::string text = child();
      if (!text.empty() && ::write(report_[1], text.data(), text.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(go_[0]);
    ::close(report_[1]);
  }
  ~ChildProcess() {
    if (go_[1] >= 0) ::close(go_[1]);
    ::close(report_[0]);
    if (pid_ > 0) wait();
  }

  // Lets the child run and collects its report.
  std::string run() {
    start();
    return collect();
  }
  void start() {
    const char byte = 'g';
    EXPECT_EQ(::write(go_[1], &byte, 1), 1);
    ::close(go_[1]);
    go_[1] = -1;
  }
  std::string collect() {
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(report_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  int go_[2] = {-1, -1};
  int report_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Two programs started together on one library that needs migrating (a new one, or one from an older release):
// the second waits for the first's migration and opens what it migrated, instead of failing.
TEST_F(Opening, AnOpenerThatFindsAMigrationInProgressWaitsAndOpensTheMigratedLibrary) {
  for (const int version : {0, 5}) {
    SCOPED_TRACE(version);
    forget_verified_databases();
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    if (version > 0) build_legacy_database(db_path(), version);
    int waiting[2] = {-1, -1};
    ASSERT_EQ(::pipe(waiting), 0);
    ChildProcess other([&]() -> std::string {
      OpenOptions options;
      options.on_migration_wait = [&] { (void)!::write(waiting[1], "w", 1); };
      auto opened = open_database(db_path(), root(), options);
      if (!opened) return opened.error().internal;
      if (opened->snapshot()) return "migrated again";
      auto schema = get_setting(opened->connection(), "schema_version");
      return schema && *schema ? "opened v" + **schema : "no version";
    });
    ::close(waiting[1]);
    bool other_waited = false;
    OpenOptions options;
    // The other process tries while this one holds the lock; this one goes on only once the other waits.
    options.on_migration_locked = [&] {
      other.start();
      char byte = 0;
      other_waited = ::read(waiting[0], &byte, 1) == 1;
    };
    auto opened = open_database(db_path(), root(), options);
    ASSERT_TRUE(opened) << opened.error().internal;
    EXPECT_TRUE(other_waited);
    EXPECT_EQ(other.collect(), "opened v8");
    EXPECT_EQ(other.wait(), 0);
    ::close(waiting[0]);
    const int snapshots = files_in(root() / "backups" / database_identity(fs::canonical(db_path())));
    EXPECT_EQ(snapshots, version > 0 ? 1 : 0);
    EXPECT_FALSE(fs::exists(migration_lock_path(fs::canonical(db_path()))));
  }
}

TEST_F(Opening, MigrationKilledMidwayDoesNotLockTheDatabaseOut) {
  build_legacy_database(db_path(), 7);
  ChildProcess migrating([&]() -> std::string {
    OpenOptions options;
    options.on_migration_locked = [&] {
      // Die holding the lock and in the middle of a write, leaving a hot journal as well.
      Connection c = raw_connection(db_path());
      (void)c.exec("BEGIN IMMEDIATE; UPDATE settings SET value = 'changed' WHERE key = 'max_threads';");
      ::kill(::getpid(), SIGKILL);
    };
    (void)open_database(db_path(), root(), options);
    return "survived";
  });
  EXPECT_EQ(migrating.run(), "");
  const int status = migrating.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  const fs::path lock_file = migration_lock_path(fs::canonical(db_path()));
  ASSERT_TRUE(fs::exists(lock_file));

  auto opened = open_database(db_path(), root());
  ASSERT_TRUE(opened) << opened.error().internal;
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_EQ(**get_setting(opened->connection(), "schema_version"), "8");
  EXPECT_EQ(**get_setting(opened->connection(), "max_threads"), "4");
}

TEST_F(Opening, LaterOpensInTheProcessCheckShapeOnlyUntilTheFileChanges) {
  ASSERT_TRUE(open_database(db_path(), root()));
  // A dangling reference that only the full check notices.
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("INSERT INTO observation_source (id, source_url, key_rule, baseline_final_url) "
                       "VALUES (1, 'u', 1, 'u'); INSERT INTO observation_event VALUES (1, 1, 99, 0);"));
  }
  EXPECT_TRUE(open_database(db_path(), root()));

  // The same contents under a new file (a restore, a copy put in place): checked in full again.
  const fs::path copy = dir.path() / "copy.sqlite3";
  fs::copy_file(db_path(), copy);
  fs::rename(copy, db_path());
  auto replaced = open_database(db_path(), root());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().internal, "Invalid observation reference");

  forget_verified_databases();
  auto fresh_process = open_database(db_path(), root());
  ASSERT_FALSE(fresh_process);
  EXPECT_EQ(fresh_process.error().internal, "Invalid observation reference");
}

// A fault that only the full check sees, planted through SQLite as an outside program would, in pages that
// already exist (the file keeps its size and its header).
void plant_dangling_reference(const fs::path& db) {
  Connection c = raw_connection(db);
  ASSERT_TRUE(c.exec("INSERT INTO observation_source (id, source_url, key_rule, baseline_final_url) "
                     "VALUES (1, 'u', 1, 'u'); INSERT INTO observation_event VALUES (1, 1, 99, 0);"));
}

void overwrite_bytes(const fs::path& file, off_t offset, std::string_view bytes) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

// A new process trusts the last full check while the file is the one it checked; every sign that the file may
// have changed behind our back brings the full check back. Each case runs in a process of its own (forked, so
// that the parent's knowledge and locks do not count).
TEST(Verification, AFreshProcessTrustsTheLastFullCheckUntilTheFileMayHaveChanged) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db, const fs::path& root)> change;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&, const fs::path&) {}},
      {"another file put in place",
       [](const fs::path& db, const fs::path&) {
         fs::copy_file(db, db.string() + ".copy");
         fs::rename(db.string() + ".copy", db);
       }},
      {"header changed", [](const fs::path& db, const fs::path&) { overwrite_bytes(db, 24, std::string("\x7f\0\0\x01", 4)); }},
      {"size changed", [](const fs::path& db, const fs::path&) { fs::resize_file(db, fs::file_size(db) + 4096); }},
      {"record of the check lost",
       [](const fs::path& db, const fs::path& root) { fs::remove(verified_stamp_path(root, fs::canonical(db))); }},
      {"record of the check unreadable",
       [](const fs::path& db, const fs::path& root) { write_file(verified_stamp_path(root, fs::canonical(db)), "1 2\n"); }},
      {"left unclosed by a program that died",
       [](const fs::path& db, const fs::path&) {
         const pid_t pid = ::fork();
         if (pid == 0) {
           // Commits, then ends without closing: its log stays behind with the commit in it.
           Connection c = raw_connection(db);
           (void)c.exec("INSERT INTO settings VALUES ('left.v1', '1')");
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(pid, &status, 0);
         ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "kel-do.sqlite3";
    const fs::path root = dir.path() / "root";
    ChildProcess first([&]() -> std::string {
      auto opened = open_database(db, root);
      return opened ? "" : opened.error().internal;
    });
    ASSERT_EQ(first.run(), "");
    ASSERT_EQ(first.wait(), 0);
    ASSERT_TRUE(fs::exists(verified_stamp_path(root, fs::canonical(db))));
    plant_dangling_reference(db);
    c.change(db, root);
    ChildProcess next([&]() -> std::string {
      forget_verified_databases();
      auto opened = open_database(db, root);
      return opened ? "opened" : opened.error().internal;
    });
    EXPECT_EQ(next.run(), std::string(c.name) == "nothing changed" ? "opened" : "Invalid observation reference");
    EXPECT_EQ(next.wait(), 0);
  }
}

// Another program of ours that is still running keeps a log with content; that is no sign of a bad close.
TEST(Verification, TheLogOfAProgramStillRunningIsNoSignOfABadClose) {
  TempDir dir;
  const fs::path db = dir.path() / "kel-do.sqlite3";
  const fs::path root = dir.path() / "root";
  forget_verified_databases();
  auto running = open_database(db, root);
  ASSERT_TRUE(running) << running.error().internal;
  ASSERT_TRUE(running->connection().exec("INSERT INTO settings VALUES ('busy.v1', '1')"));
  plant_dangling_reference(db);
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
  ChildProcess other([&]() -> std::string {
    forget_verified_databases();  // a process of its own; the parent still holds its place among the users
    auto opened = open_database(db, root);
    return opened ? "opened" : opened.error().internal;
  });
  EXPECT_EQ(other.run(), "opened");
  EXPECT_EQ(other.wait(), 0);
}

// A process that opens many libraries that are then removed keeps no descriptor for each.
TEST(Verification, RemovedLibrariesGiveTheirLockBack) {
  forget_verified_databases();
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    TempDir dir;
    ASSERT_TRUE(open_database(dir.path() / "kel-do.sqlite3", dir.path() / "root"));
  }
  EXPECT_LT(open_descriptors() - before, 40);
}

// A damaged copy put in place of the library is refused before anything reads or writes it, whatever the
// record of the last check says.
TEST(Verification, ADamagedFileIsRefusedAtOpen) {
  TempDir dir;
  const fs::path db = dir.path() / "kel-do.sqlite3";
  const fs::path root = dir.path() / "root";
  forget_verified_databases();
  std::int64_t index_page = 0;
  {
    auto opened = open_database(db, root);
    ASSERT_TRUE(opened) << opened.error().internal;
    ASSERT_TRUE(opened->connection().exec(
        "INSERT INTO anime (anime_url, title, status, language) VALUES ('https://e.test/a', 'A', 'finito', 'ita');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO episodes (anime_url, episode_number, episode_sort_value, title, direct_url) "
        "SELECT 'https://e.test/a', i, i, 'Episodio ' || i, 'https://e.test/a/' || i FROM n;"));
    auto page = opened->connection().query_int64(
        "SELECT rootpage FROM sqlite_master WHERE name = 'idx_episodes_anime_sort'");
    ASSERT_TRUE(page && *page);
    index_page = **page;
  }
  forget_verified_databases();
  const fs::path damaged = dir.path() / "damaged.sqlite3";
  fs::copy_file(db, damaged);
  // The index's root page claims to be a table leaf: the rows are intact, the index no longer matches them.
  overwrite_bytes(damaged, (index_page - 1) * 4096, "\x0d");
  fs::rename(damaged, db);
  auto refused = open_database(db, root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().internal, "Cache integrity check failed");
}

TEST_F(Opening, ShapeCheckStillCatchesAMissingTable) {
  ASSERT_TRUE(open_database(db_path(), root()));
  {
    Connection c = raw_connection(db_path());
    ASSERT_TRUE(c.exec("DROP TABLE follow_outbox"));
  }
  auto opened = open_database(db_path(), root());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().internal, "no such table: follow_outbox");
}

// Whether some open file description still sees the RESERVED lock that SQLite takes for a write transaction.
// The probe opens its own descriptor, so it must be the last thing done with the file in the test.
// Whether another descriptor holds a lock on bytes [start, start + length) of `file` (an open-file-description
// query sees the POSIX locks of this very process too).
bool lock_visible(const fs::path& file, off_t start, off_t length) {
  platform::UniqueFd probe(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = start;
  query.l_len = length;
  if (!probe.valid() || ::fcntl(probe.get(), F_OFD_GETLK, &query) != 0) return false;
  return query.l_type != F_UNLCK;
}

// Closing any descriptor of the database file drops every POSIX lock the process holds on it, SQLite's
// included. Opening, verifying, registering and snapshotting must never do that behind a live connection.
TEST_F(Opening, OpeningAndSnapshottingKeepTheLocksOfOtherConnections) {
  ASSERT_TRUE(open_database(db_path(), root()));
  forget_verified_databases();
  Connection writer = raw_connection(db_path());
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('held.v1', '1');"));
  {
    auto opened = open_database(db_path(), root());  // identity, full verification, registry
    ASSERT_TRUE(opened) << opened.error().internal;
    auto snap = snapshot_database(opened->connection(), opened->path(), root(), 8);
    EXPECT_TRUE(snap) << snap.error().internal;
  }
  // In the write-ahead-log mode the writer's lock is in the shared-memory file (its first lock byte, at 120),
  // and every connection keeps a read lock on the database file (SQLite's shared range past the pending byte).
  EXPECT_TRUE(lock_visible(db_path().string() + "-shm", 120, 1));
  EXPECT_TRUE(lock_visible(db_path(), 0x40000002, 510));
}

TEST_F(Opening, OpenDatabaseAtUsesTheDataRoot) {
  const char* saved = std::getenv("KEL_DO_DATA_ROOT");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("KEL_DO_DATA_ROOT", "relative/root", 1);
  auto refused = open_database_at(db_path());
  ::setenv("KEL_DO_DATA_ROOT", root().c_str(), 1);
  auto opened = open_database_at(db_path());
  if (saved != nullptr) {
    ::setenv("KEL_DO_DATA_ROOT", saved_value.c_str(), 1);
  } else {
    ::unsetenv("KEL_DO_DATA_ROOT");
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().internal, "KEL_DO_DATA_ROOT must be an absolute path");
  ASSERT_TRUE(opened) << opened.error().internal;
  EXPECT_TRUE(fs::exists(registry()));
}

}  // namespace
}  // namespace keldo::storage
