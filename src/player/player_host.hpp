// The player host: one thread that owns the `PlayerEngine`, and the senders every other thread uses to reach it.
//
// A request travels over the host's channel with a one-shot reply channel and is always answered with the
// current `PlayerSnapshot` or an Italian error text. Between requests the host polls the engine every 250 ms
// and emits `player-state` to the pages whenever the snapshot changed. Two generations keep stale work out:
// the window generation of the background gate (even = window open, odd = suspended to the tray or closing)
// and the open generation, which every close and every admitted new selection raises.
//
// Threading: the senders run on blocking tasks or shell threads, never on the host thread; they block until
// the host answers (no limit: a reply slower than the warning threshold is logged, so a hung libVLC stop shows
// in the diagnostics). The window steps (fullscreen) are posted to the event loop and awaited with a limit.
// Ownership: the host thread and `PlayerState` share the host record; `shutdown_player_host` closes the
// channel and waits for the thread, which releases the media and libVLC on its way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "player/player_engine.hpp"
#include "player/video_surface.hpp"
#include "shell/background_gate.hpp"
#include "shell/background_tray.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::player {

inline constexpr const char* kPlayerUnavailable = "Il player non è disponibile.";
inline constexpr const char* kOpenSuperseded = "Apertura superata da una nuova selezione.";
inline constexpr const char* kOpenSuspended = "Apertura sospesa durante la chiusura della finestra";
inline constexpr const char* kPlaybackSuperseded = "Riproduzione superata dalla chiusura della finestra";
inline constexpr const char* kPlaybackSuspended = "Riproduzione sospesa durante la chiusura della finestra";
inline constexpr const char* kPauseNotConfirmed = "Pausa non confermata";
inline constexpr const char* kFullscreenSuperseded = "Schermo intero superato dalla chiusura della finestra";
inline constexpr const char* kStateUnavailable = "stato non disponibile";
inline constexpr const char* kGateUnavailable = "barriera non disponibile";
inline constexpr const char* kInterfaceNotResponding = "L'interfaccia non risponde.";
inline constexpr const char* kMainWindow = "main";

// The five requests, in their fixed order.
struct OpenRequest {
  OpenSelection selection;  // carries both generations and the surface
};
struct ActionRequest {
  std::optional<std::uint64_t> window_generation;
  HostAction action;
};
struct PauseForCloseRequest {
  std::shared_ptr<base::Channel<std::uint8_t>> confirmation;
  std::uint64_t window_generation = 0;
};
struct SupersedeRequest {
  std::uint64_t open_generation = 0;
};
struct FullscreenRequest {
  std::uint64_t window_generation = 0;
  bool on = false;
};
using PlayerHostRequest =
    std::variant<OpenRequest, ActionRequest, PauseForCloseRequest, SupersedeRequest, FullscreenRequest>;

using PlayerReply = base::Result<PlayerSnapshot>;
using ReplyChannel = base::Channel<PlayerReply>;
using RequestChannel = base::Channel<std::pair<PlayerHostRequest, std::shared_ptr<ReplyChannel>>>;

struct PlayerHostOptions {
  EngineOptions engine;
  std::chrono::milliseconds poll_interval{250};
  // A sender still waiting after this long logs it and goes on waiting.
  std::chrono::milliseconds slow_reply_warning{5000};
  // The longest wait for a window step on the event loop.
  std::chrono::milliseconds window_wait{5000};
  // How long a fullscreen switch waits for the window to report the state it asked for.
  std::chrono::milliseconds fullscreen_settle{1000};
};

// What the host thread, libVLC's callback and the senders share; lives until the host thread ends.
struct PlayerHostLink {
  PlayerHostShared shared;
  std::shared_ptr<shell::BackgroundGate> gate;
  shell::Shell* shell = nullptr;  // the emitter of the player's events; none: nothing is emitted
  std::optional<storage::DiagnosticOperation> diagnostics;
  PlayerHostOptions options;
  std::shared_ptr<RequestChannel> requests = std::make_shared<RequestChannel>();
  // Closed by the host thread when it has released everything.
  std::shared_ptr<base::Channel<int>> finished = std::make_shared<base::Channel<int>>();
};

// The player's managed state.
struct PlayerState {
  std::shared_ptr<PlayerHostLink> link;
  std::mutex request_mutex;
  std::mutex fullscreen_mutex;
  bool fullscreen = false;  // the state last asked through `set_player_fullscreen`
  // The desktop's video surface; without one libVLC gets no window and there is nothing to place or hide.
  std::shared_ptr<VideoSurface> surface;
};

// Starts the host thread. `shell` may be null (no events); the diagnostics, when given, receive the
// "player_state" failures and the slow replies.
std::shared_ptr<PlayerState> start_player_host(shell::Shell* shell,
                                               std::optional<storage::DiagnosticOperation> diagnostics,
                                               std::shared_ptr<shell::BackgroundGate> gate,
                                               PlayerHostOptions options = {},
                                               std::shared_ptr<VideoSurface> surface = nullptr);
// Closes the request channel and waits until the host has flushed progress and released libVLC.
void shutdown_player_host(PlayerState& state);

// The host thread's loop; runs until the request channel is closed and drained.
void run_player_host(const std::shared_ptr<PlayerHostLink>& link);

// True when the gate's generation is even, equal to `generation`, and the program is not exiting.
bool window_generation_current(const shell::BackgroundGate& gate, std::uint64_t generation);

// One round trip: the snapshot or "Il player non è disponibile.".
PlayerReply player_host_request(PlayerState& state, PlayerHostRequest request);

// Sends an admitted selection. `open_generation` is the one it was admitted under.
PlayerReply open_in_player_host(PlayerState& state, std::uint64_t open_generation, std::uint64_t window_generation,
                                OpenSelection selection);
// Sends one action; a close raises the open generation first (under the gate when a generation is given).
PlayerReply send_player_action(PlayerState& state, const HostAction& action,
                               std::optional<std::uint64_t> window_generation);
// The starting actions are refused while the window is suspended or the program exits; then sent.
PlayerReply send_player_action_checked(PlayerState& state, const HostAction& action);
// The generation a starting action is sent with, the refusal, or none for every other action.
base::Result<std::optional<std::uint64_t>> refuse_start_during_close(PlayerState& state, const HostAction& action);
// Pauses for a suspension: the confirmation byte (1: paused and saved).
base::Result<std::uint8_t> pause_player_for_close(PlayerState& state, std::uint64_t window_generation);
// Switches the main window's fullscreen under the gate, then tells the host.
PlayerReply set_player_fullscreen(PlayerState& state, std::uint64_t window_generation, bool on);
// Closes the session opened under `open_generation`, if it is still the current one.
PlayerReply supersede_player_open(PlayerState& state, std::uint64_t open_generation);

class Views;
// The tray's and the exit's view of the player; the exit ends the fullscreen session of `views` and closes them.
std::shared_ptr<shell::PlayerLink> make_player_link(std::shared_ptr<PlayerState> state,
                                                    std::shared_ptr<Views> views = nullptr);

}  // namespace keldo::player
