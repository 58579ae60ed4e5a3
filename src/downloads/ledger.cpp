/*
 * Records a download request in SQLite exactly once and answers a repeat of it from the stored
 * rows. The intake checks its input, opens one write transaction, then either replays the stored
 * request or resolves the episode keys, checks the limits and writes the request, its items and
 * the interests linking them. An outcome is returned only after a successful commit. The small
 * queries at the end serve the intake's checks and read single item states.
 */
#include "downloads/ledger.hpp"

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "downloads/row_steps.hpp"

namespace keldo::downloads {

namespace {

using rows::pass;
using rows::refuse;

// Upper-case digits are refused as well, so one id cannot arrive in two spellings and miss its
// stored row.
bool valid_request_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_kind(std::string_view kind) { return kind == kKindTarget || kind == kKindAllMissing || kind == kKindAutomatic; }

using rows::count;

// The stored request of a replay: its digest, state and compaction flag.
struct StoredRequest {
  std::vector<std::uint8_t> digest;
  std::string state;
  bool details_compacted = false;
};

// An unknown id gives an empty optional, not an error; that is how the intake tells a first
// request from a replay.
Result<std::optional<StoredRequest>> read_stored_request(Connection& connection, std::string_view request_id) {
  auto stmt = connection.prepare("SELECT payload_digest,state,details_compacted FROM download_request WHERE request_id=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(request_id); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<StoredRequest>{};
  return std::optional<StoredRequest>{StoredRequest{stmt->column_blob(0), stmt->column_text(1), stmt->column_int64(2) != 0}};
}

Result<std::vector<std::int64_t>> request_item_ids(Connection& connection, std::string_view request_id) {
  return rows::ids(connection, "SELECT item_id FROM download_interest WHERE request_id=? ORDER BY item_id", request_id);
}

// An empty list passes, while a repeated key such as {"1","1"} fails: it would otherwise queue two
// items for one episode, since both lookups run before either insert. The set holds views into
// `keys`, which outlives it.
bool keys_acceptable(const std::vector<std::string>& keys) {
  std::set<std::string_view> seen;
  for (const auto& key : keys)
    if (key.empty() || key.size() > kMaxEpisodeKeyBytes || !seen.insert(key).second) return false;
  return true;
}

}  // namespace

// Builds the exact text that is hashed for replay detection. Source "u", presence 3, kind "k" and
// key "12" give ["u",3,"k",[49,50]]. Any change to this format makes the digests already stored
// differ, and a genuine repeat would then be refused as a reused id.
std::string download_payload_text(std::string_view source_url, std::int64_t presence, std::string_view kind,
                                  std::string_view requested_key) {
  std::string out = "[";
  base::json::append_string(out, source_url);
  out += ',';
  base::json::append_int(out, presence);
  out += ',';
  base::json::append_string(out, kind);
  out += ",[";
  for (std::size_t i = 0; i < requested_key.size(); ++i) {
    if (i > 0) out += ',';
    // The cast keeps bytes above 127 positive where `char` is signed, so the text is the same on
    // every platform.
    base::json::append_uint(out, static_cast<unsigned char>(requested_key[i]));
  }
  out += "]]";
  return out;
}

base::Sha256Digest download_payload_digest(std::string_view source_url, std::int64_t presence, std::string_view kind,
                                           std::string_view requested_key) {
  return base::sha256(download_payload_text(source_url, presence, kind, requested_key));
}

// The digest covers source, presence, kind and requested key, but neither `now` nor the resolved
// keys. A repeat sent later, or after the set of missing episodes has changed, therefore still
// matches its first request.
Result<DownloadIntakeOutcome> run_download_intake(Connection& connection, const DownloadIntakeRequest& request,
                                                  const EpisodeResolution& resolve) {
  if (!valid_request_id(request.request_id) || request.source_url.empty() || request.presence <= 0 ||
      !valid_kind(request.kind))
    return refuse(kInvalidRequestText);
  const auto digest =
      download_payload_digest(request.source_url, request.presence, request.kind, request.requested_key);

  // Immediate mode takes the write lock before the first read. The counts and lookups below then
  // stay true until the inserts, as no other connection can add items in between.
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);

