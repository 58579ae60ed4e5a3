// Library sources (`anime_urls`) and the series rows read from their pages (`anime`, `episodes`).
//
// A source row carries a presence token that tells two lives of one address apart (removed, then added again)
// and the sequences that let a stale refresh or cover fetch notice it was overtaken. Tokens come from the
// setting `observation.presence_counter.v1` and are never reused. Writers over a list of addresses are one
// immediate transaction each: all or nothing. `save_scraped_series` runs inside its caller's transaction.
//
// Every function works on the connection it is given; one connection belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "storage/series_rows.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

// A source address with the presence token of its current life in the library.
struct SourcePresence {
  std::string address;
  std::int64_t presence_token = 0;
  friend bool operator==(const SourcePresence&, const SourcePresence&) = default;
};

// What a cover fetch must still find in `anime_urls` before it may store its result.
struct CoverTicket {
  std::string address;
  std::int64_t presence_token = 0;
  std::int64_t cover_seq = 0;
  friend bool operator==(const CoverTicket&, const CoverTicket&) = default;
};

// Adds the addresses in order; an address already present only gets its watchlist row made sure of.
Result<void> insert_library_sources(Connection& connection, std::span<const std::string> addresses);

// Removes the addresses in order, cancelling each one's active downloads first (`now`: Unix seconds for
// `finished_at`). Series rows, watchlist rows, marks, follow rows and settings families stay. Addresses not in
// the library are skipped.
Result<void> delete_library_source(Connection& connection, std::span<const std::string> addresses,
                                   std::int64_t now = base::unix_now_seconds());

// Raises the source's cover sequence in its own immediate transaction.
Result<CoverTicket> reserve_cover_sequence(Connection& connection, std::string_view address);

Result<bool> library_source_exists(Connection& connection, std::string_view address);
// Binary text order.
Result<std::vector<std::string>> list_library_urls(Connection& connection);
// The source's current presence token, or none when it is not in the library.
Result<std::optional<std::int64_t>> read_presence_token(Connection& connection, std::string_view address);

// The series row with its episodes; none when there is no row or the series has no episodes.
Result<std::optional<AnimeMetadata>> read_series(Connection& connection, std::string_view address);
// By sort value, then episode number.
Result<std::vector<EpisodeRecord>> read_episodes(Connection& connection, std::string_view address);

// Inside the caller's transaction: replaces the series row and its episodes and writes the settings pairs.
Result<void> save_scraped_series(Connection& connection, const AnimeMetadata& series, std::string_view address,
                                 std::optional<std::string_view> last_updated,
                                 std::span<const std::pair<std::string, std::string>> settings);

// Inside the caller's transaction: when the source has an observation, its revision moves on and it stops being
// current, so a refresh still holding the old revision cannot commit. "Observation revision exhausted" at the end
// of the revision range.
Result<void> invalidate_observation(Connection& connection, std::string_view address);

// "File da verificare prima di riprodurre o scaricare questa fonte" while a download of the source waits for
// verification.
Result<void> check_no_pending_verification(Connection& connection, std::string_view address);

// The failure of a store operation that carries a fixed text.
base::Error store_error_message(std::string text);

inline constexpr const char* kPresenceTokenExhausted = "Presence token exhausted";
inline constexpr const char* kCoverSequenceExhausted = "Cover request sequence exhausted";
inline constexpr const char* kSourceNotInLibrary = "Source is not in the library";
inline constexpr const char* kObservationRevisionExhausted = "Observation revision exhausted";
inline constexpr const char* kPendingVerification = "File da verificare prima di riprodurre o scaricare questa fonte";
// observation_reason of a source that came back while an older observation of it existed.
inline constexpr std::int64_t kReasonPresenceChanged = 10;

}  // namespace keldo::storage
