/*
 * Reads and writes the viewer's watchlist states and manual episode marks in SQLite tables, and
 * adds them up into a summary. The tables are made by the write paths, so the list reads accept a
 * missing one; a state text they do not know fails the read. Storing a state or mark and deleting
 * marks each run in one immediate transaction that commits as its last step. The mark functions
 * share a counter in `settings`: reading it seeds it, storing or deleting marks raises it, and a
 * deletion must quote its current value.
 */
#include "storage/watchlist.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "storage/player_store.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"

namespace keldo::storage {

namespace {

using base::pass;

std::unexpected<base::Error> fail_text(const char* text) { return std::unexpected(base::text_error(text)); }

// A text's position is the numeric value of its enumerator: `on_hold` is 3 and stands at index 3.
// Both conversions rest on this, so the enum and the array must change together. The tables store
// these texts too, so renaming one makes the reads fail on rows already written.
constexpr std::array<std::string_view, 5> kWatchlistTexts{"planned", "watching", "completed", "on_hold", "dropped"};
constexpr std::array<std::string_view, 3> kManualTexts{"not_watched", "watching", "watched"};

template <class E, std::size_t N>
std::optional<E> from_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

Result<bool> table_exists(Connection& connection, std::string_view name) {
  auto found = connection.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)", name);
  if (!found) return pass(found);
  return found->value_or(0) != 0;
}

// A key the mark operations accept: 1 to 128 bytes of well-formed UTF-8 without C0 or C1 controls or DEL.
bool is_acceptable_key(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  std::size_t pos = 0;
  // decode_code_point moves `pos` past the character it read, so the loop has no step of its own.
  // The test is on code points, not bytes: U+0085 (bytes C2 85) is refused, while "Å" (C3 85)
  // passes although it contains the same byte.
  while (pos < key.size()) {
    const auto cp = base::decode_code_point(key, pos);
    if (!cp) return false;
    if (*cp < 32 || (*cp >= 127 && *cp <= 159)) return false;
  }
  return true;
}

// One or more ASCII digits, no leading zero unless the text is "0"; then the signed 64-bit value.
Result<std::int64_t> parse_revision_text(std::string_view text, const char* malformed) {
  // Gives a revision a single spelling: "0" and "12" pass, "" and "012" do not, and the digit test
  // below also refuses "-1" and "+1". A digit run too large for 64 bits passes both tests and is
  // left to parse_i64.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return base::fail(malformed);
  for (const char c : text) {
    if (c < '0' || c > '9') return base::fail(malformed);
  }
  return parse_i64(text);
}

Result<void> require_library_source(Connection& connection, std::string_view address, const char* missing) {
  auto present = library_source_exists(connection, address);
  if (!present) return pass(present);
  if (!*present) return fail_text(missing);
  return {};
}

}  // namespace

std::string_view watchlist_state_text(WatchlistState state) {
  return kWatchlistTexts[static_cast<std::size_t>(state)];
}
std::optional<WatchlistState> watchlist_state_from_text(std::string_view text) {
  return from_text<WatchlistState>(kWatchlistTexts, text);
}
std::string_view manual_watch_state_text(ManualWatchState state) {
  return kManualTexts[static_cast<std::size_t>(state)];
}
std::optional<ManualWatchState> manual_watch_state_from_text(std::string_view text) {
  return from_text<ManualWatchState>(kManualTexts, text);
}


// ---- Watchlist ---------------------------------------------------------------------------------------------

Result<std::vector<WatchlistEntry>> read_watchlist_states(Connection& connection) {
  auto exists = table_exists(connection, "local_series_watchlist");
  if (!exists) return pass(exists);
  // Without the table, the library's sources are all reported as planned. With it, the first half
  // lists those sources, filling in `planned` and an empty time where no row matches, and the
  // second adds rows whose source has gone, flagged 1. The halves cannot overlap, so UNION ALL
  // needs no duplicate removal; ORDER BY 1 sorts the combined result by address.
  const char* sql =
      *exists ? "SELECT u.url, coalesce(w.state,'planned'), coalesce(w.updated_at,''), 0 "
                "FROM anime_urls u LEFT JOIN local_series_watchlist w ON w.source_url=u.url "
                "UNION ALL "
                "SELECT w.source_url, w.state, w.updated_at, 1 FROM local_series_watchlist w "
                "WHERE NOT EXISTS(SELECT 1 FROM anime_urls u WHERE u.url=w.source_url) "
                "ORDER BY 1"
              : "SELECT url,'planned','',FALSE FROM anime_urls ORDER BY url";
  auto stmt = connection.prepare(sql);
  if (!stmt) return pass(stmt);
  std::vector<WatchlistEntry> entries;
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    auto state = watchlist_state_from_text(stmt->column_text(1));
    if (!state) return base::fail(kInvalidSeriesState);
    entries.push_back(WatchlistEntry{stmt->column_text(0), *state, stmt->column_text(2), stmt->column_int64(3) != 0});
  }
  return entries;
}