  auto stored = read_stored_request(connection, request.request_id);
  if (!stored) return pass(stored);
  // The replay is settled before the presence, verify and limit checks, so a repeat gets its
  // stored answer even when the series has moved on or the queue is full. `resolve` is not called.
  if (*stored) {
    const auto& row = **stored;
    // Sizes are compared first because `std::equal` with three iterators would read past the end
    // of a shorter stored blob.
    if (row.digest.size() != digest.size() || !std::equal(digest.begin(), digest.end(), row.digest.begin()))
      return refuse(kRequestIdReusedText);
    auto ids = request_item_ids(connection, request.request_id);
    if (!ids) return pass(ids);
    if (auto c = transaction->commit(); !c) return pass(c);
    return DownloadIntakeOutcome{row.state, std::move(*ids), true, row.details_compacted};
  }

  auto current = source_presence_current(connection, request.source_url, request.presence);
  if (!current) return pass(current);
  if (!*current) return refuse(kPresenceNotCurrentText);
  // An item in state 'verify' blocks the whole source, whatever presence that item belongs to.
  auto verifying = source_has_verify_item(connection, request.source_url);
  if (!verifying) return pass(verifying);
  if (*verifying) return refuse(kVerifyPendingText);

  // Runs inside the open transaction on the same connection, so the callback must neither begin
  // nor commit one of its own.
  auto keys = resolve(connection);
  if (!keys) return pass(keys);
  if (!keys_acceptable(*keys)) return refuse(kBadKeysText);
  if (request.kind == kKindTarget && keys->size() != 1) return refuse(kTargetNeedsOneKeyText);

  auto active_requests = count_active_requests(connection);
  if (!active_requests) return pass(active_requests);
  // Runs parallel to `keys`: slot i holds the id of the active item for key i, or nothing when one
  // must be inserted. With three keys, one of them already active, `new_items` is 2 and only those
  // two count against the item limits.
  std::vector<std::optional<std::int64_t>> reused;
  std::int64_t new_items = 0;
  for (const auto& key : *keys) {
    auto found = find_active_item(connection, request.source_url, request.presence, key);
    if (!found) return pass(found);
    if (!*found) ++new_items;
    reused.push_back(*found);
  }
  auto all_items = count_active_items(connection);
  if (!all_items) return pass(all_items);
  auto source_items = count_source_active_items(connection, request.source_url, request.presence);
  if (!source_items) return pass(source_items);
  // Reused items are already counted; an empty request adds nothing and is never refused.
  if ((!keys->empty() && *active_requests >= kMaxActiveRequests) || *all_items + new_items > kMaxActiveItems ||
      *source_items + new_items > kMaxActiveItemsPerPresence)
    return refuse(kQueueLimitText);

  // With no keys the request is stored as already finished: state 'done', result 'empty' and
  // `finished_at` set to `now`. Otherwise both of those columns stay null.
  const bool empty = keys->empty();
  auto inserted = connection.execute(
      "INSERT INTO download_request (request_id,payload_digest,source_url,presence,kind,state,terminal_result,"
      "created_at,finished_at) VALUES (?,?,?,?,?,?,?,?,?)",
      request.request_id, storage::Blob(std::span<const std::uint8_t>(digest)), request.source_url, request.presence,
      request.kind, std::string(empty ? "done" : "active"),
      empty ? std::optional<std::string>("empty") : std::optional<std::string>{}, request.now,
      empty ? std::optional<std::int64_t>(request.now) : std::optional<std::int64_t>{});
  if (!inserted) return pass(inserted);

