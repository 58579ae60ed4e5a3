// The opener `library_play_episode` hands the episode's file to: the desktop's default application for the
// file's type (kel-do-desktop and desktop_invoke register `platform::open_with_default_app`). Registered once
// at start and never changed; without an opener nothing can be opened.
#pragma once

#include "library/episode_files.hpp"

namespace keldo::commands {

struct ExternalPlaybackState {
  library::FileOpener opener;
};

}  // namespace keldo::commands
