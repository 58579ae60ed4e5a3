// The library snapshot: every library source with its display title, state, cover and viewing summary, the
// watchlist overview, and the manual marks of sources that left the library.
//
// Its read does not grow in statements with the library: inside one deferred transaction it lists the sources,
// takes a picture of the settings and series rows (`ReadPicture`: three set-based queries), reads every latest
// resume point (`ViewingStates`) and every mark once, and builds each source from those. The answers, errors
// included, are those of reading source by source, which `SnapshotReads::one_at_a_time` still does (a short
// transaction per source, a query per row and per episode's progress) for the tests that compare the two.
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

// How the snapshot reads the library; both give the same snapshot.
enum class SnapshotReads { batched, one_at_a_time };

Result<LibrarySnapshot> read_library_snapshot(const std::filesystem::path& data_root,
                                              SnapshotReads reads = SnapshotReads::batched);
// The same over a connection the caller opened on the data root's library database.
Result<LibrarySnapshot> read_library_snapshot(const std::filesystem::path& data_root, storage::Connection& connection,
                                              SnapshotReads reads = SnapshotReads::batched);

// The item's title in full Unicode lower case, or its address lower-cased when it has no title.
std::string library_sort_key(const LibraryItem& item);

// Ascending by sort key bytes, then by address bytes; stable.
void sort_library_items(std::vector<LibraryItem>& items);

}  // namespace keldo::library
