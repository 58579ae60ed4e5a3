// What the desktop benchmarks share: the WebKitGTK peer they measure kel-do-desktop against, a cover a catalogue
// would serve, and a library added by kel-do itself from a loopback catalogue.
//
// The peer is a program of our own (the bench binary run with --peer DIR): one window, one page served from a
// custom scheme, one script message posted on load, which it writes as a line to DIR/peer.log the way kel-do
// writes its diagnostics.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "e2e/e2e_support.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"

namespace keldo::bench {

inline constexpr const char* kPeerPage =
    "<!doctype html><html lang=\"it\"><head><meta charset=\"utf-8\"><title>Kel-Do</title></head>"
    "<body><h1>Cineteca</h1><script>addEventListener('load', () => "
    "window.webkit.messageHandlers.ready.postMessage('loaded'));</script></body></html>";

inline void serve_peer_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPeerPage, static_cast<gssize>(std::strlen(kPeerPage)), nullptr);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(kPeerPage)), "text/html");
  g_object_unref(body);
}

inline void peer_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer log) {
  // One line, as the real program's log gets one, written the way it writes them.
  const int fd = ::open(static_cast<const char*>(log), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char line[] = "{\"event\":\"complete\",\"operation\":\"peer_ready\"}\n";
  (void)!::write(fd, line, sizeof line - 1);
  ::close(fd);
}

inline int run_peer(const std::filesystem::path& dir, bool sandbox) {
  gtk_init(nullptr, nullptr);
  static std::string log = (dir / "peer.log").string();
  WebKitWebContext* context = webkit_web_context_get_default();
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "peer", serve_peer_page, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::ready", G_CALLBACK(peer_ready), log.data());
  webkit_user_content_manager_register_script_message_handler(manager, "ready");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "peer://app/index.html");
  gtk_main();
  return 0;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A cover a catalogue would serve: a PNG of a poster's size with enough detail not to shrink to nothing.
inline std::string cover_png(int seed) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 230, 325);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned state = 2166136261u ^ static_cast<unsigned>(seed);
  for (int y = 0; y < 325; ++y) {
    for (int x = 0; x < 230; ++x) {
      state = state * 1664525u + 1013904223u;
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(x + seed * 37);
      p[1] = static_cast<guchar>(y + (state >> 28));
      p[2] = static_cast<guchar>((x ^ y) + seed);
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// Routes `series` series of `episodes` episodes on the loopback catalogue ("Serie numero N"), the first `covers`
// with a cover, and gives their addresses one a line, as add-bulk takes them.
inline std::string route_library(keldo::test::LoopbackServer& site, int series, int episodes, int covers) {
  std::string urls;
  for (int s = 1; s <= series; ++s) {
    const std::string slug = "serie-" + std::to_string(s) + ".Bn";
    const bool cover = s <= covers;
    const std::string cover_address = cover ? "/covers/" + slug + ".png" : "";
    site.route(keldo::test::e2e::kCatalogueHost, "/play/" + slug,
               keldo::test::ScriptedResponse::ok(keldo::test::e2e::series_page(
                   "Serie numero " + std::to_string(s), "Finito", keldo::test::e2e::episode_numbers(episodes), slug,
                   cover_address)));
    if (cover) site.route(keldo::test::e2e::kCatalogueHost, cover_address,
                          keldo::test::ScriptedResponse::ok(cover_png(s), "image/png"));
    urls += "https://www.animeworld.so/play/" + slug + "\n";
  }
  return urls;
}

// What both programs of a benchmark see: the data root, the log folder and the XDG folders under `dir`, the
// loopback catalogue, the private session bus; nothing reaches the developer's own folders.
inline std::vector<keldo::test::EnvChange> session_changes(const std::filesystem::path& dir,
                                                           const keldo::test::LoopbackServer& site,
                                                           const std::string& bus) {
  return {{"KEL_DO_DATA_ROOT", (dir / "root").string()},
          {"KEL_DO_DIAGNOSTICS_DIR", (dir / "logs").string()},
          {"KEL_DO_NET_CONNECT_TO", site.connect_to_entry()},
          {"KEL_DO_NET_CA_FILE", keldo::test::test_ca_file().string()},
          {"KEL_DO_VX_HIDDEN", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
          {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
          {"XDG_DATA_HOME", (dir / "xdg-data").string()}};
}

// Adds the routed series with kel-do and points its library folder at `library`; false (and why, on stderr) when
// either step failed.
inline bool make_library(const std::filesystem::path& kel_do, const std::string& urls,
                         const std::filesystem::path& library, const std::vector<keldo::test::EnvChange>& env) {
  auto added = keldo::test::run_program(kel_do, {"add-bulk", urls}, env);
  std::filesystem::create_directories(library);
  auto chosen = keldo::test::run_program(kel_do, {"settings", "download_path", library.string()}, env);
  if (added.exit_code == 0 && chosen.exit_code == 0) return true;
  std::fprintf(stderr, "the library could not be made: %s%s\n", added.err.c_str(), chosen.err.c_str());
  return false;
}

}  // namespace keldo::bench
