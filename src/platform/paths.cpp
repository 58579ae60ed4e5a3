/*
 * Finds the user's folders from the environment, with the password database as a second source for
 * the home, and guards the private folder. An environment path counts only when it is absolute;
 * otherwise the next source is tried. For the private folder, stable_private_dir picks a place and
 * claims it, and check_private_dir has the last word; private_temp_dir adds a fallback folder
 * remembered under a mutex. The path comparisons at the end work on text alone.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/files.hpp"

namespace keldo::platform {

namespace fs = std::filesystem;

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

namespace {

std::optional<fs::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty() && fs::path(*home).is_absolute()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size. The strings in pw point
  // into this buffer, so the folder is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only the null found tells that case
  // apart.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path system_temp_dir() {
  if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty() && fs::path(*tmp).is_absolute()) return fs::path(*tmp);
  return "/tmp";
}

}  // namespace

namespace {

// Makes `dir` when missing and takes it when it is ours: a real folder (a link is not followed), owned by the
// effective user; a mode other than 0700 is narrowed to it through the open folder, so what is checked is what
// is changed. Another user's folder, a link or a file is refused.
base::Result<void> claim_private_dir(const fs::path& dir) {
  // An existing name is no error yet: what stands there is judged below, through the opened
  // folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("Could not create folder", dir, errno));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(fmt::format("Refusing private folder {}: not a folder", dir.string()));
  UniqueFd held(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("Could not inspect folder", dir, errno));
  if (st.st_uid != ::geteuid()) {
    return base::fail(fmt::format("Refusing private folder {}: owned by another user", dir.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return std::unexpected(os_error("Could not close folder to other users", dir, errno));
  }
  // Checked once more by path, since callers go on to use the name and not this descriptor.
  return check_private_dir(dir);
}

base::Result<fs::path> fresh_private_dir() {
  // mkdtemp makes the folder 0700 with a name nobody could have placed in advance.
  std::string pattern = (system_temp_dir() / fmt::format("kel-do-{}-XXXXXX", ::geteuid())).string();
  // mkdtemp replaces the trailing X characters in place, so pattern holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(os_error("Could not create private temp folder in", system_temp_dir(), errno));
  }
  const fs::path dir(pattern);
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

}  // namespace

base::Result<fs::path> stable_private_dir() {
  // For user id 1000 and no TMPDIR this is /tmp/kel-do-1000. It is replaced only when the runtime
  // folder itself passes the check; if the folder inside that one is then refused, the temp folder
  // is not tried.
  fs::path dir = system_temp_dir() / fmt::format("kel-do-{}", ::geteuid());
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    if (check_private_dir(*runtime)) dir = fs::path(*runtime) / "kel-do";
  }
  if (auto ok = claim_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

base::Result<fs::path> make_private_temp_dir(PrivateDirFallback fallback) {
  auto stable = stable_private_dir();
  if (stable || fallback == PrivateDirFallback::none) return stable;
  return fresh_private_dir();
}

base::Result<fs::path> user_data_dir() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  auto home = home_dir();
  if (!home) return base::fail("The operating system did not provide a user data directory");
  return *home / ".local" / "share";
}

base::Result<void> check_private_dir(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("Could not inspect folder", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("Refusing private folder {}: not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return base::fail(fmt::format("Refusing private folder {}: owned by another user", dir.string()));
  }
  // Only the group and other bits count: 0700 passes, while 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) {
    return base::fail(fmt::format("Refusing private folder {}: open to other users (mode {:o})", dir.string(),
                                  st.st_mode & 07777));
  }
  return {};
}

base::Result<fs::path> private_temp_dir(PrivateDirFallback fallback) {
  // Checked again on every call: the folder may have been removed (a cleaned temp folder) since it was taken.
  static std::mutex mutex;
  static std::optional<fs::path> fresh;
  // Held for the whole call, so two threads cannot both find no fallback folder and make one each.
  std::lock_guard lock(mutex);
  auto stable = stable_private_dir();
  if (stable || fallback == PrivateDirFallback::none) return stable;
  // One fresh folder per process: a new mkdtemp name every call would scatter the files of one run.
  if (fresh && check_private_dir(*fresh)) return *fresh;
  // Reached on the first fallback, or when the remembered folder no longer passes the check; the
  // new one then takes its place.
  auto dir = fresh_private_dir();
  if (!dir) return dir;
  fresh = *dir;
  return *dir;
}

}  // namespace keldo::platform

namespace keldo::platform {

base::Result<fs::path> user_config_dir() {
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  auto home = home_dir();
  if (!home) return base::fail("The operating system did not provide a user configuration directory");
  return *home / ".config";
}

base::Result<fs::path> user_videos_dir() {
  const auto home = home_dir();
  if (!home) return base::fail("The operating system did not provide a videos directory");
  auto config = user_config_dir();
  if (!config) return base::fail("The operating system did not provide a videos directory");
  auto text = read_file(*config / "user-dirs.dirs");
  if (!text) return base::fail("The operating system did not provide a videos directory");
  // Lines read XDG_VIDEOS_DIR="$HOME/Videos" or an absolute path; "$HOME" alone means the folder is unset.
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=\"";
    // The match is exact, so a commented or indented line is passed over.
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value(line.substr(kKey.size(), line.size() - kKey.size() - 1));
    // 5 is the length of "$HOME": with the home /home/u, "$HOME/Videos" becomes /home/u/Videos.
    if (value.starts_with("$HOME")) value = home->string() + value.substr(5);
    const fs::path dir(value);
    // The first matching line decides; an unusable value ends the search with the error below.
    if (!dir.is_absolute() || dir == *home || dir == home->string() + "/") break;
    return dir;
  }
  return base::fail("The operating system did not provide a videos directory");
}

// The root of an absolute path is a component too, so "/a" and "a" differ. A ".." is kept as it
// is, so "a/../b" does not equal "b".
std::vector<fs::path> path_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

bool same_folder(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

// Whole components are compared, so "/a/bc" does not lie under "/a/b" although its text starts the
// same. An empty root has no components and contains every path.
bool folder_lies_under(const fs::path& root, const fs::path& path) {
  const auto r = path_components(root);
  const auto p = path_components(path);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return false;
  return true;
}

}  // namespace keldo::platform
