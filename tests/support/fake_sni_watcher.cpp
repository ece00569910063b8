// fake-sni-watcher: a StatusNotifierWatcher for tests, and a host's side of the item's calls.
//
//   fake-sni-watcher serve [--no-host]
//                                   own the watcher's name on the session bus; print "ready",
//                                   then "registered ENTRY" / "unregistered ENTRY" and
//                                   "host registered" / "host unregistered" lines; stops on
//                                   SIGTERM or SIGINT. With --no-host no host shows items until
//                                   one registers; otherwise the watcher speaks for a host.
//   fake-sni-watcher host           register as a host with the watcher and stay until SIGTERM
//   fake-sni-watcher wait [SECONDS] wait until an item is registered; print its entry
//   fake-sni-watcher activate | secondary | context
//   fake-sni-watcher prop NAME      print a string property (ToolTip: its title)
//   fake-sni-watcher pixmap         print "W H grey|colour LUMINANCE" for each pixmap
//   fake-sni-watcher menu           print "ID LABEL" for each entry of the item's menu
//   fake-sni-watcher choose LABEL   send "clicked" for the entry with that label
//
// The client commands act on the first registered item and exit 1 when there is none.
#include "support/sni_probe.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Introspection data with two register methods, three read-only properties and four signals. serve
// registers its single interface at /StatusNotifierWatcher.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// The state every callback reaches through its user-data pointer. It lives on serve's stack and
// stays valid until the process exits.
struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  // The key is service plus path. The value is the name watch that drops the entry when its owner
  // leaves the bus.
  std::map<std::string, guint> items; // entry -> watch of its owner
  // Keyed by the registering caller's unique bus name.
  std::map<std::string, guint> hosts; // bus name -> watch of it
  // While true the watcher reports a host even when none has registered. --no-host clears it.
  bool built_in_host = true;
  // The exit code: it becomes 1 when the watcher's name cannot be owned.
  int status = 0;

  bool host_registered() const { return built_in_host || !hosts.empty(); }
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushing each line lets a test reading through a pipe see it at once.
  std::fflush(stdout);
}

// User data for one item's name watch. The destroy notify given at registration deletes it when
// the watch is removed.
struct Vanish {
  Watcher* watcher;
  std::string entry;
};

void on_item_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* v = static_cast<Vanish*>(data);
  auto it = v->watcher->items.find(v->entry);
  // An entry already removed is ignored, so a late callback does nothing.
  if (it == v->watcher->items.end()) {
    return;
  }
  // The watch id is copied before the erase invalidates the iterator.
  const guint watch = it->second;
  v->watcher->items.erase(it);
  g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierItemUnregistered",
                                g_variant_new("(s)", v->entry.c_str()), nullptr);
  say("unregistered " + v->entry);
  // Unwatching comes last because it frees v, and the signal and the printed line still read
  // v->entry.
  g_bus_unwatch_name(watch); // frees `v`
}

// The host signal and the property's change, as a watcher announces them.
void announce_host(Watcher* watcher, const char* signal) {
  g_dbus_connection_emit_signal(watcher->connection, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", signal, nullptr, nullptr);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  // host_registered() is read at the time of the call, so callers update hosts before announcing.
  g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered",
                        g_variant_new_boolean(watcher->host_registered()));
  g_dbus_connection_emit_signal(
      watcher->connection, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "PropertiesChanged",
      g_variant_new("(sa{sv}as)", "org.kde.StatusNotifierWatcher", &changed, nullptr), nullptr);
}

void on_host_vanished(GDBusConnection*, const gchar* name, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  auto it = watcher->hosts.find(name);
  if (it == watcher->hosts.end()) {
    return;
  }
  const guint watch = it->second;
  watcher->hosts.erase(it);
  // The host is erased before the announcement, so the property change reports the host's removal.
  g_bus_unwatch_name(watch);
  announce_host(watcher, "StatusNotifierHostUnregistered");
  say("host unregistered");
}

