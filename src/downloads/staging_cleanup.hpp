// Staging files that can no longer serve: an attempt writes its episode into ".kel-do-owned-P-I-A.part" beside
// the destination (P the presence, I the item, A the attempt) and leaves it for a later resume. Once the ledger
// holds no attempt that is writing it or may resume from it (the resume was refused and a fresh copy published,
// the items were cancelled, the series was removed), the file is a whole episode's worth of bytes for nothing.
//
// A file goes only when it is ours by name and by ledger: its name parses, the ledger names it (or, for an empty
// file nothing names, its item), and the file found there is the regular file the ledger recorded (device and
// inode). A file the ledger still names for a resume, or anything else, is never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "storage/database.hpp"

namespace keldo::downloads {

struct StagingName {
  std::int64_t presence = 0;
  std::int64_t item = 0;
  std::int64_t attempt = 0;
};

// The numbers of ".kel-do-owned-P-I-A.part", each a run of decimal digits.
std::optional<StagingName> parse_staging_name(std::string_view name);

// Removes the staging files the ledger names only for attempts that can neither continue nor be resumed; how
// many went.
base::Result<std::uint64_t> remove_dead_staging(storage::Connection& connection);

// For a coordinator's start, when no attempt runs: the empty staging files under the library folder that no
// attempt names although their item is in the ledger (a stop between the file's creation and its attempt row).
base::Result<std::uint64_t> remove_unrecorded_staging(storage::Connection& connection,
                                                      const std::filesystem::path& library_root);

}  // namespace keldo::downloads
