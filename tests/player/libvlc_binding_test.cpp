/*
 * Checks how libVLC is found, verified and loaded at run time, and how its track descriptions
 * become the lists shown to the user. A runtime is described by its paths, checked for missing
 * files, loaded into a table of entry points, and then used to make an instance. Failure cases
 * build small folders out of empty files and a stub library, while the loading cases need the
 * system's real libVLC. The track cases work on plain values and load nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "child_process.hpp"
#include "player/libvlc_api.hpp"
#include "temp_dir.hpp"

namespace keldo::player {
namespace {

namespace fs = std::filesystem;

// Leaves an empty file, creating its folders. That satisfies a check for existence but can never
// be loaded as a library, and the tests use both effects.
void write_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

TEST(LibVlcBinding, TableHoldsTheFortyOneEntryPointsInOrder) {
  const auto& names = libvlc_entry_names();
  ASSERT_EQ(names.size(), 41u);
  // First, twentieth and last names are pinned, so an entry inserted or moved between them shifts
  // a position and fails here.
  EXPECT_STREQ(names.front(), "libvlc_new");
  EXPECT_STREQ(names[19], "libvlc_media_player_set_xwindow");
  EXPECT_STREQ(names.back(), "libvlc_media_player_get_rate");
  EXPECT_EQ(libvlc_options().size(), 9u);
  EXPECT_EQ(followed_libvlc_events().size(), 13u);
}

TEST(LibVlcBinding, RelativeRuntimeFolderIsRefusedBeforeAnyLoad) {
  auto loaded = load_libvlc(bundled_libvlc_runtime("runtime/vlc"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().internal, "libVLC directory must be absolute");
}

TEST(LibVlcBinding, RuntimeChecksNameTheFirstMissingFileInOrder) {
  keldo::test::TempDir dir;
  const fs::path folder = dir.path() / "runtime" / "vlc";
  const auto runtime = bundled_libvlc_runtime(folder);
  fs::create_directories(folder);
  // One file to add, and the path the check must name afterwards. Files stay between steps, so
  // each step gets one check further.
  struct Step {
    fs::path add;
    fs::path reported_missing;
  };
  const Step steps[] = {
      {{}, runtime.library},
      {runtime.library, runtime.core},
      {runtime.core, runtime.plugins},
      {runtime.plugins / "access" / "x", runtime.plugins / kEmbeddingPlugin},
  };
  for (const auto& step : steps) {
    // The first step adds nothing: with an empty folder the library itself is reported.
    if (!step.add.empty()) write_file(step.add);
    auto checked = check_libvlc_runtime(runtime);
    ASSERT_FALSE(checked) << step.reported_missing;
    EXPECT_NE(checked.error().internal.find(step.reported_missing.string()), std::string::npos)
        << checked.error().internal;
  }
  write_file(runtime.plugins / kEmbeddingPlugin);
  EXPECT_TRUE(check_libvlc_runtime(runtime));
  // A bundled folder beside the program wins over the system's libVLC.
  EXPECT_EQ(choose_libvlc_runtime(dir.path()).folder, folder);
  EXPECT_FALSE(choose_libvlc_runtime(dir.path() / "elsewhere").bundled);
}

TEST(LibVlcBinding, LibraryLackingAnEntryPointNamesIt) {
  keldo::test::TempDir dir;
  const fs::path folder = dir.path() / "vlc";
  const auto runtime = bundled_libvlc_runtime(folder);
  fs::create_directories(folder);
  fs::copy_file(KELDO_LIBVLC_STUB, runtime.library);
  write_file(runtime.core);  // not a shared object: a bundled core is loaded first
  write_file(runtime.plugins / kEmbeddingPlugin);
  // The check passes although the core is an empty file, because it looks at presence only; the
  // load below finds the bad content.
  ASSERT_TRUE(check_libvlc_runtime(runtime));
  auto loaded = load_libvlc(runtime);
  ASSERT_FALSE(loaded);
  // Searching backwards from position 0 makes this a prefix test. The rest of the message is the
  // system loader's own wording.
  EXPECT_EQ(loaded.error().internal.rfind("dlopen(libvlccore.so.9): ", 0), 0u) << loaded.error().internal;

  // Removed first because copy_file fails when the target exists.
  fs::remove(runtime.core);
  fs::copy_file(KELDO_LIBVLC_STUB, runtime.core);
  loaded = load_libvlc(runtime);
  ASSERT_FALSE(loaded);
  // The lacking entry is the last in the table, so a lookup that stopped early would wrongly
  // accept this library.
  EXPECT_EQ(loaded.error().internal, "missing libVLC symbol libvlc_media_player_get_rate");

  std::error_code ec;
  // Removing makes the next write a new file, where writing in place would truncate one that may
  // still be mapped from the load before.
  fs::remove(runtime.library, ec);
  write_file(runtime.library);  // not a shared object at all
  loaded = load_libvlc(runtime);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().internal.rfind("dlopen(libvlc.so.5): ", 0), 0u) << loaded.error().internal;
}

TEST(LibVlcBinding, SystemLibVlcLoadsAndTakesTheNineOptions) {
  const auto runtime = system_libvlc_runtime(system_libvlc_folder());
  ASSERT_TRUE(check_libvlc_runtime(runtime)) << check_libvlc_runtime(runtime).error().internal;
  auto api = load_libvlc(runtime);
  ASSERT_TRUE(api) << api.error().internal;
  // The dummy outputs let the instance start on a machine with no display or sound device.
  libvlc_instance_t* instance = new_libvlc_instance(*api, runtime, {"--vout=dummy", "--aout=dummy"});
  ASSERT_NE(instance, nullptr);
  // The caller owns the instance and gives it back through the same table that made it.
  api->libvlc_release(instance);
  // The nine options alone are accepted as well.
  instance = new_libvlc_instance(*api, runtime, {});
  ASSERT_NE(instance, nullptr);
  api->libvlc_release(instance);
}

// An installation carries libVLC in runtime/vlc: its own libvlccore is the one mapped, not only the system's.
TEST(LibVlcBinding, BundledLibVlcLoadsItsOwnCore) {
  keldo::test::TempDir dir;
  const auto runtime = bundled_libvlc_runtime(dir.path() / "runtime" / "vlc");
  fs::create_directories(runtime.folder);
  const fs::path system = system_libvlc_folder();
  fs::copy_file(fs::canonical(system / "libvlc.so.5"), runtime.library);
  fs::copy_file(fs::canonical(system / "libvlccore.so.9"), runtime.core);
  auto api = load_libvlc(runtime);
  ASSERT_TRUE(api) << api.error().internal;
  // The kernel lists here the files mapped into this process. The system's libVLC may be there too
  // from an earlier test, so only the full temporary paths prove that the copies were loaded.
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find(runtime.core.string()), std::string::npos);
  EXPECT_NE(mapped.find(runtime.library.string()), std::string::npos);
}

TEST(LibVlcBinding, ProgramsNameNoLibVlcAmongTheirLibraries) {
  for (const char* program : {KELDO_DESKTOP_PROGRAM, KELDO_PLAY_FILE}) {
    auto r = keldo::test::run_program("/usr/bin/readelf", {"-d", program});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Guards the next line: empty output would also contain no "libvlc".
    EXPECT_NE(r.out.find("NEEDED"), std::string::npos);
    EXPECT_EQ(r.out.find("libvlc"), std::string::npos) << program;
  }
}

TEST(LibVlcTracks, ListsFollowTheDescriptions) {
  const std::vector<std::pair<int, std::string>> descriptions = {
      {-1, "Disable"}, {1, "  Giapponese \t stereo "}, {2, ""}, {4, std::string(100, 'a')}};
  const auto audio = collect_audio_tracks(descriptions, 2);
  // The entry with id -1 is no real audio track and is dropped, leaving three of the four.
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0], (records::PlayerTrack{1, "Giapponese stereo", false}));
  // An empty name gets a numbered one. The number is not the place in the result: this track is
  // second in the list and is still called 3.
  EXPECT_EQ(audio[1], (records::PlayerTrack{2, "Traccia 3", true}));
  EXPECT_EQ(audio[2].name, std::string(80, 'a'));

  const auto subtitles = collect_subtitle_tracks(descriptions, -1);
  // The subtitle list keeps an entry for off, with its own text in place of "Disable", so four
  // remain.
  ASSERT_EQ(subtitles.size(), 4u);
  EXPECT_EQ(subtitles[0], (records::PlayerTrack{-1, "Disattivati", true}));
  EXPECT_EQ(subtitles[2], (records::PlayerTrack{2, "Sottotitoli 3", false}));

  // Off is offered even with no tracks, but it is not marked as selected, because the current id
  // is 3 and not -1.
  const auto none = collect_subtitle_tracks({}, 3);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], (records::PlayerTrack{-1, "Disattivati", false}));

  EXPECT_TRUE(tracks_equal(audio, collect_audio_tracks(descriptions, 2)));
  // Same tracks, but the selected one differs, and that alone makes the lists unequal.
  EXPECT_FALSE(tracks_equal(audio, collect_audio_tracks(descriptions, 1)));
}

TEST(LibVlcTracks, ShortDisplayTextNeverSplitsACharacter) {
  // 79 letters and a two-byte character make 80 characters in 81 bytes. The limit counts
  // characters, so the accented one is kept whole and "yz" is cut; a cut at 80 bytes would leave
  // half of it.
  const std::string accented = std::string(79, 'x') + "\xc3\xa8" + "yz";
  EXPECT_EQ(short_display_text(accented), std::string(79, 'x') + "\xc3\xa8");
  EXPECT_EQ(short_display_text(" a\n\nb  c "), "a b c");
  EXPECT_EQ(short_display_text(""), "");
}

}  // namespace
}  // namespace keldo::player
