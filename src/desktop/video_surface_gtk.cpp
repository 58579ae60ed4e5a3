/*
 * Puts a black GTK drawing area with its own X11 window over the page and hands out that window's
 * id. ensure creates the area hidden, place moves and shows it, and the overlay asks
 * on_child_position for the rectangle that place stored. The signal callbacks turn motion, keys,
 * presses and scrolling into `player-surface` events through emit. The epoch and hidden flag set
 * by set_pointer_state decide whether motion is reported and whether the cursor is blank. When GTK
 * destroys the area, on_destroy clears the stored pointer and id, and the next ensure builds a new
 * one.
 */
#include "desktop/video_surface_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cmath>
#include <string>

#include "desktop/gtk_window_parts.hpp"

namespace keldo::desktop {

namespace {

namespace json = base::json;

// GDK's pairing of presses into double and triple clicks (the same test of time and distance against the two
// presses before), so the surface knows which press GDK is about to follow with its double press.
class PressTracker {
 public:
  enum class Kind { single, second_of_double, third_of_triple };
  // Compares the new press with the two before it, then shifts the history. With a double time of
  // 400, presses at 1000, 1200 and 1700 on one spot give single, second_of_double and
  // third_of_triple: 1200 is below 1400, and 1700 is below 1000 + 800.
  Kind press(guint button, guint32 time, double x, double y, guint32 double_time, int distance) {
    // The distance holds per axis and includes its limit: with 5, a press at x 105 is near one at
    // x 100 and a press at x 106 is not.
    const auto near = [&](const Press& p) {
      return p.valid && p.button == button && std::abs(x - p.x) <= distance && std::abs(y - p.y) <= distance;
    };
    const Press now{true, button, time, x, y};
    // The triple is tested first, since a third quick press would also pass the test for a double.
    if (near(before_) && time < before_.time + 2 * double_time) {
      // A finished triple empties the history, so a fourth quick press starts again as a single.
      last_ = before_ = Press{};
      return Kind::third_of_triple;
    }
    const bool second = near(last_) && time < last_.time + double_time;
    before_ = last_;
    last_ = now;
    return second ? Kind::second_of_double : Kind::single;
  }

 private:
  struct Press {
    bool valid = false;
    guint button = 0;
    guint32 time = 0;
    double x = 0, y = 0;
  };
  Press last_, before_;
};

class GtkVideoSurface final : public player::VideoSurface {
 public:
  explicit GtkVideoSurface(shell::Shell& emitter) : emitter_(emitter) {}

  base::Result<std::uint32_t> ensure(shell::Window& main) override {
    auto parts = gtk_window_parts(main);
    if (!parts) return base::fail("the main window has no native surface");
    // The area already sits in this top-level window, so the id handed out before is returned and
    // nothing is rebuilt.
    if (area_ != nullptr && gtk_widget_get_toplevel(area_) == parts->window) return xid_;
    parts_ = *parts;
    area_ = gtk_drawing_area_new();
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_SCROLL_MASK);
    g_signal_connect(area_, "draw", G_CALLBACK(&GtkVideoSurface::on_draw), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&GtkVideoSurface::on_motion), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(&GtkVideoSurface::on_key), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(&GtkVideoSurface::on_button), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(&GtkVideoSurface::on_scroll), this);
    g_signal_connect(area_, "destroy", G_CALLBACK(&GtkVideoSurface::on_destroy), this);
    // The overlay emits this while it lays out its children, and the handler answers with rect_
    // for the area.
    g_signal_connect(parts_.overlay, "get-child-position", G_CALLBACK(&GtkVideoSurface::on_child_position), this);
    // Made hidden at 1 x 1: it becomes visible only through a stage placement.
    rect_ = GdkRectangle{0, 0, 1, 1};
    gtk_overlay_add_overlay(parts_.overlay, area_);
    // A widget can be realized once it hangs in a top-level window, so this follows the overlay
    // call. It creates the GDK window without showing the area.
    gtk_widget_realize(area_);
    GdkWindow* window = gtk_widget_get_window(area_);
    // GDK may draw a child inside its parent's X window; ensure_native gives the area an X window
    // of its own, without which there is no separate id to return.
    if (window == nullptr || !gdk_window_ensure_native(window)) {
      // Destroying the area runs on_destroy, which resets area_ and xid_, so a later ensure starts
      // afresh.
      gtk_widget_destroy(area_);
      return base::fail("the video surface has no native window");
    }
    xid_ = static_cast<std::uint32_t>(gdk_x11_window_get_xid(window));
    // A pointer state set before this window existed had no window to act on, so it is applied
    // now.
    update_cursor();
    return xid_;
  }

