/*
 * Gives the tray tests a session bus of their own and plays the desktop panel on it. `PrivateBus`
 * starts the daemon and reads the address it prints; `FakeTrayHost` connects to that address on a
 * thread of its own, where a GLib main loop answers registrations and property reads. That thread
 * and the test's threads share one `State`, whose mutex guards the item list and the flags. Menu
 * reads and clicks run on the calling thread as blocking D-Bus calls to the first registered item.
 */
#include "fake_tray_host.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "child_process.hpp"

namespace keldo::test {

// Leaves `address_` empty on every failure: no pipe, no daemon, or no whole line in time. The
// daemon stays in the foreground (--nofork), so `pid_` is the process the destructor has to stop.
PrivateBus::PrivateBus() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"};
  std::vector<std::string> env = child_environment({});
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe is close-on-exec, but the copy made on descriptor 1 is not, so the daemon keeps just
  // its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The address may come in pieces, so reading goes on until a newline. Each poll waits at most
  // 200 ms, which lets the loop look at the deadline even when the daemon prints nothing.
  while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero is the end of the output: the parent has closed its own write end, so this happens once
    // the daemon is gone, without waiting out the 20 seconds.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') != std::string::npos) address_ = line.substr(0, line.find('\n'));
}

PrivateBus::~PrivateBus() {
  // The check matters: `pid_` is -1 when nothing was started, and kill(-1) would signal every
  // process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

namespace {

// GDBus checks incoming calls against this description before a handler sees them, so the names
// and types here have to agree with those in `on_call`, `on_get` and the emitted signals.
const char* const kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

}  // namespace

// Shared by the loop thread and the test's threads. The strings and flags that change later are
// used under `mutex`.
struct FakeTrayHost::State {
  std::string address;
  mutable std::mutex mutex;
  std::condition_variable cv;
  // Set when the setup is over, whether it worked or not; `ready` holds the outcome.
  bool started = false;
  bool ready = false;
  bool host = true;
  std::vector<std::string> items;
  // `run` fills these three in before it sets `started` under the mutex, so other threads may read
  // them without the lock once the constructor has returned. `bus` stays null when the connection
  // fails.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // Answers each declared method with an empty reply; only an item's registration changes
  // anything. The same item registered twice is listed twice.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // Borrowed from `parameters`, so the text is copied into `item`. A caller ":1.5" that passes
      // "/StatusNotifierItem" is stored as ":1.5/StatusNotifierItem"; a bus name is stored as it
      // came.
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An object path names the item on the caller's own connection.
      std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mutex);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(self->host);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What is left is the item list, the third property of the description.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }

  // As a real watcher does, an item goes when the connection (or name) that registered it leaves the bus, so a
  // program that crashed leaves no dead entry in front of the next one.
  static void on_name_owner_changed(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means that the name left the bus; a name that appears or passes to
    // another owner changes nothing here.
    if (new_owner[0] != '\0') return;
    std::vector<std::string> gone;
    {
      std::lock_guard lock(self->mutex);
      std::erase_if(self->items, [&](const std::string& item) {
        // The part before the first slash is the bus name: ":1.5/StatusNotifierItem" belongs to
        // ":1.5". An item without a slash is compared whole.
        const bool owned = item.substr(0, item.find('/')) == name;
        if (owned) gone.push_back(item);
        return owned;
      });
    }
    for (const auto& item : gone)
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()), nullptr);
  }

  void run() {
    context = g_main_context_new();
    // GDBus delivers calls and signals to the context that is the thread's default at
    // registration. Pushed first, this one makes the handlers run in this thread's loop.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool ok = false;
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
      // The object is in place before the name is requested, so a program that sees the watcher's
      // name appear finds something behind it.
      ok = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                             nullptr, nullptr) != 0;
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      ok = ok && reply != nullptr;
      if (reply) g_variant_unref(reply);
      g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                         "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &State::on_name_owner_changed, this, nullptr);
    }
    if (error) g_error_free(error);
    {
      // Reported after a failure as well, or the constructor would wait forever.
      std::lock_guard lock(mutex);
      started = true;
      ready = ok;
      cv.notify_all();
    }
    // Runs even without a bus, so the destructor ends the thread the same way in both cases.
    g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

