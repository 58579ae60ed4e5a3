// screen_shot: saves what the X display shows as a PNG.
//
//   screen_shot OUT.png
//
// The display is the one DISPLAY names; the whole root window is taken. Exits 0 once the file is written, 1 when
// there is no display or the image cannot be taken or written, 2 on a wrong command line.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_shot OUT.png\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "screen_shot: no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) {
    std::fprintf(stderr, "screen_shot: the screen could not be read\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, "compression", "9", nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::fprintf(stderr, "screen_shot: %s\n", error ? error->message : "not written");
    if (error) g_error_free(error);
    return 1;
  }
  return 0;
}
