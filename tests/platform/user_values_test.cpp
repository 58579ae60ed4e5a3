/*
 * Checks the small values kept as files in the user's configuration folder: the install directory
 * and the autostart entry. The rules for reading a file come first, then the line feed that must
 * end an install directory, then the autostart entry's replacement, which goes ahead only if the
 * present value is the one the caller expects. Results pass through read_of, which folds a text,
 * an absent value and a failure into one comparable variant. Each test works in a fresh temporary
 * folder, apart from the one that only derives paths from the environment.
 */
#include "platform/user_values.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "temp_dir.hpp"

using namespace keldo::platform;
namespace fs = std::filesystem;

namespace {

// Makes the missing folders and replaces any earlier content. The string's length decides how much
// is written, so NUL bytes reach the file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads past NUL bytes and bypasses the reader under test. An absent file gives an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a file at the value's place reads as: a text, none, or a failure text.
using Read = std::variant<std::optional<std::string>, std::string>;

Read read_of(const keldo::base::Result<std::optional<std::string>>& result) {
  if (result) return *result;
  return result.error().text();
}

TEST(ValueFile, ReaderRules) {
  struct Case {
    const char* name;
    // Puts the thing to be read at the path; an empty function leaves even the parent folder
    // missing.
    std::function<void(const fs::path&)> place;
    Read read;
  };
  // Absent and empty are different results: nullopt against an empty text. The size limit is
  // inclusive, so 65536 bytes pass and 65537 fail. The FIFO has no writer, so a plain blocking
  // open would hang the test instead of failing it. The looping link cannot be opened at all and
  // has its own failure text. In the last case the byte E8 starts a three-byte UTF-8 sequence, but
  // a line feed follows it.
  const Case cases[] = {
      {"absent file", [](const fs::path& f) { fs::create_directories(f.parent_path()); }, std::nullopt},
      {"absent folder", [](const fs::path&) {}, std::nullopt},
      {"text", [](const fs::path& f) { write_bytes(f, "uno\ndue\n"); }, std::optional<std::string>("uno\ndue\n")},
      {"empty", [](const fs::path& f) { write_bytes(f, ""); }, std::optional<std::string>("")},
      {"65,536 bytes", [](const fs::path& f) { write_bytes(f, std::string(65536, 'a')); },
       std::optional<std::string>(std::string(65536, 'a'))},
      {"65,537 bytes", [](const fs::path& f) { write_bytes(f, std::string(65537, 'a')); },
       std::string("Valore registro non leggibile")},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, std::string("Valore registro non leggibile")},
      {"a FIFO", [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       std::string("Valore registro non leggibile")},
      {"a link loop", [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         fs::create_symlink(f.filename(), f);
       },
       std::string("Registro non leggibile")},
      // A file that announces no size but has content, the way the kernel's files do.
      {"size changes under the read", [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         fs::create_symlink("/proc/self/comm", f);
       },
       std::string("Valore registro cambiato")},
      {"NUL inside", [](const fs::path& f) { write_bytes(f, std::string("a\0b", 3)); },
       std::string("Valore registro non valido")},
      {"not UTF-8", [](const fs::path& f) { write_bytes(f, "caff\xE8\n"); }, std::string("Valore registro non valido")},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a FIFO, link or folder from one case cannot get in the way of
    // the next.
    keldo::test::TempDir dir;
    const fs::path file = dir.path() / "autostart" / "kel-do.desktop";
    c.place(file);
    EXPECT_EQ(read_of(read_value_file(file)), c.read) << c.name;
  }
}

TEST(InstallDirectory, LineFeedEndsTheValue) {
  struct Case {
    std::optional<std::string> bytes;
    Read read;
  };
  // Exactly one line feed is allowed, as the last byte, and it is dropped from the value. A lone
  // line feed is therefore a valid empty value, while an empty file is invalid, which tells a file
  // that lost its end from a whole one. The NUL case gives its length, 6, because a plain literal
  // would stop at "/opt" and fail for the missing line feed instead.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"/opt/Kel-Do\n", std::optional<std::string>("/opt/Kel-Do")},
      {"\n", std::optional<std::string>("")},
      {"/opt/Kel-Do", std::string("Valore registro non valido")},
      {"", std::string("Valore registro non valido")},
      {"/opt/Kel-Do\n\n", std::string("Valore registro non valido")},
      {"/opt\n/Kel-Do\n", std::string("Valore registro non valido")},
      {std::string("/opt\0\n", 6), std::string("Valore registro non valido")},
  };
  for (const auto& c : cases) {
    keldo::test::TempDir dir;
    const fs::path file = dir.path() / "kel-do" / "InstallDir";
    // Without bytes neither the file nor its folder is made, which is the absent case.
    if (c.bytes) write_bytes(file, *c.bytes);
    EXPECT_EQ(read_of(InstallDirectoryValue(file).read()), c.read) << c.bytes.value_or("(absent)");
  }
}

