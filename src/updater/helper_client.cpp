#include "updater/helper_client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.hpp"
#include "base/text.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;

base::Result<fs::path> helper_executable_path(std::optional<fs::path> program_dir) {
  if (!program_dir) {
    auto running = platform::current_executable_path();
    if (!running) return std::unexpected(running.error());
    if (!running->has_parent_path()) return base::fail("application executable has no parent directory");
    program_dir = running->parent_path();
  }
  for (const fs::path& candidate : {*program_dir / "maintenance" / kHelperFileName, *program_dir / kHelperFileName}) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return base::fail("installed Kel-Do maintenance helper is unavailable");
}

namespace {

base::Result<void> write_request(platform::UniqueFd& input, HelperAction action) {
  if (!input.valid()) return base::fail("helper stdin unavailable");
  const std::string line = encode_helper_request(action);
  auto written = platform::write_all(input.get(), line, "helper stdin");
  if (written) written = platform::write_all(input.get(), "\n", "helper stdin");
  // Closing the input is what tells the helper its request is complete; it happens on every path.
  input = platform::UniqueFd();
  return written;
}

// Splits standard output into lines and hands each whole one on.
class LineReader {
 public:
  LineReader(std::size_t limit, const std::function<base::Result<void>(std::string_view)>& on_line)
      : limit_(limit), on_line_(on_line) {}

  base::Result<void> feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = pending_.find('\n', start);
      if (lf == std::string::npos) break;
      std::size_t end = lf;
      if (end > start && pending_[end - 1] == '\r') --end;
      if (auto line = take(std::string_view(pending_).substr(start, end - start)); !line) return line;
      start = lf + 1;
    }
    pending_.erase(0, start);
    // A line still open can hold one carriage return beyond the limit before its line feed.
    if (pending_.size() > limit_ + 1) return base::fail("helper response exceeds the protocol limit");
    return {};
  }

  // At the end of output, a last line without a line feed still counts.
  base::Result<void> finish() {
    if (pending_.empty()) return {};
    std::string last = std::move(pending_);
    pending_.clear();
    return take(last);
  }

 private:
  base::Result<void> take(std::string_view line) {
    if (line.size() > limit_) return base::fail("helper response exceeds the protocol limit");
    if (!base::json::is_valid_utf8(line)) return base::fail("stream did not contain valid UTF-8");
    return on_line_(line);
  }

  std::size_t limit_;
  const std::function<base::Result<void>(std::string_view)>& on_line_;
  std::string pending_;
};

}  // namespace

base::Result<HelperRun> run_helper_exchange(const fs::path& helper, HelperAction action,
                                            const std::function<void(const UpdateProgress&)>& on_progress,
                                            ExchangeLimits limits) {
  auto child = platform::spawn_process(helper, {"--json-lines"});
  if (!child) return std::unexpected(child.error());
  // From here on every early return drops `child`, which closes our pipe ends and reaps the helper in the background.
  if (auto written = write_request(child->standard_input, action); !written) return std::unexpected(written.error());
  if (!child->standard_output.valid()) return base::fail("helper stdout unavailable");
  if (!child->standard_error.valid()) return base::fail("helper stderr unavailable");

  HelperRun run;
  const std::function<base::Result<void>(std::string_view)> on_line = [&](std::string_view line) -> base::Result<void> {
    auto event = parse_helper_event(line);
    if (!event) return std::unexpected(event.error());
    if (auto* progress = std::get_if<UpdateProgress>(&*event)) {
      if (on_progress) on_progress(*progress);
    } else {
      run.response = std::get<UpdateResponse>(std::move(*event));
    }
    return {};
  };
  LineReader lines(limits.line_bytes, on_line);

  // Both streams are read as they come: a helper that fills its error pipe before it answers must not hang us.
  bool out_open = true, err_open = true;
  char buffer[8192];
  const auto started = std::chrono::steady_clock::now();
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? child->standard_output.get() : -1, POLLIN, 0},
                     {err_open ? child->standard_error.get() : -1, POLLIN, 0}};
    int wait_ms = -1;
    if (limits.answer_within) {
      const auto left = *limits.answer_within - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - started);
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready == 0) {
      // A hung helper (or a child of it still holding the pipes) must not hold the caller: end it and reap it.
      ::kill(child->pid(), SIGKILL);
      (void)child->wait();
      return base::fail("maintenance helper did not answer in time");
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error("Could not wait for output of", helper.filename(), errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      platform::UniqueFd& stream = i == 0 ? child->standard_output : child->standard_error;
      const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::unexpected(platform::os_error("Could not read output of", helper.filename(), errno));
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      if (i == 0) {
        if (n == 0) {
          out_open = false;
          stream = platform::UniqueFd();
          if (auto last = lines.finish(); !last) return std::unexpected(last.error());
        } else if (auto fed = lines.feed(chunk); !fed) {
          return std::unexpected(fed.error());
        }
      } else if (n == 0) {
        err_open = false;
        stream = platform::UniqueFd();
      } else if (run.error_bytes.size() < limits.kept_error_bytes) {
        run.error_bytes.append(chunk.substr(0, limits.kept_error_bytes - run.error_bytes.size()));
      }
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

base::Result<UpdateResponse> judge_helper_run(HelperAction action, const HelperRun& run) {
  if (run.response) {
    if (run.status.success()) return *run.response;
    return base::fail("maintenance helper rejected the requested action");
  }
  const bool dispatch = action == HelperAction::install_confirmed || action == HelperAction::restore_confirmed;
  if (dispatch && run.status.success()) {
    // The setup may replace the helper before it can answer: a clean exit after a confirmed launch is a start.
    UpdateResponse started;
    started.phase = action == HelperAction::install_confirmed ? UpdatePhase::installer_dispatching
                                                              : UpdatePhase::restore_dispatching;
    started.message = "Il setup è stato avviato; il completamento non è ancora confermato.";
    return started;
  }
  const std::string text(base::trim(storage::redact_text(base::to_valid_utf8(run.error_bytes))));
  if (text.empty()) {
    return base::fail("maintenance helper exited without a JSON Lines response (" + run.status.text() + ")");
  }
  return base::fail("maintenance helper failed before JSON Lines response: " + text);
}

}  // namespace keldo::updater
