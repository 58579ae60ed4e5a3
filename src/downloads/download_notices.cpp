/*
 * Takes pending notices out of the settings table and hands them to the installed sink, one per
 * pass. A pass reads a row, decides whether it still deserves showing, writes the claimed row and
 * deletes the pending one, and calls the sink after the commit. The loop copies the sink out of
 * its slot, runs one pass on a connection from its caller, then waits out the pace or a stop.
 */
#include "downloads/download_notices.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "base/exiting.hpp"
#include "base/text.hpp"
#include "downloads/ledger.hpp"
#include "storage/download_notifications.hpp"

namespace keldo::downloads {
namespace {

// Refuses the empty string and signs before the number is parsed, so a bare prefix or "-5" is no
// id.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool stopping(const std::atomic<bool>& stop) {
  return base::is_exiting() || stop.load(std::memory_order_acquire);
}

}  // namespace

base::Result<void> NotificationSinkSlot::install(std::shared_ptr<NotificationSink> sink) {
  auto guard = sink_.lock();
  if (!guard) return base::fail_user("Notifiche non disponibili");
  **guard = std::move(sink);
  return {};
}

// The returned copy shares ownership, so a sink replaced during a delivery lives until its `show`
// has returned.
std::shared_ptr<NotificationSink> NotificationSinkSlot::current() {
  auto guard = sink_.lock();
  if (!guard) return nullptr;
  return **guard;
}

base::Result<bool> deliver_pending_notification(storage::Connection& connection, NotificationSink* sink,
                                                const std::atomic<bool>& stop,
                                                const storage::DiagnosticOperation& log) {
  auto guard = storage::download_notification_lock().lock();
  if (!guard) return base::fail_user("Notifiche non disponibili");
  if (stopping(stop)) return false;
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  const std::string pending_prefix = storage::kPendingNotificationPrefix;
  // Keys sort as text, not as numbers: the row ending in 10 is handled before the one ending in 9.
  auto stmt = connection.prepare("SELECT key,value FROM settings WHERE key GLOB ? ORDER BY key LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(pending_prefix + "*"); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  const std::string key = stmt->column_text(0);
  const std::string value = stmt->column_text(1);
  // Both columns are copied out by now; the reset ends the read before the same row is deleted
  // below.
  stmt->reset();

  // Validation. A row that fails it would come first again at every pass and hold back every later notice, so it
  // is consumed here and logged once instead of being left in place.
  std::optional<base::Error> invalid;
  std::optional<std::int64_t> item_id;
  std::optional<records::Notice> notice;
  std::string digits;
  if (!key.starts_with(pending_prefix)) {
    invalid = base::text_error("Evento notifica non valido");
  } else {
    digits = key.substr(pending_prefix.size());
    if (!all_digits(digits)) {
      invalid = base::text_error("Identità notifica non valida");
    } else {
      auto id = base::parse_unsigned_decimal(digits);
      // Item ids are signed 64-bit in the ledger: 9223372036854775807 passes, 9223372036854775808
      // parses but is refused here.
      if (!id || *id > static_cast<std::uint64_t>(INT64_MAX)) {
        invalid = base::text_error("Identità notifica non valida");
      } else {
        item_id = static_cast<std::int64_t>(*id);
        auto parsed = records::deserialize_download_notice(value);
        if (!parsed) invalid = parsed.error();
        else notice = std::move(*parsed);
      }
    }
  }

  bool enabled = false;
  bool completed = false;
  if (!invalid) {
    auto on = storage::download_notifications_enabled(connection);
    // A database error, unlike a malformed row, returns before the commit, so the row stays
    // pending for another pass.
    if (!on) return std::unexpected(on.error());
    enabled = *on;
    auto done = item_completed(connection, *item_id);
    if (!done) return std::unexpected(done.error());
    completed = *done;
  }
  bool newly_claimed = false;
  if (item_id) {
    // The claimed row keeps the very digits of the pending key, so the two always name one item.
    auto inserted = connection.execute("INSERT OR IGNORE INTO settings(key,value) VALUES(?,'1')",
                                       std::string(storage::kClaimedNotificationPrefix) + digits);
    if (!inserted) return std::unexpected(inserted.error());
    // The insert changes no row when the item was claimed before; the pending row is still
    // deleted, but nothing is shown a second time.
    newly_claimed = *inserted == 1;
  }
  auto deleted = connection.execute("DELETE FROM settings WHERE key=?", key);
  if (!deleted) return std::unexpected(deleted.error());
  // The claim is committed before the sink is called: a crash in between loses the notice rather
  // than showing it twice, and a slow sink does not hold the database's write lock.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());

  if (invalid) {
    storage::log_diagnostic_failure(log, "download_notification_invalid", *invalid);
    return true;
  }
  if (sink != nullptr && completed && enabled && newly_claimed && !stopping(stop)) (void)sink->show(*notice);
  return true;
}

void run_notification_loop(const NotificationLoop& loop) {
  const base::Clock& clock = loop.clock ? *loop.clock : base::system_clock();
  std::mutex own_mutex;
  std::condition_variable own_wake;
  std::mutex& m = loop.wake_mutex != nullptr ? *loop.wake_mutex : own_mutex;
  std::condition_variable& cv = loop.wake != nullptr ? *loop.wake : own_wake;
  while (!stopping(*loop.stop)) {
    // Without a sink no row is touched, so pending notices wait until one is installed.
    if (std::shared_ptr<NotificationSink> sink = loop.slot->current()) {
      if (auto connection = loop.open_connection())
        (void)deliver_pending_notification(**connection, sink.get(), *loop.stop, loop.log);
    }
    std::unique_lock lock(m);
    // The pace counts from the end of the delivery. The inner loop looks at the stop flag before
    // it first waits and after each wake-up, so a wake-up meant for something else does not
    // shorten the pace.
    const auto until = clock.steady_now() + loop.pace;
    while (!stopping(*loop.stop) && clock.steady_now() < until) clock.wait_until(cv, lock, until);
  }
}

}  // namespace keldo::downloads
