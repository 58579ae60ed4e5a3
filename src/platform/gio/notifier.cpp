/*
 * Shows desktop notifications through libnotify without letting a slow service hold the caller
 * longer than call_bound. Notifier::show starts a detached thread that runs send_once and waits
 * for its result in a shared Call. If the wait runs out, the thread goes on alone, and in_flight
 * turns further calls away until it has finished. The text helpers at the end clean and escape
 * strings on their own; show does not call them.
 */
#include "platform/gio/notifier.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.hpp"

namespace keldo::platform {
namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b"
// becomes "a&lt;b".
std::string entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

NotifierError error_of(NotifierErrorKind kind, std::string detail) { return NotifierError{kind, std::move(detail)}; }

// Takes ownership: the error is freed here and must not be used afterwards. Null gives "unknown
// error".
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One notification, start to end; runs on a helper thread, so it may block as long as D-Bus lets it.
std::expected<void, NotifierError> send_once(const NotifierOptions& options, const std::string& summary,
                                             const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(error_of(NotifierErrorKind::no_session_bus, take_message(error)));
  // The connection was only a probe that tells a missing bus apart from later failures, so its
  // reference is dropped at once.
  g_object_unref(bus);

  static std::once_flag init_once;
  static bool initialised = false;
  // Runs once per process, so the first caller's app_name stays in force for all notifiers, and a
  // failed start is not tried again.
  std::call_once(init_once, [&] { initialised = notify_init(options.app_name.c_str()) != FALSE; });
  if (!initialised) return std::unexpected(error_of(NotifierErrorKind::failed, "libnotify could not start"));

  char* name = nullptr;
  if (notify_get_server_info(&name, nullptr, nullptr, nullptr) == FALSE)
    return std::unexpected(error_of(NotifierErrorKind::service_unavailable, "no notification service answers"));
  g_free(name);
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next)
    if (c->data != nullptr && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);

  // A service that reads markup needs the body escaped; one that does not would show the entities
  // literally.
  const std::string shown_body = markup ? entities(body) : body;
  NotifyNotification* n = notify_notification_new(summary.c_str(), shown_body.c_str(), nullptr);
  if (n == nullptr) return std::unexpected(error_of(NotifierErrorKind::failed, "the notification could not be made"));
  // The new variant is floating and the notification takes it over, so it is not released here.
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(options.desktop_entry.c_str()));
  const gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown == FALSE) {
    const bool unknown = error != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    return std::unexpected(
        error_of(unknown ? NotifierErrorKind::service_unavailable : NotifierErrorKind::failed, take_message(error)));
  }
  return {};
}

// Owned jointly by the waiting caller and the helper thread. After a timeout the thread can still
// store its result, and the last owner frees it.
struct Call {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::expected<void, NotifierError> result;
};

}  // namespace

base::Error NotifierError::to_error() const {
  const char* what = "notification failed";
  switch (kind) {
    case NotifierErrorKind::no_session_bus: what = "no D-Bus session bus"; break;
    case NotifierErrorKind::service_unavailable: what = "no notification service"; break;
    case NotifierErrorKind::timed_out: what = "the notification service did not answer in time"; break;
    case NotifierErrorKind::failed: break;
  }
  return base::Error{std::string(what) + ": " + detail, std::nullopt};
}

struct Notifier::State {
  NotifierOptions options;
  // Held through the whole of show, so calls on one Notifier run one after another and no second
  // call slips between the test of in_flight and its raising.
  std::mutex calls;
  // Raised while a call runs on its helper thread, also after the caller stopped waiting for it.
  std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
};

Notifier::Notifier(NotifierOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

Notifier::~Notifier() = default;

std::expected<void, NotifierError> Notifier::show(std::string_view summary, std::string_view body) {
  std::lock_guard serial(state_->calls);
  if (state_->in_flight->load())
    return std::unexpected(error_of(NotifierErrorKind::timed_out, "an earlier notification has not returned yet"));
  auto call = std::make_shared<Call>();
  auto in_flight = state_->in_flight;
  in_flight->store(true);
  // Everything is captured by value because the thread may outlive the caller's string views and
  // even the Notifier. It holds in_flight itself, not the State.
  std::thread([call, in_flight, options = state_->options, s = std::string(summary), b = std::string(body)] {
    auto result = send_once(options, s, b);
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(result);
      call->done = true;
    }
    call->done_cv.notify_all();
    in_flight->store(false);
  }).detach();
  std::unique_lock lock(call->mutex);
  // The predicate covers a result that arrives before the wait begins as well as spurious
  // wake-ups.
  if (!call->done_cv.wait_for(lock, state_->options.call_bound, [&] { return call->done; }))
    return std::unexpected(error_of(NotifierErrorKind::timed_out,
                                    "no answer within " + std::to_string(state_->options.call_bound.count()) + " ms"));
  return call->result;
}

// Keeps at most 200 code points; dropped ones do not count. The loop relies on decode_code_point
// moving pos forward also when it finds no valid character.
std::string notification_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < 200) {
    const std::size_t start = pos;
    auto cp = base::decode_code_point(text, pos);
    if (!cp) continue;  // not UTF-8: dropped
    const char32_t c = *cp;
    // Drops control characters other than tab and newline, including DEL and 0x80 to 0x9F:
    // "a\r\nb" becomes "a\nb".
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
    // Copies the original bytes of one whole character, so the cut cannot split a UTF-8 sequence.
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  return out;
}

// Cutting comes before escaping, so no entity is cut in half and the result may be longer than
// 200: 200 ampersands give 1000 bytes.
std::string xml_escape(std::string_view text) { return entities(notification_text(text)); }

}  // namespace keldo::platform
