/*
 * Reads a download request out of the ledger, shapes it for display, and carries out the changes
 * made to requests: cancelling, requeueing and compacting. Requests and items are joined by
 * interest rows, so one item can serve several requests; cancelling and compacting therefore check
 * that nobody else needs an item before they end or delete it. Each function that touches the
 * ledger works in a transaction of its own and commits it on success, while the display functions
 * work only on the status already read.
 */
#include "downloads/requests.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "downloads/ledger.hpp"
#include "downloads/row_steps.hpp"
#include "storage/download_notifications.hpp"

namespace keldo::downloads {

namespace {

using rows::pass;

using records::EpisodeDownloadPhase;
using records::EpisodeDownloadProgress;

// Both "running" and "cancelling" show as downloading, since a cancelling item has not reached its
// final state yet. States without a phase of their own, such as "paused", "interrupted" and
// "verify", fall through to queued; the job's flags and message tell them apart.
EpisodeDownloadPhase phase_of(std::string_view state) {
  if (state == "failed") return EpisodeDownloadPhase::failed;
  if (state == "running" || state == "cancelling") return EpisodeDownloadPhase::downloading;
  if (state == "completed") return EpisodeDownloadPhase::completed;
  if (state == "cancelled") return EpisodeDownloadPhase::cancelled;
  return EpisodeDownloadPhase::queued;
}

std::uint64_t decimal_or_zero(std::string_view text) { return base::parse_unsigned_decimal(text).value_or(0); }

bool any_reason(const DownloadRequestStatus& status, std::string_view word) {
  return std::any_of(status.items.begin(), status.items.end(),
                     [&](const DownloadItemStatus& item) { return item.reason && *item.reason == word; });
}

bool any_state(const DownloadRequestStatus& status, std::initializer_list<std::string_view> states) {
  return std::any_of(status.items.begin(), status.items.end(), [&](const DownloadItemStatus& item) {
    return std::find(states.begin(), states.end(), item.state) != states.end();
  });
}

// The order of the tests is the priority of the messages, and the first match wins. Item problems
// come before the request's own state, so an active request with one running and one paused item
// reports the pause. The compacted test must come first because such a request has lost its
// interest rows and has no items left to judge.
std::string status_message(const DownloadRequestStatus& status) {
  if (status.details_compacted) return "Esito precedente conservato; dettagli del download compattati.";
  if (any_state(status, {"verify"})) return "File da verificare: nessuna riproduzione automatica.";
  if (any_reason(status, reason::resume_unverified))
    return "Ripresa non verificata: parziale conservato. Riprova per iniziare un nuovo tentativo.";
  if (any_reason(status, reason::resume_transient))
    return "Ripresa temporaneamente non disponibile: parziale conservato. Riprova quando pronto.";
  if (any_reason(status, reason::space_unavailable))
    return "Spazio insufficiente o volume non disponibile: riprova quando pronto.";
  if (any_reason(status, reason::hard_links_unsupported))
    return "Il volume della libreria non supporta i collegamenti fisici (FAT, exFAT): scegli un'altra cartella e "
           "riprova.";
  if (any_state(status, {"paused", "interrupted"})) return "Download in pausa o interrotto: riprova quando pronto.";
  if (status.state == "active") return "Download in corso o in attesa.";
  // Tested before "done", so a finished request that had nothing to queue does not claim a
  // completed download.
  if (status.terminal_result && *status.terminal_result == "empty") return "Nessun episodio assente da accodare.";
  if (status.state == "done") return "Download completato.";
  return "Download terminato: controlla gli esiti.";
}

}  // namespace

Result<std::optional<DownloadRequestStatus>> read_download_request(Connection& connection,
                                                                   std::string_view request_id) {
  using Found = std::optional<DownloadRequestStatus>;
  // One transaction spans both queries, so the request row and its items come from the same state
  // of the ledger even if another connection writes in between.
  auto transaction = storage::Transaction::deferred(connection);
  if (!transaction) return pass(transaction);
  auto head = connection.prepare(
      "SELECT source_url,presence,kind,state,terminal_result,details_compacted FROM download_request "
      "WHERE request_id=?");
  if (!head) return pass(head);
  if (auto b = head->bind_all(request_id); !b) return pass(b);
  auto row = head->step();
  if (!row) return pass(row);
  // An unknown request is an empty success, not an error; cancel_request_in_ledger treats the same
  // case as a failure.
  if (!*row) {
    if (auto c = transaction->commit(); !c) return pass(c);
    return Found{};
  }
  DownloadRequestStatus status;
  status.request_id = std::string(request_id);
  status.source_url = head->column_text(0);
  status.presence = std::to_string(head->column_int64(1));
  status.kind = head->column_text(2);
  status.state = head->column_text(3);
  status.terminal_result = head->column_optional_text(4);
  status.details_compacted = head->column_int64(5) != 0;

  // The join does not ask for an active interest, so a cancelled request still lists its items.
  // The inner count does, and it spans all requests that want the item, not just this one.
  auto items = connection.prepare(
      "SELECT x.id,x.episode_key,x.state,x.reason,x.received,x.total,(SELECT count(*) FROM download_interest z "
      "WHERE z.item_id=x.id AND z.active=1) FROM download_interest i JOIN download_item x ON x.id=i.item_id "
      "WHERE i.request_id=? ORDER BY x.id");
  if (!items) return pass(items);
  if (auto b = items->bind_all(request_id); !b) return pass(b);
  while (true) {
    auto next = items->step();
    if (!next) return pass(next);
    if (!*next) break;
    DownloadItemStatus item;
    item.id = std::to_string(items->column_int64(0));
    item.episode_key = items->column_text(1);
    item.state = items->column_text(2);
    item.reason = items->column_optional_text(3);
    item.received = std::to_string(items->column_int64(4));
    // A total that is NULL stays empty, which keeps an unknown size apart from a size of zero.
    if (auto total = items->column_optional_int64(5)) item.total = std::to_string(*total);
    item.active_interests = items->column_int64(6);
    status.items.push_back(std::move(item));
  }
  if (auto c = transaction->commit(); !c) return pass(c);
  return Found{std::move(status)};
}

DownloadJobStatus download_status_view(const DownloadRequestStatus& status) {
  DownloadJobStatus job;
  job.job_id = status.request_id;
  job.retryable = any_state(status, {"paused", "interrupted"});
  job.needs_verification = any_state(status, {"verify"});
  // The count includes this request's own active interest, so a count of 1 is not sharing.
  job.shared = std::any_of(status.items.begin(), status.items.end(),
                           [](const DownloadItemStatus& item) { return item.active_interests > 1; });
  if (status.kind == kKindTarget && !status.items.empty()) job.target_episode = status.items.front().episode_key;
  job.running = status.state == "active";
  job.cancel_requested = status.state == "cancelled";
  for (const auto& item : status.items) {
    EpisodeDownloadProgress row;
    row.episode_number = item.episode_key;
    row.phase = phase_of(item.state);
    row.downloaded_bytes = decimal_or_zero(item.received);
    if (item.total) row.total_bytes = base::parse_unsigned_decimal(*item.total);
    row.message = item.reason;
    job.episodes.push_back(std::move(row));
  }
  // The summary exists only once the request has stopped being active. It copies the episode rows,
  // so it has to be built after the loop above has filled them.
  if (!job.running) {
    DownloadSummary summary;
    summary.cancelled = job.cancel_requested;
    summary.episodes = job.episodes;
    summary.failed = static_cast<std::uint64_t>(std::count_if(
        job.episodes.begin(), job.episodes.end(),
        [](const EpisodeDownloadProgress& row) { return row.phase == EpisodeDownloadPhase::failed; }));
    job.summary = std::move(summary);
  }
  job.message = status_message(status);
  job.details_compacted = status.details_compacted;
  job.terminal_result = status.terminal_result;
  job.replayed = status.replayed;
  return job;
}

// Returns the item and attempt numbers of the running downloads that must now stop. Suppose the
// request wants item 4 (queued), item 7 (running, attempt 2) and item 9 (running, also wanted by
// another request): 4 becomes cancelled, 7 becomes cancelling and is returned as (7, 2), and 9 is
// left alone.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> cancel_request_in_ledger(Connection& connection,
                                                                                   std::string_view request_id,
                                                                                   std::int64_t now) {
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // The write lock is taken before the state is read, so no other connection can finish or change
  // the request between the check and the updates.
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto state = connection.prepare("SELECT state FROM download_request WHERE request_id=?");
  if (!state) return pass(state);
  if (auto b = state->bind_all(request_id); !b) return pass(b);
  auto row = state->step();
  if (!row) return pass(row);
  if (!*row) return std::unexpected(base::text_error(kUnknownRequestText));
  // Cancelling a request that is no longer active changes nothing and returns no pairs, so
  // repeating the call does no harm.
  if (state->column_text(0) != "active") {
    if (auto c = transaction->commit(); !c) return pass(c);
    return Pairs{};
  }
  // The item numbers must be collected before the next update, which clears the active flag this
  // query selects by.
  auto wanted = rows::ids(connection, "SELECT item_id FROM download_interest WHERE request_id=? AND active=1 ORDER BY item_id",
                       request_id);
  if (!wanted) return pass(wanted);
  if (auto r = connection.execute("UPDATE download_interest SET active=0 WHERE request_id=?", request_id); !r)
    return pass(r);
  if (auto r = connection.execute(
          "UPDATE download_request SET state='cancelled',terminal_result='cancelled',finished_at=? WHERE request_id=?",
          now, request_id);
      !r)
    return pass(r);
  Pairs stopping;
  for (const std::int64_t id : *wanted) {
    // This request's interests are already inactive here, so an active one that remains belongs to
    // another request and the item must go on.
    auto shared = item_has_active_interest(connection, id);
    if (!shared) return pass(shared);
    if (*shared) continue;
    auto item = read_item_state(connection, id);
    if (!item) return pass(item);
    if (!*item) continue;
    const std::string& s = (*item)->state;
    // Only a running item passes through "cancelling". Waiting items are ended at once, and items
    // in other states, such as "completed", "failed" or "verify", keep the state they have.
    if (s == "running") {
      if (auto r = connection.execute("UPDATE download_item SET state='cancelling' WHERE id=? AND state='running'", id);
          !r)
        return pass(r);
      stopping.emplace_back(id, (*item)->attempt);
    } else if (s == "queued" || s == "paused" || s == "interrupted") {
      if (auto r = connection.execute("UPDATE download_item SET state='cancelled' WHERE id=?", id); !r) return pass(r);
    }
  }
  if (auto c = transaction->commit(); !c) return pass(c);
  return stopping;
}