TEST(AutostartEntryFile, ReplacesOnlyWhatTheCallerSaw) {
  keldo::test::TempDir dir;
  const fs::path file = dir.path() / "config" / "autostart" / "kel-do.desktop";
  // replace_if_equal takes the expected value and then the new one, with nullopt meaning absent on
  // both sides. It gives true when the present value matched, even if nothing had to change, and
  // false when it differed.
  const AutostartEntry entry(file);

  // Removing from a folder that does not exist finds nothing and makes nothing.
  EXPECT_EQ(entry.replace_if_equal("old", std::nullopt), false);
  EXPECT_EQ(entry.replace_if_equal(std::nullopt, std::nullopt), true);
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // Writing makes the folders.
  ASSERT_EQ(entry.replace_if_equal(std::nullopt, "first\n"), true);
  EXPECT_EQ(bytes_of(file), "first\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);

  // A value that moved is never overwritten.
  EXPECT_EQ(entry.replace_if_equal(std::nullopt, "second\n"), false);
  EXPECT_EQ(entry.replace_if_equal("other\n", std::nullopt), false);
  EXPECT_EQ(bytes_of(file), "first\n");

  // From here each call expects what the one before it wrote, so the order of these steps matters.
  ASSERT_EQ(entry.replace_if_equal("first\n", "second\n"), true);
  EXPECT_EQ(*entry.read(), std::optional<std::string>("second\n"));
  ASSERT_EQ(entry.replace_if_equal("second\n", std::nullopt), true);
  EXPECT_EQ(*entry.read(), std::nullopt);

  // Only the lock file stays behind, hidden, and the session loads nothing but *.desktop files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".kel-do.desktop.lock"});
}

TEST(AutostartEntryFile, UnreadablePresentValueFailsTheReplace) {
  keldo::test::TempDir dir;
  const fs::path file = dir.path() / "autostart" / "kel-do.desktop";
  write_bytes(file, std::string("x\0y", 3));
  // The caller expects no value, but one is there that cannot be read. Taking it for absent would
  // overwrite it, and answering false would hide the problem, so the call must fail and leave the
  // bytes alone.
  auto result = AutostartEntry(file).replace_if_equal(std::nullopt, "mine\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Valore registro non valido");
  EXPECT_EQ(bytes_of(file), std::string("x\0y", 3));
}

TEST(AutostartEntryFile, UserFolderFromTheEnvironment) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/tmp/kel-do-config", 1);
  EXPECT_EQ(AutostartEntry::for_user()->file(), fs::path("/tmp/kel-do-config/autostart/kel-do.desktop"));
  EXPECT_EQ(InstallDirectoryValue::for_user()->file(), fs::path("/tmp/kel-do-config/kel-do/InstallDir"));
  // A relative value is not a folder the user chose: the default stands.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  // The expected default is built from HOME, so the check is left out where HOME is missing or
  // relative.
  if (home != nullptr && fs::path(home).is_absolute()) {
    EXPECT_EQ(AutostartEntry::for_user()->file(), fs::path(home) / ".config/autostart/kel-do.desktop");
  }
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
