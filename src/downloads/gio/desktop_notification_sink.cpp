#include "downloads/gio/desktop_notification_sink.hpp"

namespace keldo::downloads {
namespace {

class DesktopSink final : public NotificationSink {
 public:
  DesktopSink(std::shared_ptr<platform::Notifier> notifier, storage::DiagnosticOperation log)
      : notifier_(std::move(notifier)), log_(std::move(log)) {}

  base::Result<void> show(const records::Notice& notice) override {
    auto shown = notifier_->show(platform::notification_text(notice.series),
                                 "Episodio " + platform::notification_text(notice.episode) + " pronto");
    if (shown) return {};
    base::Error error = shown.error().to_error();
    storage::log_diagnostic_failure(log_, "download_notification", error);
    return std::unexpected(std::move(error));
  }

 private:
  std::shared_ptr<platform::Notifier> notifier_;
  storage::DiagnosticOperation log_;
};

}  // namespace

std::shared_ptr<NotificationSink> desktop_notification_sink(std::shared_ptr<platform::Notifier> notifier,
                                                           storage::DiagnosticOperation log) {
  return std::make_shared<DesktopSink>(std::move(notifier), std::move(log));
}

}  // namespace keldo::downloads
