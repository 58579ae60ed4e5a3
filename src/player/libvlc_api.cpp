/*
 * Finds a libVLC runtime, loads it into a table of function pointers, creates instances from it,
 * and turns libVLC's track lists into records. Control runs from choosing a runtime through
 * checking its files to loading it; the resulting table and the same runtime then go together into
 * instance creation. Track data takes its own path: the C list is first copied into plain pairs,
 * from which the audio and subtitle builders make their rows. Nothing mutable is kept here, but
 * creating an instance from a bundled runtime changes the process environment.
 */
#include "player/libvlc_api.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

#ifndef KELDO_SYSTEM_LIBVLC_DIR
// Used only when the build defines no other folder.
#define KELDO_SYSTEM_LIBVLC_DIR "/usr/lib/x86_64-linux-gnu"
#endif

namespace keldo::player {

namespace fs = std::filesystem;

// Expands the same macro list as the table's fields and the symbol lookup, so an entry added there
// reaches all three. The optional `libvlc_media_event_manager` is outside that list and so is not
// named here.
const std::vector<const char*>& libvlc_entry_names() {
  static const std::vector<const char*> names = {
#define KELDO_LIBVLC_NAME(name) #name,
      KELDO_LIBVLC_ENTRIES(KELDO_LIBVLC_NAME)
#undef KELDO_LIBVLC_NAME
  };
  return names;
}

// The final `true` makes `load_libvlc` open the core first and `new_libvlc_instance` set the
// plugin path.
LibVlcRuntime bundled_libvlc_runtime(const fs::path& folder) {
  return {folder, folder / "libvlc.so.5", folder / "libvlccore.so.9", folder / "plugins", true};
}

LibVlcRuntime system_libvlc_runtime(const fs::path& folder) {
  return {folder, folder / "libvlc.so.5", folder / "libvlccore.so.9", folder / "vlc" / "plugins", false};
}

fs::path system_libvlc_folder() { return KELDO_SYSTEM_LIBVLC_DIR; }

LibVlcRuntime choose_libvlc_runtime(const fs::path& program_dir, const fs::path& system_folder) {
  std::error_code ec;
  const fs::path bundled = program_dir / "runtime" / "vlc";
  // Only the folder's existence decides. An incomplete bundled copy is still chosen, and
  // `check_libvlc_runtime` then reports its missing file instead of falling back to the system. A
  // folder that can't be examined counts as absent, since `ec` takes the error and nothing is
  // thrown.
  if (fs::is_directory(bundled, ec)) return bundled_libvlc_runtime(bundled);
  return system_libvlc_runtime(system_folder);
}

base::Result<void> check_libvlc_runtime(const LibVlcRuntime& runtime) {
  std::error_code ec;
  const auto missing = [](const fs::path& p) { return base::fail("libVLC runtime file missing: " + p.string()); };
  if (!fs::is_regular_file(runtime.library, ec)) return missing(runtime.library);
  if (!fs::is_regular_file(runtime.core, ec)) return missing(runtime.core);
  if (!fs::is_directory(runtime.plugins, ec)) return missing(runtime.plugins);
  const fs::path output = runtime.plugins / kEmbeddingPlugin;
  if (!fs::is_regular_file(output, ec)) return missing(output);
  return {};
}

base::Result<LibVlcApi> load_libvlc(const LibVlcRuntime& runtime) {
  // An empty folder would leave the bare name "libvlc.so.5", which the loader searches for in its
  // own paths, and a relative one would depend on the working directory.
  if (!runtime.folder.is_absolute()) return base::fail("libVLC directory must be absolute");
  // Clears any older loader error, so that text read below belongs to this load.
  dlerror();
  // RTLD_LOCAL keeps libVLC's symbols out of the process's global scope. libvlc names libvlccore by its soname
  // only, which the loader would look up in the system's folders: a bundled copy loads its own libvlccore first,
  // so the soname is already met by the copy beside it and an installation needs no system libVLC.
  std::shared_ptr<void> core;
  if (runtime.bundled) {
    void* loaded = dlopen(runtime.core.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr) {
      const char* why = dlerror();
      return base::fail(std::string("dlopen(libvlccore.so.9): ") + (why != nullptr ? why : "unknown error"));
    }
    core = std::shared_ptr<void>(loaded, [](void* h) { dlclose(h); });
  }
  void* handle = dlopen(runtime.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return base::fail(std::string("dlopen(libvlc.so.5): ") + (why != nullptr ? why : "unknown error"));
  }
  // From here on the table owns the handle: returning early for a missing symbol drops `api`,
  // which closes libvlc and releases the core.
  LibVlcApi api;
  // libvlc goes first, then the core it was bound to.
  api.module = std::shared_ptr<void>(handle, [core](void* h) { dlclose(h); });
  std::string missing;
// Once `missing` is set the remaining expansions do nothing, so the first absent name is the one
// reported. `decltype(&::name)` takes only the type from the header and creates no link
// dependency.
#define KELDO_LIBVLC_RESOLVE(name)                                               \
  if (missing.empty()) {                                                         \
    void* symbol = dlsym(handle, #name);                                         \
    if (symbol == nullptr) {                                                     \
      missing = #name;                                                           \
    } else {                                                                     \
      api.name = reinterpret_cast<decltype(&::name)>(symbol);                    \
    }                                                                            \
  }
  KELDO_LIBVLC_ENTRIES(KELDO_LIBVLC_RESOLVE)
#undef KELDO_LIBVLC_RESOLVE
  if (!missing.empty()) return base::fail("missing libVLC symbol " + missing);
  // Absence is no error here: the pointer stays null and must be tested before a call.
  api.libvlc_media_event_manager =
      reinterpret_cast<decltype(&::libvlc_media_event_manager)>(dlsym(handle, "libvlc_media_event_manager"));
  return api;
}

const std::vector<const char*>& libvlc_options() {
  static const std::vector<const char*> options = {
      "--ignore-config",        "--no-plugins-cache", "--no-video-title-show",
      "--no-osd",               "--no-snapshot-preview", "--no-stats",
      "--no-sub-autodetect-file", "--no-media-library", "--quiet"};
  return options;
}

libvlc_instance_t* new_libvlc_instance(const LibVlcApi& api, const LibVlcRuntime& runtime,
                                       const std::vector<std::string>& extra) {
  // libVLC 3 on Linux reads its plugin folder from the environment; only a bundled copy needs it, the system's
  // libVLC knows its own.
  if (runtime.bundled) setenv("VLC_PLUGIN_PATH", runtime.plugins.c_str(), 1);
  // A copy, so `extra` never reaches the shared static list. The added pointers borrow from
  // `extra`, which outlives the call; two extra options give a count of 11.
  std::vector<const char*> argv = libvlc_options();
  for (const auto& arg : extra) argv.push_back(arg.c_str());
  return api.libvlc_new(static_cast<int>(argv.size()), argv.data());
}

const std::vector<libvlc_event_type_t>& followed_libvlc_events() {
  static const std::vector<libvlc_event_type_t> events = {
      libvlc_MediaPlayerOpening,        libvlc_MediaPlayerPlaying,        libvlc_MediaPlayerPaused,
      libvlc_MediaPlayerStopped,        libvlc_MediaPlayerEndReached,     libvlc_MediaPlayerEncounteredError,
      libvlc_MediaPlayerTimeChanged,    libvlc_MediaPlayerSeekableChanged, libvlc_MediaPlayerLengthChanged,
      libvlc_MediaPlayerVout,           libvlc_MediaPlayerESAdded,        libvlc_MediaPlayerESSelected,
      libvlc_MediaPlayerAudioVolume};
  return events;
}

// Names are copied into owned strings before the release, because the originals belong to the
// list.
std::vector<std::pair<int, std::string>> collect_track_descriptions(const LibVlcApi& api,
                                                                    libvlc_track_description_t* list) {
  std::vector<std::pair<int, std::string>> out;
  for (auto* item = list; item != nullptr; item = item->p_next) {
    out.emplace_back(item->i_id, item->psz_name != nullptr ? base::to_valid_utf8(item->psz_name) : std::string());
  }
  if (list != nullptr && api.libvlc_track_description_list_release != nullptr) {
    api.libvlc_track_description_list_release(list);
  }
  return out;
}

namespace {
void append_tracks(std::vector<records::PlayerTrack>& out,
                   const std::vector<std::pair<int, std::string>>& descriptions, int current,
                   std::string_view unnamed) {
  for (const auto& [id, name] : descriptions) {
    // Negative ids are libVLC's "disable" entry, not a real track; the subtitle list adds its own
    // row for that.
    if (id < 0) continue;
    std::string shown = short_display_text(name);
    // The number comes from the id, not the position: unnamed ids 2 and 5 become 3 and 6. Widening
    // first keeps the largest int from overflowing.
    if (shown.empty()) shown = std::string(unnamed) + std::to_string(static_cast<long long>(id) + 1);
    out.push_back({id, std::move(shown), id == current});
  }
}
}  // namespace

std::vector<records::PlayerTrack> collect_audio_tracks(const std::vector<std::pair<int, std::string>>& descriptions,
                                                       int current) {
  std::vector<records::PlayerTrack> out;
  append_tracks(out, descriptions, current, "Traccia ");
  return out;
}

std::vector<records::PlayerTrack> collect_subtitle_tracks(
    const std::vector<std::pair<int, std::string>>& descriptions, int current) {
  // A negative `current` marks this row. If `current` is 3 and no description has id 3, no row is
  // marked.
  std::vector<records::PlayerTrack> out{{-1, "Disattivati", current < 0}};
  append_tracks(out, descriptions, current, "Sottotitoli ");
  return out;
}

// Order counts: the same tracks in another sequence are unequal.
bool tracks_equal(const std::vector<records::PlayerTrack>& a, const std::vector<records::PlayerTrack>& b) {
  return a == b;
}

std::string short_display_text(std::string_view text) {
  std::string joined;
  for (auto word : base::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Cutting after the join means collapsed blanks don't use up the limit. Text of whitespace alone
  // yields an empty string, which `append_tracks` relies on to choose a numbered name.
  return std::string(base::truncate_code_points(joined, 80));
}

}  // namespace keldo::player
