// The page's form of a download job status, shared by the download commands and their tests.
#pragma once

#include "base/json.hpp"
#include "downloads/requests.hpp"

namespace keldo::commands {

// The page's form of a job status: camelCase keys, per-episode rows in snake_case, in the order the page reads.
base::json::Value download_job_status_value(const downloads::DownloadJobStatus& status);

}  // namespace keldo::commands
