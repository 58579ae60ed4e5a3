/*
 * Queues downloads for the chosen library sources and follows them until no item is in flight or a
 * stop signal arrives. The coordinator is opened first, then each source becomes a request, and a
 * polling loop reads the requests back from the ledger. The last statuses read feed both the JSON
 * report and the outcome line. Worker threads hand in their measurements under a mutex, and the
 * signal handler speaks to the loop through one atomic. A run for a single episode logs those
 * measurements instead of printing a report, and must release the coordinator before it reads
 * them.
 */
#include "cli/download_command.hpp"

#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "cli/cli_main.hpp"
#include "cli/reports.hpp"
#include "cli/terminal.hpp"
#include "downloads/attempt_runner.hpp"
#include "downloads/coordinator_lock.hpp"
#include "downloads/download_coordinator.hpp"
#include "downloads/ledger.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "storage/database.hpp"
#include "storage/sources.hpp"

namespace keldo::cli {

namespace json = base::json;
using downloads::DownloadRequestStatus;

namespace {

// Zero while no stop was asked for, otherwise the signal's number. It has to be global because a
// signal handler receives no pointer to the command's own state.
std::atomic<int> g_stop_signal{0};

// Does nothing but store: few operations are allowed inside a handler, and a lock or an output
// call could deadlock there. The polling loop does the actual stopping.
extern "C" void on_stop_signal(int signal) { g_stop_signal.store(signal); }

// The first SIGINT or SIGTERM asks for an orderly stop; the handler is reset on entry, so a second one takes the
// default action and ends the process at once. The previous handlers come back when the command ends.
class StopSignals {
 public:
  StopSignals() {
    // Cleared before the handlers are installed. Cleared afterwards, it could wipe out a signal
    // that had just arrived; not cleared, a stop from an earlier command in the same process would
    // end this one at once.
    g_stop_signal.store(0);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART is not set, so a blocking system call on the thread that takes the signal may
    // return early with EINTR.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &action, &previous_[0]);
    ::sigaction(SIGTERM, &action, &previous_[1]);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &previous_[0], nullptr);
    ::sigaction(SIGTERM, &previous_[1], nullptr);
  }
  // A copy would put the previous handlers back a second time, possibly while the other object
  // still counts on its own.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  bool raised() const { return g_stop_signal.load() != 0; }

