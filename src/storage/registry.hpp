// The registry of opened databases: maintenance/opened-databases.json under the data root, one entry (identity,
// canonical path) per database this user ever opened, rewritten after every successful open.
//
// Nothing in the system reads it back except the rewrite itself. Entries keep their first-registered order; an
// entry whose identity is known gets the current canonical path. The file is replaced atomically through a
// temporary file beside it whose name is unique across processes and runs; a name that exists already is
// skipped, and the temporary file is removed when any step fails, so a failed write leaves nothing behind and
// no leftover can block a later open. Concurrent writers each replace the whole file: the last rename wins.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace keldo::storage {

inline constexpr const char* kRegistryFileName = "opened-databases.json";
inline constexpr const char* kRegistryUnreadableText = "Opened databases registry cannot be read";

base::Result<void> register_opened_database(const std::filesystem::path& data_root,
                                            const std::filesystem::path& canonical_path);

}  // namespace keldo::storage
