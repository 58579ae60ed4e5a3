/*
 * Asks the question through the terminal or a GTK dialog and turns what comes back into a bool.
 * Each channel returns a three-way Answer, so "could not ask" stays apart from "was told no". Only
 * the first lets ask_yes_no go on to the next channel; an answer once given is final, and running
 * out of channels counts as no.
 */
#include "platform/ask.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace keldo::platform {

namespace {

enum class Answer { yes, no, unavailable };

Answer ask_terminal(std::string_view caption, std::string_view text) {
  // Opening /dev/tty reaches the person even when standard input and output are redirected. The
  // open fails in a process without a controlling terminal, which is what sends the question on to
  // the display.
  const int raw = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return Answer::unavailable;
  UniqueFd tty(raw);
  const std::string prompt = std::string(caption) + "\n" + std::string(text) + " [s/N] ";
  if (!write_all(tty.get(), prompt)) return Answer::unavailable;
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error end the line just as a newline does. What was typed so far is
    // judged, so an empty line comes out as no.
    if (n <= 0 || c == '\n') break;
    line += c;
    // Bounds the memory that input without a newline can take: reading stops once the 257th byte
    // is stored.
    if (line.size() > 256) break;
  }
  const std::string word = base::to_lower(base::trim(line));
  return word == "s" || word == "sì" ? Answer::yes : Answer::no;
}

// GTK 3 through dlopen: the few entry points a modal question needs.
Answer ask_display(std::string_view caption, std::string_view text) {
  const bool display = env_var("DISPLAY").value_or("") != "" || env_var("WAYLAND_DISPLAY").value_or("") != "";
  if (!display) return Answer::unavailable;
  // RTLD_NOW makes unresolved symbols show up here as a null handle instead of at a later call.
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (gtk == nullptr) return Answer::unavailable;
  using InitCheck = int (*)(int*, char***);
  using DialogNew = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using Run = int (*)(void*);
  using Destroy = void (*)(void*);
  using Pending = int (*)();
  using Iteration = int (*)();
  auto init = reinterpret_cast<InitCheck>(::dlsym(gtk, "gtk_init_check"));
  auto dialog_new = reinterpret_cast<DialogNew>(::dlsym(gtk, "gtk_message_dialog_new"));
  auto set_title = reinterpret_cast<SetTitle>(::dlsym(gtk, "gtk_window_set_title"));
  auto run = reinterpret_cast<Run>(::dlsym(gtk, "gtk_dialog_run"));
  auto destroy = reinterpret_cast<Destroy>(::dlsym(gtk, "gtk_widget_destroy"));
  auto pending = reinterpret_cast<Pending>(::dlsym(gtk, "gtk_events_pending"));
  auto iteration = reinterpret_cast<Iteration>(::dlsym(gtk, "gtk_main_iteration"));
  if (!init || !dialog_new || !set_title || !run || !destroy || !pending || !iteration) return Answer::unavailable;
  // gtk_init_check returns false when the display cannot be opened, where gtk_init would end the
  // program.
  if (!init(nullptr, nullptr)) return Answer::unavailable;
  // GTK's own enum values, restated because no GTK header is included.
  constexpr int kWarning = 1, kButtonsYesNo = 4, kResponseYes = -8;
  const std::string message(text), title(caption);
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  void* dialog = dialog_new(nullptr, 0, kWarning, kButtonsYesNo, "%s", message.c_str());
  if (dialog == nullptr) return Answer::unavailable;
  set_title(dialog, title.c_str());
  const int response = run(dialog);
  // No main loop runs after this, so the pending events are worked off here to let the window
  // really disappear.
  destroy(dialog);
  while (pending()) iteration();
  // GTK stays loaded: unloading it while its threads may still run is not safe.
  return response == kResponseYes ? Answer::yes : Answer::no;
}

}  // namespace

bool ask_yes_no(std::string_view caption, std::string_view text, AskOptions options) {
  if (options.terminal) {
    const Answer a = ask_terminal(caption, text);
    if (a != Answer::unavailable) return a == Answer::yes;
  }
  if (options.display) {
    const Answer a = ask_display(caption, text);
    if (a != Answer::unavailable) return a == Answer::yes;
  }
  return false;
}

}  // namespace keldo::platform
