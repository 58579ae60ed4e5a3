#include "commands/bodies.hpp"

namespace keldo::commands {

void install_command_bodies(const AddBody& add) {
  install_startup_bodies(add);
  install_library_view_bodies(add);
  install_video_stub_bodies(add);
  install_personal_bodies(add);
  install_source_bodies(add);
  install_download_bodies(add);
  install_metadata_bodies(add);
  install_system_bodies(add);
  install_update_bodies(add);
  install_scan_bodies(add);
}

}  // namespace keldo::commands
