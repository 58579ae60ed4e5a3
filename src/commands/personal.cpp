// The personal-state, observation and follow commands: viewing and manual marks of a series, the watchlist,
// the acknowledgement of newly observed episodes, and the follow mode.
#include "commands/personal.hpp"

#include <mutex>

#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "library/personal_marks.hpp"
#include "library/series_detail.hpp"

namespace keldo::commands {

namespace {

// Guards g_follow_probe, which set_follow_runtime_probe may replace while a command is copying it.
// Take it for each access to the probe object, but not while calling a probe.
std::mutex g_follow_probe_mutex;
FollowRuntimeProbe g_follow_probe;

// An empty optional becomes JSON null, so its key is still present in the reply and the page can
// tell "unknown" from zero or false.
template <class T>
base::json::Value optional_value(const std::optional<T>& value) {
  return value ? base::json::Value(*value) : base::json::Value();
}

// Sends a 64-bit integer as decimal text, because a JavaScript number is exact only up to 2^53.
// For example 9007199254740993 would be read as 9007199254740992, while the text
// "9007199254740993" survives the trip. An empty optional is null, not an empty text.
base::json::Value optional_decimal(const std::optional<std::int64_t>& value) {
  return value ? base::json::Value(std::to_string(*value)) : base::json::Value();
}

void library_episode_viewing(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) {
    return as_reply(library::read_episode_viewing(root, url));
  });
}

void library_manual_watch_snapshot(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("sourceUrl");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) {
    return as_reply(library::read_manual_watch_snapshot(root, url));
  });
}

// The watch state is decoded to its enum by the argument reader, so a value that does not decode
// ends the call before anything is saved.
void library_set_manual_watch_state(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("sourceUrl");
  auto episode = args.required<std::string>("episodeNumber");
  auto state = args.required<storage::ManualWatchState>("watchState");
  if (!args.ok()) return;
  run_library_command(call, [url = *url, episode = *episode, state = *state](const std::filesystem::path& root) {
    return as_reply(library::save_manual_watch_state(root, url, episode, state));
  });
}

// The page sends the revision along with the keys, and both go to the library in one call. Note
// the order there: the revision comes before the keys, the reverse of how they are read here.
void library_remove_manual_watch(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("sourceUrl");
  auto keys = args.required<std::vector<std::string>>("episodeKeys");
  auto revision = args.required<std::string>("revision");
  if (!args.ok()) return;
  run_library_command(call, [url = *url, keys = *keys, revision = *revision](
                                const std::filesystem::path& root) -> base::Result<base::json::Value> {
    if (auto cleared = library::clear_manual_watch(root, url, revision, keys); !cleared)
      return std::unexpected(cleared.error());
    return nullptr;
  });
}

// An absent personalState is a valid request and reaches the library as an empty optional, so do
// not turn it into a required argument.
void library_set_watchlist_state(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto state = args.optional<storage::WatchlistState>("personalState");
  if (!args.ok()) return;
  run_library_command(call, [url = *url, state](const std::filesystem::path& root) {
    return as_reply(library::save_watchlist_state(root, url, state));
  });
}

// Builds the object by hand and not from a record, because some numbers must go out as text and
// absent values as null. The keys are in snake case here, while follow_reply uses camel case; the
// page depends on each as it is.
base::json::Value observations_reply(const storage::ObservationStatus& status) {
  base::json::Object reply;
  reply.push_back("source_url", status.source_url);
  reply.push_back("presence_token", optional_decimal(status.presence_token));
  reply.push_back("revision", optional_decimal(status.revision));
  reply.push_back("baseline", status.baseline);
  reply.push_back("last_outcome", status.last_outcome);
  reply.push_back("last_recorded", status.last_recorded);
  reply.push_back("reason", optional_value(status.reason));
  // The counts go out as plain JSON numbers or null, unlike the token and revision above, which
  // are decimal text.
  reply.push_back("observed_count", optional_value(status.observed_count));
  reply.push_back("new_count", optional_value(status.new_count));
  // With no pending events the reply still has "pending" as an empty array, so the page can loop
  // over it without a test.
  base::json::Array pending;
  for (const auto& event : status.pending) {
    base::json::Object row;
    // The id is sent as text for the same reason as in optional_decimal; an event with id 42
    // appears as "42". The acknowledgement command accepts its eventIds as texts too.
    row.push_back("id", std::to_string(event.id));
    row.push_back("key", event.key);
    pending.push_back(std::move(row));
  }
  reply.push_back("pending", std::move(pending));
  reply.push_back("attempt", status.attempt);
  return reply;
}

void library_local_observations(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    auto status = library::read_local_observations(root, url);
    if (!status) return std::unexpected(status.error());
    return observations_reply(*status);
  });
}

