#include "desktop/tray_icon.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/paths.hpp"

namespace keldo::desktop {

namespace {

// libayatana makes its XEmbed icon through the class's fallback hook; the hook is wrapped to learn which status
// icon belongs to which indicator.
std::mutex g_fallback_mutex;
std::map<AppIndicator*, GtkStatusIcon*> g_fallbacks;
GtkStatusIcon* (*g_original_fallback)(AppIndicator*) = nullptr;
void (*g_original_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

GtkStatusIcon* recorded_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = g_original_fallback ? g_original_fallback(indicator) : nullptr;
  std::lock_guard lock(g_fallback_mutex);
  g_fallbacks[indicator] = icon;
  return icon;
}

void recorded_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  {
    std::lock_guard lock(g_fallback_mutex);
    g_fallbacks.erase(indicator);
  }
  if (g_original_unfallback) g_original_unfallback(indicator, icon);
}

void hook_fallback() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  g_original_fallback = klass->fallback;
  g_original_unfallback = klass->unfallback;
  klass->fallback = recorded_fallback;
  klass->unfallback = recorded_unfallback;
}

// A 32 × 32 mark in the brand colours: a cream rounded square with a gold outline and a navy "K".
std::string write_icon_png() {
  auto dir = platform::private_temp_dir();
  if (!dir) return {};
  std::string path = (*dir / "kel-do-tray.png").string();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cairo_t* cr = cairo_create(surface);
  double r = 9, x = 1.5, y = 1.5, w = 29, h = 29;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xff / 255.0, 0xf3 / 255.0, 0xe3 / 255.0);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0xd5 / 255.0, 0xa4 / 255.0, 0x5d / 255.0);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0x25 / 255.0, 0x3a / 255.0, 0x58 / 255.0);
  cairo_set_line_width(cr, 3.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 11, 8);
  cairo_line_to(cr, 11, 24);
  cairo_move_to(cr, 22, 8);
  cairo_line_to(cr, 12, 16);
  cairo_line_to(cr, 22, 24);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string temp = path + ".tmp";
  bool ok = cairo_surface_write_to_png(surface, temp.c_str()) == CAIRO_STATUS_SUCCESS &&
            std::rename(temp.c_str(), path.c_str()) == 0;
  cairo_surface_destroy(surface);
  return ok ? path : std::string();
}

class AyatanaIcon final : public shell::TrayIconHandle {
 public:
  AyatanaIcon(AppIndicator* indicator, GtkWidget* menu) : indicator(indicator), menu(menu) {}
  ~AyatanaIcon() override {
    // The last handle may go on any thread; GTK objects are released on the event loop.
    struct Parts {
      AppIndicator* indicator;
      GtkWidget* menu;
    };
    auto* parts = new Parts{indicator, menu};
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Parts*>(data);
          {
            std::lock_guard lock(g_fallback_mutex);
            g_fallbacks.erase(p->indicator);
          }
          app_indicator_set_status(p->indicator, APP_INDICATOR_STATUS_PASSIVE);
          g_object_unref(p->indicator);
          g_object_unref(p->menu);
          delete p;
          return G_SOURCE_REMOVE;
        },
        parts);
  }
  AppIndicator* indicator;
  GtkWidget* menu;
  std::function<void(std::string_view)> on_menu;
};

bool watcher_lists() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  auto property = [&](const char* name) -> GVariant* {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  };
  bool confirmed = false;
  if (GVariant* host = property("IsStatusNotifierHostRegistered")) {
    bool registered = g_variant_is_of_type(host, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(host);
    g_variant_unref(host);
    if (registered) {
      if (GVariant* items = property("RegisteredStatusNotifierItems")) {
        // The watcher names an item by the bus name that registered it, with its object path after it.
        std::string ours = g_dbus_connection_get_unique_name(bus);
        if (g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
          gsize count = 0;
          const gchar** names = g_variant_get_strv(items, &count);
          for (gsize i = 0; i < count && !confirmed; ++i) {
            std::string name = names[i];
            confirmed = name == ours || name.starts_with(ours + "/");
          }
          g_free(names);
        }
        g_variant_unref(items);
      }
    }
  }
  g_object_unref(bus);
  return confirmed;
}

