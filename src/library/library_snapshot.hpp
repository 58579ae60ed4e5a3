// The library snapshot: every library source with its display title, state, cover and viewing summary, the
// watchlist overview, and the manual marks of sources that left the library.
//
// One connection, one short deferred transaction per source for the pieces that must agree (series row,
// language evidence, acquisition status, editorial view). The viewing state of every episode comes from one read
// of all the player's latest rows (`ViewingStates`) and the marks from one read of all marks, both taken before
// the per-source reads; the answers are those of reading them one episode at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "library/library_records.hpp"

namespace keldo::storage {
class Connection;
}

namespace keldo::library {

using base::Result;

// How the snapshot reads the episodes' viewing states; both give the same snapshot.
enum class ViewingReads { batched, one_at_a_time };

Result<LibrarySnapshot> read_library_snapshot(const std::filesystem::path& data_root,
                                              ViewingReads reads = ViewingReads::batched);
// The same over a connection the caller opened on the data root's library database.
Result<LibrarySnapshot> read_library_snapshot(const std::filesystem::path& data_root, storage::Connection& connection,
                                              ViewingReads reads = ViewingReads::batched);

// The item's title in full Unicode lower case, or its address lower-cased when it has no title.
std::string library_sort_key(const LibraryItem& item);

// Ascending by sort key bytes, then by address bytes; stable.
void sort_library_items(std::vector<LibraryItem>& items);

}  // namespace keldo::library