 private:
  // Slot 0 belongs to SIGINT and slot 1 to SIGTERM, in the constructor and the destructor alike.
  std::array<struct sigaction, 2> previous_{};
};

// These three states keep the command waiting. Any other state, paused and interrupted included,
// counts as settled, so an item that needs the user does not hold the run open.
bool item_in_flight(std::string_view state) {
  return state == "queued" || state == "running" || state == "cancelling";
}

// What the user can do something about, in the words of the summary line.
std::string_view pause_reason_text(std::string_view reason) {
  if (reason == "space_unavailable") return "spazio insufficiente";
  if (reason == "destination_in_use") return "destinazione impegnata da un altro trasferimento";
  if (reason == "resume_unverified") return "file cambiato sul server, riscarica";
  if (reason == "resume_transient") return "ripresa non disponibile per ora";
  if (reason == "hard_links_unsupported") return "il volume della libreria non supporta i collegamenti fisici";
  // An empty text means a pause with no explanation: the outcome line then gives the count alone.
  return "";
}

// done and total count items, received counts bytes; all three run across the followed requests
// together.
struct Progress {
  std::uint64_t done = 0, total = 0, received = 0;
};

Progress progress_of(const std::vector<DownloadRequestStatus>& statuses) {
  Progress p;
  for (const auto& status : statuses) {
    for (const auto& item : status.items) {
      ++p.total;
      if (item.state == "completed") ++p.done;
      // The byte count arrives as decimal text. strtoull yields 0 when no number leads it, so such
      // an item adds nothing instead of failing the progress line.
      p.received += std::strtoull(item.received.c_str(), nullptr, 10);
    }
  }
  return p;
}

std::string progress_line(const Progress& p) {
  return "DOWNLOAD · IN CORSO · " + std::to_string(p.done) + " di " + base::counted(p.total, "episodio", "episodi") +
         " · " + readable_bytes(p.received) + " ricevuti";
}

// On success the result has one status for each id, in the order of the ids. download_command
// relies on that when it puts the refused series back between them.
base::Result<std::vector<DownloadRequestStatus>> read_statuses(const downloads::DownloadCoordinator& coordinator,
                                                               const std::vector<std::string>& ids) {
  std::vector<DownloadRequestStatus> statuses;
  for (const auto& id : ids) {
    auto status = downloads::download_request_snapshot(coordinator, id);
    if (!status) return std::unexpected(status.error());
    // The read worked but the ledger holds no such request. That is an error, as a skipped id
    // would shift the statuses after it.
    if (!*status) return std::unexpected(base::text_error(kQueueRequestUnavailableText));
    statuses.push_back(std::move(**status));
  }
  return statuses;
}

// What the attempts of the run measured, in the order they ended (workers report from their own threads).
struct MeasuredAttempts {
  // One finished attempt. The item number can appear again with another attempt number when an
  // item was retried.
  struct One {
    std::int64_t item = 0;
    std::int64_t attempt = 0;
    bool succeeded = false;
    downloads::AttemptMeasurements measured;
  };
  // Guards ended, which worker threads append to and the log step reads.
  std::mutex mutex;
  std::vector<One> ended;
};

json::Value measurements_value(const MeasuredAttempts::One& one) {
  const auto& m = one.measured;
  json::Array statuses;
  for (int status : m.statuses) statuses.push_back(json::Value(static_cast<long long>(status)));
  json::Object out;
  out.push_back("item", json::Value(static_cast<long long>(one.item)));
  out.push_back("attempt", json::Value(static_cast<long long>(one.attempt)));
  out.push_back("outcome", json::Value(one.succeeded ? "success" : "failure"));
  // Null marks a mode that was never set, and below an expected size that is not known, so neither
  // can be mistaken for an empty text or a size of 0.
  out.push_back("mode", m.mode.empty() ? json::Value(nullptr) : json::Value(m.mode));
  out.push_back("connections", json::Value(m.connections));
  out.push_back("http_statuses", json::Value(std::move(statuses)));
  out.push_back("held", json::Value(m.held));
  out.push_back("received", json::Value(m.received));
  out.push_back("expected", m.expected ? json::Value(*m.expected) : json::Value(nullptr));
  out.push_back("reads", json::Value(m.reads));
  out.push_back("checkpoints", json::Value(m.checkpoints));
  out.push_back("resolved_ms", json::Value(static_cast<long long>(m.resolved_ms)));
  out.push_back("head_ms", json::Value(static_cast<long long>(m.head_ms)));
  out.push_back("body_end_ms", json::Value(static_cast<long long>(m.body_end_ms)));
  out.push_back("published_ms", json::Value(static_cast<long long>(m.published_ms)));
  json::Object steps;
  // These durations are reported under step_us, in microseconds, while the times above are in
  // milliseconds. The braced list needs every pair to have the same type, so a step field of
  // another type would not compile without a cast. The order of the list is the order of the keys.
  for (const auto& [name, us] : {std::pair{"checks", m.steps.checks}, std::pair{"read", m.steps.read},
                                 std::pair{"write", m.steps.write}, std::pair{"digest", m.steps.digest},
                                 std::pair{"flush", m.steps.flush}, std::pair{"read_back", m.steps.read_back},
                                 std::pair{"commit", m.steps.commit}, std::pair{"wait", m.steps.wait},
                                 std::pair{"proof", m.steps.proof}, std::pair{"publish", m.steps.publish}})
    steps.push_back(name, json::Value(static_cast<long long>(us)));
  out.push_back("step_us", json::Value(std::move(steps)));
  return json::Value(std::move(out));
}

// What the diagnostic form leaves in the log: limits, times, counters, HTTP statuses and the transfer mode of
// the one item, never an address, a title or a path.
void log_diagnostic_measurements(const storage::DiagnosticOperation& log, std::uint64_t parallel_limit,
                                 std::uint64_t total_connections, const std::vector<DownloadRequestStatus>& statuses,
                                 std::int64_t elapsed_ms,
                                 std::uint64_t polls, std::chrono::milliseconds timeout, MeasuredAttempts& attempts) {
  json::Object details;
  details.push_back("parallel_limit", json::Value(parallel_limit));
  details.push_back("total_connections", json::Value(total_connections));
  details.push_back("timeout_ms", json::Value(static_cast<long long>(timeout.count())));
  details.push_back("elapsed_ms", json::Value(static_cast<long long>(elapsed_ms)));
  details.push_back("polls", json::Value(polls));
  {
    // The lock covers only the conversion to JSON; it is released before the log is written.
    std::lock_guard lock(attempts.mutex);
    json::Array ended;
    for (const auto& one : attempts.ended) ended.push_back(measurements_value(one));
    details.push_back("attempts", json::Value(std::move(ended)));
  }
  json::Array items;
  for (const auto& status : statuses) {
    for (const auto& item : status.items) {
      json::Object one;
      one.push_back("state", json::Value(item.state));
      one.push_back("reason", optional_text(item.reason));
      one.push_back("received", json::Value(item.received));
      one.push_back("total", optional_text(item.total));
      items.push_back(json::Value(std::move(one)));
    }
  }
  details.push_back("items", json::Value(std::move(items)));
  storage::log_diagnostic_phase(log, "download_diagnostic", "success", std::move(details));
}

// A line for the user on standard error: a status line on a console, the plain sentence otherwise.
void write_outcome_line(const TerminalSettings& settings, std::string_view text) {
  if (settings.console) {
    write_status_line(settings, "attention", "DOWNLOAD · " + std::string(text), stderr);
    return;
  }
  std::fputs((std::string(text) + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string readable_bytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 4> kUnits{"B", "KiB", "MiB", "GiB"};
  double amount = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger amounts stay in GiB: 2048 GiB is written as such.
  while (amount >= 1024 && unit + 1 < kUnits.size()) {
    amount /= 1024;
    ++unit;
  }
  // As the page writes them: whole numbers from 10 up, one decimal below.
  char text[32];
  // 500 gives "500 B", 1536 gives "1.5 KiB" and 10485760 gives "10 MiB". Plain bytes are whole at
  // any size, as they have no fraction.
  if (amount >= 10 || unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", amount, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", amount, kUnits[unit]);
  }
  return text;
}

// The variable can shorten the limit but not raise it. A value that is no number, is 0 or exceeds
// the count of kDownloaderTimeout is passed over without a message, and the full limit applies.
std::chrono::milliseconds download_timeout_from_env() {
  if (auto text = platform::env_var(kDownloadTimeoutVariable)) {
    auto value = base::parse_unsigned_decimal(*text);
    if (value && *value >= 1 && *value <= static_cast<std::uint64_t>(downloads::kDownloaderTimeout.count()))
      return std::chrono::milliseconds(*value);
  }
  return downloads::kDownloaderTimeout;
}

// Gives 32 lowercase hexadecimal digits from 16 random bytes, high half first: the byte 0xa7
// becomes "a7". If the random source fails there is no weaker substitute; the error is returned.
base::Result<std::string> new_download_request_id() {
  std::array<unsigned char, 16> bytes{};
  if (auto filled = platform::fill_random(bytes); !filled) return std::unexpected(filled.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

base::Result<catalogue::PlannedEpisode> episode_diagnostics(const downloads::MissingEpisodePlan& plan,
                                                            std::string_view number) {
  const auto& records = plan.series.episodes;
  const auto& planned = plan.plan.episodes;
  // Both lists are read with one index below, the number from the series and the local state from
  // the plan, so they must have equal lengths.
  if (records.size() != planned.size()) return std::unexpected(base::text_error(kEpisodeDiagnosticsText));
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    // The number must match as exact text and the episode must still be missing locally. An
    // episode already present is passed over like one with another number.
    if (records[i].episode_number != number || planned[i].state != catalogue::LocalFileState::missing) continue;
    // A second match is an error rather than a silent choice of the first, since the run must be
    // about one certain episode.
    if (match) return std::unexpected(base::text_error(kEpisodeDiagnosticsText));
    match = i;
  }
  if (!match) return std::unexpected(base::text_error(kEpisodeDiagnosticsText));
  return planned[*match];
}

// A request without items is not running, so it cannot keep the loop waiting.
bool request_running(const DownloadRequestStatus& status) {
  for (const auto& item : status.items) {
    if (item_in_flight(item.state)) return true;
  }
  return false;
}

bool every_item_completed(const std::vector<DownloadRequestStatus>& statuses) {
  for (const auto& status : statuses) {
    // A refusal built by download_command has no items, so the item loop alone would take it for
    // completed. For the same reason a request that had nothing to download does count as
    // completed.
    if (status.state == kRefusedRequestState) return false;
    for (const auto& item : status.items)
      if (item.state != "completed") return false;
  }
  return true;
}

std::string download_outcome_line(const std::vector<DownloadRequestStatus>& statuses) {
  std::uint64_t completed = 0, failed = 0, cancelled = 0, interrupted = 0, verify = 0, refused = 0;
  std::vector<std::pair<std::string, std::uint64_t>> paused;  // by reason, in the order met
  for (const auto& status : statuses) {
    if (status.state == kRefusedRequestState) ++refused;
    for (const auto& item : status.items) {
      if (item.state == "completed") {
        ++completed;
      } else if (item.state == "paused") {
        // Pauses are grouped by their wording, not by the stored reason. Reasons without a wording
        // therefore share one entry with an empty text.
        const std::string reason(pause_reason_text(item.reason.value_or("")));
        auto it = std::find_if(paused.begin(), paused.end(), [&](const auto& p) { return p.first == reason; });
        if (it == paused.end()) {
          paused.emplace_back(reason, 1);
        } else {
          ++it->second;
        }
      } else if (item.state == "interrupted") {
        ++interrupted;
      } else if (item.state == "verify") {
        ++verify;
      } else if (item.state == "cancelled") {
        ++cancelled;
      } else {
        // Any state not named above lands here. The caller asks for this line only after the wait,
        // when no item is in flight, so running items are not counted as failed.
        ++failed;
      }
    }
  }
  // The parts have a fixed order and zero counts are left out. One item paused for
  // space_unavailable and two to verify give "1 in pausa: spazio insufficiente, 2 da verificare".
  std::vector<std::string> parts;
  if (completed > 0) parts.push_back(base::counted(completed, "completato", "completati"));
  if (failed > 0) parts.push_back(base::counted(failed, "non riuscito", "non riusciti"));
  for (const auto& [reason, n] : paused)
    parts.push_back(std::to_string(n) + " in pausa" + (reason.empty() ? "" : ": " + reason));
  if (interrupted > 0) parts.push_back(base::counted(interrupted, "interrotto", "interrotti"));
  if (verify > 0) parts.push_back(std::to_string(verify) + " da verificare");
  if (cancelled > 0) parts.push_back(base::counted(cancelled, "annullato", "annullati"));
  if (refused > 0) parts.push_back(base::counted(refused, "serie rifiutata", "serie rifiutate"));
  if (parts.empty()) return "Nessun episodio da scaricare";
  std::string line;
  for (const auto& part : parts) line += (line.empty() ? "" : ", ") + part;
  return line;
}

// One such item is enough, as the retry is asked for the request and not for the item.
bool request_resumable(const DownloadRequestStatus& status) {
  for (const auto& item : status.items) {
    if (item.state == "interrupted" || item.state == "paused") return true;
  }
  return false;
}

// The keys are written in alphabetical order. presence, received and total go out as text, so a
// reader that keeps numbers as doubles cannot round them.
json::Value download_status_value(const DownloadRequestStatus& status) {
  json::Array items;
  for (const auto& item : status.items) {
    json::Object one;
    one.push_back("episodeKey", json::Value(item.episode_key));
    one.push_back("interestCount", json::Value(static_cast<long long>(item.active_interests)));
    one.push_back("itemId", json::Value(item.id));
    one.push_back("reason", optional_text(item.reason));
    one.push_back("received", json::Value(item.received));
    one.push_back("state", json::Value(item.state));
    one.push_back("total", optional_text(item.total));
    items.push_back(json::Value(std::move(one)));
  }
  json::Object out;
  out.push_back("detailsCompacted", json::Value(status.details_compacted));
  out.push_back("items", json::Value(std::move(items)));
  out.push_back("kind", json::Value(status.kind));
  out.push_back("presence", json::Value(status.presence));
  out.push_back("replayed", json::Value(status.replayed));
  out.push_back("requestId", json::Value(status.request_id));
  out.push_back("sourceUrl", json::Value(status.source_url));
  out.push_back("state", json::Value(status.state));
  out.push_back("terminalResult", optional_text(status.terminal_result));
  return json::Value(std::move(out));
}

base::Result<void> download_command(const CommandContext& context, const DownloadCommandOptions& options) {
  const auto& invocation = context.invocation;
  const auto& args = context.checked.download;
  // Naming an episode selects the diagnostic form, which changes the request kind, the handling of
  // refusals and the output below.
  const bool diagnostic = args.episode.has_value();
  const auto started = std::chrono::steady_clock::now();
  // Installed before the coordinator opens, so a signal during the preparation is remembered and
  // acted on in the polling loop. Being declared earlier, it is also destroyed after the
  // coordinator, and the handlers stay in place while that shuts down on an early return.
  StopSignals signals;

  downloads::CoordinatorOptions coordinator_options;
  coordinator_options.log = storage::begin_diagnostic_operation(context.operation, "cli_download");
  // The caller's option comes first, ahead of the environment variable.
  const auto timeout = options.downloader_timeout.value_or(download_timeout_from_env());
  coordinator_options.downloader_timeout = timeout;
  // Shared with the callback below, so the list lives as long as the coordinator may still call
  // it, whichever return path is taken.
  auto attempts = std::make_shared<MeasuredAttempts>();
  coordinator_options.run_attempt = downloads::download_attempt_runner(
      downloads::kCheckpointIntervalBytes,
      [attempts](const downloads::ClaimedDownload& item, const downloads::AttemptMeasurements& measured,
                 const base::Result<void>& result) {
        std::lock_guard lock(attempts->mutex);
        attempts->ended.push_back({item.item_id, item.attempt, result.has_value(), measured});
      });
  auto coordinator =
      downloads::open_download_coordinator(invocation.data_root, invocation.database_path, coordinator_options);
  if (!coordinator) {
    // The desktop holds the queue while it is open: say so, rather than only that the command failed.
    if (coordinator.error().user && *coordinator.error().user == downloads::kCoordinatorLockedText)
      write_outcome_line(context.settings, kQueueHeldText);
    return std::unexpected(coordinator.error());
  }

  std::vector<std::pair<std::string, std::int64_t>> sources;  // address, presence
  {
    // The inner scope closes this connection before the requests are queued and the long wait
    // begins.
    auto db = storage::open_database(invocation.database_path, invocation.data_root);
    if (!db) return std::unexpected(db.error());
    auto urls = storage::list_library_urls(db->connection());
    if (!urls) return std::unexpected(urls.error());
    for (const auto& url : *urls) {
      // Without a source argument the whole library is taken. The address must equal the stored
      // one exactly.
      if (args.source && url != *args.source) continue;
      auto presence = storage::read_presence_token(db->connection(), url);
      if (!presence) return std::unexpected(presence.error());
      // An address without a presence token is left out, because a request has to carry one.
      if (*presence) sources.emplace_back(url, **presence);
    }
  }
  // One error covers an empty library and a named source that was not found. After it sources[0]
  // is valid.
  if (sources.empty()) return std::unexpected(base::text_error(kSourceNotInLibraryText));

  std::optional<std::string> episode_key;
  if (diagnostic) {
    auto plan = downloads::download_missing_episodes(invocation.data_root, invocation.database_path, sources[0].first);
    if (!plan) return std::unexpected(plan.error());
    auto episode = episode_diagnostics(*plan, *args.episode);
    if (!episode) return std::unexpected(episode.error());
    // The key comes from the planned episode, not from the argument as typed.
    episode_key = episode->episode_number;
  }

  // One entry a chosen source, in order: a request the command follows, or the refusal of its series.
  struct Chosen {
    // When refusal is set the id has no ledger request to follow and is absent from ids.
    std::string id;
    bool replayed = false;
    std::optional<DownloadRequestStatus> refusal;
  };
  std::vector<Chosen> chosen;
  std::vector<std::string> ids;  // of the followed requests
  for (const auto& [url, presence] : sources) {
    std::string id;
    // A given id is used unchanged, which lets a repeated command name its earlier request; the
    // intake then says whether it was replayed.
    if (args.request_id) {
      id = *args.request_id;
    } else {
      auto fresh = new_download_request_id();
      if (!fresh) return std::unexpected(fresh.error());
      id = std::move(*fresh);
    }
    // Printed and flushed before the request is queued, so the user has the id even if a later
    // step fails or the process is ended.
    std::fputs(("ID richiesta download: " + id + "\n").c_str(), stderr);
    std::fflush(stderr);
    downloads::DownloadIntakeRequest request;
    request.request_id = id;
    request.source_url = url;
    request.presence = presence;
    // Kind and key go together: a target request carries the episode key, an all-missing request
    // an empty one.
    request.kind = std::string(episode_key ? downloads::kKindTarget : downloads::kKindAllMissing);
    request.requested_key = episode_key.value_or("");
    request.now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    downloads::RequestedEpisodesInput input;
    input.source_url = url;
    input.episode_key = episode_key;
    auto enqueued = downloads::enqueue_download_request(**coordinator, request, input);
    if (!enqueued) {
      // A series whose title or episode numbers cannot become file names is refused alone: the others go on.
      if (diagnostic) return std::unexpected(enqueued.error());
      // The command goes on, so this error is not returned to the caller; logging it here keeps
      // its cause.
      storage::log_diagnostic_failure(coordinator_options.log, "download_enqueue", enqueued.error());
      // The refusal takes the shape of a request status, so the report and the outcome line handle
      // it like the others. It has no items.
      DownloadRequestStatus refusal;
      refusal.request_id = id;
      refusal.source_url = url;
      refusal.presence = std::to_string(presence);
      refusal.kind = request.kind;
      refusal.state = kRefusedRequestState;
      refusal.terminal_result = enqueued.error().user.value_or(kSeriesRefusedText);
      chosen.push_back({id, false, std::move(refusal)});
      continue;
    }
    // Only accepted requests get here, in the order of chosen. The merge after the wait depends on
    // that order.
    ids.push_back(id);
    chosen.push_back({id, enqueued->replayed, std::nullopt});
  }

  // A rerun shares the items an earlier run left interrupted or paused: give each of them one more attempt, so
  // the episode continues from its checkpoint (or republishes its proven file) instead of ending the wait at once.
  auto statuses = read_statuses(**coordinator, ids);
  if (!statuses) return std::unexpected(statuses.error());
  for (const auto& status : *statuses) {
    if (!request_resumable(status)) continue;
    auto retried = downloads::retry_download_request(**coordinator, status.request_id);
    if (!retried) return std::unexpected(retried.error());
  }
  // Everything is queued: the claims need not wait for the coordinator's next pass.
  downloads::request_download_pass(**coordinator);

  std::uint64_t polls = 0;
  for (;;) {
    // The count is taken before the statuses are read. A worker that settles between the two has
    // then already moved the count, and the wait below returns at once; taken afterwards, that
    // change would go unnoticed for a full poll interval.
    const std::uint64_t settled = downloads::settled_workers(**coordinator);
    statuses = read_statuses(**coordinator, ids);
    if (!statuses) return std::unexpected(statuses.error());
    ++polls;
    // The stop is tested before the end of the work, so a signal wins even if the last item has
    // just finished.
    if (signals.raised()) break;
    bool running = false;
    for (const auto& status : *statuses) running = running || request_running(status);
    // With no accepted request the list is empty and the loop ends on its first pass.
    if (!running) break;
    if (context.settings.console) write_status_line(context.settings, "attention", progress_line(progress_of(*statuses)));
    // The poll interval at most: the ledger is read again as soon as the coordinator settled an item's worker.
    downloads::wait_for_settled_worker(**coordinator, settled, options.poll_interval);
  }

  // Tested again outside the loop, so a signal that arrives after the last poll also ends the
  // command as stopped, with no report.
  if (signals.raised()) {
    // The release interrupts every running item with its checkpoint kept; the command itself failed.
    downloads::stop_download_coordinator(**coordinator);
    coordinator->reset();
    return std::unexpected(base::text_error(kDownloadStoppedText));
  }

  {
    std::vector<DownloadRequestStatus> all;
    // Advances only for accepted requests. With A accepted, B refused and C accepted, ids holds A
    // and C: A takes status 0, B its refusal, C status 1, and the report keeps the order of the
    // sources.
    std::size_t next = 0;
    for (auto& c : chosen) {
      if (c.refusal) {
        all.push_back(std::move(*c.refusal));
      } else {
        all.push_back(std::move((*statuses)[next++]));
        // Whether the request was replayed is known from the intake, so that answer replaces the
        // one in the snapshot.
        all.back().replayed = c.replayed;
      }
    }
    *statuses = std::move(all);
  }
  if (diagnostic) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // An item is completed by its worker's last commit: the worker reports its measurements just after, so
    // the coordinator is released (its workers joined) before they are logged.
    const auto parallel = (*coordinator)->parallel_limit();
    const auto connections = (*coordinator)->total_connections();
    coordinator->reset();
    log_diagnostic_measurements(coordinator_options.log, parallel, connections, *statuses, elapsed.count(), polls,
                                timeout, *attempts);
    // The result of this form is the log entry, so standard output stays empty.
    return {};
  }
  json::Array requests;
  for (const auto& status : *statuses) requests.push_back(download_status_value(status));
  json::Object report;
  report.push_back("execution", json::Value(true));
  report.push_back("requests", json::Value(std::move(requests)));
  // The report is printed before the outcome is judged, so a run with unfinished items still
  // delivers it and then returns an error.
  if (auto printed = print_value(json::Value(std::move(report))); !printed) return printed;
  if (every_item_completed(*statuses)) return {};
  // The report says it item by item; the line says how many are left and why, and the status says not done.
  const std::string line = download_outcome_line(*statuses);
  write_outcome_line(context.settings, line);
  return std::unexpected(base::text_error(line));
}

}  // namespace keldo::cli
