// Where the download commands find the program's one download coordinator: the slot the desktop shell keeps in
// `LibraryJobs`, created on first use. The desktop installs the access before its event loop runs (tests
// install their own); without one every download command answers "Coordinatore download non disponibile".
// The access's failure text ("Uscita in corso.", "Archivio locale non disponibile", ...) is the command's answer
// as it stands.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "downloads/download_coordinator.hpp"
#include "downloads/requests.hpp"
#include "shell/shell.hpp"

namespace keldo::commands {

inline constexpr std::string_view kCoordinatorUnavailableText = "Coordinatore download non disponibile";

using CoordinatorAccess =
    std::function<std::expected<std::shared_ptr<downloads::DownloadCoordinator>, std::string>(shell::Shell&)>;

void set_download_coordinator_access(CoordinatorAccess access);

// The page's form of a job status: camelCase keys, per-episode rows in snake_case, in the order the page reads.
base::json::Value download_job_status_value(const downloads::DownloadJobStatus& status);

}  // namespace keldo::commands
