// notify_probe: sends one desktop notification with the program's notifier and prints the outcome.
//
//   notify_probe [--bound MS] SUMMARY BODY
//   notify_probe --notice SERIES EPISODE      (through the desktop's download notification sink)
//
// Prints "shown" or "error KIND: DETAIL" (KIND no_session_bus, service_unavailable, timed_out, failed; the sink
// prints "error: TEXT"), then "elapsed_ms N"; exits 0 when shown, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "downloads/gio/desktop_notification_sink.hpp"
#include "platform/gio/notifier.hpp"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--notice") {
    auto sink = keldo::downloads::desktop_notification_sink(std::make_shared<keldo::platform::Notifier>());
    auto shown = sink->show(keldo::records::Notice{argv[2], argv[3]});
    if (shown) std::printf("shown\n");
    else std::printf("error: %s\n", shown.error().internal.c_str());
    std::fflush(stdout);
    std::_Exit(shown ? 0 : 1);
  }
  keldo::platform::NotifierOptions options;
  int i = 1;
  if (argc > 2 && std::string(argv[1]) == "--bound") {
    options.call_bound = std::chrono::milliseconds(std::atoi(argv[2]));
    i = 3;
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: notify_probe [--bound MS] SUMMARY BODY\n");
    return 2;
  }
  keldo::platform::Notifier notifier(options);
  const auto started = std::chrono::steady_clock::now();
  auto shown = notifier.show(argv[i], argv[i + 1]);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (shown) {
    std::printf("shown\n");
  } else {
    static const char* kNames[] = {"no_session_bus", "service_unavailable", "timed_out", "failed"};
    std::printf("error %s: %s\n", kNames[static_cast<int>(shown.error().kind)], shown.error().detail.c_str());
  }
  std::printf("elapsed_ms %lld\n", static_cast<long long>(elapsed));
  std::fflush(stdout);
  // A call still stuck on its helper thread must not keep the probe alive.
  std::_Exit(shown ? 0 : 1);
}
