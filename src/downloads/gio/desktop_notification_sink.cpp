/*
 * Sends each download notice to the platform notifier and sorts a failed send into an expected
 * absence or a real failure for the diagnostic log. The flag that keeps absences to one log entry
 * belongs to the sink object, so each sink made by the factory counts its own.
 */
#include "downloads/gio/desktop_notification_sink.hpp"

#include <atomic>

namespace keldo::downloads {
namespace {

class DesktopSink final : public NotificationSink {
 public:
  DesktopSink(std::shared_ptr<platform::Notifier> notifier, storage::DiagnosticOperation log)
      : notifier_(std::move(notifier)), log_(std::move(log)) {}

  base::Result<void> show(const records::Notice& notice) override {
    auto shown = notifier_->show(platform::notification_text(notice.series),
                                 "Episodio " + platform::notification_text(notice.episode) + " pronto");
    if (shown) {
      absence_logged_ = false;
      return {};
    }
    base::Error error = shown.error().to_error();
    const auto kind = shown.error().kind;
    if (kind == platform::NotifierErrorKind::no_session_bus || kind == platform::NotifierErrorKind::service_unavailable) {
      // `exchange` returns the previous value, so of several calls failing at once only one logs;
      // the success path above clears the flag again.
      if (!absence_logged_.exchange(true)) {
        base::json::Object details;
        details.push_back("error", storage::redact_text(error.internal));
        storage::log_diagnostic_phase(log_, "download_notification", "unavailable", std::move(details));
      }
    } else {
      storage::log_diagnostic_failure(log_, "download_notification", error);
    }
    // Moved out only here, because both logging branches still read `error`.
    return std::unexpected(std::move(error));
  }

 private:
  std::atomic<bool> absence_logged_{false};
  std::shared_ptr<platform::Notifier> notifier_;
  storage::DiagnosticOperation log_;
};

}  // namespace

std::shared_ptr<NotificationSink> desktop_notification_sink(std::shared_ptr<platform::Notifier> notifier,
                                                           storage::DiagnosticOperation log) {
  return std::make_shared<DesktopSink>(std::move(notifier), std::move(log));
}

}  // namespace keldo::downloads