void watcher_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  const char* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  // Both methods take one string argument. For hosts the caller's unique name is recorded and the
  // argument is ignored. The reply goes out before the signal, and a sender that registers again
  // gets no second announcement.
  if (std::strcmp(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!watcher->hosts.contains(sender)) {
      watcher->hosts[sender] =
          g_bus_watch_name_on_connection(connection, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                         on_host_vanished, watcher, nullptr);
      announce_host(watcher, "StatusNotifierHostRegistered");
      say("host registered");
    }
    return;
  }
  // A path names an object of the caller; a bus name means its usual path.
  std::string service = arg[0] == '/' ? sender : arg;
  std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
  if (!g_dbus_is_name(service.c_str())) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "not a bus name: %s", service.c_str());
    return;
  }
  const std::string entry = service + path;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Registering a known entry again succeeds but starts no second watch and emits no second
  // signal.
  if (watcher->items.contains(entry)) {
    return;
  }
  // Watches the item's service, so that losing its owner runs on_item_vanished. The lambda frees
  // the Vanish when the watch ends.
  watcher->items[entry] = g_bus_watch_name_on_connection(
      connection, service.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_item_vanished,
      new Vanish{watcher, entry}, [](gpointer p) { delete static_cast<Vanish*>(p); });
  g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                g_variant_new("(s)", entry.c_str()), nullptr);
  say("registered " + entry);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError** error, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // std::map keeps entries sorted, so the list comes out in key order and not in registration
    // order.
    for (const auto& [entry, watch] : watcher->items) {
      g_variant_builder_add(&list, "s", entry.c_str());
    }
    return g_variant_builder_end(&list);
  }
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(watcher->host_registered());
  }
  if (std::strcmp(name, "ProtocolVersion") == 0) {
    return g_variant_new_int32(0);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Method and getter only: every property is read-only, so no setter is needed.
const GDBusInterfaceVTable kVTable{watcher_method, watcher_property, nullptr, {}};

int serve(bool built_in_host) {
  Watcher watcher;
  watcher.built_in_host = built_in_host;
  GError* error = nullptr;
  watcher.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!watcher.connection) {
    std::fprintf(stderr, "fake-sni-watcher: no session bus: %s\n", error->message);
    return 1;
  }
  // The object is registered before the name is requested, so a call arriving once the name is
  // owned finds it.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  g_dbus_connection_register_object(watcher.connection, "/StatusNotifierWatcher",
                                    info->interfaces[0], &kVTable, &watcher, nullptr, nullptr);
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  // DO_NOT_QUEUE makes a taken name end the run with status 1 instead of waiting for the owner to
  // leave. Acquiring the name prints "ready".
  g_bus_own_name_on_connection(
      watcher.connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<Watcher*>(data);
        std::fprintf(stderr, "fake-sni-watcher: the watcher's name is taken\n");
        w->status = 1;
        g_main_loop_quit(w->loop);
      },
      &watcher, nullptr);
  const auto stop = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
    // The source removes itself after the first signal it handles.
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, &watcher);
  g_unix_signal_add(SIGINT, stop, &watcher);
  g_main_loop_run(watcher.loop);
  // Leave at once: the name goes with the connection, as when a real host dies.
  std::fflush(nullptr);
  // _Exit flushes no stdio buffers, hence the fflush(nullptr) just before it.
  std::_Exit(watcher.status);
}

// A host as panels are one: registered under a name of its own until it ends.
int host() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "fake-sni-watcher: no session bus: %s\n", error->message);
    return 1;
  }
  // Registers this connection's unique name, waiting at most 5000 ms for the reply. If no watcher
  // answers, it exits 1.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
      g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "fake-sni-watcher: host not registered: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  say("hosting");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto stop = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, loop);
  g_unix_signal_add(SIGINT, stop, loop);
  g_main_loop_run(loop);
  std::fflush(nullptr);
  std::_Exit(0);
}

int client(int argc, char** argv) {
  using namespace quelta::test::sni;
  const std::string command = argv[1];
  Probe probe;
  // Only "wait" takes a timeout. Every other command waits zero seconds, so it needs an item that
  // is already registered, and atoi turns a non-number into zero.
  const int seconds = command == "wait" && argc > 2 ? std::atoi(argv[2]) : 0;
  // Even an unknown command first needs an item: with none it exits 1 before the check that would
  // exit 2.
  auto item = probe.wait_for_item(std::chrono::seconds(seconds));
  if (!item) {
    std::fprintf(stderr, "fake-sni-watcher: no item is registered\n");
    return 1;
  }
  const auto failed = [&] {
    std::fprintf(stderr, "fake-sni-watcher: %s failed: %s\n", command.c_str(),
                 probe.last_error().c_str());
    return 1;
  };
  if (command == "wait") {
    say(item->service + item->path);
    return 0;
  }
  if (command == "activate" || command == "secondary" || command == "context") {
    const char* method = command == "activate"    ? "Activate"
                         : command == "secondary" ? "SecondaryActivate"
                                                  : "ContextMenu";
    return probe.click(*item, method) ? 0 : failed();
  }
  // "prop" or "choose" without an argument matches no branch and ends as an unknown command with
  // exit 2.
  if (command == "prop" && argc > 2) {
    auto value = probe.string_property(*item, argv[2]);
    if (!value) {
      return failed();
    }
    say(*value);
    return 0;
  }
  if (command == "pixmap") {
    auto pixmaps = probe.pixmaps(*item);
    if (!pixmaps) {
      return failed();
    }
    for (const Pixmap& p : *pixmaps) {
      const Pixmap::Look look = p.look();
      say(std::to_string(p.width) + " " + std::to_string(p.height) + " " +
          (look.grey() ? "grey " : "colour ") + std::to_string(static_cast<int>(look.luminance)));
    }
    return 0;
  }
  if (command == "menu" || (command == "choose" && argc > 2)) {
    auto entries = probe.menu(*item);
    if (!entries) {
      return failed();
    }
    // choose sends the event for the first entry whose label matches exactly and stops there.
    for (const MenuEntry& entry : *entries) {
      if (command == "menu") {
        say(std::to_string(entry.id) + " " + entry.label);
      } else if (entry.label == argv[2]) {
        probe.menu_event(*item, entry.id);
        return 0;
      }
    }
    // A menu listing succeeds even when the menu is empty; a choose that found no label exits 1.
    if (command == "choose") {
      std::fprintf(stderr, "fake-sni-watcher: no entry %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "fake-sni-watcher: unknown command %s\n", command.c_str());
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-sni-watcher serve|host|wait|activate|secondary|context|"
                         "prop|pixmap|menu|choose ...\n");
    return 2;
  }
  if (std::strcmp(argv[1], "serve") == 0) {
    // --no-host is recognised only as the argument right after serve.
    return serve(!(argc > 2 && std::strcmp(argv[2], "--no-host") == 0));
  }
  if (std::strcmp(argv[1], "host") == 0) {
    return host();
  }
  return client(argc, argv);
}
