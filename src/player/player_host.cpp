/*
 * Runs one player engine on a detached thread and turns calls from other threads into blocking
 * round trips to it. A sender queues its request and waits, while the host loop takes requests one
 * at a time, drives the engine, publishes the new snapshot and answers with it. The generations
 * are compared by the senders and again on the host thread, because a close or a suspension can
 * happen while a request waits in the queue. Closing the request channel ends the loop, which
 * flushes progress and releases the media before the thread reports that it has finished.
 */
#include "player/player_host.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "base/json.hpp"
#include "player/fullscreen_views.hpp"
#include "records/codec.hpp"

namespace keldo::player {
namespace {

using records::PlayerPhase;
namespace json = base::json;

constexpr const char* kHostFailed = "Il player non risponde.";

class Host {
 public:
  explicit Host(const std::shared_ptr<PlayerHostLink>& link) : link_(*link), engine_(link_.shared, engine_options()) {}

  void run() {
    for (;;) {
      auto next = link_.requests->recv_for(link_.options.poll_interval);
      if (!next) {
        // A timeout is the normal idle case and falls through to the poll; only a closed channel
        // ends the loop.
        if (next.error() == base::ChannelError::closed) break;
        if (engine_.has_media_player()) {
          auto snapshot = engine_.poll();
          // Idle polls publish only a changed snapshot, while a handled request publishes even an
          // unchanged one.
          if (!last_ || snapshot != *last_) publish(snapshot);
        }
        continue;
      }
      auto& [request, reply] = *next;
      // When handle returns false it has already used the one-shot reply, so this loop must
      // neither publish nor send again.
      bool answer = true;
      try {
        answer = handle(request, *reply);
      } catch (const std::exception&) {
        // The engine stays usable: the request fails, the next one is served.
        (void)reply->send(std::unexpected(base::text_error(kHostFailed)));
        continue;
      }
      if (!answer) continue;
      auto snapshot = engine_.poll();
      // Publishing comes first because the snapshot is moved into the reply; the event is thus
      // emitted before the sender wakes.
      publish(snapshot);
      (void)reply->send(std::move(snapshot));
    }
    (void)engine_.poll();
    (void)engine_.flush_progress();
    // Last, so that the final poll and flush still run with the media in place.
    engine_.release_media();
  }

 private:
  EngineOptions engine_options() {
    EngineOptions options = link_.options.engine;
    if (!options.diagnostics) options.diagnostics = link_.diagnostics;
    // Copied before the assignment below replaces it, so the wrapper calls the caller's own
    // callback first and then emits the event.
    auto told = options.on_progress_warning;
    options.on_progress_warning = [this, told](std::uint64_t id, std::uint64_t session) {
      if (told) told(id, session);
      if (link_.shell == nullptr) return;
      json::Object payload;
      payload.push_back("id", id);
      payload.push_back("session", session);
      link_.shell->emit("player-progress-save-warning", json::Value(std::move(payload)));
    };
    return options;
  }

  bool current(std::uint64_t window_generation) const {
    return link_.gate && window_generation_current(*link_.gate, window_generation);
  }

  void publish(const PlayerSnapshot& snapshot) {
    if (snapshot.diagnostic && link_.diagnostics) log_player_state(*link_.diagnostics, snapshot);
    if (link_.shell != nullptr) link_.shell->emit("player-state", records::to_value(snapshot));
    // Recorded even when there is no shell, since the idle poll compares against it.
    last_ = snapshot;
  }

  // Answers without publishing; the caller then reports the supersession.
  bool answer_quietly(ReplyChannel& reply) {
    (void)reply.send(engine_.poll());
    return false;
  }