Result<void> ensure_watchlist_row(Connection& connection, std::string_view address) {
  // The create statement runs on each call, ahead of the insert that needs the table. INSERT OR
  // IGNORE leaves an existing row untouched, so its state and time survive.
  if (auto made = connection.exec(schema::kCreateLocalSeriesWatchlist); !made) return made;
  auto inserted = connection.execute(
      "INSERT OR IGNORE INTO local_series_watchlist(source_url,state,updated_at) "
      "VALUES(?,'planned',strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
      address);
  if (!inserted) return pass(inserted);
  return {};
}

Result<void> write_watchlist_state(Connection& connection, std::string_view address,
                                   std::optional<WatchlistState> state, const AddressCheck& is_http_url,
                                   const FollowSync& sync_follow, std::int64_t now) {
  if (!is_http_url(address)) return base::fail(kInvalidWatchlistUrl);
  if (auto present = require_library_source(connection, address, kWatchlistSourceMissing); !present) {
    return present;
  }
  // The write lock first: the row and the follow ledger are read before they are written, and a deferred
  // transaction that read before another connection committed can only fail, at once, where this one waits.
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  // Runs even when a state follows, because it also makes the table that the upsert below writes
  // to.
  if (auto ensured = ensure_watchlist_row(connection, address); !ensured) return ensured;
  if (state) {
    auto written = connection.execute(
        "INSERT INTO local_series_watchlist(source_url,state,updated_at) "
        "VALUES(?,?,strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
        "ON CONFLICT(source_url) DO UPDATE SET state=excluded.state,updated_at=excluded.updated_at",
        address, watchlist_state_text(*state));
    if (!written) return pass(written);
  }
  // The sync runs after the row is written and before the commit, so it sees the new state through
  // the same connection. If it fails, the commit is not reached.
  if (auto synced = sync_follow(connection, address, now); !synced) return synced;
  return tx->commit();
}

Result<WatchlistSummary> read_watchlist_entries(Connection& connection, const ViewingStateReader& viewing_state) {
  auto entries = read_watchlist_states(connection);
  if (!entries) return pass(entries);
  // All marks are fetched once instead of one query per episode. The map's keys are views into the
  // strings of `marks` and its values point at its elements, so `marks` must not grow, move or be
  // destroyed while `mark_of` is in use.
  auto marks = read_manual_watch_marks(connection, std::nullopt, false);
  if (!marks) return pass(marks);
  std::map<std::pair<std::string_view, std::string_view>, const ManualWatchMark*> mark_of;
  for (const auto& mark : *marks) mark_of.emplace(std::pair{std::string_view(mark.source_url),
                                                            std::string_view(mark.episode_key)}, &mark);

  WatchlistSummary summary;
  std::uint64_t listed = 0;
  std::uint64_t watched = 0;
  bool every_series_readable = true;
  for (const auto& entry : *entries) {
    if (entry.detached) continue;
    ++summary.total;
    switch (entry.state) {
      case WatchlistState::planned: ++summary.counts.planned; break;
      case WatchlistState::watching: ++summary.counts.watching; break;
      case WatchlistState::completed: ++summary.counts.completed; break;
      case WatchlistState::on_hold: ++summary.counts.on_hold; break;
      case WatchlistState::dropped: ++summary.counts.dropped; break;
    }
    auto series = read_series(connection, entry.source_url);
    if (!series) return pass(series);
    // A series that is not found still counts in `total` and under its state, but it makes both
    // episode totals unknown. The loop goes on because the state counts need the remaining
    // entries.
    if (!*series) {
      every_series_readable = false;
      continue;
    }
    // The set counts keys, not rows: three episodes whose numbers give two different keys add 2 to
    // `listed`, and each key is asked about once.
    std::set<std::string> keys;
    for (const auto& episode : (*series)->episodes) keys.insert(episode_key_text(episode.episode_number));
    listed += keys.size();
    for (const auto& key : keys) {
      auto found = mark_of.find({std::string_view(entry.source_url), std::string_view(key)});
      const ManualWatchMark* mark = found == mark_of.end() ? nullptr : found->second;
      auto state = viewing_state(connection, entry.source_url, key, mark);
      if (!state) return pass(state);
      // An empty viewing state compares unequal to `watched`, so such an episode is listed but not
      // counted as watched.
      if (*state == ManualWatchState::watched) ++watched;
    }
  }
  if (every_series_readable) {
    summary.listed_episodes = listed;
    summary.watched_episodes = watched;
  }
  summary.entries = std::move(*entries);
  return summary;
}

