// The download commands: record a request of the page, and read, cancel or retry one, and read or change the
// free-space reserve, all over the program's one coordinator. Only the start runs on the pool; the other four answer on the event loop with one short
// ledger step, each on a connection of its own. None writes a diagnostics operation: the coordinator and the
// ledger log their own steps.
#include "commands/downloads.hpp"

#include <charconv>

#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "shell/library_jobs.hpp"
#include "shell/user_errors.hpp"

namespace keldo::commands {

namespace {

namespace json = base::json;
using downloads::DownloadRequestStatus;

constexpr std::string_view kNotThisSourceText = "Richiesta download non corrispondente alla fonte";
constexpr std::string_view kReserveInvalidText = "Riserva download non valida";

using Coordinator = std::shared_ptr<downloads::DownloadCoordinator>;

// The program's one coordinator, made on first use by the desktop's jobs; their refusals are answered as they
// stand ("Uscita in corso.", "Archivio locale non disponibile", ...).
std::optional<Coordinator> coordinator(Call& call) {
  auto jobs = call.shell.states().get<shell::LibraryJobs>();
  if (!jobs) {
    call.reply.fail(state_not_managed_text(call.name));
    return std::nullopt;
  }
  auto handle = shell::download_coordinator(*jobs);
  if (!handle) {
    call.reply.fail(handle.error().text());
    return std::nullopt;
  }
  return std::move(*handle);
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Array episode_rows(const std::vector<records::EpisodeDownloadProgress>& rows) {
  json::Array out;
  for (const auto& row : rows) out.push_back(record_reply(row));
  return out;
}

void answer_status(Call& call, const DownloadRequestStatus& status) {
  call.reply.ok(download_job_status_value(downloads::download_status_view(status)));
}

void fail_filtered(Call& call, const base::Error& error) { call.reply.fail(shell::user_error_text(error.text())); }

void library_download_start(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto episode_key = args.optional<std::string>("episodeKey");
  auto request_id = args.required<std::string>("requestId");
  auto guard = args.optional<catalogue::DownloadRefreshGuard>("refreshGuard");
  if (!args.ok()) return;
  auto handle = coordinator(call);
  if (!handle) return;
  // The body already runs on the blocking pool: this is the start's blocking task. Whatever escapes it leaves
  // the coordinator's own text, never the frame's generic one.
  try {
    auto status = downloads::enqueue_download_request(**handle, *request_id, *url, episode_key, guard);
    if (!status) return fail_filtered(call, status.error());
    answer_status(call, *status);
  } catch (...) {
    call.reply.fail(std::string(shell::kCoordinatorUnavailableText));
  }
}

void library_download_status(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto job_id = args.optional<std::string>("jobId");
  if (!args.ok()) return;
  auto handle = coordinator(call);
  if (!handle) return;
  auto status = job_id ? downloads::download_request_snapshot(**handle, *job_id)
                       : downloads::latest_download_request(**handle, *url);
  if (!status) return fail_filtered(call, status.error());
  if (!*status) return call.reply.ok(nullptr);
  if ((*status)->source_url != *url) return call.reply.fail(std::string(kNotThisSourceText));
  answer_status(call, **status);
}

using RequestStep = base::Result<std::optional<DownloadRequestStatus>> (*)(downloads::DownloadCoordinator&,
                                                                           std::string_view);

// Cancel and retry: the request must exist and belong to the series the page names before anything changes.
void act_on_request(Call& call, RequestStep step) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto job_id = args.required<std::string>("jobId");
  if (!args.ok()) return;
  auto handle = coordinator(call);
  if (!handle) return;
  auto current = downloads::download_request_snapshot(**handle, *job_id);
  if (!current) return fail_filtered(call, current.error());
  if (!*current || (*current)->source_url != *url) return call.reply.fail(std::string(kNotThisSourceText));
  auto changed = step(**handle, *job_id);
  if (!changed) return fail_filtered(call, changed.error());
  if (!*changed) return call.reply.ok(nullptr);
  answer_status(call, **changed);
}

void library_download_cancel(Call& call) { act_on_request(call, downloads::cancel_download_request); }
void library_download_retry(Call& call) { act_on_request(call, downloads::retry_download_request); }

// Plain ASCII digits that fit 64 bits: no sign, no blank, not empty.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void library_download_reserve(Call& call) {
  ArgReader args(call);
  auto bytes = args.optional<std::string>("bytes");
  if (!args.ok()) return;
  auto handle = coordinator(call);
  if (!handle) return;
  if (bytes) {
    auto value = plain_decimal(*bytes);
    if (!value) return call.reply.fail(std::string(kReserveInvalidText));
    if (auto set = downloads::set_download_reserve(**handle, *value); !set) return fail_filtered(call, set.error());
  }
  call.reply.ok(std::to_string((*handle)->reserve()));
}

}  // namespace

json::Value download_job_status_value(const downloads::DownloadJobStatus& status) {
  json::Object out;
  out.push_back("jobId", status.job_id);
  out.push_back("targetEpisode", optional_text(status.target_episode));
  out.push_back("running", status.running);
  out.push_back("cancelRequested", status.cancel_requested);
  out.push_back("episodeNumber", nullptr);
  out.push_back("phase", nullptr);
  out.push_back("downloadedBytes", status.downloaded_bytes);
  out.push_back("totalBytes", nullptr);
  out.push_back("episodes", episode_rows(status.episodes));
  if (status.summary) {
    json::Object summary;
    summary.push_back("cancelled", status.summary->cancelled);
    summary.push_back("episodes", episode_rows(status.summary->episodes));
    summary.push_back("failed", status.summary->failed);
    summary.push_back("unsupported", status.summary->unsupported);
    out.push_back("summary", std::move(summary));
  } else {
    out.push_back("summary", nullptr);
  }
  out.push_back("message", status.message);
  out.push_back("retryable", status.retryable);
  out.push_back("needsVerification", status.needs_verification);
  out.push_back("shared", status.shared);
  out.push_back("detailsCompacted", status.details_compacted);
  out.push_back("terminalResult", optional_text(status.terminal_result));
  out.push_back("replayed", status.replayed);
  return out;
}

void install_download_bodies(const AddBody& add) {
  add("library_download_start", library_download_start);
  add("library_download_status", library_download_status);
  add("library_download_cancel", library_download_cancel);
  add("library_download_retry", library_download_retry);
  add("library_download_reserve", library_download_reserve);
}

}  // namespace keldo::commands
