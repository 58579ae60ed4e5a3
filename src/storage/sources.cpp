/*
 * Adds and removes library addresses, hands out cover tickets, and reads and replaces the stored
 * series rows. Adding and removing run a per-address helper in a loop under one immediate
 * transaction; an early return on a failed address leaves the transaction object to roll back the
 * addresses already handled. Both helpers end the validity of an old observation through the same
 * function, which opens no transaction and so joins theirs. Reading a series uses the picture
 * attached to the connection when there is one and the tables otherwise.
 */
#include "storage/sources.hpp"

#include "storage/read_picture.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "storage/watchlist.hpp"

namespace keldo::storage {

namespace {

using base::pass;

// An address listed twice gets one token: the second pass finds the row inserted by the first and
// skips the block.
Result<void> insert_one(Connection& connection, const std::string& address) {
  auto present = library_source_exists(connection, address);
  if (!present) return pass(present);
  if (!*present) {
    auto token = advance_setting_counter(connection, schema::kPresenceCounterKey, kPresenceTokenExhausted);
    if (!token) return pass(token);
    auto inserted = connection.execute("INSERT INTO anime_urls(url,presence_token) VALUES (?,?)", address, *token);
    if (!inserted) return pass(inserted);
    if (auto inv = invalidate_observation(connection, address); !inv) return inv;
    // Runs after the insert because the reason is a column of the new row. Without an observation
    // the EXISTS test fails, zero rows change, and that counts as success.
    auto marked = connection.execute(
        "UPDATE anime_urls SET observation_reason=? WHERE url=? "
        "AND EXISTS(SELECT 1 FROM observation_source WHERE source_url=?)",
        kReasonPresenceChanged, address, address);
    if (!marked) return pass(marked);
  }
  return ensure_watchlist_row(connection, address);
}

// The token is read first because the updates below match on address and token together, so
// downloads recorded under an earlier life of the same address are not touched. No token means no
// row, and the address counts as done.
Result<void> delete_one(Connection& connection, const std::string& address, std::int64_t now) {
  auto token = read_presence_token(connection, address);
  if (!token) return pass(token);
  if (!*token) return {};
  const std::int64_t presence = **token;
  // Interests go before requests: the subquery finds them through requests still marked active,
  // and after the next update it would find none.
  auto interests = connection.execute(
      "UPDATE download_interest SET active=0 WHERE request_id IN (SELECT request_id FROM download_request "
      "WHERE source_url=? AND presence=? AND state='active')",
      address, presence);
  if (!interests) return pass(interests);
  auto requests = connection.execute(
      "UPDATE download_request SET state='cancelled',terminal_result='source_removed',finished_at=? "
      "WHERE source_url=? AND presence=? AND state='active'",
      now, address, presence);
  if (!requests) return pass(requests);
  // A running item is told to stop and settles itself; items waiting for verification keep their state so
  // that the finished file is still checked.
  auto items = connection.execute(
      "UPDATE download_item SET state=CASE WHEN state='running' THEN 'cancelling' ELSE 'cancelled' END,"
      "reason='source_removed' WHERE source_url=? AND presence=? "
      "AND state IN ('queued','running','paused','interrupted')",
      address, presence);
  if (!items) return pass(items);
  // The token and cover sequence go with the row, so a cover ticket taken earlier has nothing left
  // to match.
  auto deleted = connection.execute("DELETE FROM anime_urls WHERE url=?", address);
  if (!deleted) return pass(deleted);
  if (*deleted > 0) return invalidate_observation(connection, address);
  return {};
}

}  // namespace

// The source's observation, if it has one, is no longer current: its revision moves on so that a refresh
// still holding the old one cannot commit over the new life of the address.
Result<void> invalidate_observation(Connection& connection, std::string_view address) {
  // A source without an observation succeeds here, which lets the row count below be read
  // strictly.
  auto exists = connection.query_int64("SELECT EXISTS(SELECT 1 FROM observation_source WHERE source_url=?)", address);
  if (!exists) return pass(exists);
  if (!exists->value_or(0)) return {};
  // The largest 64-bit value is excluded because it cannot be raised further. As the row is known
  // to exist, a count of 0 means the revision sits at that limit. A revision of 7 becomes 8.
  auto changed = connection.execute(
      "UPDATE observation_source SET revision=revision+1,current_valid=0 "
      "WHERE source_url=? AND revision<9223372036854775807",
      address);
  if (!changed) return pass(changed);
  if (*changed != 1) return base::fail(kObservationRevisionExhausted);
  return {};
}


Result<void> insert_library_sources(Connection& connection, std::span<const std::string> addresses) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  for (const auto& address : addresses) {
    if (auto one = insert_one(connection, address); !one) return one;
  }
  return tx->commit();
}

