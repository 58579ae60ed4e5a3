// The desktop program's notification sink: the series as the notification's summary and "Episodio N pronto" as
// its body, each cut as `xml_escape` cuts, sent through the platform notifier. A desktop without a session bus
// or a notification service is an expected absence: it is logged once, as a phase without a backtrace, until a
// notification gets through again. Any other failure (a service that does not answer in time) is logged as a
// failure each time. Either way the error is handed back; the delivery counts it as delivered and downloads go on. Linked by the desktop program alone (GIO, libnotify).
#pragma once

#include <memory>

#include "downloads/download_notices.hpp"
#include "platform/gio/notifier.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::downloads {

std::shared_ptr<NotificationSink> desktop_notification_sink(std::shared_ptr<platform::Notifier> notifier,
                                                           storage::DiagnosticOperation log = {});

}  // namespace keldo::downloads
