/*
 * Decides which window may call which command, derives the permission manifest from the same name
 * list, and carries an admitted call to its handler and its answer. `check_command_access` asks
 * `command_grant` for the labels and yields a refusal text or nothing. `CommandRouter::dispatch`
 * does not repeat that check, so its caller must have made it. The call's `Responder` moves along
 * with the invocation, and whichever object holds the sink last owes the page an answer.
 */
#include "shell/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace keldo::shell {

// `is_page_command` searches this by halves, so a name out of order may not be found. An
// underscore sorts before the lowercase letters: "library_set_watchlist_state" comes before
// "library_settings". Adding or removing a name means changing `kPageCommandCount` too: a count
// too high would leave empty names at the end and break the order.
const std::array<std::string_view, kPageCommandCount> kPageCommandNames = {
    "account_sync_fixture_cancel",
    "account_sync_fixture_confirm",
    "account_sync_fixture_preview",
    "fullscreen_connect",
    "fullscreen_initialize",
    "fullscreen_intent",
    "fullscreen_lifecycle",
    "fullscreen_ready",
    "fullscreen_snapshot",
    "gui_harness_step",
    "library_ack_local_observations",
    "library_add",
    "library_anilist_associate",
    "library_anilist_complete",
    "library_anilist_search",
    "library_choose_directory",
    "library_clear_custom",
    "library_detail",
    "library_download_cancel",
    "library_download_reserve",
    "library_download_retry",
    "library_download_start",
    "library_download_status",
    "library_episode_viewing",
    "library_followed_set",
    "library_followed_status",
    "library_link_local_series",
    "library_local_observations",
    "library_manual_watch_snapshot",
    "library_myanimelist_complete",
    "library_play_episode",
    "library_refresh",
    "library_refresh_all",
    "library_refresh_italian_synopsis",
    "library_refresh_title_variants",
    "library_remove",
    "library_remove_manual_watch",
    "library_save_custom",
    "library_save_settings",
    "library_scan_cancel",
    "library_scan_start",
    "library_scan_status",
    "library_set_manual_watch_state",
    "library_set_synopsis_scope",
    "library_set_watchlist_state",
    "library_settings",
    "library_snapshot",
    "player_action",
    "player_focus_interface",
    "player_fullscreen",
    "player_open",
    "player_set_stage",
    "preview_example_detail",
    "preview_example_snapshot",
    "startup_info",
    "startup_ready",
    "tray_exit",
    "tray_renderer_ack",
    "update_check",
    "update_download",
    "update_install_confirmed",
    "update_restore_confirmed",
    "update_status",
    "video_next_episode",
    "video_open_fixture",
    "video_seek_absolute",
    "video_skip_ending",
    "video_skip_intro",
    "video_status",
    "video_stop",
    "video_toggle_pause",
    "video_undo_skip",
    "video_update_preferences",
    "windows_autostart_set",
    "windows_autostart_status",
};

namespace {

// `command_grant` returns a span over this array, which stays valid because the array lives as
// long as the program.
constexpr std::array<std::string_view, 1> kMainOnly = {kMainWindowLabel};
// Listed as a page command, so it can be routed and gets an allow permission, yet `command_grant`
// gives it no window at all.
constexpr std::string_view kNoGrant = "gui_harness_step";

bool overlay_command(std::string_view name) { return name == "fullscreen_connect" || name == "fullscreen_intent"; }

std::string permission_suffix(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

bool is_page_command(std::string_view name) {
  return std::binary_search(kPageCommandNames.begin(), kPageCommandNames.end(), name);
}

std::optional<std::span<const std::string_view>> command_grant(std::string_view command) {
  // Tested before the list, since the two event commands are not in it and would otherwise be
  // refused.
  if (command == kEventListenCommand || command == kEventUnlistenCommand) return std::span(kMainOnly);
  if (!is_page_command(command) || command == kNoGrant) return std::nullopt;
  if (overlay_command(command)) return std::span(kOverlayWindowLabels);
  return std::span(kMainOnly);
}

std::optional<std::string> check_command_access(std::string_view command, std::string_view window_label,
                                                bool local_origin) {
  auto grant = command_grant(command);
  // Labels must match exactly, and the overlay commands are granted to the overlay windows alone:
  // "main" calling "fullscreen_connect" is refused, "fs-top" is admitted when the origin is local.
  bool allowed = grant && local_origin && std::find(grant->begin(), grant->end(), window_label) != grant->end();
  if (allowed) return std::nullopt;
  return fmt::format("{} not allowed. Command not found or not allowed by the access-control list", command);
}

std::vector<CommandPermission> command_permissions() {
  std::vector<CommandPermission> allow, deny;
  for (std::string_view name : kPageCommandNames) {
    // "library_add" becomes the identifier "allow-library-add", while the command inside keeps its
    // underscores. The 75 names give 75 allow and 74 deny entries, 149 in all.
    allow.push_back({"allow-" + permission_suffix(name), {std::string(name)}, {}});
    if (name != kNoGrant) deny.push_back({"deny-" + permission_suffix(name), {}, {std::string(name)}});
  }
  auto by_id = [](const CommandPermission& a, const CommandPermission& b) { return a.identifier < b.identifier; };
  std::sort(allow.begin(), allow.end(), by_id);
  std::sort(deny.begin(), deny.end(), by_id);
  allow.insert(allow.end(), std::make_move_iterator(deny.begin()), std::make_move_iterator(deny.end()));
  return allow;
}

Responder::Responder(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this test, assigning a responder to itself would reject a call that is still open. The
  // old sink is rejected before it is replaced, as nobody could answer its call afterwards.
  if (this != &other) {
    if (sink_) sink_->reject("Command dropped without an answer");
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  // A responder that was moved from or has answered holds no sink, so only the last holder of an
  // open call rejects here.
  if (sink_) sink_->reject("Command dropped without an answer");
}

bool Responder::resolve(base::json::Value value) {
  // The sink leaves the member before it is called, so `answered()` is already true during the
  // call, and neither a nested answer nor the destructor can send a second one.
  auto sink = std::move(sink_);
  if (!sink) return false;
  sink->resolve(std::move(value));
  return true;
}

bool Responder::reject(std::string text) {
  auto sink = std::move(sink_);
  if (!sink) return false;
  sink->reject(std::move(text));
  return true;
}

bool CommandRouter::route(std::string_view name, CommandHandler handler) {
  if (!is_page_command(name)) return false;
  // Routing a name again replaces its earlier handler. The table has no lock, so routes must be in
  // place before another thread dispatches.
  handlers_.insert_or_assign(std::string(name), std::move(handler));
  return true;
}

bool CommandRouter::routed(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

void CommandRouter::dispatch(Invocation invocation) const {
  auto it = handlers_.find(invocation.name);
  if (it == handlers_.end()) {
    invocation.responder.reject("Comando non disponibile: " + invocation.name);
    return;
  }
  // The handler receives the invocation by value and may keep it to answer later. If it returns or
  // throws without having answered or kept it, the responder's destructor rejects the call.
  it->second(std::move(invocation));
}

}  // namespace keldo::shell
