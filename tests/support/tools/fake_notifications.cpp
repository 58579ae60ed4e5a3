// fake_notifications: plays the desktop's notification service on a private session bus.
//
//   dbus-run-session -- fake_notifications [--markup] [--stall-notify] [--stall-caps] [-- PROGRAM ARGS...]
//
// Owns org.freedesktop.Notifications on the session bus and answers GetCapabilities ("body", "actions", and
// "body-markup" with --markup), GetServerInformation and Notify; CloseNotification is accepted. With
// --stall-notify (--stall-caps) it never answers Notify (GetCapabilities). Every call prints one line, flushed:
//   GetCapabilities
//   GetServerInformation
//   Notify app_name=<..> replaces_id=<n> icon=<..> summary=<..> body=<..> actions=<n> hints=<k=v;...> timeout=<n>
// It prints "ready" once the name is owned. With a PROGRAM it runs it then (on the same bus) and exits with its
// status when it ends; otherwise it serves until SIGTERM or SIGINT. No real notification daemon is involved, so
// "no service" keeps its meaning on the bus.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GDBus checks each incoming call against this description before on_call runs, so a call with the
// wrong argument types is refused there. The in-argument types of Notify must therefore stay in
// step with the format string on_call unpacks them with, and the out types with the tuples it
// returns.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Options {
  bool markup = false;
  bool stall_notify = false;
  bool stall_caps = false;
  std::vector<std::string> program;
};

// The state below is shared by main and the GLib callbacks without a lock, because the callbacks
// all run on the main loop's thread.
Options options;
GMainLoop* loop = nullptr;
// Starts at 1 because the notification specification keeps 0 for "replaces nothing". A stalled
// Notify uses up no id.
guint next_id = 1;
// The exit status of the whole tool: 0 unless the program's end, a failed spawn or a lost name
// sets it.
int child_status = 0;
std::vector<GDBusMethodInvocation*> stalled;  // kept unanswered

// The flush matters when stdout is a pipe: buffered lines would otherwise reach a waiting script
// only at exit.
void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Joins the hints in the order they arrive. A byte hint urgency of 1 and a string hint category of
// "im" give "urgency=0x01;category=im"; no hints give an empty string.
std::string hint_text(GVariant* hints) {
  std::string out;
  GVariantIter iter;
  g_variant_iter_init(&iter, hints);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value comes with its own reference, which is
  // released at the end of every round.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    if (!out.empty()) out += ";";
    out += key;
    out += "=";
    // Strings are taken raw because g_variant_print would put quotes around them.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      out += g_variant_get_string(value, nullptr);
    } else {
      gchar* printed = g_variant_print(value, FALSE);
      out += printed;
      g_free(printed);
    }
    g_variant_unref(value);
  }
  return out;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    print_line("GetCapabilities");
    if (options.stall_caps) {
      stalled.push_back(invocation);
      return;
    }
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    g_variant_builder_add(&caps, "s", "actions");
    if (options.markup) g_variant_builder_add(&caps, "s", "body-markup");
    // Building the tuple consumes the builder, so it needs no clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "GetServerInformation") {
    print_line("GetServerInformation");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kel-do tests", "1", "1.2"));
  } else if (name == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The & strings point into parameters, so they must be used before the invocation is answered;
    // actions and hints are references of their own.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    // The actions figure counts array entries, not buttons: keys and labels alternate, so one
    // button prints actions=2.
    print_line(std::string("Notify app_name=") + app + " replaces_id=" + std::to_string(replaces) + " icon=" + icon +
               " summary=" + summary + " body=" + body + " actions=" + std::to_string(g_variant_n_children(actions)) +
               " hints=" + hint_text(hints) + " timeout=" + std::to_string(timeout));
    g_variant_unref(actions);
    g_variant_unref(hints);
    if (options.stall_notify) {
      stalled.push_back(invocation);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else if (name == "CloseNotification") {
    // Null stands for the empty reply, as the method has no out arguments. No line is printed for
    // this call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

void on_child_exit(GPid pid, gint status, gpointer) {
  g_spawn_close_pid(pid);
  // A program that exits with 3 makes the tool return 3; one killed by a signal has no exit code
  // and counts as 1.
  child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  g_main_loop_quit(loop);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  print_line("ready");
  if (options.program.empty()) return;
  std::vector<gchar*> argv;
  // These pointers borrow the strings in options.program, which must stay unchanged until the
  // spawn call returns.
  for (auto& a : options.program) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would reap the child itself and on_child_exit could not get its
  // status. The null environment passes on this process's own, including the bus address.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, &pid, &error)) {
    std::fprintf(stderr, "fake_notifications: cannot run %s: %s\n", argv[0], error->message);
    g_error_free(error);
    // The status shells use for a command that cannot be found.
    child_status = 127;
    g_main_loop_quit(loop);
    return;
  }
  g_child_watch_add(pid, on_child_exit, nullptr);
}

// Runs when the bus cannot be reached as well as when another process holds the name.
void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake_notifications: could not own %s (is a session bus running?)\n", name);
  child_status = 2;
  g_main_loop_quit(loop);
}

// GLib calls this before it requests the name, so the object is already registered when clients
// can first find the service.
void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                    nullptr, nullptr, &error);
  g_dbus_node_info_unref(info);
}

// GLib dispatches this from the main loop rather than in signal context, so quitting the loop here
// is allowed.
gboolean on_signal(gpointer) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--markup") {
      options.markup = true;
    } else if (arg == "--stall-notify") {
      options.stall_notify = true;
    } else if (arg == "--stall-caps") {
      options.stall_caps = true;
    } else if (arg == "--") {
      // Takes everything that is left, so a later --markup belongs to the program. Nothing after
      // the -- is the same as giving no program.
      for (++i; i < argc; ++i) options.program.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "usage: fake_notifications [--markup] [--stall-notify] [--stall-caps] [-- PROGRAM ARGS...]\n");
      return 2;
    }
  }
  loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  // Only starts the request; its callbacks arrive once the loop below runs.
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_bus, on_name_acquired, on_name_lost, nullptr, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  // Answering gives up the reference held for each stalled call, which happens only after the loop
  // has ended.
  for (GDBusMethodInvocation* inv : stalled)
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "stopped");
  g_main_loop_unref(loop);
  return child_status;
}