  // Handles one request; false when the reply was already sent.
  bool handle(PlayerHostRequest& request, ReplyChannel& reply) {
    if (auto* open = std::get_if<OpenRequest>(&request)) {
      const auto& selection = open->selection;
      // Evaluated twice, before and after the open. For example, a selection stamped 7 passes the
      // first check; if a close raises the counter to 8 while the media opens, the second check
      // fails and the new session is closed again.
      auto admitted = [&] {
        return selection.open_generation == link_.shared.open_generation.load() &&
               current(selection.window_generation);
      };
      if (!admitted()) return answer_quietly(reply);
      (void)engine_.open_media(selection);
      // A close or a new selection that came while libVLC parsed wins over this open.
      if (!admitted()) engine_.dispatch(host_action(HostActionKind::close));
      return true;
    }
    if (auto* action = std::get_if<ActionRequest>(&request)) {
      // An action sent without a generation skips this check, which lets a close from the exit
      // path through while the window is suspended.
      if (action->window_generation && !current(*action->window_generation)) return answer_quietly(reply);
      engine_.dispatch(action->action);
      // Pause and seek write the position at once; the poll comes first so that the flush works on
      // up-to-date engine state.
      if (action->action.kind == HostActionKind::pause || action->action.kind == HostActionKind::seek) {
        (void)engine_.poll();
        (void)engine_.flush_progress();
      }
      return true;
    }
    if (auto* pause = std::get_if<PauseForCloseRequest>(&request)) {
      const std::uint64_t g = pause->window_generation;
      // The reverse of current(): a suspension carries an odd generation. With g = 5 and the gate
      // still at 5 the pause goes ahead; with g = 4, or a gate that has moved on to 6, the
      // confirmation is 0 and playback is left alone.
      const bool suspending = link_.gate && g % 2 == 1 && link_.gate->generation() == g && !link_.gate->exiting();
      if (!suspending) {
        (void)pause->confirmation->send(0);
        return answer_quietly(reply);
      }
      engine_.dispatch(host_action(HostActionKind::pause));
      (void)engine_.poll();
      // The confirmation promises a written resume point: one held for a file still being hashed is written
      // once the hash is done, so the suspension waits for it.
      (void)engine_.settle_edition(true);
      // The result goes into the confirmation, so a failed write is reported to the suspension
      // along with the phase and the libVLC state.
      const bool saved = engine_.flush_progress();
      const auto snapshot = engine_.poll();
      const auto state = engine_.libvlc_state();
      (void)pause->confirmation->send(pause_confirmation(snapshot.phase, state.has_value(), state.value_or(0),
                                                         engine_.has_media_player(), saved));
      return true;
    }
    if (auto* supersede = std::get_if<SupersedeRequest>(&request)) {
      // Unequal once a close or a newer selection has raised the counter; the session is then left
      // alone and the reply just carries the current snapshot.
      if (supersede->open_generation == link_.shared.open_generation.load()) {
        engine_.dispatch(host_action(HostActionKind::close));
      }
      return true;
    }
    auto& fullscreen = std::get<FullscreenRequest>(request);
    // A stale request changes nothing but is still answered with a snapshot; the sender's own
    // check then reports the supersession.
    if (current(fullscreen.window_generation)) engine_.set_fullscreen(fullscreen.on);
    return true;
  }

