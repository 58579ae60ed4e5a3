/*
 * Decides the viewing state of each episode from its stored mark or the player's progress, and
 * condenses a series into one summary. `ViewingStates` answers the progress question either from a
 * map filled by one query or by a database read per episode. Entries start with default marks;
 * merging replaces those that have a stored mark and then asks for each state, so the summary is
 * meaningful only after the merge.
 */
#include "library/viewing.hpp"

#include <unordered_set>

#include "base/text.hpp"
#include "catalogue/episode_keys.hpp"
#include "records/player_records.hpp"
#include "storage/player_store.hpp"

namespace keldo::library {

namespace {

constexpr std::string_view kLatestPrefix = "player.state.v2.latest.";
// The first key after every key that starts with the prefix: '/' follows '.'.
constexpr std::string_view kLatestEnd = "player.state.v2.latest/";

using base::pass;

}  // namespace

// The length prefix keeps different pairs apart: "ab" with "c" gives "2:abc", while "a" with "bc"
// gives "1:abc". Plain concatenation would give "abc" for both.
std::string ViewingStates::pair_key(std::string_view address, std::string_view episode_key) {
  std::string key = std::to_string(address.size());
  key += ':';
  key += address;
  key += episode_key;
  return key;
}

// A row that cannot be interpreted does not fail the load: its key goes into `suspect_`, and the
// error surfaces only if that episode is asked for. Errors from preparing, binding or stepping the
// query do fail the whole load.
Result<ViewingStates> ViewingStates::load(storage::Connection& connection) {
  ViewingStates states;
  auto stmt = connection.prepare("SELECT key, value FROM settings WHERE key >= ?1 AND key < ?2");
  if (!stmt) return pass(stmt);
  if (auto bound = stmt->bind_all(kLatestPrefix, kLatestEnd); !bound) return pass(bound);
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    std::string key = stmt->column_text(0);
    auto value = stmt->column_text_strict(1);
    if (!value) {
      states.suspect_.insert(std::move(key));
      continue;
    }
    auto index = records::read<records::V2ProgressIndex>(*value);
    if (!index) {
      states.suspect_.insert(std::move(key));
      continue;
    }
    // The key is derived again from the ids inside the value. If they disagree, storing the state
    // under those ids would answer for an episode whose own row is a different one.
    auto expected = storage::player_state_key("latest", index->series_id, index->episode_id, std::nullopt);
    if (!expected || *expected != key) {
      states.suspect_.insert(std::move(key));
      continue;
    }
    auto progress = storage::latest_progress_from_text(index->series_id, index->episode_id, *value);
    if (!progress) {
      states.suspect_.insert(std::move(key));
      continue;
    }
    // A progress that yields no state is stored as an empty optional, which reads the same as
    // having no row.
    states.states_.emplace(pair_key(index->series_id, index->episode_id),
                           storage::viewing_state_of_progress(*progress));
  }
  return states;
}

// Both containers stay empty, so `direct_` is what keeps `from_progress` from taking that
// emptiness as "no progress" for every episode.
ViewingStates ViewingStates::one_at_a_time() {
  ViewingStates states;
  states.direct_ = true;
  return states;
}

Result<std::optional<ManualWatchState>> ViewingStates::from_progress(storage::Connection& connection,
                                                                     std::string_view address,
                                                                     std::string_view episode_key) const {
  const auto read_one = [&]() -> Result<std::optional<ManualWatchState>> {
    auto latest = storage::read_latest_progress(connection, address, episode_key);
    if (!latest) return pass(latest);
    return storage::viewing_state_of_progress(*latest);
  };
  // A blank identity has no row key at all; the one-row read reports it.
  if (direct_ || base::trim(address).empty() || base::trim(episode_key).empty()) return read_one();
  // The row key is derived only when the load met at least one suspect row; otherwise the lookup
  // goes straight to the map.
  if (!suspect_.empty()) {
    auto key = storage::player_state_key("latest", address, episode_key, std::nullopt);
    if (!key) return pass(key);
    if (suspect_.contains(*key)) return read_one();
  }
  const auto found = states_.find(pair_key(address, episode_key));
  if (found == states_.end()) return std::optional<ManualWatchState>{};
  return found->second;
}

Result<std::optional<ManualWatchState>> ViewingStates::of_episode(storage::Connection& connection,
                                                                  std::string_view address,
                                                                  std::string_view episode_key) const {
  auto state = from_progress(connection, address, episode_key);
  if (!state || *state) return state;
  // The player keys its rows by the trimmed number; a row written under the padded form the detail shows
  // ("01" for "1") is the same episode and still counts.
  const std::string shown = catalogue::canonical_episode_number(episode_key);
  // When the shown form equals the key, a second read would only repeat the question just
  // answered.
  if (shown == episode_key) return state;
  return from_progress(connection, address, shown);
}

