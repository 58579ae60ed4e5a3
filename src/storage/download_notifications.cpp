/*
 * Reads and flips the notification switch in the settings table. Switching off also turns pending
 * notices into claimed ones, in the same write scope as the switch, so a failure before the commit
 * leaves both as they were. The lock is taken before the write scope opens.
 */
#include "storage/download_notifications.hpp"

#include "base/breakable_mutex.hpp"
#include "storage/settings.hpp"

namespace keldo::storage {

base::BreakableMutex<int>& download_notification_lock() {
  static base::BreakableMutex<int> lock;
  return lock;
}

Result<bool> download_notifications_enabled(Connection& connection) {
  auto value = get_setting(connection, kDownloadNotificationsKey);
  if (!value) return std::unexpected(value.error());
  return !(*value && **value == "false");
}

Result<void> set_download_notifications(Connection& connection, bool enabled) {
  auto guard = download_notification_lock().lock();
  if (!guard) return base::fail_user("Notifiche non disponibili");
  auto tx = WriteScope::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  auto written = connection.execute(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      kDownloadNotificationsKey, enabled ? "true" : "false");
  if (!written) return std::unexpected(written.error());
  if (!enabled) {
    const std::string pattern = std::string(kPendingNotificationPrefix) + "*";
    // The third argument, 31, is the 1-based position just after the 30-character pending prefix,
    // so "download.notification.pending.ab" yields "download.notification.claimed.ab". This must
    // run before the delete, which removes the rows it selects from.
    auto claimed = connection.execute(
        "INSERT OR IGNORE INTO settings(key,value) SELECT ? || substr(key,?), '1' FROM settings WHERE key GLOB ?",
        kClaimedNotificationPrefix, 31, pattern);
    if (!claimed) return std::unexpected(claimed.error());
    auto dropped = connection.execute("DELETE FROM settings WHERE key GLOB ?", pattern);
    if (!dropped) return std::unexpected(dropped.error());
  }
  return tx->commit();
}

}  // namespace keldo::storage