Result<WatchlistSummary> read_watchlist_entries(Connection& connection) {
  return read_watchlist_entries(connection, &episode_viewing_state);
}

// ---- Manual marks ------------------------------------------------------------------------------------------

Result<bool> manual_watch_table_exists(Connection& connection) {
  return table_exists(connection, "manual_episode_watch");
}

// The row's presence is the answer. The query names the table directly, so a caller must first
// make sure that it exists, as the deletion does.
Result<bool> manual_mark_exists(Connection& connection, std::string_view address, std::string_view episode_key) {
  auto found = connection.query_int64("SELECT 1 FROM manual_episode_watch WHERE source_url=? AND episode_number=?",
                                      address, episode_key);
  if (!found) return pass(found);
  return found->has_value();
}

Result<std::int64_t> read_manual_watch_revision(Connection& connection) {
  // This read may write, since it seeds a missing row, so its callers in this file run it inside
  // an immediate transaction. OR IGNORE leaves an existing value alone.
  auto seeded =
      connection.execute("INSERT OR IGNORE INTO settings(key,value) VALUES (?, '0')", kManualWatchRevisionKey);
  if (!seeded) return pass(seeded);
  auto stored = get_setting(connection, kManualWatchRevisionKey);
  if (!stored) return pass(stored);
  if (!*stored) return base::fail(kNoRowsText);
  return parse_revision_text(**stored, kInvalidRevision);
}

Result<void> bump_manual_watch_revision(Connection& connection, std::int64_t current) {
  // `current` must have been read in the same transaction, or another connection's raise could be
  // overwritten. The UPDATE creates no row, and matching none is no error in SQLite, so
  // read_manual_watch_revision has to run first.
  auto next = next_counter_value(current, kRevisionExhausted);
  if (!next) return pass(next);
  auto updated = connection.execute("UPDATE settings SET value=? WHERE key=?", std::to_string(*next),
                                    kManualWatchRevisionKey);
  if (!updated) return pass(updated);
  return {};
}

Result<std::vector<ManualWatchMark>> read_manual_watch_marks(Connection& connection,
                                                             std::optional<std::string_view> address,
                                                             bool detached_only) {
  auto exists = manual_watch_table_exists(connection);
  if (!exists) return pass(exists);
  std::vector<ManualWatchMark> marks;
  if (!*exists) return marks;
  // Numbered parameters let one statement serve all callers: a null ?1 admits any source, and ?2 =
  // 0 switches off the detached filter.
  auto stmt = connection.prepare(
      "SELECT m.source_url, m.episode_number, m.state, m.updated_at, "
      "NOT EXISTS(SELECT 1 FROM anime_urls u WHERE u.url=m.source_url) AS detached "
      "FROM manual_episode_watch m WHERE (?1 IS NULL OR m.source_url=?1) AND (?2=0 OR "
      "NOT EXISTS(SELECT 1 FROM anime_urls u WHERE u.url=m.source_url)) "
      "ORDER BY m.source_url, m.episode_number");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(address, detached_only); !b) return pass(b);
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    auto state = manual_watch_state_from_text(stmt->column_text(2));
    if (!state) return base::fail(kInvalidManualState);
    marks.push_back(ManualWatchMark{stmt->column_text(0), stmt->column_text(1), *state, stmt->column_text(3),
                                    stmt->column_int64(4) != 0});
  }
  return marks;
}

Result<SourceManualWatch> read_source_manual_watch(Connection& connection, std::string_view address) {
  // The revision may have to be seeded, and the marks must belong to the revision returned with
  // them. If marks were read at revision 4 and another write raises it to 5, a removal quoting 4
  // is refused.
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  if (auto present = require_library_source(connection, address, kMarkSourceMissing); !present) return pass(present);
  auto revision = read_manual_watch_revision(connection);
  if (!revision) return pass(revision);
  auto marks = read_manual_watch_marks(connection, address, false);
  if (!marks) return pass(marks);
  if (auto done = tx->commit(); !done) return pass(done);
  return SourceManualWatch{std::move(*marks), std::to_string(*revision)};
}

