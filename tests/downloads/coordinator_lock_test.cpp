/*
 * Checks the lock that keeps a database to one coordinator, both within a process and between
 * processes. Tests take it on a file in a temporary directory and use forked children for the view
 * from another process. The lock shares its file with SQLite, whose own locks belong to the
 * process, so releasing it or checking it again must not close a descriptor of that file. The
 * remaining tests change the file's names and links under a held lock and expect the check to
 * notice.
 */
#include "downloads/coordinator_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "storage/sqlite.hpp"
#include "temp_dir.hpp"

namespace keldo::downloads {
namespace {

namespace fs = std::filesystem;
using keldo::test::TempDir;

// Runs `body` in a forked child and returns its exit status.
int in_child(const std::function<int()>& body) {
  // _exit ends the child without running exit handlers or destructors, so it does not remove the
  // temporary directory or finish the test run it was copied from.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 255, so a crash cannot be taken for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The directory being read takes a descriptor too. It is counted each time, so comparing two
// counts still works.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct LockFixture : ::testing::Test {
  TempDir dir;
  fs::path db() const { return dir.path() / "kel-do.sqlite3"; }
  std::unique_ptr<CoordinatorDatabaseLock> take(const fs::path& path) {
    auto lock = take_coordinator_database_lock(path);
    EXPECT_TRUE(lock) << lock.error().internal;
    return lock ? std::move(*lock) : nullptr;
  }
  // A lock taken here is released on return, so the answer "taken" leaves the database free for
  // the next caller.
  std::string refusal(const fs::path& path) {
    auto lock = take_coordinator_database_lock(path);
    return lock ? "taken" : lock.error().text();
  }
};

TEST_F(LockFixture, OneHolderInTheProcessAndAcrossProcesses) {
  auto first = take(db());
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(db()));  // made empty when missing
  EXPECT_EQ(refusal(db()), kCoordinatorLockedText);
  // A child process, with descriptors of its own, is refused by the kernel's lock.
  EXPECT_EQ(in_child([&] { return refusal(db()) == kCoordinatorLockedText ? 0 : 1; }), 0);
  first.reset();
  EXPECT_EQ(in_child([&] { return refusal(db()) == "taken" ? 0 : 1; }), 0);
  auto again = take(db());
  EXPECT_TRUE(again);
}

TEST_F(LockFixture, ReleasingKeepsSqliteLocksOfTheProcess) {
  // Closing any descriptor of the file would drop this process's POSIX locks, SQLite's write lock included,
  // and let another process write in the middle of our transaction.
  auto connection = storage::Connection::open(db());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("CREATE TABLE t(x)"));
  // IMMEDIATE takes the write lock at once, without waiting for the first write, so it is held
  // while the coordinator lock comes and goes.
  ASSERT_TRUE(connection->exec("BEGIN IMMEDIATE"));
  take(db()).reset();
  take(db()).reset();
  const int child = in_child([&] {
    auto other = storage::Connection::open(db(), storage::OpenMode::read_write);
    // With no waiting time the child learns at once whether the write lock is held. It returns 0
    // when refused, 1 when it got the lock and 2 when it could not even try.
    if (!other || !other->set_busy_timeout(std::chrono::milliseconds(0))) return 2;
    return other->exec("BEGIN IMMEDIATE") ? 1 : 0;
  });
  EXPECT_EQ(child, 0) << "another process took the write lock";
  ASSERT_TRUE(connection->exec("COMMIT"));
}

TEST_F(LockFixture, RecheckOpensNothingAndNoticesChanges) {
  auto lock = take(db());
  ASSERT_TRUE(lock);
  const std::size_t before = open_descriptors();
  ASSERT_TRUE(check_coordinator_database(*lock, db()));
  ASSERT_TRUE(check_coordinator_database(*lock, dir.path() / "." / "kel-do.sqlite3"));
  // The check has to work from the path alone: opening and closing the file would drop the
  // process's SQLite locks, as in the test above.
  EXPECT_EQ(open_descriptors(), before);

  std::ofstream(dir.path() / "other.sqlite3") << "";
  EXPECT_EQ(check_coordinator_database(*lock, dir.path() / "other.sqlite3").error().text(), kDatabaseDifferentText);

  // A second hard link, then a replaced file.
  fs::create_hard_link(db(), dir.path() / "alias.sqlite3");
  EXPECT_EQ(check_coordinator_database(*lock, db()).error().text(), kDatabaseIdentityChangedText);
  fs::remove(dir.path() / "alias.sqlite3");
  // The link count is looked at afresh on each check, so the same lock passes again once the extra
  // name is gone.
  ASSERT_TRUE(check_coordinator_database(*lock, db()));
  // The path is unchanged but now leads to another file, while the lock still belongs to the old
  // one.
  fs::rename(dir.path() / "other.sqlite3", db());
  EXPECT_EQ(check_coordinator_database(*lock, db()).error().text(), kDatabaseIdentityChangedText);
}

TEST_F(LockFixture, RefusedDatabases) {
  EXPECT_EQ(refusal("relative/kel-do.sqlite3"), kDatabasePathNotAbsoluteText);
  std::ofstream(db()) << "";
  fs::create_hard_link(db(), dir.path() / "second.sqlite3");
  EXPECT_EQ(refusal(db()), kDatabaseHardLinksText);
  fs::remove(dir.path() / "second.sqlite3");

  // Through a symbolic link that later names another file.
  std::ofstream(dir.path() / "b.sqlite3") << "";
  fs::create_symlink(db(), dir.path() / "current.sqlite3");
  auto lock = take(dir.path() / "current.sqlite3");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->canonical_path(), db());
  fs::remove(dir.path() / "current.sqlite3");
  fs::create_symlink(dir.path() / "b.sqlite3", dir.path() / "current.sqlite3");
  // The real path still names the locked file. The check fails because the link through which the
  // lock was taken now leads elsewhere.
  EXPECT_EQ(check_coordinator_database(*lock, db()).error().text(), kDatabaseAliasChangedText);
}

}  // namespace
}  // namespace keldo::downloads