// One `now` serves the whole list, so the requests cancelled by one call share the same
// finished_at.
Result<void> delete_library_source(Connection& connection, std::span<const std::string> addresses,
                                   std::int64_t now) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  for (const auto& address : addresses) {
    if (auto one = delete_one(connection, address, now); !one) return one;
  }
  return tx->commit();
}

// Read and update share one immediate transaction, so two callers cannot both raise the same
// number and hand out equal tickets. The ticket carries the raised number, and the next
// reservation for the address puts it out of date.
Result<CoverTicket> reserve_cover_sequence(Connection& connection, std::string_view address) {
  auto tx = Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto stmt = connection.prepare("SELECT presence_token,cover_seq FROM anime_urls WHERE url=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind(1, address); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return base::fail(kSourceNotInLibrary);
  CoverTicket ticket{std::string(address), stmt->column_int64(0), stmt->column_int64(1)};
  // Ends the read before the row is updated and the transaction committed. The columns must be
  // copied into the ticket before this.
  stmt = Statement{};
  auto next = next_counter_value(ticket.cover_seq, kCoverSequenceExhausted);
  if (!next) return pass(next);
  ticket.cover_seq = *next;
  auto updated = connection.execute("UPDATE anime_urls SET cover_seq=? WHERE url=?", ticket.cover_seq, address);
  if (!updated) return pass(updated);
  if (auto c = tx->commit(); !c) return pass(c);
  return ticket;
}

Result<bool> library_source_exists(Connection& connection, std::string_view address) {
  auto found = connection.query_int64("SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=?)", address);
  if (!found) return pass(found);
  return found->value_or(0) != 0;
}

Result<std::vector<std::string>> list_library_urls(Connection& connection) {
  auto stmt = connection.prepare("SELECT url FROM anime_urls ORDER BY url");
  if (!stmt) return pass(stmt);
  std::vector<std::string> urls;
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    urls.push_back(stmt->column_text(0));
  }
  return urls;
}

// An error is a failed query; success with an empty optional is an address outside the library.
// Callers must test both, as delete_one does.
Result<std::optional<std::int64_t>> read_presence_token(Connection& connection, std::string_view address) {
  return connection.query_int64("SELECT presence_token FROM anime_urls WHERE url=?", address);
}

// new_anime_metadata takes the first and last elements as the ends of the series, so it depends on
// this order. An unknown address gives an empty vector, not an error.
Result<std::vector<EpisodeRecord>> read_episodes(Connection& connection, std::string_view address) {
  auto stmt = connection.prepare(
      "SELECT episode_number,episode_sort_value,title,direct_url FROM episodes WHERE anime_url=? "
      "ORDER BY episode_sort_value,episode_number");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind(1, address); !b) return pass(b);
  std::vector<EpisodeRecord> episodes;
  while (true) {
    auto row = stmt->step();
    if (!row) return pass(row);
    if (!*row) break;
    episodes.push_back(
        EpisodeRecord{stmt->column_text(0), stmt->column_double(1), stmt->column_text(2), stmt->column_text(3)});
  }
  return episodes;
}

