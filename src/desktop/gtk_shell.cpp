/*
 * Runs the program's windows as GTK 3 toplevels on X11, each holding a WebKitGTK view whose pages
 * are served in-process under a private URI scheme. run_shell opens the display, records the loop
 * thread and enters the GTK loop, where a posted first task makes the main window and calls setup.
 * A page's call travels from the injected bridge through handle_message to on_command, and its
 * answer returns as a PageReply task on the loop. Window operations check for the loop thread and
 * abort elsewhere; post, emit, eval and exit may be called from other threads. The process ends
 * through _exit without destroying the shell.
 */
#include "desktop/gtk_shell.hpp"
#include "desktop/gtk_window_parts.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "platform/egl/graphics_devices.hpp"
#include "shell/assets.hpp"

namespace keldo::desktop {

namespace json = base::json;

std::string local_origin() { return fmt::format("{}://{}", kOriginScheme, kOriginHost); }

bool is_local_origin_uri(std::string_view uri) {
  std::string origin = local_origin();
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

namespace {

// Set by run_shell before the shell exists. Until then it is the id of no thread, which equals no
// running thread's id, so a checked call made too early aborts as well.
std::thread::id g_loop_thread;

// Ends the process instead of letting a GTK call run on the wrong thread. It is an ordinary
// function and not the assert macro, so the check stays in builds that define NDEBUG. `what` names
// the refused operation on stderr.
void assert_event_loop(const char* what) {
  if (std::this_thread::get_id() != g_loop_thread) {
    std::fprintf(stderr, "kel-do-desktop: %s called outside the event loop\n", what);
    std::abort();
  }
}


// Declared ahead because windows and replies hold a reference to the shell; their functions that
// call into it are defined after the full class.
class GtkShell;

// One top-level window with its web view and its own content manager.
class GtkShellWindow final : public shell::Window {
 public:
  GtkShellWindow(GtkShell& shell, const shell::WindowOptions& options);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  base::Result<void> set_inner_size(double width, double height) override {
    assert_event_loop("set_inner_size");
    // GTK takes whole logical pixels. Adding 0.5 before the cast rounds a size to the nearest one:
    // 799.6 becomes 800, where the bare cast would give 799.
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width + 0.5), static_cast<int>(height + 0.5));
    return {};
  }
  base::Result<void> set_position(double x, double y) override {
    assert_event_loop("set_position");
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(x + 0.5), static_cast<int>(y + 0.5));
    return {};
  }
  base::Result<void> maximize() override {
    assert_event_loop("maximize");
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  base::Result<void> show() override {
    assert_event_loop("show");
    gtk_widget_show(window_);
    return {};
  }
  base::Result<void> hide() override {
    assert_event_loop("hide");
    gtk_widget_hide(window_);
    return {};
  }
  base::Result<void> unminimize() override {
    assert_event_loop("unminimize");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  base::Result<void> set_focus() override {
    assert_event_loop("set_focus");
    // Presenting also shows a hidden window and restores an iconified one. It is a request to the
    // window manager, so success here does not prove that the focus has moved.
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  base::Result<void> set_fullscreen(bool on) override {
    assert_event_loop("set_fullscreen");
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    return {};
  }
  base::Result<bool> is_visible() override {
    assert_event_loop("is_visible");
    return gtk_widget_get_visible(window_) != FALSE;
  }
  base::Result<bool> is_maximized() override {
    assert_event_loop("is_maximized");
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
  }
  base::Result<bool> is_minimized() override {
    assert_event_loop("is_minimized");
    // Read from the last state GDK reported, not from the last request: straight after a call to
    // unminimize this can still answer true, until on_window_state has run.
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  base::Result<bool> is_fullscreen() override {
    assert_event_loop("is_fullscreen");
    return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  base::Result<std::pair<double, double>> inner_size_physical() override {
    assert_event_loop("inner_size_physical");
    int w = 0, h = 0;
    // GTK gives the size in logical pixels and callers want device pixels, hence the factor: 1280
    // x 720 at scale 2 is returned as 2560 x 1440.
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    double scale = gtk_widget_get_scale_factor(window_);
    return std::pair<double, double>{w * scale, h * scale};
  }
  base::Result<double> scale_factor() override {
    assert_event_loop("scale_factor");
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  std::optional<shell::WorkArea> current_monitor_work_area() override {
    assert_event_loop("current_monitor_work_area");
    // The monitor lookup needs a GdkWindow, which exists once the widget is realized. The
    // constructor has done that already, and realizing again changes nothing.
    gtk_widget_realize(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
    return work_area_of(monitor);
  }
  std::optional<shell::WorkArea> primary_monitor_work_area() override {
    assert_event_loop("primary_monitor_work_area");
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X11 can have monitors with none marked as primary; the first one then stands in. With no
    // monitor at all the pointer stays null and the caller gets nullopt.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return work_area_of(monitor);
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  GtkWidget* overlay() const { return overlay_; }
  std::uint64_t page_generation() const { return page_generation_; }
  // Asked by emit for each window, so that an event's script is run just in pages that have
  // subscribed to that name.
  bool listens(const std::string& event) const { return listened_.contains(event); }

  void load(std::string_view page);

 private:
  // GDK 3 reports work areas in logical (application) pixels already.
  static std::optional<shell::WorkArea> work_area_of(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return shell::WorkArea{static_cast<double>(area.x), static_cast<double>(area.y),
                           static_cast<double>(area.width), static_cast<double>(area.height)};
  }

  // GTK signals take plain C functions, so these handlers are static and get the window back
  // through the last argument. The destructor disconnects them by that same pointer.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);

  void report(shell::WindowEventKind kind);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  GtkShell& shell_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Copied from window-state events, because GTK 3 offers no getter on the window for the
  // iconified and fullscreen states. It holds no flags until the first event arrives.
  GdkWindowState state_ = GdkWindowState(0);
  // The last geometry reported. A width of -1 matches no real window, so the first configure
  // notification counts as a resize.
  int last_x_ = -1, last_y_ = -1, last_w_ = -1, last_h_ = -1;
  // Counts the pages committed in this view. A reply remembers the value at its call: one asked at
  // 3 is dropped if the page has been replaced and the count is 4 when the answer is delivered.
  std::uint64_t page_generation_ = 0;
  // Event names the current page has subscribed to, kept by name and not by callback; the page's
  // own script sorts out which callbacks run. Cleared when a new page commits.
  std::set<std::string> listened_;
};

// Delivers one answer to the page that asked, on the event loop; dropped when the window is gone or its page
// was replaced since the call (the new page never asked).
class PageReply final : public shell::ReplySink {
 public:
  // Built on the event loop while the message is being handled. WebKit keeps the reply and its
  // context alive for that signal only, so the sink takes a reference to both in order to answer
  // later, possibly from a worker.
  PageReply(GtkShell& shell, std::string label, std::uint64_t generation, WebKitScriptMessageReply* reply,
            JSCContext* context)
      : shell_(shell), label_(std::move(label)), generation_(generation), reply_(reply), context_(context) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
  }
  ~PageReply() override;
  // The value crosses as compact JSON text in one JavaScript string, which the bridge parses
  // again; a refusal crosses as plain text and rejects the page's promise.
  void resolve(json::Value value) override { deliver(true, json::write_compact(value)); }
  void reject(std::string text) override { deliver(false, std::move(text)); }

 private:
  void deliver(bool ok, std::string text);

  GtkShell& shell_;
  std::string label_;
  std::uint64_t generation_;
  // Null once an answer has been handed to the loop, which is how deliver and the destructor know
  // that nothing is left to answer or release.
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The shell proper: it owns the windows, the WebKit context, the managed states and the worker
// pool. `windows_` has no lock and belongs to the loop thread; other threads can consult just the
// set of labels, under its mutex.
class GtkShell final : public shell::Shell {
 public:
  GtkShell(const shell::AppContext& context, ShellCallbacks callbacks, const ShellOptions& options)
      : context_(context), callbacks_(std::move(callbacks)) {
    WebKitWebsiteDataManager* data = nullptr;
    // With a data directory, WebKit keeps its storage and cache on disk under the two given paths.
    // Without one the session is ephemeral and leaves nothing for the next start.
    if (!options.web_data_dir.empty()) {
      data = webkit_website_data_manager_new("base-data-directory", options.web_data_dir.c_str(),
                                             "base-cache-directory", options.web_cache_dir.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    // The web context holds its own reference to the data manager, so the one from the constructor
    // is given back here.
    g_object_unref(data);
    // Has to be decided before the first web process starts, so it is set here, where no view has
    // been made yet.
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    std::string scheme(kOriginScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Without this the pages would not count as a secure context, and WebKit would withhold
    // features or treat their content as mixed. The next call lets requests to the scheme take
    // part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Filled in here so that the navigation policy can call it without testing for an empty
    // function, which would throw.
    if (!callbacks_.open_external) callbacks_.open_external = open_with_default_browser;
    draws_in_software_ = platform::graphics_rendering() == platform::Rendering::software;
  }

  bool on_event_loop() const override { return std::this_thread::get_id() == g_loop_thread; }

  // Callable from any thread, the loop thread included, where the task is still deferred and not
  // run inline. Tasks share one priority and so run in the order they were posted. GLib carries a
  // bare pointer, hence the heap copy, which the destroy callback deletes once the source is
  // removed.
  void post(std::function<void()> task) override {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Removes the source after one run; any other answer would run the same task again on
          // each loop pass.
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The pointer is borrowed: it is good until destroy_window is called for that label, so a task
  // that runs later should look the label up again. The map's transparent comparator lets the
  // lookup take a string_view without building a string.
  shell::Window* window(std::string_view label) override {
    assert_event_loop("window");
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // The same lookup with the concrete type, for code in this program part that needs the GTK
  // widgets. It has no thread check of its own, yet reads the unlocked map, so call it on the
  // loop.
  GtkShellWindow* gtk_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  base::Result<shell::Window*> create_window(const shell::WindowOptions& options) override {
    assert_event_loop("create_window");
    // Labels are the key for lookups, events and replies, so a second window with the same label
    // is refused before any GTK object is made.
    if (windows_.contains(options.label)) return base::fail(fmt::format("a window labelled {} exists", options.label));
    auto made = std::make_unique<GtkShellWindow>(*this, options);
    GtkShellWindow* raw = made.get();
    // Stored before the page loads and the window shows, so handlers that run from here on can
    // already find it by label.
    windows_.emplace(options.label, std::move(made));
    {
      std::lock_guard lock(labels_mutex_);
      live_labels_.insert(options.label);
    }
    // A window without a page (a tool's bare window) shows only what is laid over it.
    if (!options.page.empty()) raw->load(options.page);
    if (options.visible) gtk_widget_show(raw->widget());
    return raw;
  }

  void destroy_window(std::string_view label) override {
    assert_event_loop("destroy_window");
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    {
      std::lock_guard lock(labels_mutex_);
      // The label goes first, so from this point an eval on another thread is refused instead of
      // queueing work for a window about to vanish.
      live_labels_.erase(std::string(label));
    }
    // Taken out of the map before it is destroyed: the destructor runs at the end of this
    // function, when a lookup by label no longer finds the half-dismantled window. `label` may
    // point into the erased entry, so it must not be read after the erase.
    auto gone = std::move(it->second);
    windows_.erase(it);
  }

  void emit(std::string_view event, const json::Value& payload, std::optional<std::string> target) override {
    // The script is built once, on the calling thread, so the payload reference need not outlive
    // the call. Delivery is queued even on the loop, and the subscriptions are looked at when the
    // task runs, not when emit was called. No target means every listening window.
    post([this, event = std::string(event), script = shell::event_dispatch_script(event, payload), target] {
      for (auto& [label, window] : windows_) {
        if (target && *target != label) continue;
        if (!window->listens(event)) continue;
        evaluate(*window, script);
      }
    });
  }

  base::Result<void> eval(std::string_view label, std::string script) override {
    // On the loop the script is handed over at once, so an eval that follows an emit there
    // overtakes it, the emit being still queued.
    if (on_event_loop()) {
      GtkShellWindow* window = gtk_window(label);
      if (!window) return base::fail(fmt::format("no page in window {}", label));
      evaluate(*window, shell::script_without_value(script));
      return {};
    }
    {
      // Off the loop the window map may not be touched, so the label set gives the early refusal.
      // The window can still go before the task runs; the script is then dropped although the
      // caller was told it succeeded.
      std::lock_guard lock(labels_mutex_);
      if (!live_labels_.contains(std::string(label))) return base::fail(fmt::format("no page in window {}", label));
    }
    post([this, label = std::string(label), script = shell::script_without_value(script)] {
      if (GtkShellWindow* window = gtk_window(label)) evaluate(*window, script);
    });
    return {};
  }

  shell::ManagedStates& states() override { return states_; }
  shell::BlockingPool& blocking_pool() override { return pool_; }

  void exit(int status) override {
    // From another thread this queues the exit and returns, so the caller keeps running until the
    // loop gets to it. On the loop it does not return.
    if (!on_event_loop()) {
      post([this, status] { exit(status); });
      return;
    }
    gtk_main_quit();
    while (!windows_.empty()) destroy_window(windows_.begin()->first);
    // _exit skips the usual flushing of stdio buffers, so output still waiting there would be lost
    // without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // Static destructors must not run beside threads that are still alive (workers, the player host).
    ::_exit(status);
  }

  const shell::AppContext& context() const { return context_; }
  ShellCallbacks& callbacks() { return callbacks_; }
  WebKitWebContext* web_context() const { return web_context_; }
  bool draws_in_software() const { return draws_in_software_; }

  void window_event(GtkShellWindow& window, shell::WindowEventKind kind) {
    if (callbacks_.on_window_event) callbacks_.on_window_event(*this, window, shell::WindowEvent{kind});
  }

 private:
  // The length is passed because the text is given as data and size. The null callback means that
  // a script's result, or an exception it throws, is not reported back here. The null world is the
  // page's own, where the bridge lives.
  static void evaluate(GtkShellWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Answers one request for the program's scheme, on the loop: checks the origin, cuts it off to
  // get the path, asks serve_asset for the content and hands WebKit a response over memory. Each
  // way out finishes the request exactly once.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string origin = local_origin();
    if (!is_local_origin_uri(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not the program's origin");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string_view path = uri.substr(origin.size());
    auto served = shell::serve_asset(self->context_.assets, path);
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().internal.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the stream after this function has returned, so the body moves to the heap. The
    // GBytes owns it from here and deletes it when the last reference goes, without another copy
    // of the content.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    // Holds WebKit to the declared content type instead of letting it guess one from the bytes.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (served->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    // The response takes ownership of the headers, which is why they are missing from the releases
    // below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A reference to the caller's object, which therefore has to live as long as the shell.
  // run_shell does not return once the loop has started, so an object in its caller's frame lasts.
  const shell::AppContext& context_;
  ShellCallbacks callbacks_;
  shell::ManagedStates states_;
  shell::BlockingPool pool_;
  WebKitWebContext* web_context_ = nullptr;
  bool draws_in_software_ = false;
  std::map<std::string, std::unique_ptr<GtkShellWindow>, std::less<>> windows_;
  std::mutex labels_mutex_;
  // Mirrors the keys of `windows_` for threads other than the loop. create_window and
  // destroy_window change both, and `labels_mutex_` guards just this set.
  std::set<std::string> live_labels_;
};

PageReply::~PageReply() {
  if (!reply_) return;
  // Never answered through this sink (cannot happen through a Responder, which always answers); release on the
  // loop, where WebKit objects live.
  auto* reply = reply_;
  auto* context = context_;
  shell_.post([reply, context] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

// The exchange empties the sink first, so a second answer, or the destructor after a first one,
// finds null and does nothing. The two references move into the posted task, which releases them
// whether or not the answer is delivered. The window is looked up by label when the task runs,
// since a pointer taken now could be stale by then.
void PageReply::deliver(bool ok, std::string text) {
  auto* reply = std::exchange(reply_, nullptr);
  auto* context = std::exchange(context_, nullptr);
  if (!reply) return;
  GtkShell& shell = shell_;
  shell.post([&shell, reply, context, ok, text = std::move(text), label = label_, generation = generation_] {
    GtkShellWindow* window = shell.gtk_window(label);
    if (window && window->page_generation() == generation) {
      if (ok) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

GtkShellWindow::GtkShellWindow(GtkShell& shell, const shell::WindowOptions& options) : shell_(shell), label_(options.label) {
  content_ = webkit_user_content_manager_new();
  // Without the bridge the page has no message handler, and so no way to call commands or
  // subscribe to events.
  if (shell_.context().inject_bridge) {
    std::string allowed = local_origin() + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    // The label is baked into the script, so each window needs its own content manager. Injection
    // at document start puts the bridge in place before the page's scripts run, and it is limited
    // to the top frame and to URIs under the local origin.
    std::string source = bridge_script(label_);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    // The name must be the same in three places: here, in the signal detail below and in the
    // bridge script's messageHandlers lookup. If one differs, calls from the page find no
    // receiver.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "keldo", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::keldo", G_CALLBACK(&GtkShellWindow::on_message),
                     this);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Every new-window request reaches the navigation policy below, which never opens a page window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // WebKit draws through the GPU when it can; on a software rasterizer that path runs the GPU's work on the CPU's
  // cores, and a view switch cost several cores for seconds where the CPU painting the page costs a tenth of it.
  // The player's picture is a native window of its own, which none of this touches.
  if (shell_.draws_in_software())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Created through g_object_new because the web context and the content manager can be given at
  // construction only.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(),
                                       "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // Turns the new widget's floating reference into one this object owns, so `view_` outlives the
  // widget tree until the destructor lets it go.
  g_object_ref_sink(view_);
  // The page gets no file drops: the web view stops being a drop target at all.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(options.width), static_cast<int>(options.height));
  // A hint is set when either minimum is given; the other then stays 0 and does not limit that
  // side.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_width);
    geometry.min_height = static_cast<int>(options.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), options.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), options.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window_), options.always_on_top);
  // The page sits in an overlay, so that the player's video surface can be laid above it.
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(overlay_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkShellWindow::on_scale_factor), this);
  // Creates the native window before the first show, so a hidden window already has one for the
  // code that asks for its monitor or X window.
  gtk_widget_realize(window_);
}

GtkShellWindow::~GtkShellWindow() {
  // Disconnecting comes first: destroying the window can raise signals, and their handlers would
  // call into an object already being torn down. The toplevel takes its children along, and the
  // references held on the view and the content manager go last.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  gtk_widget_destroy(window_);
  g_object_unref(view_);
  g_object_unref(content_);
}

void GtkShellWindow::load(std::string_view page) {
  // One leading slash is dropped because the separator is added here: "/a.html" and "a.html" load
  // the same URI.
  std::string uri = local_origin() + "/" + std::string(page.starts_with('/') ? page.substr(1) : page);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkShellWindow::report(shell::WindowEventKind kind) { shell_.window_event(*this, kind); }

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window is never destroyed by a close request; the event handler decides what a close means.
  static_cast<GtkShellWindow*>(self)->report(shell::WindowEventKind::close_requested);
  return TRUE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  bool resized = event->width != self->last_w_ || event->height != self->last_h_;
  bool moved = event->x != self->last_x_ || event->y != self->last_y_;
  self->last_x_ = event->x;
  self->last_y_ = event->y;
  self->last_w_ = event->width;
  self->last_h_ = event->height;
  // One configure notification carries both the move and the size: it is reported once.
  if (resized) {
    self->report(shell::WindowEventKind::resized);
  } else if (moved) {
    self->report(shell::WindowEventKind::moved);
  }
  // FALSE passes the event on to GTK's own handling, which needs it to lay out the window's
  // content.
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkShellWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

void GtkShellWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkShellWindow*>(self)->report(shell::WindowEventKind::scale_factor_changed);
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: answers owed to the old one are dropped, and it listens to nothing yet.
    ++self->page_generation_;
    self->listened_.clear();
  }
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Must be tested first: a response decision is a different type from a navigation decision, and
  // the cast below does not fit it. TRUE tells WebKit that the decision has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links meant for a new window (the synopsis credits) open in the user's browser; the program itself never
    // opens a second page window.
    if (uri.starts_with("https://") || uri.starts_with("http://")) self->shell_.callbacks().open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Navigation in the same view stays on the program's origin. An ordinary link to a web site is
  // ignored here, while the same link asking for a new window went to the browser above.
  if (is_local_origin_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  // Returning TRUE after this says the message is being answered; the reply is either given
  // already or held by a PageReply until later.
  static_cast<GtkShellWindow*>(self)->handle_message(value, reply);
  return TRUE;
}

// Takes one bridge message through its checks in order: a string `cmd`, then access, then the two
// event commands answered here, and last the program's own handler. The refusals on the way are
// answered at once, so the page's promise is settled.
void GtkShellWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  auto message = json::parse(text);
  const json::Value* command = message ? message->find("cmd") : nullptr;
  if (!command || !command->is_string()) {
    webkit_script_message_reply_return_error_message(reply, "Invalid bridge message");
    return;
  }
  std::string name = *command->as_string();
  json::Value args;
  if (const json::Value* a = message->find("args")) args = *a;

  // The origin comes from the view itself and not from the message, so a page cannot claim another
  // one. A view with no URI yet counts as not local.
  const char* current = webkit_web_view_get_uri(view_);
  bool local = current != nullptr && is_local_origin_uri(current);
  if (auto refusal = shell::check_command_access(name, label_, local)) {
    webkit_script_message_reply_return_error_message(reply, refusal->c_str());
    return;
  }
  if (name == shell::kEventListenCommand || name == shell::kEventUnlistenCommand) {
    const json::Value* event = args.find("event");
    if (!event || !event->is_string()) {
      webkit_script_message_reply_return_error_message(reply, "Invalid event name");
      return;
    }
    if (name == shell::kEventListenCommand) listened_.insert(*event->as_string());
    // The bridge parses string answers as JSON, so the four characters "null" reach the page as
    // the value null.
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return;
  }
  // The sink records the label and page generation now, because by the time the handler answers
  // the window may hold another page or be gone.
  auto sink = std::make_shared<PageReply>(shell_, label_, page_generation_, reply, jsc_value_get_context(value));
  shell::Invocation invocation{std::move(name), std::move(args), label_, shell::Responder(std::move(sink))};
  // The name was moved into the invocation above, so the text has to read it from there.
  if (!shell_.callbacks().on_command) {
    invocation.responder.reject("Comando non disponibile: " + invocation.name);
    return;
  }
  shell_.callbacks().on_command(std::move(invocation));
}

}  // namespace

std::optional<GtkWindowParts> gtk_window_parts(shell::Window& window) {
  auto* gtk = dynamic_cast<GtkShellWindow*>(&window);
  if (gtk == nullptr) return std::nullopt;
  return GtkWindowParts{gtk->widget(), GTK_OVERLAY(gtk->overlay()), gtk->view()};
}

// Builds the script that defines window.__KELDO__ in the page; the label enters as a JSON string,
// which serves as a JavaScript literal. Callbacks are kept per event under a running id, so one
// event can have several. Dispatch walks a copy of them, so a callback may unsubscribe while it
// runs, and an exception in one is logged without stopping the rest.
std::string bridge_script(std::string_view label) {
  std::string quoted;
  json::append_string(quoted, label);
  return R"JS((function () {
  'use strict';
  if (window.__KELDO__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.keldo;
  var label = )JS" + quoted + R"JS(;
  var listeners = new Map();
  var nextId = 1;
  function text(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('Bridge non disponibile');
    var message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? null : args });
    return handler.postMessage(message).then(function (reply) {
      return typeof reply === 'string' ? JSON.parse(reply) : null;
    }, function (error) {
      throw text(error);
    });
  }
  function listen(event, callback) {
    return invoke('plugin:event|listen', { event: String(event) }).then(function () {
      var id = nextId++;
      var set = listeners.get(event);
      if (!set) { set = new Map(); listeners.set(event, set); }
      set.set(id, callback);
      return function unlisten() {
        set.delete(id);
        invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (callback) {
      try { callback({ event: event, id: 0, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var bridge = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen }),
    window: Object.freeze({ getCurrentWindow: function () { return Object.freeze({ label: label }); } })
  };
  Object.defineProperty(bridge, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__KELDO__', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";
}

// Carries the identity from prepare_toolkit to init_toolkit. It is empty if the former was not
// called, and the window class then stays as GTK chose it.
std::string& program_identity() {
  static std::string identity;
  return identity;
}

// Call before anything touches Xlib or GTK: XInitThreads has to be the first Xlib call, and the
// backend choice counts only before the display is opened. X11 is required because the shell's
// companions work with X window ids.
void prepare_toolkit(std::string_view identity) {
  XInitThreads();
  gdk_set_allowed_backends("x11");
  program_identity() = std::string(identity);
  g_set_prgname(program_identity().c_str());
  g_set_application_name("Kel-Do");
}

// False means that no display could be opened. Both run_shell and show_error_message call it, and
// a repeated call is harmless because GTK initializes once.
bool init_toolkit() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  // GTK derives the class from the program name while it starts (capitalised); the identity is both parts.
  if (!program_identity().empty()) gdk_set_program_class(program_identity().c_str());
  return true;
}

// Null when the shell is another implementation or has no such window. It reads the window map, so
// call it on the event loop.
GtkWindow* native_window(shell::Shell& shell, std::string_view label) {
  auto* gtk = dynamic_cast<GtkShell*>(&shell);
  if (gtk == nullptr) return nullptr;
  GtkShellWindow* window = gtk->gtk_window(label);
  return window ? GTK_WINDOW(window->widget()) : nullptr;
}

void show_error_message(const std::string& text) {
  // Usable before run_shell, for failures early in the start; with no display the text goes to
  // stderr instead.
  if (!init_toolkit()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  // The text is passed as an argument to "%s", so a percent sign in it, as in "100%", is shown and
  // not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Kel-Do");
  // Runs a nested loop and returns when the user closes the dialog, so the caller waits here.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void open_with_default_browser(const std::string& uri) {
  GError* error = nullptr;
  // Failing to launch, for instance with no browser registered, is not reported to the caller; the
  // error is just freed.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    if (error) g_error_free(error);
  }
}

// Returns just when the display cannot be opened; after that the process ends inside this function
// or in the shell's exit, so code after the call is for that failure alone.
base::Result<void> run_shell(const shell::AppContext& context, ShellCallbacks callbacks, ShellOptions options,
                             std::vector<std::function<void(shell::ManagedStates&)>> states) {
  if (!init_toolkit()) return base::fail("the display cannot be opened");
  // Comes before the shell is built and before any task can run, since the thread checks compare
  // against it.
  g_loop_thread = std::this_thread::get_id();
  // The shell lives until the process ends inside the loop; it is never destroyed beside live threads.
  auto* shell = new GtkShell(context, std::move(callbacks), options);
  // States are registered before the loop starts, so setup and the first page's commands find them
  // in place.
  for (auto& register_state : states) register_state(shell->states());

  // Queued so that it runs as the loop's first work, with the loop already turning. The window is
  // made before setup, which can therefore look it up; a failure in either ends the process with
  // status 101.
  shell->post([shell] {
    const auto& declared = shell->context().main_window;
    // The values go in by position, so their order has to follow the declaration of WindowOptions;
    // members not given here keep their defaults.
    shell::WindowOptions options{std::string(declared.label), std::string(declared.page), std::string(declared.title),
                           declared.width, declared.height, declared.min_width, declared.min_height,
                           declared.decorations, declared.resizable, declared.visible};
    if (auto made = shell->create_window(options); !made) {
      std::fprintf(stderr, "kel-do-desktop: the main window cannot be created: %s\n", made.error().internal.c_str());
      ::_exit(101);
    }
    if (shell->callbacks().setup) {
      if (auto done = shell->callbacks().setup(*shell); !done) {
        std::fprintf(stderr, "kel-do-desktop: setup failed: %s\n", done.error().text().c_str());
        std::fflush(stderr);
        ::_exit(101);
      }
    }
  });
  // The shell's exit ends the process with its own status from within this call, so the lines
  // below serve a loop that was quit some other way, with status 0.
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace keldo::desktop