  base::Result<double> page_scale(shell::Window& main) override {
    auto parts = gtk_window_parts(main);
    if (!parts) return base::fail("the main window has no native surface");
    // Device pixels for one page pixel: a scale factor of 2 with a zoom of 1.25 gives 2.5.
    return gtk_widget_get_scale_factor(parts->window) * webkit_web_view_get_zoom_level(parts->view);
  }

  base::Result<std::pair<double, double>> page_size(shell::Window& main) override {
    auto parts = gtk_window_parts(main);
    if (!parts) return base::fail("the main window has no native surface");
    GtkAllocation allocation{};
    gtk_widget_get_allocation(GTK_WIDGET(parts->overlay), &allocation);
    // GTK allocations are in logical pixels: 1280 x 720 at scale factor 2 is returned as 2560 x
    // 1440.
    const double scale = gtk_widget_get_scale_factor(parts->window);
    return std::pair<double, double>{allocation.width * scale, allocation.height * scale};
  }

  void place(const player::StagePlacement& placement) override {
    if (area_ == nullptr) return;
    // Hiding keeps the widget and its X window, so the id from ensure stays in use for the next
    // visible placement.
    if (!placement.visible) {
      gtk_widget_hide(area_);
      return;
    }
    // Device pixels to GTK's logical ones.
    const int scale = std::max(1, gtk_widget_get_scale_factor(area_));
    // The divisions drop the remainder: at scale 2, x 101 becomes 50 and w 1 becomes 0, which is
    // raised to 1 so the area never gets an empty size.
    rect_ = GdkRectangle{placement.x / scale, placement.y / scale, std::max(1, placement.w / scale),
                         std::max(1, placement.h / scale)};
    gtk_widget_show(area_);
    // Storing rect_ moves nothing by itself; the new layout makes the overlay ask
    // on_child_position again.
    gtk_widget_queue_resize(GTK_WIDGET(parts_.overlay));
  }

  // Epoch 0 switches pointer handling off: on_motion reports nothing and the cursor stays visible
  // whatever `hidden` says.
  void set_pointer_state(std::uint64_t epoch, bool hidden) override {
    hidden_.store(hidden);
    epoch_.store(epoch);
    update_cursor();
  }

  void focus_main() override {
    if (area_ == nullptr || parts_.view == nullptr) return;
    gtk_widget_grab_focus(GTK_WIDGET(parts_.view));
  }

 private:
  void emit(json::Object payload) { emitter_.emit("player-surface", json::Value(std::move(payload))); }
  void emit_detail(const char* kind, std::int64_t detail) {
    json::Object payload;
    payload.push_back("kind", std::string(kind));
    payload.push_back("detail", detail);
    emit(std::move(payload));
  }

  void update_cursor() {
    if (area_ == nullptr) return;
    GdkWindow* window = gtk_widget_get_window(area_);
    if (window == nullptr) return;
    if (epoch_.load() != 0 && hidden_.load()) {
      GdkCursor* blank = gdk_cursor_new_for_display(gdk_window_get_display(window), GDK_BLANK_CURSOR);
      gdk_window_set_cursor(window, blank);
      // The GDK window keeps its own reference to the cursor, so the one made here is given back.
      g_object_unref(blank);
    } else {
      gdk_window_set_cursor(window, nullptr);
    }
  }