// The indicator reaches the session bus through GIO's shared connection, made asynchronously; a connection that
// fails then leaves the indicator without a bus for the whole run. Making the shared connection here first (and
// keeping it) gives the indicator a ready one, and a second try covers a bus that was slow to accept.
void keep_session_bus() {
  static GDBusConnection* kept = nullptr;
  for (int attempt = 0; attempt < 2 && kept == nullptr; ++attempt) {
    GError* error = nullptr;
    kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
  }
}

class AyatanaTray final : public shell::TrayPlatform {
 public:
  base::Result<std::shared_ptr<shell::TrayIconHandle>> create(
      std::function<void(std::string_view id)> on_menu) override {
    hook_fallback();
    keep_session_bus();
    std::string png = write_icon_png();
    if (png.empty()) return base::fail("the tray icon image cannot be written");
    std::string id(shell::kTrayIconId);
    AppIndicator* indicator = app_indicator_new(id.c_str(), png.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return base::fail("the tray icon cannot be made");
    // The library shows no tooltip; the title is what hosts read aloud and list.
    app_indicator_set_title(indicator, "Kel-Do");
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    auto icon = std::make_shared<AyatanaIcon>(indicator, menu);
    icon->on_menu = std::move(on_menu);
    GtkWidget* open = nullptr;
    for (auto [entry_id, text] : {std::pair{shell::kTrayOpenId, "Apri Kel-Do"}, std::pair{shell::kTrayExitId, "Esci"}}) {
      GtkWidget* item = gtk_menu_item_new_with_label(text);
      g_object_set_data_full(G_OBJECT(item), "kel-do-id", g_strndup(entry_id.data(), entry_id.size()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                         auto* self = static_cast<AyatanaIcon*>(data);
                         const char* chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kel-do-id"));
                         if (chosen && self->on_menu) self->on_menu(chosen);
                       }),
                       icon.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      if (!open) open = item;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A middle click opens the window.
    app_indicator_set_secondary_activate_target(indicator, open);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::lock_guard lock(mutex_);
    icon_ = icon;
    return std::shared_ptr<shell::TrayIconHandle>(icon);
  }

  std::shared_ptr<shell::TrayIconHandle> find(std::string_view id) override {
    std::lock_guard lock(mutex_);
    if (id != shell::kTrayIconId) return nullptr;
    return icon_;
  }

  shell::TrayConfirmation confirm_shown(shell::TrayIconHandle& handle) override {
    auto& icon = static_cast<AyatanaIcon&>(handle);
    bool fallback_made = false;
    {
      std::lock_guard lock(g_fallback_mutex);
      auto it = g_fallbacks.find(icon.indicator);
      if (it != g_fallbacks.end() && it->second) {
        fallback_made = true;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        // The XEmbed icon counts only while a tray has embedded it.
        if (gtk_status_icon_is_embedded(it->second)) return shell::TrayConfirmation::shown;
        G_GNUC_END_IGNORE_DEPRECATIONS
      }
    }
    gboolean connected = FALSE;
    g_object_get(icon.indicator, "connected", &connected, nullptr);
    if (connected) return watcher_lists() ? shell::TrayConfirmation::shown : shell::TrayConfirmation::absent;
    // Neither connected nor fallen back yet: the indicator is still looking for a watcher.
    return fallback_made ? shell::TrayConfirmation::absent : shell::TrayConfirmation::pending;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<AyatanaIcon> icon_;
};

}  // namespace

std::shared_ptr<shell::TrayPlatform> make_ayatana_tray() { return std::make_shared<AyatanaTray>(); }

}  // namespace keldo::desktop
