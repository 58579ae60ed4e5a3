// The command bodies of this layer, each file installing its own through `add`.
#pragma once

#include <functional>
#include <string_view>

#include "commands/dispatch.hpp"

namespace keldo::commands {

using AddBody = std::function<void(std::string_view, CommandBody)>;

void install_command_bodies(const AddBody& add);

void install_startup_bodies(const AddBody& add);
void install_library_view_bodies(const AddBody& add);
void install_video_stub_bodies(const AddBody& add);
void install_personal_bodies(const AddBody& add);
void install_source_bodies(const AddBody& add);
void install_download_bodies(const AddBody& add);
void install_metadata_bodies(const AddBody& add);
void install_system_bodies(const AddBody& add);
void install_update_bodies(const AddBody& add);
void install_scan_bodies(const AddBody& add);

}  // namespace keldo::commands