// Puts the paused and interrupted items of an active request back in the queue and clears their
// reason. Items that hold a proof are left out, as are those whose series row is gone or now
// carries a different presence token. When no item qualifies the call still succeeds.
Result<void> requeue_download_items(Connection& connection, std::string_view request_id) {
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);
  auto changed = connection.execute(
      "UPDATE download_item SET state='queued',reason=NULL WHERE state IN ('paused','interrupted') AND proof IS NULL "
      "AND id IN (SELECT i.item_id FROM download_interest i JOIN download_request r ON r.request_id=i.request_id "
      "WHERE i.request_id=? AND i.active=1 AND r.state='active') "
      "AND EXISTS(SELECT 1 FROM anime_urls a WHERE a.url=download_item.source_url "
      "AND a.presence_token=download_item.presence)",
      request_id);
  if (!changed) return pass(changed);
  return transaction->commit();
}

Result<void> compact_download_ledger(Connection& connection, std::int64_t now) {
  // Keeps the subtraction below from overflowing: the smallest time accepted gives a cutoff of
  // exactly the lowest 64-bit value.
  if (now < std::numeric_limits<std::int64_t>::min() + kCompactionAgeSeconds)
    return std::unexpected(base::text_error(kCompactionDateText));
  const std::int64_t cutoff = now - kCompactionAgeSeconds;
  auto transaction = storage::Transaction::immediate(connection);
  if (!transaction) return pass(transaction);

  // A finished request is chosen when it ended before the cutoff or falls outside the newest ones
  // kept by count, so being recent does not save it once enough newer ones exist. Requests already
  // compacted still take places in that ranking. A single item with a proof, an active state or an
  // attempt row holds back the whole request.
  auto select = connection.prepare(
      std::string("SELECT r.request_id FROM download_request r WHERE r.state<>'active' AND r.details_compacted=0 "
                  "AND (r.finished_at<?1 OR r.request_id NOT IN (SELECT n.request_id FROM download_request n "
                  "WHERE n.state<>'active' ORDER BY n.finished_at DESC,n.request_id DESC LIMIT ?2)) "
                  "AND NOT EXISTS(SELECT 1 FROM download_interest i JOIN download_item x ON x.id=i.item_id "
                  "WHERE i.request_id=r.request_id AND (x.proof IS NOT NULL OR x.state IN (") +
      kActiveItemStateList +
      ") OR EXISTS(SELECT 1 FROM download_attempt a WHERE a.item_id=x.id))) "
      "ORDER BY r.finished_at,r.request_id");
  if (!select) return pass(select);
  if (auto b = select->bind_all(cutoff, kFinishedRequestsKept); !b) return pass(b);
  std::vector<std::string> compacted;
  // The numbers are gathered before anything is deleted, because the query reads the interest
  // table that the next loop changes.
  while (true) {
    auto row = select->step();
    if (!row) return pass(row);
    if (!*row) break;
    compacted.push_back(select->column_text(0));
  }
  for (const auto& id : compacted) {
    // Only the links to the items go; the request row stays with its final result, so it can still
    // be read afterwards.
    if (auto r = connection.execute("DELETE FROM download_interest WHERE request_id=?", id); !r) return pass(r);
    if (auto r = connection.execute("UPDATE download_request SET details_compacted=1 WHERE request_id=?", id); !r)
      return pass(r);
  }
  // Runs after the interests are removed, since that is what leaves items without a request. An
  // item shared with a request that was not compacted still has an interest and stays. So does one
  // with a settings row whose key is the notification prefix followed by the item's number.
  auto deleted = connection.execute(
      "DELETE FROM download_item WHERE proof IS NULL AND state IN ('completed','cancelled','failed') "
      "AND NOT EXISTS(SELECT 1 FROM download_interest i WHERE i.item_id=download_item.id) "
      "AND NOT EXISTS(SELECT 1 FROM download_attempt a WHERE a.item_id=download_item.id) "
      "AND NOT EXISTS(SELECT 1 FROM settings s WHERE s.key=?||download_item.id)",
      std::string_view(storage::kPendingNotificationPrefix));
  if (!deleted) return pass(deleted);
  return transaction->commit();
}

}  // namespace keldo::downloads
