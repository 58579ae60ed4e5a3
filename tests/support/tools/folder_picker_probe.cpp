// Shows the library folder chooser over a small owner window and prints what it answered: "chosen <path>",
// "none" or "failed <text>", then ends. The desktop tests drive the dialog with xdotool.
#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "desktop/folder_picker.hpp"
#include "desktop/gtk_shell.hpp"

using namespace keldo;

int main() {
  desktop::prepare_toolkit("local.keldo.desk.vx");
  if (!desktop::init_toolkit()) return 2;
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(owner), "Kel-Do probe");
  gtk_window_set_default_size(GTK_WINDOW(owner), 640, 480);
  gtk_widget_show_all(owner);
  std::thread([owner] {
    auto post = [](std::function<void()> task) {
      auto* boxed = new std::function<void()>(std::move(task));
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
    auto pick = desktop::run_folder_picker(post, [owner] { return GTK_WINDOW(owner); });
    if (!pick)
      std::printf("failed %s\n", pick.error().c_str());
    else if (!*pick)
      std::printf("none\n");
    else
      std::printf("chosen %s\n", (*pick)->c_str());
    std::fflush(stdout);
    post([] { gtk_main_quit(); });
  }).detach();
  gtk_main();
  return 0;
}
