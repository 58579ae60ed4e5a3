// What the user has seen of a series: the episode entries with their personal marks merged in, each episode's
// viewing state, and the summary the library view shows.
//
// An episode's viewing state is its stored mark when there is one, else what the player's latest resume point of
// the episode says (watched, watching, or nothing). Reading that resume point one episode at a time costs a
// digest and a query per episode, which a large library cannot afford on every snapshot; `ViewingStates` reads
// every latest row in one query and answers from memory, falling back to the one-row read only for a row that
// is not what its key promises, so the answers (errors included) are the one-at-a-time ones.
//
// A `ViewingStates` is a picture taken when it is loaded; it belongs to the thread that loaded it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/library_records.hpp"
#include "storage/series_rows.hpp"
#include "storage/sqlite.hpp"

namespace keldo::library {

using base::Result;

class ViewingStates {
 public:
  // Reads every latest resume-point row of the player in one query.
  static Result<ViewingStates> load(storage::Connection& connection);
  // Reads each episode's row when asked, for callers that look at one series only.
  static ViewingStates one_at_a_time();

  // The viewing state the player's progress gives the episode (`episode_key` as the progress rows key it).
  Result<std::optional<ManualWatchState>> from_progress(storage::Connection& connection, std::string_view address,
                                                        std::string_view episode_key) const;
  // The progress of one episode by its key (the trimmed number), or by the padded form of that key when the
  // player left no row under the key itself.
  Result<std::optional<ManualWatchState>> of_episode(storage::Connection& connection, std::string_view address,
                                                     std::string_view episode_key) const;
  // The store's rule: the mark when there is one, else the progress.
  Result<std::optional<ManualWatchState>> of(storage::Connection& connection, std::string_view address,
                                             std::string_view episode_key,
                                             const storage::ManualWatchMark* mark) const;
  // The same rule in the form the watchlist overview takes; `this` must outlive the reader.
  storage::ViewingStateReader reader() const;

 private:
  // address and key joined unambiguously
  static std::string pair_key(std::string_view address, std::string_view episode_key);
  std::unordered_map<std::string, std::optional<ManualWatchState>> states_;
  // Keys of rows that did not read back as the index their key names; an episode hashing to one of them is read
  // the slow way so that it fails exactly as that read fails.
  std::set<std::string> suspect_;
  bool direct_ = false;
};

// The mark of an episode the user never marked.
ManualWatchMarkRecord default_manual_watch_mark(std::string_view address, std::string_view episode_number);

// One entry per episode of the series row, in the row's order, with the default mark, no viewing state and
// local state not_configured.
std::vector<EpisodeEntry> default_episode_entries(std::string_view address, const storage::AnimeMetadata& series);

// One entry per episode of the series row, in the row's order: the stored mark whose episode number is the
// episode's key (its trimmed number, whatever padded form the entry shows) replaces the default one, and the
// viewing state is set. Local states are left not_configured.
Result<std::vector<EpisodeEntry>> episode_entries_with_watch(storage::Connection& connection,
                                                             const ViewingStates& states, std::string_view address,
                                                             const storage::AnimeMetadata& series,
                                                             const std::vector<ManualWatchMarkRecord>& marks);

// Replaces the default marks of the entries with the stored ones and sets each viewing state again.
Result<void> merge_manual_watch(storage::Connection& connection, const ViewingStates& states,
                                std::string_view address, std::vector<EpisodeEntry>& entries,
                                const std::vector<ManualWatchMarkRecord>& marks);

// One entry's viewing state: its mark's when the mark was stored, else the player's progress.
Result<std::optional<ManualWatchState>> episode_viewing_state(storage::Connection& connection,
                                                              const ViewingStates& states,
                                                              std::string_view address, const EpisodeEntry& entry);

ViewingSummary summarize_viewing(const std::vector<EpisodeEntry>& entries);

}  // namespace keldo::library
