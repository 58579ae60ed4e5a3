// follow_runner: follows the series of a data root with the real download coordinator and follow scheduler, as
// the desktop program does, and shows what each pass did.
//
//   follow_runner --data-root DIR [--passes N] [--wait-ms M]
//
// Starts the download coordinator on the library of DIR with the desktop's notification sink, then the follow
// scheduler, M milliseconds apart between passes (default 60000, the program's own wait). Prints one line per
// finished pass, flushed:
//   pass N runtime_running=true
//   pass N runtime_running=false error=TEXT
// and stops after N passes (when given) or on SIGINT or SIGTERM: the scheduler first, then the coordinator (a
// download still running ends interrupted and continues at the next start). Then it prints "stopped" and exits 0;
// it exits 1 when the coordinator or the scheduler cannot start (the reason on standard error), 2 on bad usage.
// The diagnostics go to KEL_DO_DIAGNOSTICS_DIR when set, else to DIR/logs; the network variables are read as the
// programs read them.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "downloads/download_coordinator.hpp"
#include "downloads/follow_scheduler.hpp"
#include "downloads/gio/desktop_notification_sink.hpp"
#include "platform/gio/notifier.hpp"
#include "storage/diagnostics.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: follow_runner --data-root DIR [--passes N] [--wait-ms M]\n");
  return 2;
}

bool parse_count(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

int fail(const char* what, const keldo::base::Error& error) {
  std::fprintf(stderr, "follow_runner: %s: %s\n", what, error.internal.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root;
  std::uint64_t passes = 0;  // 0: until a signal
  std::uint64_t wait_ms = 60'000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--data-root") root = value;
    else if (arg == "--passes" && parse_count(value, passes)) continue;
    else if (arg == "--wait-ms" && parse_count(value, wait_ms)) continue;
    else return usage();
  }
  if (root.empty() || !root.is_absolute()) return usage();

  // Every thread started below inherits the blocked set, so the signals reach only the wait at the end. SIGUSR1
  // is the scheduler thread's own word that the last pass is done.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const char* logs_env = std::getenv("KEL_DO_DIAGNOSTICS_DIR");
  const std::filesystem::path logs = logs_env && *logs_env ? std::filesystem::path(logs_env) : root / "logs";
  auto log = keldo::storage::open_diagnostic_log(logs, "follow_runner", "follow_runner");
  if (!log) return fail("diagnostics", log.error());

  keldo::downloads::CoordinatorOptions coordinator_options;
  coordinator_options.log = keldo::storage::begin_diagnostic_operation(*log, "follow_downloads");
  auto coordinator = keldo::downloads::start_download_coordinator(root, coordinator_options);
  if (!coordinator) return fail("download coordinator", coordinator.error());
  auto sink = keldo::downloads::desktop_notification_sink(std::make_shared<keldo::platform::Notifier>(),
                                                          coordinator_options.log);
  if (auto installed = keldo::downloads::set_notification_sink(**coordinator, sink); !installed)
    return fail("notifications", installed.error());

  keldo::downloads::FollowSchedulerOptions options;
  options.timing.pass_wait = std::chrono::milliseconds(wait_ms);
  options.on_pass = [passes](std::uint64_t pass, const keldo::base::Result<void>& result) {
    if (result) {
      std::printf("pass %llu runtime_running=true\n", static_cast<unsigned long long>(pass));
    } else {
      std::printf("pass %llu runtime_running=false error=%s\n", static_cast<unsigned long long>(pass),
                  result.error().internal.c_str());
    }
    std::fflush(stdout);
    if (passes != 0 && pass == passes) ::kill(::getpid(), SIGUSR1);
  };
  auto scheduler = keldo::downloads::start_follow_scheduler(root, **coordinator, std::move(options));
  if (!scheduler) return fail("follow scheduler", scheduler.error());

  int signal = 0;
  while (sigwait(&stops, &signal) != 0) {
  }
  keldo::downloads::stop_follow_scheduler(**scheduler);
  scheduler->reset();
  keldo::downloads::stop_download_coordinator(**coordinator);
  coordinator->reset();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