// Presence, revision and event ids arrive as strings, the form in which observations_reply sends
// its numbers, so they go back to the library without a round trip through a JavaScript number.
void library_ack_local_observations(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto presence = args.required<std::string>("presence");
  auto revision = args.required<std::string>("revision");
  auto request = args.required<std::string>("requestId");
  auto events = args.required<std::vector<std::string>>("eventIds");
  if (!args.ok()) return;
  run_library_command(call, [url = *url, presence = *presence, revision = *revision, request = *request,
                             events = *events](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    auto outcome = library::acknowledge_local_observations(root, url, presence, revision, request, events);
    if (!outcome) return std::unexpected(outcome.error());
    // The outcome is an ordinary answer, sent as text; only an error from the library makes the
    // command fail.
    return base::json::Value(std::string(storage::acknowledgement_outcome_text(*outcome)));
  });
}

// The running flag is passed in apart from the status because it comes from the installed probe,
// while everything else in the reply comes from the stored FollowStatus.
base::json::Value follow_reply(const storage::FollowStatus& status, bool runtime_running) {
  base::json::Object reply;
  reply.push_back("sourceUrl", status.source_url);
  reply.push_back("mode", status.mode);
  reply.push_back("enabled", status.enabled);
  reply.push_back("baseline", status.baseline);
  reply.push_back("complete", optional_value(status.complete));
  reply.push_back("nextDue", optional_value(status.next_due));
  reply.push_back("lastResult", status.last_result);
  reply.push_back("pending", status.pending);
  reply.push_back("pendingBlocked", status.pending_blocked);
  reply.push_back("runtimeRunning", runtime_running);
  return reply;
}

// The scheduler is read once, before the operation; a later change is not reflected in the reply.
std::optional<bool> follow_runtime_running() {
  FollowRuntimeProbe probe;
  {
    // The probe is copied under the lock and called after it is released. Calling it inside would
    // make set_follow_runtime_probe wait for the whole call, and a probe that installed another
    // one would deadlock on this non-recursive mutex.
    std::lock_guard lock(g_follow_probe_mutex);
    probe = g_follow_probe;
  }
  // Two cases must stay apart: with no probe installed the answer is false, a normal "not
  // running", while an installed probe may return nothing, meaning the state could not be read.
  // The caller refuses only the second.
  return probe ? probe() : std::optional<bool>(false);
}

// Shared by the status and set commands: it adds the scheduler flag to the result of the given
// operation and passes operation_name on to the library frame, so the name used there is not taken
// from this function.
void run_follow_command(Call& call, std::string_view operation_name,
                        std::function<base::Result<storage::FollowStatus>(const std::filesystem::path&)> operation) {
  auto running = follow_runtime_running();
  // An unreadable scheduler stops the command before the operation runs, so a followed_set refused
  // here has not changed the follow mode.
  if (!running) return call.reply.fail("Controllo non disponibile");
  run_library_command(
      call,
      [operation = std::move(operation), running = *running](const std::filesystem::path& root)
          -> base::Result<base::json::Value> {
        auto status = operation(root);
        if (!status) return std::unexpected(status.error());
        return follow_reply(*status, running);
      },
      operation_name);
}

void library_followed_status(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_follow_command(call, "desktop_followed_status",
                     [url = *url](const std::filesystem::path& root) { return library::read_followed_status(root, url); });
}

// The operation returns the status after the change, so a set answers with the same object as a
// status query and the page needs no second call.
void library_followed_set(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto mode = args.required<std::string>("mode");
  if (!args.ok()) return;
  run_follow_command(call, "desktop_followed_set", [url = *url, mode = *mode](const std::filesystem::path& root) {
    return library::set_followed_state(root, url, mode);
  });
}

}  // namespace

// A command that has already copied the old probe finishes with it; later ones see the new one.
// Installing an empty function removes the probe, and replies then report the runtime as not
// running.
void set_follow_runtime_probe(FollowRuntimeProbe probe) {
  std::lock_guard lock(g_follow_probe_mutex);
  g_follow_probe = std::move(probe);
}

// Registers the names the page calls. The two follow commands run under other operation names,
// given in their handlers, so changing a name here does not change those.
void install_personal_bodies(const AddBody& add) {
  add("library_episode_viewing", library_episode_viewing);
  add("library_manual_watch_snapshot", library_manual_watch_snapshot);
  add("library_set_manual_watch_state", library_set_manual_watch_state);
  add("library_remove_manual_watch", library_remove_manual_watch);
  add("library_set_watchlist_state", library_set_watchlist_state);
  add("library_local_observations", library_local_observations);
  add("library_ack_local_observations", library_ack_local_observations);
  add("library_followed_status", library_followed_status);
  add("library_followed_set", library_followed_set);
}

}  // namespace keldo::commands
