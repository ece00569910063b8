#pragma once

// What a tray host does with a StatusNotifierItem, as blocking calls on a connection of its
// own: find the item through the watcher, click it, read its pixmaps and its dbusmenu, choose an
// entry. Used by the fake watcher's command line and by the tests. Never call these on the
// thread that serves the item: the answer would wait for that thread.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelta::test::sni {

struct Target {
  std::string service;
  std::string path;
};

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
  bool well_formed() const {
    return width > 0 && height > 0 && argb.size() == static_cast<std::size_t>(width) * height * 4;
  }
  // Mean colour of the pixels that are more than half opaque.
  struct Look {
    double saturation = 0;
    double luminance = 0;
    int opaque = 0;
    bool grey() const { return saturation < 20; }
  };
  Look look() const {
    double r = 0, g = 0, b = 0;
    int n = 0;
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
      if (argb[i] < 128) {
        continue;
      }
      r += argb[i + 1];
      g += argb[i + 2];
      b += argb[i + 3];
      ++n;
    }
    if (n == 0) {
      return {};
    }
    r /= n, g /= n, b /= n;
    return {std::max({r, g, b}) - std::min({r, g, b}), 0.2126 * r + 0.7152 * g + 0.0722 * b, n};
  }
};

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

class Probe {
public:
  // A private connection to the session bus: the item sees another client, as with a host.
  Probe() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error_);
      g_free(address);
    }
  }
  ~Probe() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_clear_error(&error_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  GDBusConnection* connection() const { return connection_; }
  std::string last_error() const { return error_ ? error_->message : ""; }

  // The watcher's list of items, as "service/path" or "service" entries.
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    GVariant* value = get("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!value) {
      return out;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
      out.emplace_back(entry);
    }
    g_variant_unref(value);
    return out;
  }

  std::optional<Target> wait_for_item(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto items = registered();
      if (!items.empty()) {
        return target_of(items.front());
      }
      if (std::chrono::steady_clock::now() > end) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static Target target_of(const std::string& entry) {
    const auto slash = entry.find('/');
    if (slash == std::string::npos) {
      return {entry, "/StatusNotifierItem"};
    }
    return {entry.substr(0, slash), entry.substr(slash)};
  }

  bool click(const Target& item, const char* method) {
    return call(item.service, item.path, "org.kde.StatusNotifierItem", method,
                g_variant_new("(ii)", 0, 0));
  }

  std::optional<std::string> string_property(const Target& item, const char* name) {
    GVariant* value = get(item.service, item.path, "org.kde.StatusNotifierItem", name);
    if (!value) {
      return std::nullopt;
    }
    std::string out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      const char* title = nullptr;
      g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
      out = title;
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      out = g_variant_get_boolean(value) ? "true" : "false";
    }
    g_variant_unref(value);
    return out;
  }

  std::optional<std::vector<Pixmap>> pixmaps(const Target& item) {
    GVariant* value = get(item.service, item.path, "org.kde.StatusNotifierItem", "IconPixmap");
    if (!value) {
      return std::nullopt;
    }
    std::vector<Pixmap> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
      gsize n = 0;
      const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
      out.push_back({w, h, std::vector<unsigned char>(data, data + n)});
      g_variant_unref(bytes);
    }
    g_variant_unref(value);
    return out;
  }

  std::optional<std::vector<MenuEntry>> menu(const Target& item) {
    auto path = string_property(item, "Menu");
    if (!path) {
      return std::nullopt;
    }
    const char* names[] = {nullptr};
    GVariant* reply = call_with_reply(item.service, *path, "com.canonical.dbusmenu", "GetLayout",
                                      g_variant_new("(ii^as)", 0, -1, names));
    if (!reply) {
      return std::nullopt;
    }
    std::vector<MenuEntry> out;
    GVariant* children = nullptr;
    g_variant_get(reply, "(u(i@a{sv}@av))", nullptr, nullptr, nullptr, &children);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
      MenuEntry entry;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
      const char* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) {
        entry.label = label;
      }
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) {
        entry.enabled = enabled;
      }
      out.push_back(entry);
      g_variant_unref(props);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(reply);
    return out;
  }

  // Sends the dbusmenu "clicked" event for entry `id`. Whether the item answered is not the
  // point: choosing Quit may end the item's process before its answer leaves.
  // The host's AboutToShow of entry `id` (0: the whole menu) before it draws the menu.
  bool menu_about_to_show(const Target& item, int id = 0) {
    auto path = string_property(item, "Menu");
    return path && call(item.service, *path, "com.canonical.dbusmenu", "AboutToShow",
                        g_variant_new("(i)", id));
  }

  bool context_menu(const Target& item, int x, int y) {
    return call(item.service, item.path, "org.kde.StatusNotifierItem", "ContextMenu",
                g_variant_new("(ii)", x, y));
  }

  bool menu_event(const Target& item, int id, const char* event = "clicked") {
    auto path = string_property(item, "Menu");
    if (!path) {
      return false;
    }
    return call(item.service, *path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
  }

private:
  GVariant* get(const std::string& service, const std::string& path, const char* interface,
                const char* name) {
    GVariant* reply = call_with_reply(service, path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", interface, name));
    if (!reply) {
      return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  bool call(const std::string& service, const std::string& path, const char* interface,
            const char* method, GVariant* args) {
    GVariant* reply = call_with_reply(service, path, interface, method, args);
    if (reply) {
      g_variant_unref(reply);
    }
    return reply != nullptr;
  }

  GVariant* call_with_reply(const std::string& service, const std::string& path,
                            const char* interface, const char* method, GVariant* args) {
    g_clear_error(&error_);
    if (!connection_) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    return g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface,
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       &error_);
  }

  GDBusConnection* connection_ = nullptr;
  GError* error_ = nullptr;
};

// Counts one of the item's signals as the calling thread's main context receives them, from
// construction until destruction. A signal may land in that context after the counter is gone,
// even after the connection closed: the count is shared with the subscription and freed with it.
class SignalCount {
public:
  SignalCount(GDBusConnection* connection, const Target& item, const char* interface,
              const char* member)
      : connection_(G_DBUS_CONNECTION(g_object_ref(connection))) {
    id_ = g_dbus_connection_signal_subscribe(
        connection, item.service.c_str(), interface, member, item.path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { ++**static_cast<std::shared_ptr<int>*>(data); },
        new std::shared_ptr<int>(count_),
        [](gpointer data) { delete static_cast<std::shared_ptr<int>*>(data); });
  }
  ~SignalCount() {
    g_dbus_connection_signal_unsubscribe(connection_, id_);
    g_object_unref(connection_);
  }
  SignalCount(const SignalCount&) = delete;
  SignalCount& operator=(const SignalCount&) = delete;

  int operator()() const { return *count_; }

private:
  GDBusConnection* connection_;
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
  guint id_ = 0;
};

// The fake watcher (tests/support/fake_sni_watcher.cpp) as a child process that holds the
// watcher's name until stopped; or, as `host`, a host registered with it.
class WatcherProcess {
public:
  // `with_host`: the watcher speaks for a host; otherwise none shows items until one registers.
  explicit WatcherProcess(const char* program, bool with_host = true)
      : WatcherProcess(program, "serve", with_host ? nullptr : "--no-host", "ready") {}

  static std::unique_ptr<WatcherProcess> host(const char* program) {
    return std::unique_ptr<WatcherProcess>(new WatcherProcess(program, "host", nullptr, "hosting"));
  }
  ~WatcherProcess() { stop(); }
  WatcherProcess(const WatcherProcess&) = delete;
  WatcherProcess& operator=(const WatcherProcess&) = delete;

  bool started() const { return started_; }

  // The next line it printed ("registered ENTRY", …); blocks until there is one.
  std::string next_line() {
    if (!lines_) {
      return {};
    }
    char* line = g_data_input_stream_read_line(lines_, nullptr, nullptr, nullptr);
    std::string out = line ? line : "";
    g_free(line);
    return out;
  }

  // Ends it the way a host dies: its name goes with its connection.
  void stop() {
    if (process_) {
      g_subprocess_send_signal(process_, SIGTERM);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_clear_object(&lines_);
      g_clear_object(&process_);
    }
  }

private:
  WatcherProcess(const char* program, const char* command, const char* option, const char* ready) {
    process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, program, command, option,
                                nullptr);
    if (process_) {
      lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
      started_ = next_line() == ready;
    }
  }

  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  bool started_ = false;
};

} // namespace quelta::test::sni
