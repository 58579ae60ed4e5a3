#include "player/player_commands.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/exiting.hpp"
#include "commands/args.hpp"
#include "commands/frame.hpp"
#include "library/episode_files.hpp"
#include "player/player_action.hpp"
#include "shell/playback_generation.hpp"
#include "shell/states.hpp"
#include "shell/user_errors.hpp"
#include "storage/data_root.hpp"

namespace keldo::player {

namespace {

using commands::Call;

// The player state and the window generation every command starts with; false when the call was answered.
bool take_state(Call& call, std::shared_ptr<PlayerState>& state, std::uint64_t& generation) {
  state = call.shell.states().get<PlayerState>();
  if (!state) {
    call.reply.fail(commands::state_not_managed_text(call.name));
    return false;
  }
  auto parsed = shell::parse_playback_generation(call.args.find("playbackGeneration"));
  if (!parsed) {
    call.reply.fail(parsed.error().text());
    return false;
  }
  generation = *parsed;
  return true;
}

void answer(Call& call, const PlayerReply& reply) {
  if (!reply) return call.reply.fail(reply.error().text());
  auto text = records::write_text(*reply);
  if (!text) return call.reply.fail(text.error().text());
  call.reply.ok(commands::reply_value(*text));
}

// A host step that throws is a lost task: the page reads that the player does not answer, and the command table
// stays usable.
template <class Step>
void host_step(Call& call, Step&& step) {
  try {
    step();
  } catch (...) {
    call.reply.fail(kPlayerNotResponding);
  }
}

SelectionResolver& resolver_override() {
  static SelectionResolver resolver;
  return resolver;
}

base::Result<ResolvedSelection> resolve_selection(const std::string& url, const std::optional<std::string>& key,
                                           const std::optional<std::string>& number) {
  auto root = storage::data_root();
  if (!root) return std::unexpected(root.error());
  if (key.has_value() == number.has_value()) return base::fail(kEpisodeIdentityInvalid);
  auto episode = key ? library::resolve_episode_file(*root, url, *key, library::EpisodeSelection::key)
                     : library::resolve_episode_file(*root, url, *number, library::EpisodeSelection::number);
  if (!episode) return std::unexpected(episode.error());
  auto database = storage::database_path(*root);
  if (!database) return std::unexpected(database.error());
  return ResolvedSelection{std::move(*episode), *root, std::move(*database)};
}

void player_open(Call& call) {
  commands::ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto number = args.optional<std::string>("episodeNumber");
  auto key = args.optional<std::string>("episodeKey");
  auto revision = args.optional<std::uint64_t>("clientRevision");
  if (!args.ok()) return;
  std::shared_ptr<PlayerState> state;
  std::uint64_t generation = 0;
  if (!take_state(call, state, generation)) return;
  auto diagnostics = call.shell.states().get<shell::GuiDiagnostics>();
  if (!diagnostics) return call.reply.fail(commands::state_not_managed_text(call.name));

  auto ticket = gate_check_player_open(*state, generation);
  if (!ticket) return call.reply.fail(ticket.error().text());

  std::optional<std::string> failure;
  std::optional<ResolvedSelection> resolved;
  if (base::is_exiting()) {
    failure = std::string(shell::kExitingText);
  } else {
    constexpr const char* kOperation = "desktop_player_resolve";
    auto op = storage::begin_diagnostic_operation(diagnostics->startup, kOperation);
    try {
      const auto& resolve = resolver_override();
      auto outcome = resolve ? resolve(*url, key, number) : resolve_selection(*url, key, number);
      if (outcome) {
        storage::log_diagnostic_complete(op, kOperation);
        resolved = std::move(*outcome);
      } else {
        storage::log_diagnostic_failure(op, kOperation, outcome.error());
        failure = shell::user_error_text(outcome.error().text());
      }
    } catch (...) {
      storage::log_diagnostic_failure(op, kOperation, base::Error{"desktop library worker unavailable", std::nullopt});
      failure = std::string(shell::kGenericFailureText);
    }
  }

  if (failure) {
    if (state->link->shared.open_generation.load() != *ticket) return call.reply.fail(kOpenSuperseded);
    // The episode that was playing goes, unless another selection came in meanwhile; its outcome does not matter.
    try {
      (void)supersede_player_open(*state, *ticket);
    } catch (...) {
    }
    return call.reply.fail(*failure);
  }

  OpenSelection selection;
  selection.client_revision = revision;
  selection.media_path = resolved->episode.path;
  selection.episode_key = resolved->episode.episode_key;
  selection.episode_number = resolved->episode.episode_number;
  selection.source_generation = resolved->episode.source_generation;
  selection.source_url = *url;
  selection.database_path = resolved->database;
  selection.data_root = resolved->data_root;
  host_step(call, [&] { answer(call, open_in_player_host(*state, *ticket, generation, std::move(selection))); });
}

void player_action(Call& call) {
  commands::ArgReader args(call);
  auto dto = args.required<PlayerActionDto>("action");
  if (!args.ok()) return;
  std::shared_ptr<PlayerState> state;
  std::uint64_t generation = 0;
  if (!take_state(call, state, generation)) return;
  if (!window_generation_current(*state->link->gate, generation)) {
    return call.reply.fail("Azione superata dalla chiusura della finestra");
  }
  const bool invalidate = std::holds_alternative<action::InvalidateTarget>(*dto);
  const bool close = std::holds_alternative<action::Close>(*dto);
  host_step(call, [&] {
    if (invalidate || close) {
      if (auto raised = advance_player_generation(*state, generation); !raised) {
        return call.reply.fail(raised.error().text());
      }
    }
    if (close) {
      if (!place_player_stage(*state, 0, 0, 0, 0, false, generation)) return call.reply.fail(kSurfaceNotReleased);
      if (auto left = gate_check_player_action(*state, generation); !left) {
        return call.reply.fail(left.error().text());
      }
    }
    answer(call, send_player_action(*state, to_host_action(*dto), generation));
  });
}

void player_set_stage(Call& call) {
  commands::ArgReader args(call);
  auto x = args.required<double>("x");
  auto y = args.required<double>("y");
  auto w = args.required<double>("w");
  auto h = args.required<double>("h");
  auto visible = args.required<bool>("visible");
  if (!args.ok()) return;
  std::shared_ptr<PlayerState> state;
  std::uint64_t generation = 0;
  if (!take_state(call, state, generation)) return;
  host_step(call, [&] {
    auto placed = place_player_stage(*state, *x, *y, *w, *h, *visible, generation);
    if (!placed) return call.reply.fail(placed.error().text());
    call.reply.ok(nullptr);
  });
}

void player_fullscreen(Call& call) {
  commands::ArgReader args(call);
  auto on = args.required<bool>("on");
  if (!args.ok()) return;
  std::shared_ptr<PlayerState> state;
  std::uint64_t generation = 0;
  if (!take_state(call, state, generation)) return;
  host_step(call, [&] { answer(call, set_player_fullscreen(*state, generation, *on)); });
}

}  // namespace

base::Result<std::uint64_t> gate_check_player_open(PlayerState& state, std::uint64_t window_generation) {
  std::uint64_t ticket = 0;
  auto admitted = state.link->gate->run_if_current(window_generation,
                                                   [&] { ticket = ++state.link->shared.open_generation; });
  if (!admitted) return std::unexpected(admitted.error());
  return ticket;
}

base::Result<void> advance_player_generation(PlayerState& state, std::uint64_t window_generation) {
  return state.link->gate->run_if_current(window_generation, [&] { ++state.link->shared.open_generation; });
}

base::Result<void> gate_check_player_action(PlayerState& state, std::uint64_t window_generation) {
  auto& link = *state.link;
  if (link.shell == nullptr) return base::fail(kInterfaceNotResponding);
  const base::Clock& clock = link.options.engine.clock ? *link.options.engine.clock : base::system_clock();
  base::Result<void> outcome = base::fail(kInterfaceNotResponding);
  auto posted = link.shell->post_and_wait(
      [&] {
        base::Result<void> left;
        auto checked = link.gate->run_if_current(window_generation, [&] {
          shell::Window* main = link.shell->window(kMainWindow);
          // Without a main window there is no fullscreen to leave.
          if (main != nullptr) left = main->set_fullscreen(false);
        });
        outcome = checked ? left : checked;
      },
      clock.steady_now() + link.options.window_wait, clock);
  if (!posted) return base::fail(kInterfaceNotResponding);
  if (outcome) {
    std::lock_guard lock(state.fullscreen_mutex);
    state.fullscreen = false;
  }
  return outcome;
}

void set_selection_resolver(SelectionResolver resolver) { resolver_override() = std::move(resolver); }

void install_player_commands() {
  commands::route_command("player_open", player_open);
  commands::route_command("player_action", player_action);
  commands::route_command("player_set_stage", player_set_stage);
  commands::route_command("player_fullscreen", player_fullscreen);
}

}  // namespace keldo::player