Result<ManualWatchMark> write_manual_watch_state(Connection& connection, std::string_view address,
                                                 std::string_view episode_key, ManualWatchState state,
                                                 const AddressCheck& is_http_url, const base::Clock& clock,
                                                 const EpisodeKeyForm& shown_form) {
  const std::string asked = episode_key_text(episode_key);
  if (!is_http_url(address) || !is_acceptable_key(asked)) return base::fail(kInvalidMarkIdentity);
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  if (auto present = require_library_source(connection, address, kMarkSourceMissing); !present) return pass(present);

  // The key names a listed episode by its own key, or by the form a view shows it in ("01" for "1") when that
  // form names one episode only; the mark is stored under the episode's key either way.
  auto numbers = connection.prepare("SELECT episode_number FROM episodes WHERE anime_url=?");
  if (!numbers) return pass(numbers);
  if (auto b = numbers->bind(1, address); !b) return pass(b);
  bool exact = false;
  bool shown_twice = false;
  std::optional<std::string> shown_as;
  // An exact key match ends the search and wins even if a shown form matched earlier. Asked for
  // "01" with episode "1" shown as "01", `shown_as` becomes "1" and the mark goes under "1". If an
  // episode with another key is shown as "01" too, `shown_twice` is set and, without an exact
  // match, the request is refused. Rows repeating the same key raise no doubt.
  while (!exact) {
    auto row = numbers->step();
    if (!row) return pass(row);
    if (!*row) break;
    const std::string number = numbers->column_text(0);
    std::string own = episode_key_text(number);
    exact = own == asked;
    if (exact || !shown_form || shown_form(number) != asked) continue;
    if (shown_as && *shown_as != own) shown_twice = true;
    shown_as = std::move(own);
  }
  // The loop can stop before the last row, so the query is dropped here rather than left open
  // during the writes below.
  numbers = Statement{};
  if (!exact && (!shown_as || shown_twice)) return fail_text(kEpisodeNotListed);
  const std::string key = exact ? asked : *shown_as;

  if (auto made = schema::ensure_manual_episode_watch(connection); !made) return pass(made);
  // The revision is raised for each stored mark, even one that repeats the state already there.
  auto revision = read_manual_watch_revision(connection);
  if (!revision) return pass(revision);
  if (auto bumped = bump_manual_watch_revision(connection, *revision); !bumped) return pass(bumped);

  // The time is made here and not by SQLite, so the returned mark holds the same text as the row.
  ManualWatchMark mark{std::string(address), key, state, base::rfc3339_utc_text(clock.wall_now()), false};
  auto written = connection.execute(
      "INSERT INTO manual_episode_watch(source_url,episode_number,state,updated_at) VALUES(?,?,?,?) "
      "ON CONFLICT(source_url,episode_number) DO UPDATE SET state=excluded.state,updated_at=excluded.updated_at",
      mark.source_url, mark.episode_key, manual_watch_state_text(state), mark.updated_at);
  if (!written) return pass(written);
  if (auto done = tx->commit(); !done) return pass(done);
  return mark;
}

Result<void> delete_manual_watch_marks(Connection& connection, std::string_view address,
                                       std::span<const std::string> episode_keys,
                                       std::string_view expected_revision) {
  if (episode_keys.empty() || episode_keys.size() > 10000) return base::fail(kInvalidRemoval);
  auto expected = parse_revision_text(expected_revision, kInvalidRemoval);
  if (!expected) return pass(expected);
  std::set<std::string_view> seen;
  for (const auto& key : episode_keys) {
    // Unlike write_manual_watch_state, a removal does not normalise: a key must already equal its
    // episode_key_text form. Repeats are refused because insert reports false the second time, so
    // "3", "3" fails before the database is touched.
    if (!is_acceptable_key(key) || episode_key_text(key) != key || !seen.insert(key).second) {
      return base::fail(kInvalidRemovalKeys);
    }
  }

  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  if (auto present = require_library_source(connection, address, kMarkSourceMissing); !present) return present;
  auto revision = read_manual_watch_revision(connection);
  if (!revision) return pass(revision);
  // Compared under the write lock, so no other connection can raise the revision between this test
  // and the commit.
  if (*revision != *expected) return fail_text(kMarksRevisionChanged);
  auto exists = manual_watch_table_exists(connection);
  if (!exists) return pass(exists);
  if (!*exists) return fail_text(kMarksUnavailable);
  // The whole list is checked before the first DELETE, so one missing mark ends the removal with
  // nothing deleted.
  for (const auto& key : episode_keys) {
    auto found = manual_mark_exists(connection, address, key);
    if (!found) return pass(found);
    if (!*found) return fail_text(kMarkMissing);
  }
  if (auto bumped = bump_manual_watch_revision(connection, *revision); !bumped) return bumped;
  auto remove = connection.prepare("DELETE FROM manual_episode_watch WHERE source_url=? AND episode_number=?");
  if (!remove) return pass(remove);
  for (const auto& key : episode_keys) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before each bind.
    remove->reset();
    if (auto b = remove->bind_all(address, key); !b) return b;
    if (auto r = remove->run(); !r) return r;
  }
  return tx->commit();
}

}  // namespace keldo::storage
