// Media files made at test time with ffmpeg, and a real engine on libVLC's dummy outputs over a fresh data root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "player/player_engine.hpp"
#include "storage/data_root.hpp"
#include "storage/diagnostics.hpp"
#include "temp_dir.hpp"

namespace keldo::player::test {

namespace fs = std::filesystem;

// An H.264 clip in Matroska with two AAC tracks (the first titled "Giapponese") and one SRT subtitle.
inline fs::path make_clip(const fs::path& dir, int seconds, const std::string& name = "clip.mkv") {
  const fs::path srt = dir / (name + ".srt");
  {
    std::FILE* f = std::fopen(srt.c_str(), "w");
    std::fputs("1\n00:00:00,000 --> 00:00:01,000\nCiao\n", f);
    std::fclose(f);
  }
  const fs::path out = dir / name;
  const std::string t = std::to_string(seconds);
  auto r = keldo::test::run_program(
      "/usr/bin/ffmpeg",
      {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=22050", "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=22050", "-i",
       srt.string(), "-t", t, "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-c:v", "libx264",
       "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-c:s", "srt", "-metadata:s:a:0", "title=Giapponese", "-f", "matroska",
       out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return out;
}

// A fresh data root with its database path and a diagnostics log.
struct PlayerRoot {
  keldo::test::TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path database = *storage::database_path(root);
  storage::DiagnosticOperation log = *storage::open_diagnostic_log(root / "logs", "desktop", "player_test");

  OpenSelection selection(const fs::path& media, std::uint64_t generation = 1) const {
    OpenSelection s;
    s.open_generation = generation;
    s.media_path = media;
    s.source_url = "https://example.org/anime/serie";
    s.episode_number = "1";
    s.episode_key = "1";
    s.client_revision = 7;
    s.database_path = database;
    s.data_root = root;
    return s;
  }
};

// Polls until `done` holds or the deadline passes (playback runs in real time).
inline PlayerSnapshot poll_until(PlayerEngine& engine, const std::function<bool(const PlayerSnapshot&)>& done,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PlayerSnapshot s = engine.poll();
  while (!done(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = engine.poll();
  }
  return s;
}

}  // namespace keldo::player::test
