// When a library file needs its full check again, and the record of the last full check that passed.
//
// The full check (integrity of every page and index, the references, the counters) reads the whole file: on a
// library of a thousand series it costs more than everything else a command does. It runs again only when
// something may have damaged the file since the last one passed:
//   - a program of ours ended without closing the file: its write-ahead log is still there with content while
//     no program of ours uses the file;
//   - another file stands at the path (device, inode), or the file's header and size are not those recorded
//     (SQLite's change counter, the size: a copy put in place, a truncation, an outside writer).
// The record lives in the data root's maintenance folder, one small file a database identity. A record that
// cannot be read or written only costs a full check at the next open.
//
// Every process that opens a library file holds a shared flock on "in-use-<identity>.lock" in that folder for as
// long as it lives, so a process that finds that lock free knows that no program of ours is using the file.
//
// Thread-safety: the functions are safe from any thread; the users' lock is taken once a process and file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t change_counter = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The process's place among the users of one library file: the shared lock it keeps, and whether the file was
// found left unclosed when the process joined.
class DatabaseUsers {
 public:
  DatabaseUsers() = default;
  // Takes the users' lock of `canonical` (created in the data root's maintenance folder). When no program of ours
  // held it and the file's write-ahead log has content, the file was left unclosed. Must run before this
  // process's first read of the file, which would make a log of its own. A lock that cannot be taken counts as
  // a file left unclosed: the next open checks it in full.
  static DatabaseUsers join(const std::filesystem::path& data_root, const std::filesystem::path& canonical);

  // After a successful open (which made the maintenance folder): takes the shared lock if `join` could not.
  void hold(const std::filesystem::path& data_root, const std::filesystem::path& canonical);

  bool left_unclosed() const { return left_unclosed_; }
  bool joined() const { return lock_.valid(); }
  void clear_left_unclosed() { left_unclosed_ = false; }

 private:
  platform::UniqueFd lock_;
  bool left_unclosed_ = false;
};

// The stamp of the open file, read through the connection's own descriptor (the header) and stat (identity,
// size): no second descriptor on the database file. Call it inside a read transaction. None when the file
// cannot be read.
std::optional<FileStamp> current_file_stamp(Connection& connection, const std::filesystem::path& canonical);

std::optional<FileStamp> read_verified_stamp(const std::filesystem::path& data_root,
                                             const std::filesystem::path& canonical);
// Records a full check that passed; a failure is dropped, since it only costs a full check next time.
void write_verified_stamp(const std::filesystem::path& data_root, const std::filesystem::path& canonical,
                          const FileStamp& stamp);

std::filesystem::path verified_stamp_path(const std::filesystem::path& data_root,
                                          const std::filesystem::path& canonical);

}  // namespace keldo::storage