// The thread works on a plain pointer to the state, which holds because the destructor joins the
// thread before `state_` is released.
FakeTrayHost::FakeTrayHost(const std::string& bus_address) : state_(std::make_unique<State>()) {
  state_->address = bus_address;
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->started; });
}

FakeTrayHost::~FakeTrayHost() {
  {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->started; });
  }
  // The quit is queued on the loop's own context. `started` is set before the loop runs, and a
  // quit called directly from here could come too early and be lost.
  g_main_context_invoke(state_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, state_->loop);
  state_->thread.join();
}

// True when the object was registered and the bus answered the name request.
bool FakeTrayHost::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->ready;
}

std::vector<std::string> FakeTrayHost::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

// Nothing sets the flag again. It is cleared before the signal goes out, so a program that reacts
// by reading the property already gets false. The watcher's name and its items stay.
void FakeTrayHost::drop_host() {
  {
    std::lock_guard lock(state_->mutex);
    state_->host = false;
  }
  g_dbus_connection_emit_signal(state_->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierHostUnregistered", nullptr, nullptr);
}

namespace {

struct MenuEntry {
  gint32 id = 0;
  std::string label;  // without its mnemonic marks
};

struct ItemMenu {
  std::string service;
  std::string path;
  std::vector<MenuEntry> entries;
};

// The first registered item's menu as a panel reads it: the item's Menu property, then the dbusmenu layout.
std::optional<ItemMenu> read_menu(GDBusConnection* bus, const std::vector<std::string>& registered) {
  // This also covers a failed connection: without a bus no item can have registered, so the null
  // `bus` is not used.
  if (registered.empty()) return std::nullopt;
  const std::string& item = registered.front();
  // ":1.5/StatusNotifierItem" splits into ":1.5" and "/StatusNotifierItem"; an item that is a bare
  // bus name gets the usual path.
  std::string service = item.substr(0, item.find('/'));
  std::string path = item.find('/') == std::string::npos ? "/StatusNotifierItem" : item.substr(item.find('/'));
  GVariant* menu_reply = g_dbus_connection_call_sync(
      bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  // No reply within 5 seconds, an error reply and a reply of another type all end here.
  if (!menu_reply) return std::nullopt;
  GVariant* menu_value = nullptr;
  g_variant_get(menu_reply, "(v)", &menu_value);
  // Copies the path out of the reply, which is released next.
  ItemMenu menu{service, g_variant_get_string(menu_value, nullptr), {}};
  g_variant_unref(menu_value);
  g_variant_unref(menu_reply);

  const gchar* properties[] = {"label", nullptr};
  // Asks for the layout from the root (0) to full depth (-1), with the label as the one property
  // wanted.
  GVariant* layout = g_dbus_connection_call_sync(
      bus, menu.service.c_str(), menu.path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, properties), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!layout) return std::nullopt;
  // The reply is a revision and the root node, and a node is its id, its properties and its
  // children. Just the root's direct children are read below, each of them boxed in a variant.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    // Entries without a label, such as separators, are left out. "_Quit" is kept as "Quit", the
    // form `click` compares with.
    if (g_variant_lookup(props, "label", "&s", &text)) {
      for (const char* c = text; *c; ++c)
        if (*c != '_') entry.label += *c;  // mnemonic marks
      menu.entries.push_back(std::move(entry));
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return menu;
}

}  // namespace

std::vector<std::string> FakeTrayHost::menu_labels() {
  std::vector<std::string> out;
  if (auto menu = read_menu(state_->bus, items()))
    for (const auto& entry : menu->entries) out.push_back(entry.label);
  return out;
}

// Reads the menu anew, so the id sent is the program's current one. Among equal labels the first
// in menu order is clicked.
bool FakeTrayHost::click(const std::string& label) {
  auto menu = read_menu(state_->bus, items());
  if (!menu) return false;
  int found = -1;
  for (const auto& entry : menu->entries)
    if (found < 0 && entry.label == label) found = entry.id;
  if (found < 0) return false;
  GVariant* done = g_dbus_connection_call_sync(
      state_->bus, menu->service.c_str(), menu->path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  // Success means that the program answered the event within 5 seconds, not that the entry's
  // action has finished.
  if (!done) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace keldo::test