  // Must stay declared before engine_: members are initialised in declaration order, and
  // engine_options() reads link_ while the engine is being built.
  PlayerHostLink& link_;
  PlayerEngine engine_;
  std::optional<PlayerSnapshot> last_;
};

// Refuses unless `generation` is current, before and after `step`'s round trip.
template <class Step>
PlayerReply gated(PlayerState& state, std::optional<std::uint64_t> generation, const char* superseded, Step&& step) {
  auto reply = step();
  // The window may have been suspended during the wait, so a successful reply is turned into an
  // error although the host has already handled the request. A failed reply keeps its own error,
  // and no generation means no check.
  if (generation && reply && !window_generation_current(*state.link->gate, *generation)) {
    return std::unexpected(base::text_error(superseded));
  }
  return reply;
}

}  // namespace

bool window_generation_current(const shell::BackgroundGate& gate, std::uint64_t generation) {
  // Read once, so both comparisons see the same value. A gate at 4 matches 4, while 5 does not
  // match even 5, because odd means suspended.
  const std::uint64_t now = gate.generation();
  return now % 2 == 0 && now == generation && !gate.exiting();
}

std::shared_ptr<PlayerState> start_player_host(shell::Shell* shell,
                                               std::optional<storage::DiagnosticOperation> diagnostics,
                                               std::shared_ptr<shell::BackgroundGate> gate,
                                               PlayerHostOptions options, std::shared_ptr<VideoSurface> surface) {
  auto link = std::make_shared<PlayerHostLink>();
  link->shell = shell;
  link->diagnostics = std::move(diagnostics);
  // A gate is made when none is given, because the senders dereference it without a check.
  link->gate = gate ? std::move(gate) : std::make_shared<shell::BackgroundGate>();
  link->options = std::move(options);
  const base::Clock& clock = link->options.engine.clock ? *link->options.engine.clock : base::system_clock();
  // Set before the thread starts, so the host never sees it unset.
  link->shared.started = clock.steady_now();
  auto state = std::make_shared<PlayerState>();
  state->link = link;
  state->surface = std::move(surface);
  try {
    // The lambda holds its own reference to the link, which keeps it alive if the PlayerState goes
    // first. The finished channel is closed only after run_player_host has returned, when the Host
    // and its engine are already destroyed.
    std::thread([link] {
      run_player_host(link);
      link->finished->close();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    // Without the thread no request would ever be answered, so the program stops here.
    std::terminate();
  }
  return state;
}

void shutdown_player_host(PlayerState& state) {
  // Requests already queued are still served before the loop sees the close, so this can block for
  // as long as they take.
  state.link->requests->close();
  (void)state.link->finished->recv();
}

void run_player_host(const std::shared_ptr<PlayerHostLink>& link) {
  Host host(link);
  host.run();
}

PlayerReply player_host_request(PlayerState& state, PlayerHostRequest request) {
  auto& link = *state.link;
  auto reply = std::make_shared<ReplyChannel>(1);
  {
    // The lock covers only the queueing, not the wait for the answer, so several senders can wait
    // at the same time.
    std::lock_guard lock(state.request_mutex);
    if (!link.requests->send({std::move(request), reply})) {
      return std::unexpected(base::text_error(kPlayerUnavailable));
    }
  }
  auto answer = reply->recv_for(link.options.slow_reply_warning);
  // Only a timeout leads to the second, unlimited wait. A closed reply channel falls through to
  // the unavailable error below.
  if (!answer && answer.error() == base::ChannelError::timeout) {
    // The wait goes on: a stuck libVLC call must show in the log, not be abandoned half-done.
    if (link.diagnostics) {
      json::Object details;
      details.push_back("waited_ms", static_cast<std::int64_t>(link.options.slow_reply_warning.count()));
      storage::log_diagnostic_phase(*link.diagnostics, "player_request_slow", "pending", std::move(details));
    }
    answer = reply->recv();
  }
  if (!answer) return std::unexpected(base::text_error(kPlayerUnavailable));
  return std::move(*answer);
}

PlayerReply open_in_player_host(PlayerState& state, std::uint64_t open_generation, std::uint64_t window_generation,
                                OpenSelection selection) {
  auto& link = *state.link;
  // Checked before a surface is requested, so an outdated selection does no work. The host repeats
  // the check when it takes the request.
  if (open_generation != link.shared.open_generation.load() ||
      !window_generation_current(*link.gate, window_generation)) {
    return std::unexpected(base::text_error(kOpenSuperseded));
  }
  // Stamped on the selection because the host thread compares these values, not the arguments of
  // this call.
  selection.open_generation = open_generation;
  selection.window_generation = window_generation;
  auto surface = ensure_player_surface(state);
  if (!surface) return std::unexpected(surface.error());
  selection.surface = *surface;
  auto reply = player_host_request(state, OpenRequest{std::move(selection)});
  if (!reply) return reply;
  if (!window_generation_current(*link.gate, window_generation)) {
    return std::unexpected(base::text_error(kOpenSuspended));
  }
  // This failure arrives as a message inside a successful snapshot and is turned into an error
  // here.
  if (reply->message && reply->message->starts_with("player_unavailable")) {
    return std::unexpected(base::text_error(*reply->message));
  }
  return reply;
}

PlayerReply send_player_action(PlayerState& state, const HostAction& action,
                               std::optional<std::uint64_t> window_generation) {
  auto& link = *state.link;
  if (action.kind == HostActionKind::close) {
    if (window_generation) {
      // The counter is raised before the close is queued, so an open still waiting or in progress
      // finds its generation outdated. Running it under the gate ties the increment to the
      // generation check; if that fails, nothing is raised or sent.
      auto raised = link.gate->run_if_current(*window_generation, [&] { ++link.shared.open_generation; });
      if (!raised) return std::unexpected(raised.error());
    } else {
      ++link.shared.open_generation;
    }
  }
  return gated(state, window_generation, kPlaybackSuperseded,
               [&] { return player_host_request(state, ActionRequest{window_generation, action}); });
}

base::Result<std::optional<std::uint64_t>> refuse_start_during_close(PlayerState& state, const HostAction& action) {
  switch (action.kind) {
    case HostActionKind::play:
    case HostActionKind::play_current:
    case HostActionKind::restart:
    case HostActionKind::skip_intro:
    case HostActionKind::skip_ending:
    case HostActionKind::seek:
    case HostActionKind::retry: {
      const auto& gate = *state.link->gate;
      const std::uint64_t generation = gate.generation();
      if (generation % 2 == 1 || gate.exiting()) return std::unexpected(base::text_error(kPlaybackSuspended));
      // The generation travels with the action, so a suspension that begins after this check is
      // still noticed on the host thread.
      return std::optional<std::uint64_t>(generation);
    }
    default:
      // The remaining actions, such as pause and close, carry no generation and so also work while
      // the window is suspended.
      return std::optional<std::uint64_t>();
  }
}

PlayerReply send_player_action_checked(PlayerState& state, const HostAction& action) {
  auto generation = refuse_start_during_close(state, action);
  if (!generation) return std::unexpected(generation.error());
  return send_player_action(state, action, *generation);
}

base::Result<std::uint8_t> pause_player_for_close(PlayerState& state, std::uint64_t window_generation) {
  auto confirmation = std::make_shared<base::Channel<std::uint8_t>>(1);
  auto reply = player_host_request(state, PauseForCloseRequest{confirmation, window_generation});
  if (!reply) return std::unexpected(reply.error());
  // Read only after a successful reply. The host sends the byte before it answers on both of its
  // paths, and a request that failed there returns above without waiting for one.
  auto byte = confirmation->recv();
  if (!byte) return std::unexpected(base::text_error(kPauseNotConfirmed));
  return *byte;
}

PlayerReply set_player_fullscreen(PlayerState& state, std::uint64_t window_generation, bool on) {
  auto& link = *state.link;
  if (link.shell == nullptr) return std::unexpected(base::text_error(kInterfaceNotResponding));
  base::Result<void> switched = base::fail(kInterfaceNotResponding);
  const base::Clock& clock = link.options.engine.clock ? *link.options.engine.clock : base::system_clock();
  auto posted = link.shell->post_and_wait(
      [&] {
        switched = link.gate->run_if_current(window_generation, [&] {
          shell::Window* window = link.shell->window(kMainWindow);
          if (window == nullptr) {
            switched = base::fail("main window not found");
            return;
          }
          // The window system's refusal is not the player's business: the flag still follows the request.
          (void)window->set_fullscreen(on);
        });
      },
      clock.steady_now() + link.options.window_wait, clock);
  if (!posted) return std::unexpected(base::text_error(kInterfaceNotResponding));
  if (!switched) return std::unexpected(switched.error());
  // The window system reports the new state a moment later; the snapshot and a following fullscreen step must
  // see the state the window really has, so wait (bounded) until it says so.
  const auto settle_deadline = clock.steady_now() + link.options.fullscreen_settle;
  for (;;) {
    bool settled = false;
    (void)link.shell->post_and_wait(
        [&] {
          shell::Window* window = link.shell->window(kMainWindow);
          // A missing window, or one that cannot report its state, counts as settled, so neither
          // holds up the loop until the deadline.
          settled = window == nullptr || window->is_fullscreen().value_or(on) == on;
        },
        clock.steady_now() + link.options.window_wait, clock);
    // Reaching the deadline is not an error: the request goes on to the host with the state that
    // was asked for.
    if (settled || clock.steady_now() >= settle_deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(state.fullscreen_mutex);
    // Stored before the host is told, so the flag keeps the requested state even if that round
    // trip fails.
    state.fullscreen = on;
  }
  return gated(state, window_generation, kFullscreenSuperseded,
               [&] { return player_host_request(state, FullscreenRequest{window_generation, on}); });
}

PlayerReply supersede_player_open(PlayerState& state, std::uint64_t open_generation) {
  return player_host_request(state, SupersedeRequest{open_generation});
}

namespace {

class HostPlayerLink final : public shell::PlayerLink {
 public:
  HostPlayerLink(std::shared_ptr<PlayerState> state, std::shared_ptr<Views> views)
      : state_(std::move(state)), views_(std::move(views)) {}

  base::Result<bool> pause_for_close(std::uint64_t gate_generation) override {
    auto byte = pause_player_for_close(*state_, gate_generation);
    if (!byte) return std::unexpected(byte.error());
    // Only 1 means paused and saved. A 0 becomes false, while a failed round trip stays an error.
    return *byte == 1;
  }
  base::Result<void> hide_surface(std::uint64_t gate_generation) override {
    return hide_player_surface(*state_, gate_generation);
  }
  base::Result<bool> close() override {
    // Sent without a generation, so the close does not depend on the window being open. It counts
    // as done only when the phase is closed and no progress error is left.
    auto reply = send_player_action(*state_, host_action(HostActionKind::close), std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    return reply->phase == PlayerPhase::closed && !reply->progress_error;
  }
  // Without the overlay (a build or tool that has none) there is nothing to close.
  base::Result<void> close_fullscreen_views() override { return views_ ? views_->end_for_exit() : base::Result<void>{}; }

 private:
  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<Views> views_;
};

}  // namespace

std::shared_ptr<shell::PlayerLink> make_player_link(std::shared_ptr<PlayerState> state, std::shared_ptr<Views> views) {
  return std::make_shared<HostPlayerLink>(std::move(state), std::move(views));
}

}  // namespace keldo::player
