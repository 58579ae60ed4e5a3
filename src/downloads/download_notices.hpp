// Download notifications: the pending notices a completion leaves in the settings table, delivered one at a
// time to the sink the desktop program installed, each at most once.
//
// `deliver_pending_notification` claims the first pending row (in key order) in one immediate transaction while
// it holds the process-wide notification lock that the on/off switch takes too, and shows its notice only when
// the item is still completed, notifications are on, the claim is new and nothing is stopping. A row that is not
// a valid notice is consumed as well (its claimed row written when its id part parses) and logged once, so one
// bad row never blocks the rows after it. `run_notification_loop` is the body of "kel-do-notifications": at most
// one delivery a pace (150 ms), until the exiting flag or the stop flag is raised.
//
// The desktop's sink (downloads/gio/desktop_notification_sink.hpp) shows the notices; a failure of a sink counts as
// delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "records/download_records.hpp"
#include "storage/diagnostics.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

inline constexpr std::chrono::milliseconds kNotificationPace{150};

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual base::Result<void> show(const records::Notice& notice) = 0;
};

// The coordinator's one sink, replaced at any time; deliveries copy it out and let go of the lock.
class NotificationSinkSlot {
 public:
  // "Notifiche non disponibili" when the slot's lock is broken.
  base::Result<void> install(std::shared_ptr<NotificationSink> sink);
  // The installed sink, none when there is none or the lock is broken.
  std::shared_ptr<NotificationSink> current();

 private:
  base::BreakableMutex<std::shared_ptr<NotificationSink>> sink_;
};

// Delivers at most one notice; true when a row was handled (shown, dropped or consumed as malformed).
base::Result<bool> deliver_pending_notification(storage::Connection& connection, NotificationSink* sink,
                                                const std::atomic<bool>& stop,
                                                const storage::DiagnosticOperation& log = {});

struct NotificationLoop {
  NotificationSinkSlot* slot = nullptr;
  // The connection for a delivery; it may be the same one each time (the loop keeps none of its own).
  std::function<base::Result<storage::Connection*>()> open_connection;
  const std::atomic<bool>* stop = nullptr;
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  std::chrono::milliseconds pace = kNotificationPace;
  storage::DiagnosticOperation log;
  // Where a stop is announced (the coordinator's wake-up), so the loop ends at once rather than after its pace;
  // without them the loop sees a stop at the end of its pace.
  std::mutex* wake_mutex = nullptr;
  std::condition_variable* wake = nullptr;
};

// Runs until the exiting flag or `*stop` is raised; errors of a pass are dropped and the next pass tries again.
void run_notification_loop(const NotificationLoop& loop);

}  // namespace keldo::downloads
