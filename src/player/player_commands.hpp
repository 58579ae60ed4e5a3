// The page's four player commands: `player_open` (select an episode of the library and open it), `player_action`
// (every `PlayerActionDto`), `player_set_stage` (lay the video surface over the page's stage) and
// `player_fullscreen`. Each runs on its own blocking task (the command table's async frame) and reaches the host
// only through the senders; it answers the `PlayerSnapshot` (null for `player_set_stage`) or an Italian text.
//
// They read `PlayerState` and `GuiDiagnostics` from the shell's managed states (the desktop program and
// desktop_invoke register both). Only `player_open` writes a diagnostics operation ("desktop_player_resolve",
// for its library resolution alone) and only its resolution refuses while the program exits; every other failure
// text reaches the page unchanged. A host step that throws answers "Il player non risponde.".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "library/episode_files.hpp"
#include "player/player_host.hpp"

namespace keldo::player {

inline constexpr const char* kPlayerNotResponding = "Il player non risponde.";
inline constexpr const char* kSurfaceNotReleased = "Impossibile liberare la superficie video.";
inline constexpr const char* kEpisodeIdentityInvalid = "Identità episodio non valida";

// Routes the four commands to their bodies. Before the event loop runs.
void install_player_commands();

// What `player_open`'s library step found: the episode's file and the database it was found in.
struct ResolvedSelection {
  library::ResolvedEpisodeFile episode;
  std::filesystem::path data_root;
  std::filesystem::path database;
};
// The library step (url, episodeKey, episodeNumber); tests hand in one that answers when they say so. Empty: the
// library's own. Before the commands run.
using SelectionResolver = std::function<base::Result<ResolvedSelection>(
    const std::string& url, const std::optional<std::string>& key, const std::optional<std::string>& number)>;
void set_selection_resolver(SelectionResolver resolver);

// Admission of an open: raises the open generation under the gate and gives the new value (the open ticket).
base::Result<std::uint64_t> gate_check_player_open(PlayerState& state, std::uint64_t window_generation);
// Raises the open generation under the gate, for invalidate_target and close.
base::Result<void> advance_player_generation(PlayerState& state, std::uint64_t window_generation);
// Under the gate, on the event loop: leaves the main window's fullscreen (close's last step before the host).
base::Result<void> gate_check_player_action(PlayerState& state, std::uint64_t window_generation);

}  // namespace keldo::player
