// The libVLC binding: libVLC 3 is never linked. The player loads it on first use from a runtime folder and
// resolves every entry point it needs by name into one table, `LibVlcApi`; the types come from <vlc/vlc.h>.
//
// Runtime folders: "runtime/vlc" beside the running program when that folder exists (a bundled copy, with its
// plugins in "plugins"), else the system's libVLC in the multiarch library folder (plugins in "vlc/plugins").
// Either way the X11 embedding video output must be present, since the player draws into a child window.
//
// The table is plain data: a loaded table is shared read-only by every user on any thread; the module stays
// loaded while any copy of the table lives. Loading itself is not thread-safe towards other dlopen users in the
// process beyond what the dynamic loader guarantees.
#pragma once

#include <vlc/vlc.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "records/player_records.hpp"

namespace keldo::player {

// The entry points in table order. The drawing entry is the X11 one: the player hands libVLC a window id.
#define KELDO_LIBVLC_ENTRIES(X)                                                                              \
  X(libvlc_new) X(libvlc_release) X(libvlc_errmsg) X(libvlc_media_new_path) X(libvlc_media_release)          \
  X(libvlc_media_parse_with_options) X(libvlc_media_get_parsed_status) X(libvlc_media_get_duration)            \
  X(libvlc_media_player_new_from_media) X(libvlc_media_player_release) X(libvlc_media_player_event_manager)    \
  X(libvlc_media_player_play) X(libvlc_media_player_set_pause) X(libvlc_media_player_stop)                     \
  X(libvlc_media_player_get_time) X(libvlc_media_player_set_time) X(libvlc_media_player_get_length)            \
  X(libvlc_media_player_is_seekable) X(libvlc_media_player_get_state) X(libvlc_media_player_set_xwindow)       \
  X(libvlc_video_set_key_input) X(libvlc_video_set_mouse_input) X(libvlc_audio_set_volume)                     \
  X(libvlc_audio_get_volume) X(libvlc_audio_set_mute) X(libvlc_audio_get_mute) X(libvlc_event_attach)          \
  X(libvlc_event_detach) X(libvlc_video_set_callbacks) X(libvlc_video_set_format) X(libvlc_audio_set_callbacks) \
  X(libvlc_audio_set_format) X(libvlc_audio_get_track_description) X(libvlc_audio_get_track)                   \
  X(libvlc_audio_set_track) X(libvlc_video_get_spu_description) X(libvlc_video_get_spu) X(libvlc_video_set_spu) \
  X(libvlc_track_description_list_release) X(libvlc_media_player_set_rate) X(libvlc_media_player_get_rate)

struct LibVlcApi {
#define KELDO_LIBVLC_FIELD(name) decltype(&::name) name = nullptr;
  KELDO_LIBVLC_ENTRIES(KELDO_LIBVLC_FIELD)
#undef KELDO_LIBVLC_FIELD
  // The loaded library; closed when the last copy of the table goes. Empty for a table filled by hand (tests).
  std::shared_ptr<void> module;
  // Beside the table, resolved when the library has it: the media's own events tell the open at once that the
  // parse ended, where the status alone is only seen at the next poll. Without it the parse is polled.
  decltype(&::libvlc_media_event_manager) libvlc_media_event_manager = nullptr;
};

// The names of the table, in order.
const std::vector<const char*>& libvlc_entry_names();

// Where a libVLC runtime lies. `folder` is the one the caller named; the others are derived from it.
struct LibVlcRuntime {
  std::filesystem::path folder;
  std::filesystem::path library;  // libvlc.so.5
  std::filesystem::path core;     // libvlccore.so.9
  std::filesystem::path plugins;  // the plugin folder
  bool bundled = false;           // a copy beside the program: libVLC is told where its plugins are
};

inline constexpr const char* kEmbeddingPlugin = "video_output/libxcb_window_plugin.so";

// A bundled runtime: folder/libvlc.so.5, folder/libvlccore.so.9, folder/plugins.
LibVlcRuntime bundled_libvlc_runtime(const std::filesystem::path& folder);
// The system's libVLC: folder/libvlc.so.5, folder/libvlccore.so.9, folder/vlc/plugins.
LibVlcRuntime system_libvlc_runtime(const std::filesystem::path& folder);
// The system's multiarch library folder, fixed when the program is built.
std::filesystem::path system_libvlc_folder();

// "runtime/vlc" beside `program_dir` when that folder exists, else the system's libVLC.
LibVlcRuntime choose_libvlc_runtime(const std::filesystem::path& program_dir,
                                    const std::filesystem::path& system_folder = system_libvlc_folder());

// The first missing required file, in order: library, core, plugin folder, embedding output plugin. The
// error's text names the missing path.
base::Result<void> check_libvlc_runtime(const LibVlcRuntime& runtime);

// "libVLC directory must be absolute"; for a bundled runtime "dlopen(libvlccore.so.9): " + the loader's text (its
// core is loaded from the folder first); "dlopen(libvlc.so.5): " + the loader's text; "missing libVLC symbol " +
// the first name not found. Checks nothing about the plugins (the caller ran `check_libvlc_runtime`).
base::Result<LibVlcApi> load_libvlc(const LibVlcRuntime& runtime);

// The nine options the instance is made with, in order.
const std::vector<const char*>& libvlc_options();

// libvlc_new with the nine options followed by `extra` (tests add "--vout=dummy --aout=dummy"); null when
// libVLC refuses. For a bundled runtime, libVLC is pointed at its plugin folder first.
libvlc_instance_t* new_libvlc_instance(const LibVlcApi& api, const LibVlcRuntime& runtime,
                                       const std::vector<std::string>& extra);

// The media player events the engine follows, in the order they are attached (and detached).
const std::vector<libvlc_event_type_t>& followed_libvlc_events();

// (id, name) of each element of a description list, in list order; names made valid UTF-8 (an absent name is
// empty). The list is released afterwards when it was not empty.
std::vector<std::pair<int, std::string>> collect_track_descriptions(const LibVlcApi& api,
                                                                    libvlc_track_description_t* list);
// One track per description with a non-negative id: the name as short display text, or "Traccia N" (id + 1).
std::vector<records::PlayerTrack> collect_audio_tracks(const std::vector<std::pair<int, std::string>>& descriptions,
                                                       int current);
// "Disattivati" (id -1) first, then the descriptions as above, unnamed ones "Sottotitoli N".
std::vector<records::PlayerTrack> collect_subtitle_tracks(
    const std::vector<std::pair<int, std::string>>& descriptions, int current);
bool tracks_equal(const std::vector<records::PlayerTrack>& a, const std::vector<records::PlayerTrack>& b);

// Whitespace runs collapsed to one blank, the ends trimmed, cut to the first 80 code points.
std::string short_display_text(std::string_view text);

}  // namespace keldo::player