  std::vector<std::int64_t> ids;
  // Ids are collected in key order, while a replay lists them by item id. If the first key gets
  // new item 12 and the second reuses item 9, this call returns 12, 9 and the replay 9, 12.
  for (std::size_t i = 0; i < keys->size(); ++i) {
    std::int64_t id = 0;
    if (reused[i]) {
      id = *reused[i];
    } else {
      auto item = connection.execute(
          "INSERT INTO download_item (source_url,presence,episode_key,state,created_at) VALUES (?,?,?,'queued',?)",
          request.source_url, request.presence, (*keys)[i], request.now);
      if (!item) return pass(item);
      // Read before the interest insert below, which can change the connection's last row id.
      id = connection.last_insert_rowid();
    }
    auto interest = connection.execute(
        "INSERT INTO download_interest (request_id,item_id,active) VALUES (?,?,1)", request.request_id, id);
    if (!interest) return pass(interest);
    ids.push_back(id);
  }
  if (auto c = transaction->commit(); !c) return pass(c);
  return DownloadIntakeOutcome{empty ? "done" : "active", std::move(ids), false, false};
}

Result<DownloadIntakeOutcome> intake_followed_download(Connection& connection, const DownloadIntakeRequest& request,
                                                       const EpisodeResolution& resolve) {
  return run_download_intake(connection, request, resolve);
}

// `EXISTS` gives a row in either case, so an unknown address reads as false and not as an error.
Result<bool> source_presence_current(Connection& connection, std::string_view source_url, std::int64_t presence) {
  return rows::holds(connection, "SELECT EXISTS(SELECT 1 FROM anime_urls WHERE url=? AND presence_token=?)", source_url,
                presence);
}

Result<bool> source_has_verify_item(Connection& connection, std::string_view source_url) {
  return rows::holds(connection, "SELECT EXISTS(SELECT 1 FROM download_item WHERE source_url=? AND state='verify')",
                source_url);
}

Result<std::int64_t> count_active_requests(Connection& connection) {
  return count(connection, "SELECT count(*) FROM download_request WHERE state='active'");
}

// The state list is spliced in as SQL text because a single bound parameter cannot stand for an
// `IN` list; it must remain a constant and never carry input.
Result<std::int64_t> count_active_items(Connection& connection) {
  return count(connection, std::string("SELECT count(*) FROM download_item WHERE state IN (") + kActiveItemStateList + ")");
}

Result<std::int64_t> count_source_active_items(Connection& connection, std::string_view source_url,
                                               std::int64_t presence) {
  return count(connection,
               std::string("SELECT count(*) FROM download_item WHERE source_url=? AND presence=? AND state IN (") +
                   kActiveItemStateList + ")",
               source_url, presence);
}

// Only active states match, so an episode whose earlier item has left them gets a new item. The
// presence is part of the match: an item from another presence is not reused.
Result<std::optional<std::int64_t>> find_active_item(Connection& connection, std::string_view source_url,
                                                     std::int64_t presence, std::string_view episode_key) {
  return connection.query_int64(
      std::string("SELECT id FROM download_item WHERE source_url=? AND presence=? AND episode_key=? AND state IN (") +
          kActiveItemStateList + ")",
      source_url, presence, episode_key);
}

Result<std::optional<ItemStateAttempt>> read_item_state(Connection& connection, std::int64_t item_id) {
  auto stmt = connection.prepare("SELECT state,attempt FROM download_item WHERE id=?");
  if (!stmt) return pass(stmt);
  if (auto b = stmt->bind_all(item_id); !b) return pass(b);
  auto row = stmt->step();
  if (!row) return pass(row);
  if (!*row) return std::optional<ItemStateAttempt>{};
  return std::optional<ItemStateAttempt>{ItemStateAttempt{stmt->column_text(0), stmt->column_int64(1)}};
}

// Several requests can share one item through the intake's reuse; this stays true while at least
// one of their interests is active.
Result<bool> item_has_active_interest(Connection& connection, std::int64_t item_id) {
  return rows::holds(connection, "SELECT EXISTS(SELECT 1 FROM download_interest WHERE item_id=? AND active=1)", item_id);
}

// False covers both an item in another state and an id with no row; `read_item_state` tells the
// two apart.
Result<bool> item_completed(Connection& connection, std::int64_t item_id) {
  return rows::holds(connection, "SELECT EXISTS(SELECT 1 FROM download_item WHERE id=? AND state='completed')", item_id);
}

}  // namespace keldo::downloads
