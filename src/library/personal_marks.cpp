/*
 * Serves the user's personal marks on a series: following, watchlist, manually watched episodes
 * and acknowledged observations. Each database operation opens the library for itself, works
 * through that connection and returns the first error it meets. The `database` object must stay
 * alive while its connection is in use, so it is held to the end of the function. Text ids and
 * numbers for an acknowledgement are parsed before the library is opened.
 */
#include "library/personal_marks.hpp"

#include "base/time.hpp"
#include "library/personal_state.hpp"
#include "library/viewing.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "storage/sqlite.hpp"
#include "storage/watchlist.hpp"

namespace keldo::library {

namespace {

using base::pass;

// Accepts lowercase digits only: 'a' gives 10 and 'f' gives 15, while 'A' gives -1 like any other
// character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// `mode` is passed on as text without a check here.
Result<storage::FollowStatus> set_followed_state(const std::filesystem::path& data_root, std::string_view url,
                                                 std::string_view mode) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  return storage::set_follow_mode(database->connection(), url, mode, base::unix_now_seconds());
}

// Although it returns a status, this synchronises the source first in an immediate transaction, so
// it needs the write lock and can fail while another connection holds it.
Result<storage::FollowStatus> read_followed_status(const std::filesystem::path& data_root, std::string_view url) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  {
    auto tx = storage::Transaction::immediate(connection);
    if (!tx) return pass(tx);
    auto synced = storage::sync_follow_source(connection, url, base::unix_now_seconds());
    if (!synced) return pass(synced);
    // A false result means the source is unknown; returning here skips the commit.
    if (!*synced) return std::unexpected(base::text_error(kSourceNotFound));
    if (auto committed = tx->commit(); !committed) return pass(committed);
  }
  // The transaction's scope has closed by now, so the status is read after the synchronisation is
  // committed.
  return storage::follow_status(connection, url);
}

Result<WatchlistOverview> save_watchlist_state(const std::filesystem::path& data_root, std::string_view url,
                                               std::optional<WatchlistState> state) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  if (auto written = write_watchlist_state(connection, url, state); !written) return pass(written);
  // The viewing states are loaded after the write, so the returned overview is built from data
  // that includes the change just made.
  auto states = ViewingStates::load(connection);
  if (!states) return pass(states);
  auto overview = storage::read_watchlist_entries(connection, states->reader());
  if (!overview) return pass(overview);
  return watchlist_overview(*overview);
}

Result<ManualWatchMarkRecord> save_manual_watch_state(const std::filesystem::path& data_root, std::string_view url,
                                                      std::string_view episode_number, ManualWatchState state) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto mark = write_manual_watch_state(database->connection(), url, episode_number, state);
  if (!mark) return pass(mark);
  return manual_watch_mark_view(*mark);
}

// The expected revision goes to storage together with the episode keys; nothing is compared here.
Result<void> clear_manual_watch(const std::filesystem::path& data_root, std::string_view url,
                                std::string_view expected_revision, std::span<const std::string> episode_keys) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  return storage::delete_manual_watch_marks(database->connection(), url, episode_keys, expected_revision);
}

Result<storage::ObservationStatus> read_local_observations(const std::filesystem::path& data_root,
                                                           std::string_view url) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  return storage::read_observation_status(database->connection(), url);
}

// Reads two hex digits per byte, high digit first: "0a" becomes 0 * 16 + 10 = 10 and "ff" becomes
// 255. Uppercase digits are refused.
Result<storage::AcknowledgementRequestId> parse_acknowledgement_id(std::string_view text) {
  storage::AcknowledgementRequestId id{};
  // The exact length check keeps both indices in the loop within the text and rules out missing or
  // extra digits.
  if (text.size() != 2 * id.size()) return base::fail(kInvalidAcknowledgementIdentity);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return base::fail(kInvalidAcknowledgementIdentity);
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

// The first value that doesn't parse ends the call, so one bad event id rejects the whole
// acknowledgement before anything is stored.
Result<storage::AcknowledgementOutcome> acknowledge_local_observations(const std::filesystem::path& data_root,
                                                                       std::string_view url,
                                                                       std::string_view presence_token,
                                                                       std::string_view observation_sequence,
                                                                       std::string_view request_id,
                                                                       std::span<const std::string> event_ids) {
  auto id = parse_acknowledgement_id(request_id);
  if (!id) return pass(id);
  // Events keep the caller's order and any duplicates; an empty list is passed on as empty.
  std::vector<std::int64_t> events;
  events.reserve(event_ids.size());
  for (const auto& text : event_ids) {
    auto event = storage::parse_i64(text);
    if (!event) return pass(event);
    events.push_back(*event);
  }
  auto presence = storage::parse_i64(presence_token);
  if (!presence) return pass(presence);
  auto sequence = storage::parse_i64(observation_sequence);
  if (!sequence) return pass(sequence);
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  return storage::store_observation_acknowledgement(database->connection(), url, *presence, *sequence, *id, events);
}

}  // namespace keldo::library
