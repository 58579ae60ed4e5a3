/*
 * Puts an installer on disk and starts it detached from the caller. The data layout is ensured
 * first, then a fresh folder receives the program and, if there is one, its signature, and only
 * then is the program spawned. Once the folder exists, every failure passes through one lambda
 * that removes it again. On success the folder stays, since the running installer lives in it.
 */
#include "updater/installer_launch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/data_root.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;

namespace {

// O_EXCL makes an existing name an error, even a dangling symbolic link, so nothing is ever
// overwritten. The descriptor must be closed before the file is run, because Linux refuses to
// execute a file still open for writing. A failed write leaves a partial file for the caller to
// remove.
base::Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return std::unexpected(platform::os_error("Could not create file", path, errno));
  platform::UniqueFd fd(raw);
  if (auto w = platform::write_all(fd.get(), bytes, path); !w) return w;
  if (::fsync(fd.get()) != 0) return std::unexpected(platform::os_error("Could not sync file", path, errno));
  return fd.close();
}

}  // namespace

base::Result<fs::path> launch_installer(const fs::path& root, std::string_view installer, std::string_view signature,
                                        const std::vector<std::string>& arguments) {
  if (auto layout = storage::ensure_data_layout(root); !layout) return std::unexpected(layout.error());
  // mkdtemp rewrites the six X characters in place, so the pattern has to be a mutable string;
  // afterwards it holds the real folder name.
  std::string pattern = (storage::maintenance_dir(root) / "installer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(platform::os_error("Could not create folder", pattern, errno));
  }
  const fs::path folder = pattern;
  const fs::path program = folder / "setup.exe";
  // An error while removing the folder is dropped, so the caller sees the failure that caused the
  // cleanup.
  auto discard = [&](base::Error error) -> base::Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return std::unexpected(std::move(error));
  };
  if (auto w = write_new_file(program, installer, 0700); !w) return discard(w.error());
  const fs::path sidecar = folder / "setup.exe.minisig";
  if (!signature.empty()) {
    if (auto w = write_new_file(sidecar, signature, 0600); !w) return discard(w.error());
  }

  platform::SpawnOptions options;
  options.standard_input = platform::StreamSetup::null;
  options.standard_output = platform::StreamSetup::null;
  options.standard_error = platform::StreamSetup::null;
  options.new_session = true;
  options.close_other_descriptors = true;
  auto child = platform::spawn_process(program, arguments, options);
  if (!child) return discard(child.error());
  // The installer outlives us; whoever is left reaps it.
  child->reap_in_background();
  return program;
}

}  // namespace keldo::updater
