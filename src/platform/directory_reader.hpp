// Reading a folder's entries without following symbolic links.
//
// The library folder belongs to the user and may hold anything: links that loop or point elsewhere, names that
// are not UTF-8, entries that vanish while they are read. Entries come in the order the file system gives them,
// "." and ".." left out, each with the type of the entry itself (a symbolic link is reported as a link, never as
// what it names). A reader owns one open folder descriptor; it belongs to one thread.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <string>

namespace keldo::platform {

enum class EntryType {
  directory,   // a real folder
  link,        // a symbolic link, whatever it names
  file,        // anything else: regular file, pipe, socket, device
  unreadable,  // the entry's type could not be read (it may have vanished)
};

struct DirectoryEntry {
  std::string name;  // the raw bytes of the name
  EntryType type = EntryType::unreadable;
};

// The type of the entry at `path` itself (lstat); `error_number` receives errno when that fails.
EntryType entry_type_of(const std::filesystem::path& path, int& error_number);

class DirectoryReader {
 public:
  enum class Follow { final_link, never };
  enum class Step { entry, end, failed };

  // Opens `dir` for listing. With `Follow::never` a symbolic link in the last place is refused (ELOOP or
  // ENOTDIR), so a folder swapped for a link between the type check and the open is not entered.
  DirectoryReader(const std::filesystem::path& dir, Follow follow);
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  // errno of the failed open or of the failed read.
  int error_number() const { return error_; }
  // The open failed because nothing stands at the path (a file or a link there is not "not found").
  bool not_found() const { return missing_; }

  // The next entry into `entry`; `end` after the last; `failed` when the listing broke off (error_number says
  // why). An entry whose type cannot be read still comes as an entry, of type `unreadable`.
  Step next(DirectoryEntry& entry);

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
  bool missing_ = false;
};

}  // namespace keldo::platform
