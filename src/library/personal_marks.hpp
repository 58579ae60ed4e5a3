// The user's personal marks on the library as the two interfaces change them: the follow mode of a series, its
// watchlist state, the manual watch marks of its episodes, the acknowledgement of newly observed episodes, and
// the reads that go with them.
//
// Each operation opens its own connection to the library database of the data root and returns the store's
// result, or its first error unchanged. The stores document the transactions and the failure texts.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_records.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/observations.hpp"

namespace keldo::library {

using base::Result;

inline constexpr const char* kSourceNotFound = "Fonte non trovata";
inline constexpr const char* kInvalidAcknowledgementIdentity = "Invalid acknowledgement identity";

// The mode text ("auto", "on", "off") with the current time.
Result<storage::FollowStatus> set_followed_state(const std::filesystem::path& data_root, std::string_view url,
                                                 std::string_view mode);
// Brings the source's follow row up to date in one immediate transaction, then reads it; "Fonte non trovata"
// (nothing written) when the address is not in the library.
Result<storage::FollowStatus> read_followed_status(const std::filesystem::path& data_root, std::string_view url);

// Stores the state (without one, only makes sure the series has its row) and returns the new watchlist overview.
Result<WatchlistOverview> save_watchlist_state(const std::filesystem::path& data_root, std::string_view url,
                                               std::optional<WatchlistState> state);

// Marks one episode (the mark always wins over concurrent marks) and returns the stored mark.
Result<ManualWatchMarkRecord> save_manual_watch_state(const std::filesystem::path& data_root, std::string_view url,
                                                      std::string_view episode_number, ManualWatchState state);
// Removes the marks of the keys, only while the marks' revision is still `expected_revision`.
Result<void> clear_manual_watch(const std::filesystem::path& data_root, std::string_view url,
                                std::string_view expected_revision, std::span<const std::string> episode_keys);

// The source's observation state and its episodes not yet acknowledged.
Result<storage::ObservationStatus> read_local_observations(const std::filesystem::path& data_root,
                                                           std::string_view url);

// The request id: 32 characters of 0-9 and a-f, read as 16 bytes; "Invalid acknowledgement identity" otherwise.
Result<storage::AcknowledgementRequestId> parse_acknowledgement_id(std::string_view text);

// Texts from the page: the request id as above; the presence token, the observation sequence and every event id
// decimal signed 64-bit integers (the integer reader's errors otherwise).
Result<storage::AcknowledgementOutcome> acknowledge_local_observations(const std::filesystem::path& data_root,
                                                                       std::string_view url,
                                                                       std::string_view presence_token,
                                                                       std::string_view observation_sequence,
                                                                       std::string_view request_id,
                                                                       std::span<const std::string> event_ids);

}  // namespace keldo::library
