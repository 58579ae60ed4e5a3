// A hand-filled libVLC table for the engine and host tests: every libVLC answer is the test's. One fake per
// process (`g`), reset by each fixture.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "player/libvlc_api.hpp"
#include "player/player_engine.hpp"

namespace keldo::player::test_fake {

// Some fields are answers a test sets beforehand, such as parse_status, duration and state; others
// record what the engine asked for, such as set_times, pauses and xwindow. time and rate are both:
// the setters write them and the getters read them back.
struct Fake {
  int parse_status = libvlc_media_parsed_status_done;
  libvlc_time_t duration = 60'000;
  libvlc_time_t time = 0;
  // When false, a seek is recorded in set_times but time stays where it was, like a seek that has
  // not taken effect.
  bool land_seeks = true;
  std::vector<libvlc_time_t> set_times;
  std::vector<int> pauses;
  // -1 here and in mute means that the engine has not set a value yet.
  int volume = -1;
  int mute = -1;
  float rate = 1.0f;
  float rate_readback = -1;  // -1: what was set
  std::uint32_t xwindow = 0;
  int seekable = 1;
  int state = libvlc_Playing;
  bool throw_on_pause = false;
};
inline Fake g;
inline char g_object;

template <class T>
T* handle() {
  // Every handle is the address of the same char, which makes it non-null. It must never be
  // dereferenced; the functions below ignore the handles they receive.
  return reinterpret_cast<T*>(&g_object);
}

// The table holds plain function pointers, and only lambdas without captures convert to those.
// That is why the state they work on lives in the global g.
inline LibVlcApi fake_api() {
  LibVlcApi a;
  a.libvlc_media_new_path = [](libvlc_instance_t*, const char*) { return handle<libvlc_media_t>(); };
  a.libvlc_media_release = [](libvlc_media_t*) {};
  // Parsing is accepted and does nothing; its outcome is whatever parse_status holds when it is
  // read.
  a.libvlc_media_parse_with_options = [](libvlc_media_t*, libvlc_media_parse_flag_t, int) { return 0; };
  a.libvlc_media_get_parsed_status = [](libvlc_media_t*) {
    return static_cast<libvlc_media_parsed_status_t>(g.parse_status);
  };
  a.libvlc_media_get_duration = [](libvlc_media_t*) { return g.duration; };
  a.libvlc_media_player_new_from_media = [](libvlc_media_t*) { return handle<libvlc_media_player_t>(); };
  a.libvlc_media_player_release = [](libvlc_media_player_t*) {};
  // With a null event manager nothing here raises events, so a change made in g can be noticed
  // only through the getters.
  a.libvlc_media_player_event_manager = [](libvlc_media_player_t*) -> libvlc_event_manager_t* { return nullptr; };
  a.libvlc_media_player_play = [](libvlc_media_player_t*) { return 0; };
  a.libvlc_media_player_set_pause = [](libvlc_media_player_t*, int p) {
    // The throw comes before the push, so a failed pause leaves no entry in pauses.
    if (g.throw_on_pause) throw std::runtime_error("pause failed");
    g.pauses.push_back(p);
  };
  a.libvlc_media_player_stop = [](libvlc_media_player_t*) {};
  a.libvlc_media_player_get_time = [](libvlc_media_player_t*) { return g.time; };
  a.libvlc_media_player_set_time = [](libvlc_media_player_t*, libvlc_time_t t) {
    g.set_times.push_back(t);
    if (g.land_seeks) g.time = t;
  };
  a.libvlc_media_player_get_length = [](libvlc_media_player_t*) { return g.duration; };
  a.libvlc_media_player_is_seekable = [](libvlc_media_player_t*) { return g.seekable; };
  a.libvlc_media_player_get_state = [](libvlc_media_player_t*) { return static_cast<libvlc_state_t>(g.state); };
  a.libvlc_media_player_set_xwindow = [](libvlc_media_player_t*, std::uint32_t w) { g.xwindow = w; };
  a.libvlc_video_set_key_input = [](libvlc_media_player_t*, unsigned) {};
  a.libvlc_video_set_mouse_input = [](libvlc_media_player_t*, unsigned) {};
  a.libvlc_audio_set_volume = [](libvlc_media_player_t*, int v) {
    g.volume = v;
    return 0;
  };
  a.libvlc_audio_set_mute = [](libvlc_media_player_t*, int m) { g.mute = m; };
  a.libvlc_audio_get_track_description = [](libvlc_media_player_t*) -> libvlc_track_description_t* {
    return nullptr;
  };
  a.libvlc_audio_get_track = [](libvlc_media_player_t*) { return -1; };
  a.libvlc_audio_set_track = [](libvlc_media_player_t*, int) { return 0; };
  a.libvlc_video_get_spu_description = [](libvlc_media_player_t*) -> libvlc_track_description_t* {
    return nullptr;
  };
  a.libvlc_video_get_spu = [](libvlc_media_player_t*) { return -1; };
  a.libvlc_video_set_spu = [](libvlc_media_player_t*, int) { return 0; };
  a.libvlc_track_description_list_release = [](libvlc_track_description_t*) {};
  a.libvlc_media_player_set_rate = [](libvlc_media_player_t*, float r) {
    g.rate = r;
    return 0;
  };
  // After a set_rate of 1.25 this returns 1.25, unless rate_readback is, say, 1.0: then it returns
  // 1.0, as if the library had not taken the new rate.
  a.libvlc_media_player_get_rate = [](libvlc_media_player_t*) { return g.rate_readback < 0 ? g.rate : g.rate_readback; };
  return a;
}

// Engine options over the fake table, on `clock`, with the diagnostics log when one is given.
inline EngineOptions fake_engine_options(const base::Clock& clock,
                                         std::optional<storage::DiagnosticOperation> diagnostics) {
  EngineOptions options;
  // Only the address is stored, so the clock has to outlive the options and whatever engine uses
  // them.
  options.clock = &clock;
  options.api = fake_api();
  options.instance = handle<libvlc_instance_t>();
  options.diagnostics = std::move(diagnostics);
  return options;
}

}  // namespace keldo::player::test_fake
