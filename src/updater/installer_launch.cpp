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

base::Result<fs::path> launch_installer(const fs::path& root, std::string_view installer,
                                        const std::vector<std::string>& arguments) {
  if (auto layout = storage::ensure_data_layout(root); !layout) return std::unexpected(layout.error());
  std::string pattern = (storage::maintenance_dir(root) / "installer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(platform::os_error("Could not create folder", pattern, errno));
  }
  const fs::path folder = pattern;
  const fs::path program = folder / "setup.exe";
  auto discard = [&](base::Error error) -> base::Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return std::unexpected(std::move(error));
  };
  const int raw = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (raw < 0) return discard(platform::os_error("Could not create file", program, errno));
  platform::UniqueFd fd(raw);
  if (auto w = platform::write_all(fd.get(), installer, program); !w) return discard(w.error());
  if (::fsync(fd.get()) != 0) return discard(platform::os_error("Could not sync file", program, errno));
  if (auto c = fd.close(); !c) return discard(c.error());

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
