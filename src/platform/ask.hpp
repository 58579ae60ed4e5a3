// A yes-or-no question to the person at the machine, for programs that have no window of their own.
//
// The controlling terminal is asked first ("s" or "sì" is yes, anything else no); without one, a GTK message
// dialog when a display is reachable (GTK is loaded at run time, so the caller links no GUI library); with
// neither, the answer is no. Blocks until answered. Not thread-safe (GTK runs on the calling thread).
#pragma once

#include <string_view>

namespace keldo::platform {

struct AskOptions {
  bool terminal = true;
  bool display = true;
};

bool ask_yes_no(std::string_view caption, std::string_view text, AskOptions options = {});

}  // namespace keldo::platform
