/*
 * Main-window close, return and exit requests become commands on a channel that one coordinator
 * thread drains, so a suspend, a reopen and the final close do not overlap. A request first
 * advances the transition number, and a suspend in progress compares its own number after its long
 * waits and gives up once it is stale. The gate's generation is a second, separate number that
 * tells the page and the player which closing phase they are in. Window calls are posted to the
 * event loop, while waits on the page, the player and the notification area stay on other threads.
 * Exit raises its flags and starts the watchdog before it hands the slow part to the coordinator.
 */
#include "shell/background_tray.hpp"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "base/exiting.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "shell/commands.hpp"

namespace keldo::shell {

namespace json = base::json;

namespace {

class NoPlayer final : public PlayerLink {
 public:
  // Answering true at once ends the suspend's pause loop in its first round.
  base::Result<bool> pause_for_close(std::uint64_t) override { return true; }
  base::Result<void> hide_surface(std::uint64_t) override { return {}; }
  base::Result<bool> close() override { return true; }
  base::Result<void> close_fullscreen_views() override { return {}; }
};

// Closes a reply channel when the last copy of the task that holds it goes, run or dropped, so its waiter
// never hangs on a task the event loop never ran.
template <class T>
std::shared_ptr<void> close_on_drop(std::shared_ptr<base::Channel<T>> channel) {
  // A shared pointer runs its deleter even when it holds null, so the guard needs no object of its
  // own: the close happens when the last copy of the capturing task is destroyed.
  return std::shared_ptr<void>(nullptr, [channel](void*) { channel->close(); });
}

constexpr std::string_view kNotConfirmed = "Area di notifica non confermata. La finestra resta aperta; riprova o esci.";

}  // namespace

std::shared_ptr<PlayerLink> no_player() { return std::make_shared<NoPlayer>(); }

// Doubled braces are fmt's escape for literal ones. Token "0" with generation 3 gives
// detail:{token:'0',generation:'3'}. The generation travels as a string because a JavaScript
// number loses exactness above 2^53. The token is inserted unescaped, which suits the decimal
// digits that `suspend` passes.
std::string tray_suspend_script(std::string_view token, std::uint64_t gate_generation) {
  return fmt::format("window.dispatchEvent(new CustomEvent('kel-do-tray-suspend',{{detail:{{token:'{}',generation:'{}'}}}}))",
                     token, gate_generation);
}

std::string tray_resume_script(std::uint64_t gate_generation) {
  return fmt::format("window.dispatchEvent(new CustomEvent('kel-do-tray-resume',{{detail:'{}'}}))", gate_generation);
}

// The message is free text, so it goes through the JSON string writer, which supplies the quotes
// and escapes; a plain '{}' as in the other scripts would break on an apostrophe.
std::string tray_error_script(std::string_view message) {
  std::string literal;
  json::append_string(literal, message);
  return "window.dispatchEvent(new CustomEvent('kel-do-tray-error',{detail:" + literal + "}))";
}

// `options.clock` is dereferenced here and kept by reference, so it must not be null and must
// outlive this object. The two worker callbacks may stay empty and are tested before each call;
// the other two get defaults.
BackgroundTray::BackgroundTray(Shell& shell, std::shared_ptr<Control> control, std::shared_ptr<BackgroundGate> gate,
                               std::shared_ptr<TrayPlatform> platform, std::shared_ptr<PlayerLink> player,
                               storage::DiagnosticOperation diagnostics, BackgroundTrayOptions options)
    : shell_(shell),
      control_(std::move(control)),
      gate_(std::move(gate)),
      platform_(std::move(platform)),
      player_(player ? std::move(player) : no_player()),
      diagnostics_(std::move(diagnostics)),
      clock_(*options.clock),
      timings_(options.timings),
      raise_library_exit_(options.raise_library_exit ? std::move(options.raise_library_exit) : [] { base::raise_exiting(); }),
      request_worker_stops_(std::move(options.request_worker_stops)),
      release_workers_(std::move(options.release_workers)),
      force_exit_(options.force_exit ? std::move(options.force_exit) : [](int code) { ::_exit(code); }) {}

// Setting `stopping_` under the mutex lets a waiting watchdog leave without forcing the exit, and
// closing the channel ends the coordinator's wait for a command. Both must precede the joins, or
// those threads would hold them up. It must not run on one of the four threads, which cannot join
// itself.
BackgroundTray::~BackgroundTray() {
  {
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    stop_cv_.notify_all();
  }
  control_->commands->close();
  for (auto* t : {&coordinator_thread_, &handoff_thread_, &watchdog_thread_, &fallback_thread_})
    if (t->joinable()) t->join();
}

// A passed deadline becomes zero rather than a negative duration, so the gate calls get a plain
// "no time left".
std::chrono::nanoseconds BackgroundTray::time_until(base::SteadyTime deadline) const {
  auto now = clock_.steady_now();
  return now >= deadline ? std::chrono::nanoseconds(0) : deadline - now;
}

bool BackgroundTray::on_loop(std::function<void()> task, base::SteadyTime deadline) {
  return shell_.post_and_wait(std::move(task), deadline, clock_).has_value();
}

base::SteadyTime BackgroundTray::far_deadline() const { return clock_.steady_now() + std::chrono::hours(24 * 365); }

bool BackgroundTray::eval_main(const std::string& script) { return shell_.eval(kMainWindowLabel, script).has_value(); }

// On the event loop the window is looked up directly, since posting there and waiting would block
// the thread that has to run the task. Elsewhere a task that did not run leaves the answer false.
bool BackgroundTray::main_exists() {
  if (shell_.on_event_loop()) return shell_.window(kMainWindowLabel) != nullptr;
  bool exists = false;
  on_loop([&] { exists = shell_.window(kMainWindowLabel) != nullptr; }, far_deadline());
  return exists;
}

// Call it at most once: assigning to a `std::thread` that is still joinable terminates the
// process.
bool BackgroundTray::start_coordinator() {
  try {
    coordinator_thread_ = std::thread([this, commands = control_->commands] {
      base::set_current_thread_name("kel-do-tray-transition");
      coordinator(commands);
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void BackgroundTray::create_tray_icon() {
  auto made = platform_->create([this](std::string_view id) { on_menu(id); });
  if (!made || !*made) return;  // dropped without a message: the close request or the hand-off says why later
  // The handle is stored before `tray_ready` is raised, so a reader that sees the flag does not
  // find a slot still waiting for its first icon. With a broken lock the flag stays down and the
  // new handle is dropped.
  auto slot = control_->tray_icon.lock();
  if (!slot) return;
  **slot = std::move(*made);
  control_->tray_ready.store(true);
}

void BackgroundTray::on_menu(std::string_view id) {
  if (id == kTrayOpenId) {
    request_show_main();
  } else if (id == kTrayExitId) {
    begin_exit();
  }
}

std::shared_ptr<TrayIconHandle> BackgroundTray::find_tray_icon() { return platform_->find(kTrayIconId); }

// False covers a missing icon, an exit, a passed deadline and a superseded transition alike.
// Callers therefore check the transition and the exit flag again before they show a message.
bool BackgroundTray::start_tray_shell_probe(std::uint64_t g, base::SteadyTime deadline) {
  auto icon = find_tray_icon();
  if (!icon) return false;
  if (!control_->tray_ready.load() || exiting_.load()) return false;
  auto remaining = time_until(deadline);
  if (remaining.count() == 0) return false;
  if (!transition_is_current(g)) return false;
  // The detached probe can outlive this call, so it shares ownership of the answer channel, the
  // platform and the icon and does not capture `this`. The shell and the clock go in by reference
  // and must outlive the probe.
  auto answer = std::make_shared<base::Channel<bool>>(1, clock_);
  try {
    // The probe thread waits for the event loop without a limit; this caller stops waiting at its deadline. An
    // icon that is still registering is asked again until it settles or the deadline passes.
    std::thread([&shell = shell_, &clock = clock_, platform = platform_, icon, answer, deadline,
                 retry = timings_.probe_retry] {
      base::set_current_thread_name("kel-do-tray-shell-probe");
      bool confirmed = false;
      for (;;) {
        // Each round needs a new channel, because the guard closes the old one as soon as its task
        // is gone.
        auto reply = std::make_shared<base::Channel<TrayConfirmation>>();
        shell.post([platform, icon, reply, guard = close_on_drop(reply)] {
          (void)reply->try_send(platform->confirm_shown(*icon));
        });
        // An empty state means the event loop dropped the task without an answer; it counts as
        // unconfirmed, like an absent icon.
        auto state = reply->recv();
        if (!state || *state == TrayConfirmation::absent) break;
        if (*state == TrayConfirmation::shown) {
          confirmed = true;
          break;
        }
        // Only a pending icon gets here. The deadline is tested after the question, so the icon is
        // asked at least once.
        if (clock.steady_now() >= deadline) break;
        std::this_thread::sleep_for(retry);
      }
      (void)answer->try_send(confirmed);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  auto confirmed = answer->recv_until(deadline);
  // The transition is checked again because a reopen or an exit may have advanced it during the
  // wait, and a confirmation for an old transition must not count.
  return confirmed && *confirmed && transition_is_current(g);
}

// Returns whether transitions are still active, and the number now in force. If a suspend runs
// with 4 and a reopen is requested, the number becomes 5 and every later check for 4 fails. A
// broken lock gives {false, 0}.
std::pair<bool, std::uint64_t> BackgroundTray::transition_advance() {
  auto t = control_->transition.lock();
  if (!t) return {false, 0};
  TrayTransition& transition = **t;
  if (!transition.active) return {false, transition.generation};
  // Stopping at the largest value avoids a wrap to 0, after which old numbers could match again.
  if (transition.generation == std::numeric_limits<std::uint64_t>::max()) {
    transition.active = false;  // exhausted: no transition is ever current again
    return {false, transition.generation};
  }
  ++transition.generation;
  return {true, transition.generation};
}

bool BackgroundTray::transition_is_current(std::uint64_t g) {
  auto t = control_->transition.lock();
  if (!t) return false;
  return (*t)->active && (*t)->generation == g;
}

// The advance comes before the send: it makes a running suspend give up, which frees the
// coordinator to take the reopen command. The advance's result is ignored, so the window can still
// be requested once transitions are exhausted.
void BackgroundTray::request_show_main() {
  (void)transition_advance();
  (void)control_->commands->send(TrayCommand{TrayCommandCode::reopen});
}

void BackgroundTray::on_close_request() {
  // The flag can outlive the icon. When the registry no longer finds it, the flag and the stored
  // handle are cleared, so that the creation below gets one new try per close request.
  if (control_->tray_ready.load() && !find_tray_icon()) {
    control_->tray_ready.store(false);
    if (auto slot = control_->tray_icon.lock()) (*slot)->reset();
  }
  if (!control_->tray_ready.load()) create_tray_icon();
  bool usable = control_->tray_ready.load() && find_tray_icon() && !exiting_.load();
  // The number advances even when the tray is unusable, so an older suspend cannot go on to hide
  // the window after this request reported a failure.
  auto [active, generation] = transition_advance();
  // The send stands last in the condition, so a command is queued only for an active transition
  // with a usable icon; a refused send falls through to the message.
  if (active && usable &&
      control_->commands->send(TrayCommand{TrayCommandCode::suspend, generation}))
    return;
  if (main_exists())
    dispatch_tray_error("Area di notifica non disponibile. La finestra resta aperta; puoi riprovare o uscire.");
}

void BackgroundTray::dispatch_tray_error(std::string_view message) { (void)eval_main(tray_error_script(message)); }

// Opens the gate first, because the page must be told the new even generation that its actions
// will carry.
base::Result<void> BackgroundTray::confirm_reopen() {
  auto reopened = gate_->reopen(timings_.gate_rollback);
  if (!reopened) return std::unexpected(reopened.error());
  // If the script cannot be run, the page still holds an outdated generation, so the gate is
  // closed again instead of staying open for a page that does not know it.
  if (!eval_main(tray_resume_script(*reopened))) {
    (void)gate_->close(timings_.gate_rollback);
    return base::fail_user("Impossibile confermare la riapertura");
  }
  return {};
}

void BackgroundTray::restore() { (void)confirm_reopen(); }

void BackgroundTray::coordinator(std::shared_ptr<base::Channel<TrayCommand>> commands) {
  for (;;) {
    // An empty result means the channel was closed, which ends the thread. After an exit command
    // the loop ends too, and commands queued behind it are not performed.
    auto command = commands->recv();
    if (!command) return;
    switch (command->code) {
      case TrayCommandCode::suspend:
        suspend(command->generation);
        break;
      case TrayCommandCode::reopen:
        reopen();
        break;
      case TrayCommandCode::exit:
        finish_exit();
        return;
    }
  }
}

// `g` is the transition number from the close request. The deadline is fixed first, so time spent
// waiting for the event loop counts against it. Until the gate closes nothing has changed and a
// plain return is enough; after that, most failures go through `restore`.
void BackgroundTray::suspend(std::uint64_t g) {
  const auto deadline = clock_.steady_now() + timings_.transition;
  if (!main_exists()) return;
  if (exiting_.load() || !control_->tray_ready.load() || !transition_is_current(g)) return;

  // Empty means unknown: the window is gone, the query failed or the task did not run. Unknown is
  // reported, while a window already hidden ends the suspend silently.
  std::optional<bool> visible;
  on_loop(
      [&] {
        if (Window* main = shell_.window(kMainWindowLabel)) {
          if (auto v = main->is_visible()) visible = *v;
        }
      },
      far_deadline());
  if (!visible) {
    dispatch_tray_error("Stato finestra non disponibile. Riprova.");
    return;
  }
  if (!*visible) return;

  if (!start_tray_shell_probe(g, deadline)) {
    if (transition_is_current(g) && !exiting_.load()) dispatch_tray_error(kNotConfirmed);
    return;
  }
  auto closed = gate_->close(time_until(deadline));
  if (!closed) {
    dispatch_tray_error("Impossibile sospendere la riproduzione.");
    return;
  }
  // `z` is the odd gate generation and `g` the transition number; they have the same type but
  // count different things, so they must not be swapped in the checks below.
  const std::uint64_t z = *closed;
  // No message here: a newer request has taken over and reports its own outcome.
  if (!transition_is_current(g)) return restore();

  auto player = player_;
  std::string token = std::to_string(control_->token_counter.fetch_add(1));
  auto ack = std::make_shared<base::Channel<bool>>(0, clock_);
  {
    // The barrier is stored before the script runs, so an immediate acknowledgement finds its
    // token. The block ends the lock first, because `renderer_ack` takes the same one.
    auto barrier = control_->renderer_barrier.lock();
    if (!barrier) {
      restore();
      dispatch_tray_error("Barriera non disponibile. La finestra resta aperta.");
      return;
    }
    **barrier = RendererBarrier{token, ack};
  }
  bool acknowledged = false;
  if (eval_main(tray_suspend_script(token, z))) acknowledged = ack->recv_until(deadline).has_value();
  // After a timeout this removes the barrier, so a late acknowledgement is refused as no longer
  // current. The token comparison keeps it from clearing some other handshake's entry.
  if (auto barrier = control_->renderer_barrier.lock(); barrier && **barrier && (**barrier)->token == token)
    (*barrier)->reset();
  if (!transition_is_current(g)) return restore();
  // All steps share one deadline: with the default 10 s, an acknowledgement 4 s after the start
  // leaves at most 6 s for the openings to drain.
  if (!acknowledged || !gate_->wait_drained(time_until(deadline))) {
    restore();
    dispatch_tray_error("Impossibile confermare la sospensione. La finestra resta aperta.");
    return;
  }

  // The player may block beyond the deadline, so it is asked on a detached thread that shares
  // ownership of the player and the result channel, and this thread waits only until the deadline.
  auto result = std::make_shared<base::Channel<bool>>(1, clock_);
  try {
    std::thread([player, z, deadline, result, &clock = clock_, poll = timings_.pause_poll] {
      base::set_current_thread_name("kel-do-tray-pause");
      bool paused = false;
      for (;;) {
        auto answer = player->pause_for_close(z);
        // An error ends the polling as not paused, false asks again after the pause interval, and
        // true goes on to hide the surface. A surface that fails to hide also counts as not
        // paused.
        if (!answer) break;
        if (*answer) {
          paused = player->hide_surface(z).has_value();
          break;
        }
        if (clock.steady_now() >= deadline) break;
        std::this_thread::sleep_for(poll);
      }
      (void)result->try_send(paused);
    }).detach();
  } catch (const std::system_error&) {
    restore();
    dispatch_tray_error("Pausa non disponibile. La finestra resta aperta.");
    return;
  }
  auto paused = result->recv_until(deadline);
  if (!transition_is_current(g)) return restore();
  if (!paused || !*paused) {
    restore();
    dispatch_tray_error("Pausa non confermata. La finestra resta aperta.");
    return;
  }
  // There is no rollback here: an exit needs the gate shut, and a gate that left `z` was already
  // changed elsewhere, as `show_main_as_fallback` can do from another thread.
  if (exiting_.load() || gate_->generation() != z || gate_->exiting()) return;
  // The first confirmation may be seconds old by now, and hiding the window without an icon would
  // leave the user no way back to it.
  if (!start_tray_shell_probe(g, deadline)) {
    restore();
    if (transition_is_current(g) && !exiting_.load()) dispatch_tray_error(kNotConfirmed);
    return;
  }
  if (!control_->tray_ready.load() || !find_tray_icon() || exiting_.load()) {
    restore();
    dispatch_tray_error("Area di notifica non disponibile. La finestra resta aperta.");
    return;
  }

  bool hidden = false;
  bool ran = on_loop(
      [&] {
        // The transition lock is held through the hide, so a reopen request cannot advance the
        // number between this check and the hide. It either stops the hide or comes after it, and
        // its command then shows the window again.
        auto transition = control_->transition.lock();
        if (!transition || !(*transition)->active || (*transition)->generation != g) return;
        (void)gate_->run_if_suspending(z, [&] {
          if (clock_.steady_now() >= deadline) return;
          if (control_->tray_ready.load() && find_tray_icon() && !exiting_.load()) {
            if (Window* main = shell_.window(kMainWindowLabel)) hidden = main->hide().has_value();
          }
        });
      },
      deadline);
  // On success the gate stays closed for as long as the window is hidden; `reopen` is what opens
  // it again.
  if (ran && hidden) return;
  // Whether the window went away is uncertain at this point, so it is shown again before the gate
  // reopens and the page resumes.
  if (!exiting_.load()) {
    on_loop(
        [&] {
          if (Window* main = shell_.window(kMainWindowLabel)) (void)main->show();
        },
        far_deadline());
  }
  restore();
  if (transition_is_current(g)) dispatch_tray_error("Impossibile confermare la chiusura nel tray. La finestra resta aperta.");
}

// The window must be visible before the gate opens. If it is missing or cannot be shown, the gate
// stays as it was and the user can choose the menu entry again.
void BackgroundTray::reopen() {
  if (exiting_.load()) return;
  bool shown = false;
  on_loop(
      [&] {
        Window* main = shell_.window(kMainWindowLabel);
        if (!main || !main->show()) return;
        shown = true;
        (void)main->unminimize();
      },
      far_deadline());
  if (!shown) return;
  if (!confirm_reopen()) {
    dispatch_tray_error("Impossibile confermare la riapertura. Usa Apri dal tray per riprovare.");
    return;
  }
  // Window managers may refuse the focus; that is no failure.
  on_loop(
      [&] {
        if (Window* main = shell_.window(kMainWindowLabel)) (void)main->set_focus();
      },
      far_deadline());
}

void BackgroundTray::show_main_as_fallback() {
  if (exiting_.load()) return;
  fallback_shown_.store(true);
  auto show = [&] {
    if (Window* main = shell_.window(kMainWindowLabel)) (void)main->show();
  };
  // The event loop cannot wait for itself, so there the window is shown directly.
  if (shell_.on_event_loop()) {
    show();
  } else {
    on_loop(show, far_deadline());
  }
  (void)gate_->reopen(timings_.gate_rollback);
  notify_tray_fallback();
}

void BackgroundTray::notify_tray_fallback() {
  if (!fallback_shown_.load() || !main_exists()) return;
  std::uint64_t g = gate_->generation();
  // The resume goes out only for an open gate: an odd generation or an exit would have the page's
  // actions refused, and then just the message is sent.
  if (g % 2 == 0 && !gate_->exiting()) (void)eval_main(tray_resume_script(g));
  dispatch_tray_error("Area di notifica non confermata. Kel-Do resta visibile; riprova o esci.");
}

bool BackgroundTray::start_initial_handoff() {
  try {
    handoff_thread_ = std::thread([this] {
      base::set_current_thread_name("kel-do-initial-tray");
      initial_handoff();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void BackgroundTray::initial_handoff() {
  auto [active, g] = transition_advance();
  // Without an active transition no probe can succeed, so the window is shown at once. Below, a
  // failed probe shows it only if no newer request or exit has taken over.
  if (!active) return show_main_as_fallback();
  auto deadline = clock_.steady_now() + timings_.transition;
  if (!start_tray_shell_probe(g, deadline) && transition_is_current(g) && !exiting_.load()) show_main_as_fallback();
}

base::Result<void> BackgroundTray::renderer_ack(std::string_view token) {
  auto barrier = control_->renderer_barrier.lock();
  if (!barrier) return base::fail_user("Barriera non disponibile");
  if (!**barrier || (**barrier)->token != token) return base::fail_user("Barriera non più corrente");
  // The barrier is taken out before the answer is sent, so each token works once; a repeat of the
  // same token gets "Barriera non più corrente".
  RendererBarrier taken = std::move(***barrier);
  (*barrier)->reset();
  (void)taken.ack->try_send(true);
  return {};
}

void BackgroundTray::begin_exit(std::optional<int> status) {
  // The exchange lets only the first caller through, so the status given by a later call is
  // ignored.
  if (exiting_.exchange(true)) return;
  exit_status_ = status;
  (void)transition_advance();
  raise_library_exit_();
  gate_->set_exiting();
  if (request_worker_stops_) request_worker_stops_();
  try {
    std::lock_guard lock(threads_mutex_);
    // The deadline is computed before the thread starts, so a slow start does not lengthen it. The
    // watchdog runs before the logging and the hand-off, and thus covers both.
    watchdog_thread_ = std::thread([this, deadline = clock_.steady_now() + timings_.exit_deadline] {
      base::set_current_thread_name("kel-do-exit-deadline");
      std::unique_lock lock(threads_mutex_);
      while (!stopping_ && clock_.steady_now() < deadline) clock_.wait_until(stop_cv_, lock, deadline);
      if (!stopping_) force_exit_(1);
    });
  } catch (const std::system_error&) {
    force_exit_(1);
    return;
  }
  json::Object started;
  started.push_back("workers", "stop_requested");
  started.push_back("deadline_seconds", 20);
  storage::log_diagnostic_phase(diagnostics_, "tray_exit", "started", std::move(started));
  // The final close can wait seconds for the player and must not hold up the event loop, so it
  // goes to the coordinator, or to a thread of its own when the channel refuses the command.
  if (control_->commands->send(TrayCommand{TrayCommandCode::exit})) return;
  try {
    std::lock_guard lock(threads_mutex_);
    fallback_thread_ = std::thread([this] {
      base::set_current_thread_name("kel-do-exit-fallback");
      finish_exit();
    });
  } catch (const std::system_error&) {
    shell_.exit(1);
  }
}

void BackgroundTray::finish_exit() {
  bool views_closed = player_->close_fullscreen_views().has_value();
  auto result = std::make_shared<base::Channel<bool>>(1, clock_);
  try {
    // A hung player holds up only this detached thread, which captures the player and the channel
    // but not `this`.
    std::thread([player = player_, result] {
      auto closed = player->close();
      (void)result->try_send(closed && *closed);
    }).detach();
  } catch (const std::system_error&) {
    return;  // the watchdog ends the process
  }
  // No answer counts as not closed. With the defaults this wait takes at most 8 of the watchdog's
  // 20 s.
  auto observed = result->recv_until(clock_.steady_now() + timings_.player_close_wait);
  bool player_closed = observed && *observed;
  bool confirmed = player_closed && views_closed;
  if (release_workers_) release_workers_();
  json::Object details;
  details.push_back("player_close_observed", player_closed);
  details.push_back("fullscreen_views_closed", views_closed);
  details.push_back("workers", "stop_requested");
  storage::log_diagnostic_phase(diagnostics_, "tray_exit", confirmed ? "requested" : "player_or_views_unknown",
                                std::move(details));
  // A fixed status wins: `begin_exit(0)` ends with 0 even when the player did not confirm, whereas
  // without a status the same run ends with 1.
  shell_.exit(exit_status_.value_or(confirmed ? 0 : 1));
}

}  // namespace keldo::shell
