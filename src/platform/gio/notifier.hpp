// Desktop notifications (freedesktop notifications over the session D-Bus, through libnotify).
//
// `Notifier::show` sends one notification: the summary as plain text (every server shows it as it is), the body
// escaped for markup only when the server says it renders markup ("body-markup"), so "Tom & Jerry" never shows
// as "Tom &amp; Jerry". The call is bounded: a notification service that does not answer costs the caller at
// most `call_bound`, never D-Bus's default 25 seconds (the stuck call finishes on a helper thread, and until it
// has, later calls fail at once instead of piling up). Without a session bus the typed error `no_session_bus`
// comes back; the caller logs it and goes on. Thread-safe: calls are serialised.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::platform {

enum class NotifierErrorKind {
  no_session_bus,       // no D-Bus session to talk to
  service_unavailable,  // the bus has no notification service
  timed_out,            // the service did not answer within the bound (or an earlier call is still stuck)
  failed,               // any other failure of the call
};

struct NotifierError {
  NotifierErrorKind kind = NotifierErrorKind::failed;
  std::string detail;
  base::Error to_error() const;
};

struct NotifierOptions {
  std::string app_name = "Kel-Do";
  std::string desktop_entry = "local.keldo.desk.vx";
  std::chrono::milliseconds call_bound{3000};
};

class Notifier {
 public:
  explicit Notifier(NotifierOptions options = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::expected<void, NotifierError> show(std::string_view summary, std::string_view body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A text as a notification may carry it: control characters dropped (below U+0020 but tab and line feed, and
// U+007F to U+009F), cut after 200 kept characters.
std::string notification_text(std::string_view text);
// `notification_text` with &, <, >, " and ' escaped as entities (the ampersand first).
std::string xml_escape(std::string_view text);

}  // namespace keldo::platform
