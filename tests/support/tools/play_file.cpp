// play_file DATA_ROOT SOURCE_URL EPISODE FILE [--play-ms N] [--seek MS]
//
// Plays one file with the real engine and controller on the library database of DATA_ROOT, with libVLC's dummy
// outputs and a diagnostics log kept as the programs keep one. Playback starts at the stored resume point; every
// changed snapshot is printed as one JSON line (the player-state form). The file closes after N ms of playback
// (default: at its end), which writes the resume point. A failed open prints its snapshot and exits 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "player/player_engine.hpp"
#include "storage/data_root.hpp"
#include "storage/diagnostics.hpp"

using namespace keldo;

namespace {

int usage() {
  std::fprintf(stderr, "usage: play_file DATA_ROOT SOURCE_URL EPISODE FILE [--play-ms N] [--seek MS]\n");
  return 2;
}

void print(const player::PlayerSnapshot& snapshot) {
  const std::string line = records::serialize_player_snapshot(snapshot) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  std::optional<std::int64_t> play_ms;
  std::optional<std::int64_t> seek_ms;
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const auto value = base::parse_unsigned_decimal(argv[++i]);
    if (!value) return usage();
    if (arg == "--play-ms") {
      play_ms = static_cast<std::int64_t>(*value);
    } else if (arg == "--seek") {
      seek_ms = static_cast<std::int64_t>(*value);
    } else {
      return usage();
    }
  }
  const std::filesystem::path root = argv[1];
  if (!root.is_absolute()) {
    std::fprintf(stderr, "play_file: DATA_ROOT must be an absolute path\n");
    return 2;
  }
  ::setenv("KEL_DO_DATA_ROOT", root.c_str(), 1);
  auto database = storage::database_path(root);
  if (!database) {
    std::fprintf(stderr, "play_file: %s\n", database.error().internal.c_str());
    return 1;
  }
  auto log = storage::open_diagnostics("desktop", "play_file");
  if (!log) {
    std::fprintf(stderr, "play_file: %s\n", log.error().internal.c_str());
    return 1;
  }

  player::PlayerHostShared shared;
  shared.started = std::chrono::steady_clock::now();
  shared.open_generation = 1;
  player::EngineOptions options;
  options.libvlc_arguments = {"--vout=dummy", "--aout=dummy"};
  options.diagnostics = *log;
  player::PlayerEngine engine(shared, options);

  player::OpenSelection selection;
  selection.open_generation = 1;
  selection.media_path = argv[4];
  selection.source_url = argv[2];
  selection.episode_number = argv[3];
  selection.episode_key = argv[3];
  selection.database_path = *database;
  selection.data_root = root;

  std::optional<player::PlayerSnapshot> last;
  const auto publish = [&](const player::PlayerSnapshot& snapshot) {
    player::log_player_state(*log, snapshot);
    if (!last || !(*last == snapshot)) print(snapshot);
    last = snapshot;
  };

  const bool opened = engine.open_media(selection).has_value();
  publish(engine.poll());
  if (!opened) return 1;

  engine.dispatch(player::host_action(player::HostActionKind::play));
  publish(engine.poll());
  std::optional<std::chrono::steady_clock::time_point> playing_since;
  bool seeked = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto snapshot = engine.poll();
    publish(snapshot);
    if (snapshot.phase == records::PlayerPhase::playing && !playing_since) {
      playing_since = std::chrono::steady_clock::now();
    }
    if (seek_ms && !seeked && snapshot.phase == records::PlayerPhase::playing && !snapshot.resume_recovery &&
        snapshot.seekable) {
      auto seek = player::host_action(player::HostActionKind::seek);
      seek.ms = *seek_ms;
      engine.dispatch(seek);
      engine.flush_progress();
      seeked = true;
      publish(engine.poll());
    }
    if (snapshot.phase == records::PlayerPhase::ended || snapshot.phase == records::PlayerPhase::error_open ||
        snapshot.phase == records::PlayerPhase::error_playback) {
      break;
    }
    if (play_ms && playing_since &&
        std::chrono::steady_clock::now() - *playing_since >= std::chrono::milliseconds(*play_ms)) {
      break;
    }
  }
  engine.dispatch(player::host_action(player::HostActionKind::close));
  publish(engine.poll());
  return 0;
}
