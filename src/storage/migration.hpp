// Brings a library database of schema version 0 to 7 to version 8 in one immediate transaction.
//
// The stages run in order from the one the starting version selects (base for 0-4, then observation,
// download and follow); every stage that adds tables is followed by the verification of its version, the
// last one included. Any failure rolls the whole transaction back, so the file keeps its old version and
// content. The caller holds the cooperative migration lock (migration_lock.hpp) and has taken the snapshot.
#pragma once

#include "storage/sqlite.hpp"

namespace keldo::storage {

inline constexpr const char* kObservationNeedsV5Text = "Observation migration requires schema v5";

// `from_version` is 0..7; commits once at the end, or changes nothing and returns the error.
Result<void> migrate_schema(Connection& connection, int from_version);

}  // namespace keldo::storage