Result<std::optional<ManualWatchState>> ViewingStates::of(storage::Connection& connection, std::string_view address,
                                                          std::string_view episode_key,
                                                          const storage::ManualWatchMark* mark) const {
  // Any mark wins, even `not_watched`: an episode the user marked that way stays so although the
  // player's progress says watched.
  if (mark) return std::optional<ManualWatchState>{mark->state};
  return of_episode(connection, address, episode_key);
}

storage::ViewingStateReader ViewingStates::reader() const {
  return [this](storage::Connection& connection, std::string_view address, std::string_view episode_key,
                const storage::ManualWatchMark* mark) { return of(connection, address, episode_key, mark); };
}

ManualWatchMarkRecord default_manual_watch_mark(std::string_view address, std::string_view episode_number) {
  return ManualWatchMarkRecord{std::string(address), catalogue::trim_episode_number(episode_number),
                         ManualWatchState::not_watched, std::nullopt, false};
}

Result<std::optional<ManualWatchState>> episode_viewing_state(storage::Connection& connection,
                                                              const ViewingStates& states,
                                                              std::string_view address, const EpisodeEntry& entry) {
  // `updated_at` tells a stored mark from a default one. The default also says `not_watched`, so
  // without this test it would hide the player's progress for each unmarked episode.
  if (entry.manual_watch.updated_at) return std::optional<ManualWatchState>{entry.manual_watch.state};
  return states.of_episode(connection, address, catalogue::trim_episode_number(entry.number));
}

Result<void> merge_manual_watch(storage::Connection& connection, const ViewingStates& states,
                                std::string_view address, std::vector<EpisodeEntry>& entries,
                                const std::vector<ManualWatchMarkRecord>& marks) {
  // Marks are stored under the episode's key (its trimmed number), not under the padded form the entry shows.
  std::unordered_map<std::string_view, const ManualWatchMarkRecord*> by_number;
  // The map's keys and pointers refer into `marks`, which must stay unchanged during the merge.
  // `emplace` keeps the first entry, so of two marks with the same number the earlier one applies.
  for (const auto& mark : marks) by_number.emplace(mark.episode_number, &mark);
  for (auto& entry : entries) {
    if (const auto found = by_number.find(catalogue::trim_episode_number(entry.number)); found != by_number.end()) {
      entry.manual_watch = *found->second;
    }
    // Asked after the mark has been replaced, because the answer depends on `entry.manual_watch`.
    // An error stops the loop, leaving the entries before this one already updated.
    auto state = episode_viewing_state(connection, states, address, entry);
    if (!state) return pass(state);
    entry.viewing_state = *state;
  }
  return {};
}

std::vector<EpisodeEntry> default_episode_entries(std::string_view address, const storage::AnimeMetadata& series) {
  std::vector<EpisodeEntry> entries;
  entries.reserve(series.episodes.size());
  for (const auto& episode : series.episodes) {
    // The canonical number is for showing; the number as the row holds it is kept beside it, and
    // the viewing summary uses that one as the episode's key.
    entries.push_back(EpisodeEntry{catalogue::canonical_episode_number(episode.episode_number),
                                   default_manual_watch_mark(address, episode.episode_number), std::nullopt,
                                   episode.episode_number, episode.title, EpisodeLocalState::not_configured});
  }
  return entries;
}

Result<std::vector<EpisodeEntry>> episode_entries_with_watch(storage::Connection& connection,
                                                             const ViewingStates& states, std::string_view address,
                                                             const storage::AnimeMetadata& series,
                                                             const std::vector<ManualWatchMarkRecord>& marks) {
  auto entries = default_episode_entries(address, series);
  if (auto merged = merge_manual_watch(connection, states, address, entries, marks); !merged) return pass(merged);
  return entries;
}

ViewingSummary summarize_viewing(const std::vector<EpisodeEntry>& entries) {
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    // Two episodes with the same trimmed key cannot be told apart by marks or progress, so the
    // whole summary is ambiguous and carries no counts. This is checked before any counting.
    if (!seen.insert(catalogue::trim_episode_number(entry.episode_key)).second) {
      return ViewingSummary{ViewingStatus::ambiguous, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    }
  }
  if (entries.empty()) return ViewingSummary{};
  ViewingSummary summary{ViewingStatus::available, 0, entries.size(), std::nullopt, std::nullopt};
  for (const auto& entry : entries) {
    // Only `watched` counts; an empty state compares unequal and is treated as not yet seen. For
    // episodes watched, watching and without state, the result is 1 watched of 3, with the second
    // as the first unfinished one.
    if (entry.viewing_state == ManualWatchState::watched) {
      ++*summary.watched;
    } else if (!summary.first_key) {
      summary.first_key = entry.episode_key;
      // May itself be empty, when the first unfinished episode has neither a mark nor progress;
      // `first_key` is what shows that such an episode exists.
      summary.first_state = entry.viewing_state;
    }
  }
  return summary;
}

}  // namespace keldo::library
