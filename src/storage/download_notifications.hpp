// The download-notification switch and the pending notices it governs, kept in the settings table.
//
// Notifications are on unless `download.notifications.enabled.v1` holds exactly "false". Switching off drops
// every pending notice for good: each gets its claimed row, so it is never shown later. One process-wide lock
// serialises the switch with the writers of notices.
#pragma once

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

inline constexpr const char* kDownloadNotificationsKey = "download.notifications.enabled.v1";
inline constexpr const char* kPendingNotificationPrefix = "download.notification.pending.";
inline constexpr const char* kClaimedNotificationPrefix = "download.notification.claimed.";

// The process-wide lock the switch and every delivery of a notice hold while they work.
base::BreakableMutex<int>& download_notification_lock();

Result<bool> download_notifications_enabled(Connection& connection);
// "Notifiche non disponibili" when an earlier holder of the notification lock failed inside it.
Result<void> set_download_notifications(Connection& connection, bool enabled);

}  // namespace keldo::storage
