/*
 * Implements the player's window operations for the main window, the overlay views and the video
 * surface with GTK and X11. Windows are named by label or by X window id, and each id is resolved
 * again through the shell's current windows instead of being cached. Queries such as
 * main_geometry, and the making and destroying of views, go through on_loop; placement, focus and
 * surface lookups touch GTK directly, so their callers must already be on the event loop. A handle
 * of 0 stands for no window throughout.
 */
#include "desktop/fullscreen_views_gtk.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "desktop/gtk_window_parts.hpp"
#include "player/fullscreen_commands.hpp"
#include "player/video_surface.hpp"
#include "shell/commands.hpp"

namespace keldo::desktop {
namespace {

using player::NativeHandle;

// parts_by_xid searches only these labels, so a window under another label is not recognised by
// its id; a new view must be added here as well as to the view table.
constexpr std::array<std::string_view, 4> kOwnLabels = {"main", "fs-top", "fs-bottom", "fs-panel"};

// Lets destroy_view refuse labels that are not in the player's view table.
bool is_view_label(std::string_view label) {
  for (const auto& row : player::fullscreen_view_table) {
    if (row.label == label) return true;
  }
  return false;
}

// Gives 0 for a widget that is not realized, since it has no GdkWindow yet, and for a display that
// is not X11, where no X id exists.
NativeHandle xid_of(GtkWidget* widget) {
  if (widget == nullptr) return 0;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return static_cast<NativeHandle>(gdk_x11_window_get_xid(window));
}

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

class GtkFullscreenWindows final : public player::FullscreenWindows {
 public:
  GtkFullscreenWindows(shell::Shell& shell, std::shared_ptr<player::PlayerState> player, std::chrono::milliseconds wait)
      : shell_(shell), player_(std::move(player)), wait_(wait) {}

  // A loop call that fails also counts as no window, because the interface has no way to report an
  // error here.
  bool exists(std::string_view label) override {
    auto found = on_loop<bool>([&]() -> base::Result<bool> { return parts(label).has_value(); });
    return found && *found;
  }

  base::Result<NativeHandle> native_handle(std::string_view label) override {
    return on_loop<NativeHandle>([&]() -> base::Result<NativeHandle> {
      auto p = parts(label);
      if (!p) return base::fail("window " + std::string(label) + " not found");
      const NativeHandle xid = xid_of(p->window);
      if (xid == 0) return base::fail("window " + std::string(label) + " has no native window");
      return xid;
    });
  }

  // Reads back the transient link that create_view sets; this is the GTK relation between
  // toplevels, not the X parent window.
  base::Result<NativeHandle> window_owner(NativeHandle window) override {
    return on_loop<NativeHandle>([&]() -> base::Result<NativeHandle> {
      auto p = parts_by_xid(window);
      if (!p) return base::fail("invalid window handle");
      GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(p->parts.window));
      if (owner == nullptr) return base::fail("the window has no owner");
      return xid_of(GTK_WIDGET(owner));
    });
  }

  base::Result<bool> main_fullscreen() override {
    return on_main([](shell::Window& main) { return main.is_fullscreen(); });
  }
  base::Result<bool> main_visible() override {
    return on_main([](shell::Window& main) { return main.is_visible(); });
  }
  base::Result<bool> main_minimised() override {
    return on_main([](shell::Window& main) { return main.is_minimized(); });
  }

  base::Result<player::OwnerGeometry> main_geometry() override {
    return on_loop<player::OwnerGeometry>([&]() -> base::Result<player::OwnerGeometry> {
      auto p = parts("main");
      if (!p) return base::fail("main window not found");
      GdkWindow* window = gtk_widget_get_window(p->window);
      if (window == nullptr) return base::fail("the main window has no native window");
      // The client area in root coordinates, asked of the X server, so a move the window manager made counts.
      int x = 0, y = 0;
      gdk_window_get_origin(window, &x, &y);
      // GDK measures in logical pixels and the geometry is in device pixels. At scale 2, an origin
      // of 10,20 and a size of 960 by 540 become 20,40 and 1920 by 1080.
      const int scale = std::max(1, gtk_widget_get_scale_factor(p->window));
      player::OwnerGeometry geometry;
      geometry.x = x * scale;
      geometry.y = y * scale;
      geometry.width = static_cast<std::uint32_t>(std::max(0, gdk_window_get_width(window)) * scale);
      geometry.height = static_cast<std::uint32_t>(std::max(0, gdk_window_get_height(window)) * scale);
      geometry.scale = scale;
      return geometry;
    });
  }