  // Nothing thrown here may unwind into GTK: the callbacks are noexcept, so a throw ends the program.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) noexcept {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return TRUE;
  }
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) noexcept {
    auto* self = static_cast<GtkVideoSurface*>(data);
    // The signal is emitted for the overlay's other children too; FALSE leaves their place to
    // GTK's default.
    if (child != self->area_) return FALSE;
    *allocation = self->rect_;
    return TRUE;
  }
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) noexcept {
    auto* self = static_cast<GtkVideoSurface*>(data);
    const std::uint64_t epoch = self->epoch_.load();
    if (epoch == 0) return FALSE;
    const double scale = gtk_widget_get_scale_factor(widget);
    json::Object payload;
    payload.push_back("kind", std::string("move"));
    // The epoch goes out as text because a JavaScript number is exact only up to 2^53, while this
    // count has 64 bits.
    payload.push_back("epoch", std::to_string(epoch));
    // Event positions are logical, the page gets device pixels: 100.4 at scale factor 2 becomes
    // 200.8 and is sent as 201.
    payload.push_back("x", static_cast<std::int64_t>(std::lround(event->x * scale)));
    payload.push_back("y", static_cast<std::int64_t>(std::lround(event->y * scale)));
    self->emit(std::move(payload));
    return FALSE;
  }
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept {
    auto* self = static_cast<GtkVideoSurface*>(data);
    const int code = virtual_key_code(event->keyval);
    // An unmapped key is left unhandled, so GTK can pass it on to other widgets.
    if (code == 0) return FALSE;
    json::Object payload;
    payload.push_back("kind", std::string("key"));
    payload.push_back("detail", static_cast<std::int64_t>(code));
    payload.push_back("shift", (event->state & GDK_SHIFT_MASK) != 0);
    self->emit(std::move(payload));
    return TRUE;
  }
  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer data) noexcept {
    auto* self = static_cast<GtkVideoSurface*>(data);
    if (event->type == GDK_2BUTTON_PRESS) {
      if (event->button != 1) return FALSE;
      self->emit_detail("double_click", 0);
      return TRUE;
    }
    // In this handler what remains is the triple press; for button 1 it is consumed without an
    // event, as its plain press was already handled.
    if (event->type != GDK_BUTTON_PRESS) return event->button == 1;
    // GTK delivers a double click's second press before the double press itself: that press is not a click.
    // Which press GTK pairs is decided by its own rule (button, time, distance, the presses before), followed
    // here, so a quick press elsewhere stays a click.
    gint double_time = 400;
    gint double_distance = 5;
    g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &double_time, "gtk-double-click-distance",
                 &double_distance, nullptr);
    // Presses of the other buttons are recorded as well, before they are turned away below,
    // because they shift the history that the pairing reads.
    const auto kind = self->presses_.press(event->button, event->time, event->x, event->y,
                                           static_cast<guint32>(double_time), double_distance);
    if (event->button != 1) return FALSE;
    // The double press that follows reports this one, so a double click sends click, then
    // double_click, and not a second click.
    if (kind == PressTracker::Kind::second_of_double) return TRUE;
    // on_key hears keys only while the area has the focus; focus_main gives it back to the page.
    gtk_widget_grab_focus(widget);
    self->emit_detail("click", 0);
    return TRUE;
  }
  static gboolean on_scroll(GtkWidget*, GdkEventScroll*, gpointer data) noexcept {
    static_cast<GtkVideoSurface*>(data)->emit_detail("wheel", 0);
    return TRUE;
  }
  // With area_ null, place, focus_main and update_cursor do nothing until ensure has made a new
  // area.
  static void on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* self = static_cast<GtkVideoSurface*>(data);
    self->area_ = nullptr;
    self->xid_ = 0;
  }

  shell::Shell& emitter_;
  GtkWindowParts parts_;
  GtkWidget* area_ = nullptr;
  std::uint32_t xid_ = 0;
  GdkRectangle rect_{0, 0, 1, 1};
  PressTracker presses_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> hidden_{false};
};

}  // namespace

// The key names are looked up first, then the runs of letters, digits and function keys are mapped
// by their offset from the run's start.
int virtual_key_code(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_space: return 0x20;
    case GDK_KEY_Escape: return 0x1B;
    // GDK reports Shift+Tab as ISO_Left_Tab. Both give the Tab code, and the event's `shift` field
    // tells them apart.
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return 0x09;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return 0x0D;
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_Page_Up: return 0x21;
    case GDK_KEY_Page_Down: return 0x22;
    case GDK_KEY_End: return 0x23;
    case GDK_KEY_Home: return 0x24;
    case GDK_KEY_Left: return 0x25;
    case GDK_KEY_Up: return 0x26;
    case GDK_KEY_Right: return 0x27;
    case GDK_KEY_Down: return 0x28;
    default: break;
  }
  // Both cases of a letter give the capital's code, so 'q' and 'Q' are the same key here.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return static_cast<int>(keyval - GDK_KEY_a) + 'A';
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return static_cast<int>(keyval - GDK_KEY_A) + 'A';
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return static_cast<int>(keyval - GDK_KEY_0) + '0';
  // F1 to F12 are consecutive in both tables: F5 is 0x70 + 4 = 0x74.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return static_cast<int>(keyval - GDK_KEY_F1) + 0x70;
  return 0;
}

std::shared_ptr<player::VideoSurface> make_gtk_video_surface(shell::Shell& emitter) {
  return std::make_shared<GtkVideoSurface>(emitter);
}

}  // namespace keldo::desktop
