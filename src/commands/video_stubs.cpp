// The embedded-video commands do no work on this platform: each reads its arguments and answers that the
// embedded video is not available here. The page's player uses the player commands instead.
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/player_preferences.hpp"

namespace keldo::commands {

namespace {

constexpr std::string_view kVideoUnavailable = "Il video incorporato è disponibile solo sul banco Linux/X11.";
constexpr std::string_view kPreferencesUnavailable =
    "Le preferenze del video saranno disponibili con il backend Linux/X11.";

void unavailable(Call& call) { call.reply.fail(std::string(kVideoUnavailable)); }

void seek_absolute(Call& call) {
  ArgReader args(call);
  (void)args.required<double>("seconds");
  if (args.ok()) unavailable(call);
}

void update_preferences(Call& call) {
  ArgReader args(call);
  (void)args.required<storage::PlayerPreferences>("preferences");
  if (args.ok()) call.reply.fail(std::string(kPreferencesUnavailable));
}

}  // namespace

void install_video_stub_bodies(const AddBody& add) {
  for (std::string_view name : {"video_open_fixture", "video_toggle_pause", "video_skip_intro", "video_skip_ending",
                                "video_undo_skip", "video_next_episode", "video_status", "video_stop"})
    add(name, unavailable);
  add("video_seek_absolute", seek_absolute);
  add("video_update_preferences", update_preferences);
}

}  // namespace keldo::commands