  base::Result<void> create_view(std::string_view label, NativeHandle owner) override {
    auto made = on_loop<bool>([&]() -> base::Result<bool> {
      auto main = parts("main");
      if (!main) return base::fail("main window not found");
      // Checked before anything is created, so a handle from an earlier main window leaves no view
      // behind.
      if (xid_of(main->window) != owner) return base::fail("invalid owner window handle");
      const shell::WindowOptions options = player::fullscreen_view_window(label);
      auto window = shell_.create_window(options);
      if (!window) return std::unexpected(window.error());
      auto view = gtk_window_parts(**window);
      if (!view) {
        // The shell already holds the new window at this point; destroying it keeps a failed
        // creation from leaving its label in use.
        shell_.destroy_window(label);
        return base::fail("the view window has no native window");
      }
      GtkWindow* gtk = GTK_WINDOW(view->window);
      // The link lets the window manager keep the view above the main window, and window_owner
      // reports it later.
      gtk_window_set_transient_for(gtk, GTK_WINDOW(main->window));
      gtk_window_set_role(gtk, options.label.c_str());
      gtk_window_set_type_hint(gtk, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_pager_hint(gtk, TRUE);
      // Shown without taking the keyboard: only a focus operation moves it.
      gtk_window_set_focus_on_map(gtk, FALSE);
      return true;
    });
    if (!made) return std::unexpected(made.error());
    return {};
  }

  base::Result<void> destroy_view(std::string_view label) override {
    auto done = on_loop<bool>([&]() -> base::Result<bool> {
      if (!is_view_label(label)) return base::fail("not an overlay view");
      shell_.destroy_window(label);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  base::Result<void> evaluate_script(std::string_view label, const std::string& script) override {
    return shell_.eval(label, script);
  }

  base::Result<void> emit_to_main(std::string_view event, const base::json::Value& payload) override {
    shell_.emit(event, payload, std::string(shell::kMainWindowLabel));
    // Success means the event was handed to the shell, not that the page has handled it.
    return {};
  }

  void set_surface_pointer_state(std::uint64_t epoch, bool hidden) override {
    // Posted: callers may hold the overlay's locks, which the event loop takes.
    if (player_) player::set_surface_pointer_state(*player_, epoch, hidden);
  }

  void focus_player_interface(std::string_view label) override {
    // The label is copied because the step may run after the caller's string is gone. The window
    // is looked up when the step runs, so a view destroyed in the meantime is simply skipped.
    shell_.run_or_post([this, label = std::string(label)] {
      if (auto p = parts(label)) set_focus(xid_of(p->window));
    });
  }

  bool post(std::function<void()> step) override {
    shell_.post(std::move(step));
    return true;
  }

  // Takes device pixels and converts them to the logical pixels GTK expects. The main window is
  // refused, so only overlay views can be moved, resized or hidden here.
  base::Result<void> set_window_pos(NativeHandle window, const player::ViewRect& device, double scale) override {
    auto p = parts_by_xid(window);
    if (!p || p->label == "main") return base::fail("invalid window handle");
    const player::ViewRect logical = player::to_logical(device, scale);
    GtkWindow* gtk = GTK_WINDOW(p->parts.window);
    gtk_window_move(gtk, logical.x, logical.y);
    // GTK requires a positive size, so a width or height of 0 becomes 1. Position and size are set
    // before showing, so that the view does not first appear at its old place.
    gtk_window_resize(gtk, std::max<int>(1, static_cast<int>(logical.width)),
                      std::max<int>(1, static_cast<int>(logical.height)));
    if (logical.visible) {
      gtk_widget_show(p->parts.window);
    } else {
      gtk_widget_hide(p->parts.window);
    }
    return {};
  }

  bool is_window(NativeHandle window) override {
    if (window == 0) return false;
    if (parts_by_xid(window) || window == surface_window()) return true;
    // Gone from the table; the X server may still hold it until the destruction reached it.
    Display* display = x_display();
    if (display == nullptr) return false;
    GdkDisplay* gdk = gdk_display_get_default();
    // A destroyed id makes the server answer with a BadWindow error, which GDK's default handler
    // treats as fatal; inside the trap it only makes the call return 0.
    gdk_x11_display_error_trap_push(gdk);
    XWindowAttributes attributes{};
    const Status known = XGetWindowAttributes(display, static_cast<Window>(window), &attributes);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return known != 0;
  }

  NativeHandle foreground_window() override {
    Display* display = x_display();
    if (display == nullptr) return 0;
    // The window manager's property is preferred and may name another program's window. A value of
    // 0 in it is returned as it stands; the input focus is consulted only if the property cannot
    // be read, and then only this program's windows can be found.
    if (auto active = active_window(display)) return *active;
    return own_focus_toplevel(display);
  }

  void set_focus(NativeHandle window) override {
    const NativeHandle surface = surface_window();
    std::optional<GtkWindowParts> top;
    GtkWidget* target = nullptr;
    // The video surface is not a toplevel: focusing it means activating the main window with the
    // drawing area as its focus widget. For other handles the focus goes to the window's web view.
    if (window != 0 && window == surface) {
      top = parts("main");
      target = surface_widget();
    } else if (auto p = parts_by_xid(window)) {
      top = p->parts;
      target = GTK_WIDGET(p->parts.view);
    }
    // X refuses input focus to a window that is not viewable, so a hidden one is left alone.
    if (!top || target == nullptr || !gtk_widget_get_visible(top->window)) return;
    gtk_widget_grab_focus(target);
    gtk_window_present(GTK_WINDOW(top->window));
    // The window manager's activation arrives later; the X input focus is set now, so the caller can confirm it.
    Display* display = x_display();
    if (display == nullptr) return;
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    XSetInputFocus(display, static_cast<Window>(xid_of(top->window)), RevertToParent, CurrentTime);
    // Waits until the server has processed the request, so any error falls inside the trap and a
    // focus query made next sees the new state.
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk);
  }

  NativeHandle focused_window() override {
    Display* display = x_display();
    if (display == nullptr) return 0;
    const NativeHandle top = own_focus_toplevel(display);
    if (top == 0) return 0;
    auto p = parts_by_xid(top);
    if (!p) return 0;
    GtkWidget* area = surface_widget();
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(p->parts.window));
    // X focus tells only which toplevel has the keyboard; GTK's focus widget then separates the
    // page from the video. With main focused, the drawing area or a widget inside it gives the
    // surface's handle, and anything else gives main's.
    if (p->label == "main" && area != nullptr && focus != nullptr &&
        (focus == area || gtk_widget_is_ancestor(focus, area))) {
      return surface_window();
    }
    return top;
  }

  // Tests the GTK widget tree, not X parentage. The surface is a child of main, but an overlay
  // view is not, being a toplevel linked only as transient; a window is not its own child either.
  bool is_child(NativeHandle parent, NativeHandle child) override {
    GtkWidget* parent_widget = widget_by_xid(parent);
    GtkWidget* child_widget = widget_by_xid(child);
    return parent_widget != nullptr && child_widget != nullptr && gtk_widget_is_ancestor(child_widget, parent_widget);
  }

  NativeHandle surface_window() override { return xid_of(surface_widget()); }

 private:
  struct Found {
    std::string label;
    GtkWindowParts parts;
  };

  // Event loop only.
  std::optional<GtkWindowParts> parts(std::string_view label) {
    shell::Window* window = shell_.window(label);
    if (window == nullptr) return std::nullopt;
    return gtk_window_parts(*window);
  }
  std::optional<Found> parts_by_xid(NativeHandle xid) {
    // Without this test, 0 would match the first window that is not realized, because xid_of gives
    // 0 for it too.
    if (xid == 0) return std::nullopt;
    for (auto label : kOwnLabels) {
      auto p = parts(label);
      if (p && xid_of(p->window) == xid) return Found{std::string(label), *p};
    }
    return std::nullopt;
  }
  GtkWidget* widget_by_xid(NativeHandle xid) {
    if (xid == 0) return nullptr;
    // The surface is tried first because it is no toplevel and parts_by_xid cannot find it.
    if (xid == surface_window()) return surface_widget();
    auto p = parts_by_xid(xid);
    return p ? p->parts.window : nullptr;
  }
  // The video surface: the drawing area laid in the main window's overlay, while it has its native window.
  GtkWidget* surface_widget() {
    auto main = parts("main");
    if (!main || main->overlay == nullptr) return nullptr;
    GtkWidget* found = nullptr;
    // The returned list belongs to the caller but the widgets in it do not, so only the list is
    // freed. If several areas qualify, the last one is taken.
    GList* children = gtk_container_get_children(GTK_CONTAINER(main->overlay));
    for (GList* c = children; c != nullptr; c = c->next) {
      auto* widget = static_cast<GtkWidget*>(c->data);
      if (GTK_IS_DRAWING_AREA(widget) && gtk_widget_get_realized(widget)) {
        GdkWindow* window = gtk_widget_get_window(widget);
        // An area without its own native window draws into its parent's, so it has no separate X
        // window to serve as the surface's handle.
        if (window != nullptr && gdk_window_has_native(window)) found = widget;
      }
    }
    g_list_free(children);
    return found;
  }

  std::optional<NativeHandle> active_window(Display* display) {
    // The True argument looks the atom up without creating it; None then means that no client has
    // ever named this property, and the caller falls back to the input focus.
    Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<NativeHandle> active;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      // Xlib delivers 32-bit items as an array of long, which takes 8 bytes each on 64-bit Linux,
      // so the value must be read as unsigned long. A property of another type or length is
      // ignored but still freed.
      if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return active;
  }

  // The toplevel of this program that holds the X input focus (the focus may sit in one of its children); 0
  // when another client or nobody holds it.
  NativeHandle own_focus_toplevel(Display* display) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    NativeHandle found = 0;
    const Window root = DefaultRootWindow(display);
    // Climbs from the focused window towards the root. If the focus is in a child of fs-top, the
    // child matches nothing, its parent is tried next, and the climb ends at fs-top. Another
    // program's window leads to the root and gives 0. The trap covers windows that vanish during
    // the climb.
    while (focus != None && focus != PointerRoot && focus != root) {
      if (auto p = parts_by_xid(focus)) {
        found = focus;
        break;
      }
      Window root_return = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) break;
      if (children != nullptr) XFree(children);
      focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return found;
  }

  // Shared by the three main window queries, so each runs on the loop and fails alike when the
  // main window is missing.
  base::Result<bool> on_main(const std::function<base::Result<bool>(shell::Window&)>& ask) {
    return on_loop<bool>([&]() -> base::Result<bool> {
      shell::Window* main = shell_.window(shell::kMainWindowLabel);
      if (main == nullptr) return base::fail("main window not found");
      return ask(*main);
    });
  }

  template <class T>
  base::Result<T> on_loop(const std::function<base::Result<T>()>& step) {
    return player::on_shell_loop<T>(shell_, wait_, step);
  }

  shell::Shell& shell_;
  // May be null; set_surface_pointer_state then does nothing.
  std::shared_ptr<player::PlayerState> player_;
  std::chrono::milliseconds wait_;
};

}  // namespace

std::shared_ptr<player::FullscreenWindows> make_gtk_fullscreen_windows(shell::Shell& shell,
                                                                       std::shared_ptr<player::PlayerState> player,
                                                                       std::chrono::milliseconds wait) {
  return std::make_shared<GtkFullscreenWindows>(shell, std::move(player), wait);
}

std::shared_ptr<player::Views> install_fullscreen_views(shell::Shell& shell, std::shared_ptr<player::PlayerState> player,
                                                        std::shared_ptr<shell::BackgroundGate> gate,
                                                        player::FullscreenOptions options, WindowsWrapper wrap) {
  auto windows = make_gtk_fullscreen_windows(shell, std::move(player));
  // The optional wrapper is applied before the views are installed, so they see only the wrapped
  // windows and every operation passes through it.
  if (wrap) windows = wrap(std::move(windows));
  return player::install_managed_views(shell, std::move(windows), std::move(gate), options);
}

}  // namespace keldo::desktop
