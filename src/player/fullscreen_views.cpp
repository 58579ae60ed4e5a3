/*
 * Opens, places, focuses and closes the three overlay views and relays messages between them and
 * the main page. Clients, revisions, playback generations and epochs number the work, and a call
 * whose numbers were overtaken is refused, often again after a wait. `lifecycle_lock_` is held
 * through slow window work, so such operations run one at a time. `views_lock_` covers short state
 * changes and must be released before `lifecycle_lock_` is taken, because event loop steps need it
 * while a lifecycle call waits for them. `start` arms the readiness record, `connect` fills it and
 * `ready` waits on it.
 */
#include "player/fullscreen_views.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/channel.hpp"
#include "shell/playback_generation.hpp"

namespace keldo::player {
namespace {

using base::json::Object;
using base::json::Value;

// The end value of the client and epoch counters. Both stop here instead of wrapping, so a number
// once given out does not come back.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
// Both limits count the bytes of the compact JSON text, and a text of exactly the limit still
// passes.
constexpr std::size_t kIntentLimit = 8192;
constexpr std::size_t kSnapshotLimit = 262144;

std::unexpected<base::Error> refuse(std::string_view text) { return std::unexpected(base::text_error(std::string(text))); }
std::unexpected<base::Error> state_unusable() { return refuse("Stato fullscreen non disponibile"); }

// Clients, generations and epochs travel as decimal text, because a JavaScript number holds
// integers exactly only up to 2^53. `parse_generation` reads them back.
std::string decimal(std::uint64_t v) { return std::to_string(v); }

// A missing key or a value that is not a boolean counts as false.
bool flag(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  return v != nullptr && v->as_bool().value_or(false);
}

// Null when the key is missing or its value is not a string. The pointer leads into `args`, so it
// must not outlive them.
const std::string* text_argument(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  return v == nullptr ? nullptr : v->as_string();
}

// Indexes the table by the enum's value, so the table rows must stay in the order of `ViewRole`.
std::string_view label_of(ViewRole role) { return fullscreen_view_table[static_cast<std::size_t>(role)].label; }

// Returns the generation first and the epoch second. Both have the same type, so swapping them in
// a caller would compile.
base::Result<std::pair<std::uint64_t, std::uint64_t>> parse_playback_epoch(const Value& args) {
  auto generation = parse_generation(args.find("playbackGeneration"));
  if (!generation) return std::unexpected(generation.error());
  auto epoch = parse_generation(args.find("epoch"));
  if (!epoch) return std::unexpected(epoch.error());
  return std::pair{*generation, *epoch};
}

// The kinds each view may send. The array is as long as the longest row, the bottom strip's 19;
// the top strip names 10 and leaves nine empty slots. A longer row needs a larger size here.
struct IntentKinds {
  ViewRole role;
  std::array<std::string_view, 19> kinds;
};
// The bottom strip's "Audio e sottotitoli" and "Altro" buttons open the panel, so it may ask for it too.
constexpr std::array<IntentKinds, 3> kIntentKinds{{
    {ViewRole::top,
     {"activity", "hold", "failure", "fullscreen", "exit", "minimize", "panel", "focus", "key", "dismiss_warning"}},
    {ViewRole::bottom,
     {"activity", "hold", "failure", "play", "previous", "next", "seek", "volume", "mute", "skip_intro",
      "skip_ending", "menu", "audio", "subtitle", "rate", "fullscreen", "focus", "key", "panel"}},
    {ViewRole::panel,
     {"activity", "hold", "failure", "panel", "episode", "audio", "subtitle", "rate", "intervals", "disable_interval",
      "refresh_aniskip", "accept_aniskip", "configure_aniskip", "metadata_settings", "focus", "key"}},
}};

}  // namespace

// Ends the session and moves the counter on, so the ended epoch cannot be given out again. With
// the counter at 4 a start gives epoch 5, the stop moves it to 6 and the next start gives 7. At
// the end value the counter stays put, which makes `begin_view_epoch` refuse from then on.
void reset_view_sequences(FullscreenSession& session) {
  session.active = false;
  session.last_sequence.clear();
  if (session.epoch_counter != kLast) ++session.epoch_counter;
}

// Starts a session under a fresh epoch, or returns nothing and leaves the session untouched when
// the counter is used up. The recorded intent sequences are dropped, so each view may count from 1
// again.
std::optional<std::pair<std::uint64_t, std::uint64_t>> begin_view_epoch(FullscreenSession& session,
                                                                          std::uint64_t generation) {
  if (session.epoch_counter == kLast) return std::nullopt;
  ++session.epoch_counter;
  session.active = true;
  session.generation = generation;
  session.epoch = session.epoch_counter;
  session.last_sequence.clear();
  return std::pair{generation, session.epoch};
}

bool intent_kind_allowed(ViewRole role, std::string_view kind) {
  // The unused slots of the shorter rows are empty strings, so an empty kind would match one of
  // them without this test.
  if (kind.empty()) return false;
  for (const auto& row : kIntentKinds) {
    if (row.role != role) continue;
    for (auto k : row.kinds) {
      if (k == kind) return true;
    }
  }
  return false;
}

// Also reads clients, revisions and epochs, which share the format and the failure text. The value
// must arrive as a JSON string; a number is refused like a missing key.
base::Result<std::uint64_t> parse_generation(const Value* text) {
  const std::string* s = text == nullptr ? nullptr : text->as_string();
  if (s == nullptr) return refuse("Generazione non valida");
  auto value = shell::parse_playback_generation(std::optional<std::string_view>(*s));
  if (!value) return refuse("Generazione non valida");
  return *value;
}

Views::Views(FullscreenWindows& windows, std::shared_ptr<shell::BackgroundGate> gate, FullscreenOptions options)
    : windows_(windows), gate_(std::move(gate)), options_(options) {}

// Open means that the gate's count is even, equals the caller's and no exit is under way. A caller
// holding 4 is refused at 5 because the count is odd, and at 6 because its own number is old. The
// count is read once, so both comparisons see the same value.
base::Result<void> Views::gate_open(std::uint64_t generation) const {
  const std::uint64_t now = gate_->generation();
  if (now % 2 != 0 || now != generation || gate_->exiting()) return refuse("Playback sospeso");
  return {};
}

// Tells whether `client` is still the latest number `initialize` gave out. Those numbers start at
// 1, so 0 stands for no client and is refused even while the counter itself is 0.
base::Result<void> Views::check_interface(std::uint64_t client) {
  auto interface = interface_.lock();
  if (!interface) return state_unusable();
  if (client == 0 || client != (*interface)->client) return refuse("Interfaccia fullscreen sostituita");
  return {};
}

// Demands the exact revision, while `lifecycle` accepts an equal or higher one and stores it. When
// revision 7 is still waiting and 8 arrives, 7 fails here at its next check.
base::Result<void> Views::check_operation(std::uint64_t client, std::uint64_t revision) {
  auto interface = interface_.lock();
  if (!interface) return state_unusable();
  if (client == 0 || client != (*interface)->client || revision != (*interface)->revision) {
    return refuse("Operazione fullscreen superata");
  }
  return {};
}

// The answer holds for the moment of the call, as the lock on `session_` is released on return.
// Code that waits or does window work afterwards has to ask again, or hold `views_lock_` over both
// the check and the work.
base::Result<void> Views::check_playback(std::uint64_t generation, std::uint64_t epoch) {
  if (auto open = gate_open(generation); !open) return open;
  auto session = session_.lock();
  if (!session) return state_unusable();
  if (!(*session)->active || (*session)->generation != generation || (*session)->epoch != epoch) {
    return refuse("Sessione fullscreen superata");
  }
  return {};
}

// Accepts a caller when its label is in the view table, its native window is the one now
// registered under that label, and that window is owned by the main window. A label alone is not
// enough: a closed view's window could still be calling after a new one took its label.
base::Result<ViewRole> Views::verify_view(const FullscreenCaller& caller) {
  const ViewRow* row = nullptr;
  for (const auto& r : fullscreen_view_table) {
    if (r.label == caller.label) row = &r;
  }
  if (row == nullptr) return refuse("Vista non autorizzata");
  if (!windows_.exists("main")) return refuse("Finestra principale assente");
  if (!caller.handle) return std::unexpected(caller.handle.error());
  auto main = windows_.native_handle("main");
  if (!main) return std::unexpected(main.error());
  if (!windows_.exists(row->label)) return refuse("Vista non registrata");
  auto registered = windows_.native_handle(row->label);
  if (!registered) return std::unexpected(registered.error());
  if (*registered != *caller.handle) return refuse("Vista sostituita");
  auto owner = windows_.window_owner(*registered);
  if (!owner || *owner != *main) return refuse("Proprietà vista non confermata");
  return row->role;
}

// Here the caller's handle comes from the same lookup as the registered one, so the comparison
// notices just a change between the two lookups. The ownership test is the part that counts.
base::Result<ViewRole> Views::verify_view_label(std::string_view label) {
  return verify_view(FullscreenCaller{std::string(label), windows_.native_handle(label)});
}

// Callers hold `views_lock_`, which keeps a session from ending in the middle of a placement or of
// storing a snapshot. `session_` stays locked while the snapshot and readiness locks are taken, so
// code holding either of those must not then lock `session_`.
base::Result<void> Views::end_session() {
  auto session = session_.lock();
  if (!session) return state_unusable();
  reset_view_sequences(**session);
  {
    auto snapshot = last_snapshot_.lock();
    if (!snapshot) return state_unusable();
    **snapshot = std::nullopt;
  }
  {
    auto readiness = readiness_.lock();
    if (!readiness) return state_unusable();
    **readiness = std::nullopt;
  }
  // Wakes a waiting `ready`, which finds the record empty and refuses at once instead of sitting
  // out its deadline.
  readiness_changed_.notify_all();
  windows_.set_surface_pointer_state(0, false);
  return {};
}

// An empty optional means the step could not be posted or did not answer within `wait`; otherwise
// the inner result is the step's own answer. A step may still run after the wait has ended, so
// steps copy the locals they use and check again that their session is current.
std::optional<base::Result<bool>> Views::on_event_loop(std::function<base::Result<bool>()> step,
                                                       std::chrono::nanoseconds wait) {
  // Shared between the waiting side and the step, so a late answer lands in a channel that still
  // exists.
  auto answer = std::make_shared<base::Channel<base::Result<bool>>>(1, *options_.clock);
  if (!windows_.post([answer, step = std::move(step)] { (void)answer->try_send(step()); })) return std::nullopt;
  auto got = answer->recv_for(wait);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Gives a freshly loaded main page its client number and clears away what the page before it left:
// the session, the snapshot count and the views. From the moment the number changes, lifecycle
// calls carrying the old client are refused.
base::Result<base::json::Value> Views::initialize(const FullscreenCaller& caller, const Value& args) {
  if (caller.label != "main") return refuse("Finestra non autorizzata");
  auto generation = parse_generation(args.find("playbackGeneration"));
  if (!generation) return std::unexpected(generation.error());
  if (auto open = gate_open(*generation); !open) return std::unexpected(open.error());
  std::uint64_t client = 0;
  {
    auto views = views_lock_.lock();
    if (!views) return state_unusable();
    // Asked again because the gate may have moved while this call waited for the lock.
    if (auto open = gate_open(*generation); !open) return std::unexpected(open.error());
    {
      auto interface = interface_.lock();
      if (!interface) return state_unusable();
      if ((*interface)->client == kLast) return refuse("Generazione interfaccia esaurita");
      client = ++(*interface)->client;
      (*interface)->revision = 0;
    }
    if (auto ended = end_session(); !ended) return std::unexpected(ended.error());
    // `snapshot` demands a number above this one, so a new page can count from 1. `start` does not
    // reset it, so the count runs on over all sessions of one client.
    snapshot_sequence_.store(0);
  }
  auto lifecycle = lifecycle_lock_.lock();
  if (!lifecycle) return refuse("Fullscreen non disponibile");
  // Another `initialize` may have taken a newer client during the wait for the lock; that call
  // then does the closing.
  if (auto current = check_interface(client); !current) return std::unexpected(current.error());
  if (auto closed = close_fullscreen_views(); !closed) return std::unexpected(closed.error());
  // Closing can take up to `close_wait`, so both conditions are tested once more before the number
  // is handed to the page.
  if (auto open = gate_open(*generation); !open) return std::unexpected(open.error());
  if (auto current = check_interface(client); !current) return std::unexpected(current.error());
  Object reply;
  reply.set("client", decimal(client));
  return Value(std::move(reply));
}

// Works in two stages. The revision is recorded under `views_lock_`, which at once overtakes older
// calls still waiting or working; the window work then follows under `lifecycle_lock_`. Every
// operation but `stop` needs an open gate, and every one but `stop` and `start` must also name the
// running epoch.
base::Result<base::json::Value> Views::lifecycle(const FullscreenCaller& caller, const Value& args) {
  if (caller.label != "main") return refuse("Finestra non autorizzata");
  auto revision = parse_generation(args.find("revision"));
  if (!revision) return std::unexpected(revision.error());
  auto client = parse_generation(args.find("client"));
  if (!client) return std::unexpected(client.error());
  auto generation = parse_generation(args.find("playbackGeneration"));
  if (!generation) return std::unexpected(generation.error());
  const std::string* op_text = text_argument(args, "operation");
  const std::string operation = op_text == nullptr ? std::string() : *op_text;
  {
    auto views = views_lock_.lock();
    if (!views) return state_unusable();
    {
      auto interface = interface_.lock();
      if (!interface) return state_unusable();
      // A revision may repeat but not go back: after 8, another 8 is accepted and 7 is refused.
      if (*client == 0 || *client != (*interface)->client || *revision < (*interface)->revision) {
        return refuse("Operazione fullscreen superata");
      }
      (*interface)->revision = *revision;
    }
    // Ended before the blocking part, so every message still in flight for the old session is refused from now.
    if (operation == "stop") {
      if (auto ended = end_session(); !ended) return std::unexpected(ended.error());
    }
  }
  auto lifecycle = lifecycle_lock_.lock();
  if (!lifecycle) return refuse("Fullscreen non disponibile");
  // A newer revision may have come in while this call waited for its turn, in which case that one
  // decides what happens to the views.
  if (auto current = check_operation(*client, *revision); !current) return std::unexpected(current.error());
  if (operation == "stop") {
    // No gate check: the views close while the window is in the tray or the program exits.
    if (auto closed = close_fullscreen_views(); !closed) return std::unexpected(closed.error());
    Object reply;
    reply.set("stopped", true);
    return Value(std::move(reply));
  }
  if (auto open = gate_open(*generation); !open) return std::unexpected(open.error());
  // Comes before the epoch is read, because a start makes the epoch and cannot name one.
  if (operation == "start") return start(*client, *revision, *generation);

  if (args.find("epoch") == nullptr || args.find("epoch")->is_null()) return refuse("Epoch mancante");
  auto numbers = parse_playback_epoch(args);
  if (!numbers) return std::unexpected(numbers.error());
  auto [g, epoch] = *numbers;
  if (auto current = check_playback(g, epoch); !current) return std::unexpected(current.error());
  Object reply;
  reply.set("epoch", decimal(epoch));

  struct Focus {
    std::string_view operation, target;
    bool last;
  };
  // Maps each focus operation to its target and to whether the page should focus its last element
  // instead of its first. The video has no page and so no "last" form.
  static constexpr Focus kFocus[] = {
      {"focus-top", "top", false},          {"focus-panel", "panel", false},
      {"focus-video", "video", false},      {"focus-bottom", "bottom", false},
      {"focus-top-last", "top", true},      {"focus-panel-last", "panel", true},
      {"focus-bottom-last", "bottom", true},
  };
  base::Result<void> done;
  if (operation == "show") {
    auto visible = windows_.main_visible();
    if (!visible) return std::unexpected(visible.error());
    // The views are placed even when the main window is hidden or minimised, but then as hidden
    // ones. The reply's `shown` tells the page which of the two happened.
    bool shown = *visible;
    if (shown) {
      auto minimised = windows_.main_minimised();
      if (!minimised) return std::unexpected(minimised.error());
      shown = !*minimised;
    }
    if (auto placed = layout(*client, *revision, g, epoch, flag(args, "panel"), shown, 0); !placed) {
      return std::unexpected(placed.error());
    }
    reply.set("shown", shown);
    return Value(std::move(reply));
  } else if (operation == "hide") {
    // Pointer mode 1 is what sets hiding apart from `position` with `visible` false, which leaves
    // the pointer state alone.
    done = layout(*client, *revision, g, epoch, false, false, 1);
  } else if (operation == "position") {
    // The page's wish counts only while the main window is not minimised; a request to hide needs
    // no such question.
    bool shown = flag(args, "visible");
    if (shown) {
      auto minimised = windows_.main_minimised();
      if (!minimised) return std::unexpected(minimised.error());
      shown = !*minimised;
    }
    done = layout(*client, *revision, g, epoch, flag(args, "panel"), shown, 2);
  } else {
    const Focus* focus = nullptr;
    for (const auto& f : kFocus) {
      if (f.operation == operation) focus = &f;
    }
    if (focus == nullptr) return refuse("Operazione fullscreen non valida");
    done = route_focus(g, epoch, focus->target, focus->last);
  }
  if (!done) return std::unexpected(done.error());
  // The work above waited on the event loop, so a call overtaken meanwhile reports that instead of
  // success.
  if (auto current = check_operation(*client, *revision); !current) return std::unexpected(current.error());
  if (auto current = check_playback(g, epoch); !current) return std::unexpected(current.error());
  return Value(std::move(reply));
}

// Runs under the `lifecycle_lock_` taken by `lifecycle`. The order matters: old views are closed
// before the new epoch begins, since a leftover view would still pass `verify_view` and could join
// the new session.
base::Result<base::json::Value> Views::start(std::uint64_t client, std::uint64_t revision, std::uint64_t generation) {
  auto fullscreen = windows_.main_fullscreen();
  if (!fullscreen) return std::unexpected(fullscreen.error());
  if (!*fullscreen) return refuse("Finestra non in fullscreen");
  auto visible = windows_.main_visible();
  if (!visible) return std::unexpected(visible.error());
  auto minimised = windows_.main_minimised();
  if (!minimised) return std::unexpected(minimised.error());
  if (!*visible || *minimised) return refuse("Finestra player non visibile");
  if (auto closed = close_fullscreen_views(); !closed) return std::unexpected(closed.error());
  std::pair<std::uint64_t, std::uint64_t> numbers;
  {
    auto session = session_.lock();
    if (!session) return state_unusable();
    auto begun = begin_view_epoch(**session, generation);
    if (!begun) return refuse("Epoch fullscreen esaurita");
    numbers = *begun;
  }
  {
    auto snapshot = last_snapshot_.lock();
    if (!snapshot) return state_unusable();
    **snapshot = std::nullopt;
  }
  {
    // Armed before the views are created, because a view may connect as soon as its page runs and
    // `connect` refuses when there is no record.
    auto readiness = readiness_.lock();
    if (!readiness) return state_unusable();
    **readiness = ViewReadiness{numbers.first, numbers.second, {}};
  }
  auto opened = open_views(client, revision, numbers.first, numbers.second);
  if (opened) {
    Object reply;
    reply.set("epoch", decimal(numbers.second));
    reply.set("playback", decimal(numbers.first));
    return Value(std::move(reply));
  }
  // The page gets the first failure followed by the outcome of the rollback, for example "Vista
  // fullscreen assente; ripristino: completato". A failure to end the session is named ahead of a
  // failure to close the views.
  std::string text = opened.error().text() + "; ripristino: ";
  base::Result<void> rolled_back;
  // The session ended here cannot be a newer one, since starting one needs the `lifecycle_lock_`
  // this call still holds. `views_lock_` is released before the closing below, which waits on the
  // event loop.
  if (auto views = views_lock_.lock(); views) {
    rolled_back = end_session();
  } else {
    rolled_back = state_unusable();
  }
  auto closed = close_fullscreen_views();
  if (!rolled_back) {
    text += rolled_back.error().text();
  } else {
    text += closed ? std::string("completato") : closed.error().text();
  }
  return refuse(text);
}

// Checks before each view, so a start that was overtaken stops creating windows at the next one.
// The views made so far are left for the rollback in `start`.
base::Result<void> Views::open_views(std::uint64_t client, std::uint64_t revision, std::uint64_t generation,
                                     std::uint64_t epoch) {
  for (const auto& row : fullscreen_view_table) {
    if (auto current = check_operation(client, revision); !current) return current;
    if (auto current = check_playback(generation, epoch); !current) return current;
    auto main = windows_.native_handle("main");
    if (!main) return std::unexpected(main.error());
    if (auto made = windows_.create_view(row.label, *main); !made) return made;
  }
  if (auto current = check_operation(client, revision); !current) return current;
  if (auto current = check_playback(generation, epoch); !current) return current;
  // The first placement shows both strips and keeps the panel hidden.
  return layout(client, revision, generation, epoch, false, true, 0);
}

// Geometry and handles are read on the calling thread and the windows are moved in one event loop
// step. `pointer_mode` 0 passes the epoch with false to the pointer state, 1 passes it with true,
// and 2 leaves that state as it is.
base::Result<void> Views::layout(std::uint64_t client, std::uint64_t revision, std::uint64_t generation,
                                 std::uint64_t epoch, bool panel, bool visible, int pointer_mode) {
  auto owner = windows_.main_geometry();
  if (!owner) return std::unexpected(owner.error());
  // For a 1920 × 1080 window at scale 1 the strips are 56 and 128 high, the lower one starting at
  // 952. The panel between them is 896 high and, as a third of the width (640) is over the bound,
  // 440 wide.
  auto rects = fullscreen_layout(*owner, panel, visible);
  if (!rects) return std::unexpected(rects.error());
  std::array<NativeHandle, 3> handles{};
  for (std::size_t i = 0; i < fullscreen_view_table.size(); ++i) {
    if (!windows_.exists(fullscreen_view_table[i].label)) return refuse("Vista fullscreen assente");
    auto handle = windows_.native_handle(fullscreen_view_table[i].label);
    if (!handle) return std::unexpected(handle.error());
    handles[i] = *handle;
  }
  const double scale = owner->scale;
  auto answer = on_event_loop(
      [this, client, revision, generation, epoch, pointer_mode, scale, handles,
       rects = *rects]() -> base::Result<bool> {
        // Held from the checks to the last move, so the session cannot end between them and leave
        // views shown for a session that is gone.
        auto views = views_lock_.lock();
        if (!views) return state_unusable();
        if (auto current = check_operation(client, revision); !current) return std::unexpected(current.error());
        if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
        for (std::size_t i = 0; i < handles.size(); ++i) {
          if (auto placed = windows_.set_window_pos(handles[i], rects[i], scale); !placed) {
            return std::unexpected(placed.error());
          }
        }
        if (pointer_mode != 2) windows_.set_surface_pointer_state(epoch, pointer_mode == 1);
        return true;
      },
      options_.event_loop_wait);
  // No answer means the outcome is unknown, since the step may still run later; a refusal from the
  // step itself is passed on below.
  if (!answer) return refuse("Posizione viste non confermata");
  if (!*answer) return std::unexpected(answer->error());
  return {};
}

// Asks for every view to be destroyed, then waits until the window system no longer knows their
// handles. Takes no lock of its own: callers hold `lifecycle_lock_` and must not hold
// `views_lock_`, which steps on the event loop may need.
base::Result<void> Views::close_fullscreen_views() {
  windows_.set_surface_pointer_state(0, false);
  std::vector<NativeHandle> remembered;
  std::string failures;
  for (const auto& row : fullscreen_view_table) {
    if (!windows_.exists(row.label)) continue;
    // Failures are collected rather than returned at once, so one stubborn view does not keep the
    // others open.
    auto record = [&](const base::Error& e) {
      if (!failures.empty()) failures += "; ";
      failures += std::string(row.label) + ": " + e.text();
    };
    auto handle = windows_.native_handle(row.label);
    if (handle) {
      remembered.push_back(*handle);
    } else {
      record(handle.error());
    }
    // Tried even when the handle could not be read; the call then still ends in a failure, as
    // nothing could confirm that the window is gone.
    if (auto destroyed = windows_.destroy_view(row.label); !destroyed) record(destroyed.error());
  }
  if (!failures.empty()) return refuse(failures);
  // No view existed, so there is nothing to wait for and the main window is not needed either.
  if (remembered.empty()) return {};
  if (!windows_.exists("main")) return refuse("Finestra principale assente");
  const base::Clock& clock = *options_.clock;
  const auto deadline = clock.steady_now() + options_.close_wait;
  for (;;) {
    // One deadline covers all rounds, so each round may wait just for what is left of it.
    const auto left = deadline - clock.steady_now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    auto gone = on_event_loop(
        [this, remembered]() -> base::Result<bool> {
          for (NativeHandle h : remembered) {
            if (windows_.is_window(h)) return false;
          }
          return true;
        },
        left);
    if (!gone) break;
    if (*gone && **gone) return {};
    if (clock.steady_now() >= deadline) break;
    // Nothing signals this pair; it serves to sleep through the clock from the options. With 30 ms
    // left and a poll of 50 ms the sleep is cut to 30.
    std::mutex pause_mutex;
    std::condition_variable pause;
    std::unique_lock pause_lock(pause_mutex);
    clock.wait_until(pause, pause_lock, std::min(deadline, clock.steady_now() + options_.close_poll));
  }
  return refuse("Chiusura viste non confermata");
}

// Blocks until every view of this epoch has connected, the session changes or `ready_wait` runs
// out.
base::Result<base::json::Value> Views::ready(const FullscreenCaller& caller, const Value& args) {
  if (caller.label != "main") return refuse("Finestra non autorizzata");
  auto numbers = parse_playback_epoch(args);
  if (!numbers) return std::unexpected(numbers.error());
  auto [generation, epoch] = *numbers;
  const base::Clock& clock = *options_.clock;
  const auto deadline = clock.steady_now() + options_.ready_wait;
  auto readiness = readiness_.lock();
  if (!readiness) return state_unusable();
  for (;;) {
    // Read anew on each pass, because during the wait `end_session` may empty the record and
    // `start` may replace it.
    const auto& r = **readiness;
    if (!r || r->generation != generation || r->epoch != epoch) return refuse("Sessione fullscreen superata");
    if (r->connected.size() == fullscreen_view_table.size()) break;
    // Tested after the count, so a last view that connects right at the deadline still makes the
    // call succeed.
    if (clock.steady_now() >= deadline) return refuse("Viste fullscreen non pronte");
    // Releases the readiness lock while waiting, which is what lets `connect` add its view.
    clock.wait_until(readiness_changed_, readiness->native(), deadline);
  }
  {
    // Lets go of the readiness lock before `check_playback` locks `session_`. `end_session` takes
    // the two in the opposite order, so keeping this one could leave both threads waiting for each
    // other.
    auto released = std::move(*readiness);
  }
  if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
  return Value(nullptr);
}

// The view sends no numbers; it learns the running epoch and generation from the reply and puts
// them on its later intents.
base::Result<base::json::Value> Views::connect(const FullscreenCaller& caller) {
  auto role = verify_view(caller);
  if (!role) return std::unexpected(role.error());
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  {
    auto session = session_.lock();
    if (!session) return state_unusable();
    if (!(*session)->active) return refuse("Sessione fullscreen assente");
    generation = (*session)->generation;
    epoch = (*session)->epoch;
  }
  // The copied numbers match the session just read, so what this mainly adds is the gate: no view
  // joins while playback is suspended.
  if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
  {
    auto readiness = readiness_.lock();
    if (!readiness) return state_unusable();
    auto& r = **readiness;
    if (!r) return refuse("Viste fullscreen non disponibili");
    // No lock spans the steps above, so a new session may have armed its own record by now; this
    // view must not be counted in it.
    if (r->generation != generation || r->epoch != epoch) return refuse("Sessione fullscreen superata");
    r->connected.insert(*role);
  }
  readiness_changed_.notify_all();
  Value snapshot;
  {
    // Gives the view the last stored snapshot, since one sent before its page was listening would
    // have passed it by. What is stored is the whole event detail, with epoch, playback and
    // sequence, not just the page's snapshot.
    auto last = last_snapshot_.lock();
    if (!last) return state_unusable();
    if (**last) snapshot = ***last;
  }
  Object reply;
  reply.set("epoch", decimal(epoch));
  reply.set("playback", decimal(generation));
  reply.set("snapshot", std::move(snapshot));
  return Value(std::move(reply));
}

// Passes a view's request on to the main page after checking its window, session, kind, size and
// order. The kind is judged by the role of the verified window, so a view cannot borrow another's
// rights through its arguments.
base::Result<base::json::Value> Views::intent(const FullscreenCaller& caller, const Value& args) {
  auto role = verify_view(caller);
  if (!role) return std::unexpected(role.error());
  auto numbers = parse_playback_epoch(args);
  if (!numbers) return std::unexpected(numbers.error());
  auto [generation, epoch] = *numbers;
  if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
  const Value* sequence_value = args.find("sequence");
  auto sequence = sequence_value == nullptr ? std::nullopt : sequence_value->as_u64();
  if (!sequence) return refuse("Sequenza non valida");
  const Value* intent = args.find("intent");
  const Value* kind = intent == nullptr ? nullptr : intent->find("kind");
  if (intent == nullptr || !intent->is_object() || kind == nullptr || !kind->is_string()) {
    return refuse("Intento non valido");
  }
  if (!intent_kind_allowed(*role, *kind->as_string()) || base::json::write_compact(*intent).size() > kIntentLimit) {
    return refuse("Intento non consentito");
  }
  {
    auto session = session_.lock();
    if (!session) return state_unusable();
    auto& s = **session;
    auto recorded = s.last_sequence.find(*role);
    // Compares and records under one hold of the lock, so two intents with the same number cannot
    // both pass. Each role counts for itself, and gaps are allowed: after 5, 9 is accepted and 5
    // or 6 are judged against 9 from then on.
    if (!s.active || *sequence == 0 || s.generation != generation || s.epoch != epoch ||
        (recorded != s.last_sequence.end() && recorded->second >= *sequence)) {
      return refuse("Intento superato");
    }
    // Recorded before the intent is sent, so a number is used up even if sending fails and the
    // view needs a higher one to try again.
    s.last_sequence[*role] = *sequence;
  }
  Object payload;
  payload.set("epoch", *args.find("epoch"));
  payload.set("intent", *intent);
  payload.set("playback", *args.find("playbackGeneration"));
  payload.set("role", std::string(label_of(*role)));
  payload.set("sequence", *sequence);
  if (auto sent = windows_.emit_to_main("fullscreen-intent", Value(std::move(payload))); !sent) {
    return std::unexpected(sent.error());
  }
  return Value(nullptr);
}

// Stores the main page's state for views that connect later and sends it to the open ones. Storing
// happens under `views_lock_`, while the scripts run after it is released.
base::Result<base::json::Value> Views::snapshot(const FullscreenCaller& caller, const Value& args) {
  if (caller.label != "main") return refuse("Finestra non autorizzata");
  auto numbers = parse_playback_epoch(args);
  if (!numbers) return std::unexpected(numbers.error());
  auto [generation, epoch] = *numbers;
  const Value* sequence_value = args.find("sequence");
  auto sequence = sequence_value == nullptr ? std::nullopt : sequence_value->as_u64();
  if (!sequence) return refuse("Sequenza non valida");
  const Value* found = args.find("snapshot");
  // A missing snapshot is treated as null and still sent.
  const Value snapshot = found == nullptr ? Value(nullptr) : *found;
  if (base::json::write_compact(snapshot).size() > kSnapshotLimit) return refuse("Snapshot troppo grande");
  std::string script;
  {
    auto views = views_lock_.lock();
    if (!views) return state_unusable();
    if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
    auto last = last_snapshot_.lock();
    if (!last) return state_unusable();
    // A failed exchange reloads `previous`, so the test is repeated against the newest number.
    // With 8 stored, 8 is refused and 12 accepted. The checks above come first, so a refused
    // session does not use up the number.
    std::uint64_t previous = snapshot_sequence_.load();
    do {
      if (previous >= *sequence) return refuse("Snapshot superato");
    } while (!snapshot_sequence_.compare_exchange_weak(previous, *sequence));
    Object detail;
    detail.set("epoch", *args.find("epoch"));
    detail.set("playback", *args.find("playbackGeneration"));
    detail.set("sequence", *sequence);
    detail.set("snapshot", snapshot);
    Value stored(std::move(detail));
    // The JSON text is placed in the script as a JavaScript expression. It is built here because
    // `stored` is moved away right after.
    script = "window.dispatchEvent(new CustomEvent('fullscreen-snapshot',{detail:" +
             base::json::write_compact(stored, {.sort_keys = true}) + "}))";
    **last = std::move(stored);
  }
  if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
  // Stops at the first view that fails; those before it already have the snapshot, and it stays
  // stored for the next `connect`.
  for (const auto& row : fullscreen_view_table) {
    if (!windows_.exists(row.label)) return refuse("Vista fullscreen assente");
    if (auto verified = verify_view_label(row.label); !verified) return std::unexpected(verified.error());
    if (auto ran = windows_.evaluate_script(row.label, script); !ran) return std::unexpected(ran.error());
  }
  return Value(nullptr);
}

// Moves the keyboard focus to a view or to the video surface, then tells a view's page which end
// to focus. An empty `role` from here on means the video.
base::Result<void> Views::route_focus(std::uint64_t generation, std::uint64_t epoch, std::string_view target,
                                      bool last) {
  std::optional<ViewRole> role;
  if (target == "top") role = ViewRole::top;
  if (target == "panel") role = ViewRole::panel;
  if (target == "bottom") role = ViewRole::bottom;
  if (!role && target != "video") return refuse("Destinazione focus non valida");
  std::optional<NativeHandle> view_handle;
  if (role) {
    if (!windows_.exists(label_of(*role))) return refuse("Vista fullscreen assente");
    auto handle = windows_.native_handle(label_of(*role));
    if (!handle) return std::unexpected(handle.error());
    view_handle = *handle;
  }
  // The windows that may be in front when the focus is moved. One that is missing or has no handle
  // is left out, which can only make the check stricter.
  std::vector<NativeHandle> allowed;
  if (auto main = windows_.native_handle("main"); main) allowed.push_back(*main);
  for (const auto& row : fullscreen_view_table) {
    if (!windows_.exists(row.label)) continue;
    if (auto handle = windows_.native_handle(row.label); handle) allowed.push_back(*handle);
  }
  auto answer = on_event_loop(
      [this, generation, epoch, view_handle, allowed]() -> base::Result<bool> {
        if (auto current = check_playback(generation, epoch); !current) return std::unexpected(current.error());
        // The surface is read here, where it lives, so a surface made or dropped meanwhile counts.
        const NativeHandle target = view_handle ? *view_handle : windows_.surface_window();
        if (target == 0) return refuse("Destinazione focus assente");
        const NativeHandle foreground = windows_.foreground_window();
        // With another program in front the focus stays where it is, so a late request does not
        // pull the user away from it.
        if (std::find(allowed.begin(), allowed.end(), foreground) == allowed.end()) {
          return refuse("Focus passato a un'altra applicazione");
        }
        windows_.set_focus(target);
        // Read back instead of assuming success. A child of the target counts too, as the focus
        // may settle on a window inside the view.
        const NativeHandle focused = windows_.focused_window();
        if (focused == 0 || (focused != target && !windows_.is_child(target, focused))) {
          return refuse("Focus non confermato");
        }
        return true;
      },
      options_.event_loop_wait);
  if (!answer) return refuse("Focus non confermato");
  if (!*answer) return std::unexpected(answer->error());
  // The video surface has no page to tell, so moving the focus was all there was to do.
  if (!role) return {};
  if (!windows_.exists(label_of(*role))) return refuse("Vista fullscreen assente");
  // The view may have been replaced during the wait on the event loop, so its window is verified
  // again before it gets the script.
  if (auto verified = verify_view_label(label_of(*role)); !verified) return std::unexpected(verified.error());
  return windows_.evaluate_script(label_of(*role),
                                  std::string("window.dispatchEvent(new CustomEvent('fullscreen-focus',{detail:{last:") +
                                      (last ? "true" : "false") + "}}))");
}

// Answers null in every case, so the page cannot tell whether the focus moved. A generation that
// cannot be read or is no longer the gate's leaves the focus alone.
base::Result<base::json::Value> Views::focus_interface(const FullscreenCaller& caller, const Value& args) {
  auto generation = shell::parse_playback_generation(args.find("playbackGeneration"));
  if (!generation) return Value(nullptr);
  (void)gate_->run_if_current(*generation, [&] { windows_.focus_player_interface(caller.label); });
  return Value(nullptr);
}

// Does what a `stop` does, but without client, revision or playback numbers, since no page asks
// for it. Ending the session first makes an operation that still holds `lifecycle_lock_` fail at
// its next session check, which shortens the wait for that lock.
base::Result<void> Views::end_for_exit() {
  {
    auto views = views_lock_.lock();
    if (!views) return state_unusable();
    if (auto ended = end_session(); !ended) return ended;
  }
  auto lifecycle = lifecycle_lock_.lock();
  if (!lifecycle) return refuse("Fullscreen non disponibile");
  return close_fullscreen_views();
}

// Breaks one chosen lock, after which the methods above answer with their "non disponibile" texts.
// Taking it through `lock_even_if_broken` lets a lock that is already broken be named again.
void Views::break_lock(Lock which) {
  switch (which) {
    case Lock::session: session_.lock_even_if_broken().break_lock(); break;
    case Lock::interface: interface_.lock_even_if_broken().break_lock(); break;
    case Lock::readiness: readiness_.lock_even_if_broken().break_lock(); break;
    case Lock::last_snapshot: last_snapshot_.lock_even_if_broken().break_lock(); break;
    case Lock::views: views_lock_.lock_even_if_broken().break_lock(); break;
    case Lock::lifecycle: lifecycle_lock_.lock_even_if_broken().break_lock(); break;
  }
}

}  // namespace keldo::player
