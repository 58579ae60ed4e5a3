#include "records/aniskip_records.hpp"

namespace keldo::records {

// Member-wise equality is the rule: the doubles inside a proposal's intervals compare as numbers, so a NaN
// bound makes two otherwise equal snapshots unequal.
bool aniskip_snapshot_eq(const AniSkipSnapshot& a, const AniSkipSnapshot& b) { return a == b; }

std::string serialize_aniskip_snapshot(const AniSkipSnapshot& v) { return write(v); }
Result<ApiResponse> deserialize_aniskip_response(std::string_view body) { return read<ApiResponse>(body); }

}  // namespace keldo::records