Result<std::optional<AnimeMetadata>> read_series(Connection& connection, std::string_view address) {
  // An attached picture alone answers: an address it lacks reads as no series, and the tables are
  // not consulted.
  if (const ReadPicture* picture = connection.read_picture()) {
    const auto found = picture->series.find(address);
    if (found == picture->series.end()) return std::optional<AnimeMetadata>{};
    return found->second;
  }
  auto stmt = connection.prepare("SELECT title,status,language,last_updated FROM anime WHERE anime_url=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind(1, address); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<AnimeMetadata>{};
  std::string title = stmt->column_text(0);
  std::string status = stmt->column_text(1);
  std::string language = stmt->column_text(2);
  std::optional<std::string> last_updated = stmt->column_optional_text(3);
  stmt = Statement{};
  auto episodes = read_episodes(connection, address);
  if (!episodes) return pass(episodes);
  // A series whose episodes are all gone reads as never read: there is nothing to show or download.
  if (episodes->empty()) return std::optional<AnimeMetadata>{};
  AnimeMetadata series = new_anime_metadata(std::move(title), std::move(status), std::move(language),
                                            std::string(address), std::move(*episodes));
  series.last_updated = std::move(last_updated);
  return std::optional<AnimeMetadata>{std::move(series)};
}

// The episodes must arrive sorted, since the ends are taken by position: 1, 2, 2.5 gives first 1,
// last 2.5 and a total of 3. An empty list leaves both ends at their defaults. Ends and count are
// read before the vector is moved away.
AnimeMetadata new_anime_metadata(std::string title, std::string status, std::string language, std::string address,
                                 std::vector<EpisodeRecord> episodes) {
  AnimeMetadata m;
  m.title = std::move(title);
  m.status = std::move(status);
  m.language = std::move(language);
  m.source_url = std::move(address);
  if (!episodes.empty()) {
    m.first_episode = episodes.front().episode_number;
    m.last_episode = episodes.back().episode_number;
  }
  m.total_episodes = episodes.size();
  m.episodes = std::move(episodes);
  return m;
}

// The series row is keyed by series.source_url and the episodes by `address`; read_series looks
// both up under one address, so the two must be equal. A failure returns with the earlier writes
// still pending, and the caller must roll back.
Result<void> save_scraped_series(Connection& connection, const AnimeMetadata& series, std::string_view address,
                                 std::optional<std::string_view> last_updated,
                                 std::span<const std::pair<std::string, std::string>> settings) {
  auto anime = connection.execute(
      "INSERT OR REPLACE INTO anime (anime_url,title,status,language,last_updated) VALUES (?,?,?,?,?)",
      series.source_url, series.title, series.status, series.language, last_updated);
  if (!anime) return pass(anime);
  auto cleared = connection.execute("DELETE FROM episodes WHERE anime_url=?", address);
  if (!cleared) return pass(cleared);
  auto insert = connection.prepare(
      "INSERT INTO episodes (anime_url,episode_number,episode_sort_value,title,direct_url) VALUES (?,?,?,?,?)");
  if (!insert) return pass(insert);
  for (const auto& e : series.episodes) {
    // One prepared insert serves the whole list. SQLite refuses new bindings on a stepped
    // statement until it is reset.
    insert->reset();
    if (auto b = insert->bind_all(address, e.episode_number, e.sort_value, e.title, e.direct_url); !b) return b;
    if (auto r = insert->run(); !r) return r;
  }
  for (const auto& [key, value] : settings) {
    if (auto p = put_setting(connection, key, value); !p) return p;
  }
  return {};
}

// The presence token plays no part here: delete_one leaves items in `verify`, so a source removed
// and added again is still held back by them.
Result<void> check_no_pending_verification(Connection& connection, std::string_view address) {
  auto waiting =
      connection.query_int64("SELECT EXISTS(SELECT 1 FROM download_item WHERE source_url=? AND state='verify')", address);
  if (!waiting) return pass(waiting);
  if (waiting->value_or(0)) return std::unexpected(base::text_error(kPendingVerification));
  return {};
}

base::Error store_error_message(std::string text) { return base::text_error(std::move(text)); }

}  // namespace keldo::storage
