// The tray icon as a StatusNotifierItem: the item, its dbusmenu and the watcher's comings and
// goings share one state and one bus connection, so they live in one file.

#include "shell/tray_sni.hpp"

#include "glib_ptr.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <string_view>

namespace quelta::shell {

namespace {

// Interface names used both to look up each interface in the parsed introspection data and as the
// interface of every signal `emit` sends.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The two interfaces exported at kSniItemPath and kSniMenuPath; the property and method names
// listed here are the ones item_property, item_method, menu_property and menu_method answer to, so
// a name added here needs a branch there.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Returns null when the XML fails to parse, and `create` then exports nothing; C++ guarantees that
// the function-local static is initialised only once, even on first use from several threads.
GDBusNodeInfo* introspection() {
  // Parsed once and kept for the life of the process: both objects point into it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// A new floating value: a caller either hands it straight to GDBus or a builder, or sinks it to
// keep it.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Builds the one-element IconPixmap array (width, height, ARGB bytes) for `image`, or an empty
// array for null; the fixed array copies the bytes, so the local vector may go out of scope before
// the variant is sent.
GVariant* pixmaps_of(GdkPixbuf* image) {
  if (!image) {
    return empty_pixmaps();
  }
  std::vector<std::uint8_t> argb = argb32_pixels(image);
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
  GVariant* pixmap =
      g_variant_new("(ii@ay)", gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

} // namespace

std::vector<std::uint8_t> argb32_pixels(GdkPixbuf* image) {
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const bool alpha = gdk_pixbuf_get_has_alpha(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  std::vector<std::uint8_t> out;
  // Four bytes per pixel whatever the source has: a 22×22 image gives 1936 bytes.
  out.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Rows start `stride` bytes apart, which may exceed width × channels because of padding, so
    // each row's start is computed rather than walked on from the previous row.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + x * channels;
      // Alpha first, then red, green, blue: an RGBA pixel (10, 20, 30, 128) becomes 128, 10, 20,
      // 30, and an RGB pixel without alpha gets 0xff, fully opaque.
      out.push_back(alpha ? p[3] : 0xff);
      out.push_back(p[0]);
      out.push_back(p[1]);
      out.push_back(p[2]);
    }
  }
  return out;
}

// Every D-Bus callback receives a raw pointer to this state as user data, so it lives behind
// SniItem's unique_ptr and keeps one address for the item's whole life.
struct SniItem::State {
  glib::Object<GDBusConnection> connection;
  std::string id;
  std::string title;
  std::vector<SniMenuItem> menu;
  SniHandlers handlers;
  // Holds a sunk reference to the current IconPixmap value; item_property hands out extra
  // references to it, so a later set_image never frees a value still being sent.
  glib::Variant pixmaps{g_variant_ref_sink(empty_pixmaps())};
  // Registration and watch ids are 0 when nothing is held, which the destructor and forget_watcher
  // test before releasing.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watch = 0;
  // The watcher's unique bus name while one runs, empty otherwise; calls and subscriptions go to
  // this name rather than the well-known one.
  std::string watcher_owner;
  guint watcher_signals = 0;
  guint watcher_properties = 0;
  bool registered = false; // the watcher took the item
  bool host = false;       // the watcher reports a host that shows items
  bool hosted = false;     // both, as last told
  // False until the first report, so the first `decide` always calls the hosted handler even when
  // the answer is false.
  bool told = false;
  bool menu_opened = false;      // between the host's "opened" and "closed" events
  // 0 means no AboutToShow of the root since the last "opened" or "closed" event.
  gint64 menu_about_to_show = 0; // monotonic µs of the host's last AboutToShow of the root
  // Cancelled when the item goes or the watcher leaves, so that no answer lands on a freed
  // state or speaks for a watcher that is gone.
  glib::Object<GCancellable> cancel{g_cancellable_new()};

  // Reports `registered && host` only when it differs from the last report: after reporting true,
  // a second true call returns early, while a watcher leaving turns it false and reports false
  // once.
  void decide() {
    const bool on = registered && host;
    if (told && on == hosted) {
      return;
    }
    told = true;
    hosted = on;
    if (handlers.hosted) {
      handlers.hosted(on);
    }
  }

  // A null destination broadcasts the signal to every listener on the bus.
  void emit(const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(connection.get(), nullptr, kSniItemPath, interface, signal, args,
                                  nullptr);
  }

  // The menu's item ids are 1..n in the menu's order; 0 is the root.
  const SniMenuItem* menu_item(int id) const {
    // With three entries the valid ids are 1, 2 and 3: id 4 or any negative id gives null, and id
    // 2 gives menu[1].
    if (id < 1 || static_cast<std::size_t>(id) > menu.size()) {
      return nullptr;
    }
    return &menu[static_cast<std::size_t>(id) - 1];
  }
  // Root 0 is known even with an empty menu, so a host may always ask for the top-level layout.
  bool known(int id) const { return id == 0 || menu_item(id); }

  // Returns a new floating dictionary of the dbusmenu properties of `id`; a null or empty `names`
  // list means every property, and an id that is neither root nor entry gets an empty dictionary.
  GVariant* menu_properties(int id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const auto wanted = [names](const char* name) {
      if (!names || g_variant_n_children(names) == 0) {
        return true;
      }
      for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const char* n = nullptr;
        g_variant_get_child(names, i, "&s", &n);
        if (std::string_view(n) == name) {
          return true;
        }
      }
      return false;
    };
    const auto add = [&](const char* name, GVariant* value) {
      if (wanted(name)) {
        g_variant_builder_add(&props, "{sv}", name, value);
      } else {
        // The value was created floating; sinking it into a scoped owner frees it here instead of
        // leaking it when it is not asked for.
        const glib::Variant unasked(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const SniMenuItem* item = menu_item(id)) {
      add("label", g_variant_new_string(item->label.c_str()));
      add("enabled", g_variant_new_boolean(item->enabled));
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // A depth of -1 means all levels and 0 means the node alone; only the root has children, so
  // depth 1 on the root lists each entry with depth 0 and no children of its own.
  GVariant* layout(int id, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < menu.size(); ++i) {
        g_variant_builder_add(&children, "v",
                              layout(static_cast<int>(i) + 1, depth > 0 ? depth - 1 : -1, names));
      }
    }
    // Passing `&children` ends that builder, and the floating properties are consumed by `@a{sv}`.
    return g_variant_new("(i@a{sv}av)", id, menu_properties(id, names), &children);
  }

  // A click on a menu entry; false when the id names no entry.
  bool menu_event(int id, std::string_view event) {
    // "opened" and "closed" may arrive for any id, the root included; a real event supersedes the
    // AboutToShow estimate, so the timestamp is cleared.
    if (event == "opened" || event == "closed") {
      menu_opened = event == "opened";
      menu_about_to_show = 0;
    }
    const SniMenuItem* item = menu_item(id);
    if (!item) {
      // Events on the root count as handled even though it has no handler of its own.
      return id == 0;
    }
    if (event == "clicked" && item->enabled && handlers.menu_item) {
      // The copy matters: `item` points into `menu`, which the handler may change, and the handler
      // may not return at all.
      std::string chosen = item->id; // the handler may end the program or change the menu
      handlers.menu_item(chosen);
    }
    return true;
  }
};

namespace {

using State = SniItem::State;

// Handles Activate, SecondaryActivate and ContextMenu on the item; any other method is answered
// with an empty reply and runs nothing.
void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The method's name belongs to the invocation, which answering frees: choose first.
  const std::string_view name = method;
  const std::function<void()>* handler = nullptr;
  if (name == "Activate") {
    handler = &state->handlers.activate;
  } else if (name == "SecondaryActivate") {
    handler = &state->handlers.secondary_activate;
  }
  // The coordinates are read before answering because `params` belongs to the invocation too.
  const bool context_menu = name == "ContextMenu";
  gint32 x = 0;
  gint32 y = 0;
  if (context_menu) {
    g_variant_get(params, "(ii)", &x, &y);
  }
  // Answer before running it: a handler may end the process.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (handler && *handler) {
    (*handler)();
  } else if (context_menu && state->handlers.context_menu) {
    state->handlers.context_menu(x, y);
  }
}

// Every branch returns a new value, or for IconPixmap a new reference, since GDBus takes ownership
// of what a getter returns.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GError** error, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string_view name = property;
  if (name == "Category") {
    return g_variant_new_string("ApplicationStatus");
  }
  if (name == "Id") {
    return g_variant_new_string(state->id.c_str());
  }
  if (name == "Title") {
    return g_variant_new_string(state->title.c_str());
  }
  if (name == "Status") {
    return g_variant_new_string("Active");
  }
  if (name == "WindowId") {
    return g_variant_new_int32(0);
  }
  // The item offers no themed icon names, so hosts fall back on IconPixmap.
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") {
    return g_variant_ref(state->pixmaps.get());
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    return empty_pixmaps();
  }
  if (name == "ToolTip") {
    // Tooltip fields: no icon name, no pixmaps, the title as its heading, and an empty body.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), state->title.c_str(), "");
  }
  if (name == "ItemIsMenu") {
    // A left click activates; the menu is for the right button only.
    return g_variant_new_boolean(FALSE);
  }
  if (name == "Menu") {
    return g_variant_new_object_path(kSniMenuPath);
  }
  // GDBus turns this error into the reply for an unanswered property.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Answers the dbusmenu calls; each branch replies exactly once, either with an error for an
// unknown id or with its result.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string_view name = method;
  // Replies with an error naming the id; the caller must return right after, since the invocation
  // is then used up.
  const auto unknown_id = [invocation](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu entry %d", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    // `@as` yields a new reference to the name list, released by `owned` when the branch ends.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    glib::Variant owned(names);
    if (!state->known(parent)) {
      unknown_id(parent);
      return;
    }
    // The revision stays 1: nothing in this code changes the menu after creation, so it never
    // emits LayoutUpdated.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", 1u, state->layout(parent, depth, names)));
    return;
  }
  if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    glib::Variant owned_ids(ids);
    glib::Variant owned_names(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const auto add = [&](int id) {
      if (state->known(id)) {
        g_variant_builder_add(&out, "(i@a{sv})", id, state->menu_properties(id, names));
      }
    };
    // An empty id list means every node, root 0 through n; the loop that follows then has nothing
    // to add.
    if (g_variant_n_children(ids) == 0) {
      for (int id = 0; id <= static_cast<int>(state->menu.size()); ++id) {
        add(id);
      }
    }
    // Unknown ids are left out of the result rather than failing the whole call.
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      add(id);
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    return;
  }
  if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    // `&s` borrows the name from `params`, which stays valid until the reply is sent at the end of
    // this branch.
    g_variant_get(params, "(i&s)", &id, &property);
    if (!state->known(id)) {
      unknown_id(id);
      return;
    }
    // Builds the full set of properties and looks one up, so GetProperty and GetGroupProperties
    // always agree.
    glib::Variant props(g_variant_ref_sink(state->menu_properties(id, nullptr)));
    const glib::Variant value(g_variant_lookup_value(props.get(), property, nullptr));
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s", property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    return;
  }
  if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    // The event name is borrowed from the invocation's parameters, which answering frees, so it is
    // copied first.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    std::string chosen_event = event;
    if (!state->known(id)) {
      unknown_id(id);
      return;
    }
    // Answer first: the handler may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    state->menu_event(id, chosen_event);
    return;
  }
  if (name == "EventGroup") {
    GVariant* events = g_variant_get_child_value(params, 0);
    glib::Variant owned(events);
    std::vector<std::pair<gint32, std::string>> todo;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < g_variant_n_children(events); ++i) {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, nullptr, nullptr);
      if (state->known(id)) {
        todo.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    // The reply lists only the unknown ids; the known events run after it, in the order the host
    // sent them.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const auto& [id, event] : todo) {
      state->menu_event(id, event);
    }
    return;
  }
  if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!state->known(id)) {
      unknown_id(id);
      return;
    }
    // The host is about to draw the menu, which takes the focus before its "opened" event.
    if (id == 0) {
      // Starts the one-second window in which menu_open counts the menu as open without an
      // "opened" event.
      state->menu_about_to_show = g_get_monotonic_time();
    }
    // False: the layout never changes, so the host need not fetch it again.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (name == "AboutToShowGroup") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    glib::Variant owned(ids);
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // `updates` stays empty for the same reason; only unknown ids are reported back.
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (!state->known(id)) {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    return;
  }
  // Any other method name gets an UnknownMethod error.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

// The menu's own properties are constant, so this getter never reads the state.
GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GError** error, gpointer) {
  const std::string_view name = property;
  if (name == "Version") {
    return g_variant_new_uint32(3);
  }
  if (name == "TextDirection") {
    return g_variant_new_string("ltr");
  }
  if (name == "Status") {
    return g_variant_new_string("normal");
  }
  if (name == "IconThemePath") {
    return g_variant_new_strv(nullptr, 0);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// No setter: every exported property is read-only. The tables have static storage, so they outlive
// every registration that points at them.
const GDBusInterfaceVTable kItemVTable{item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable{menu_method, menu_property, nullptr, {}};

// A cancelled call means the item or the watcher is gone, so the state must not be touched.
bool cancelled(const glib::Error& error) {
  return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Any error other than cancellation, or a reply that is not a boolean, leaves `host` false.
void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  glib::Error error(raw);
  if (cancelled(error)) {
    return;
  }
  auto* state = static_cast<State*>(data);
  state->host = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    glib::Variant owned(value);
    state->host =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  }
  state->decide();
}

// Asks the watcher whether a host shows its items; a watcher that cannot say has none.
void query_host(State* state) {
  // Sent to the watcher's unique name, so only the current owner answers, and cancelled with
  // `state->cancel` if that owner leaves first.
  g_dbus_connection_call(state->connection.get(), state->watcher_owner.c_str(), kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kSniWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, state->cancel.get(),
                         on_host_answer, state);
}

// Receives both subscriptions: every signal on the watcher interface, and PropertiesChanged for
// that interface at the watcher path.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* params, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string_view name = signal;
  // Signal arguments are ignored; a fresh query of the property decides.
  if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
    // Another host may remain after one leaves: the property has the last word.
    query_host(state);
    return;
  }
  if (name != "PropertiesChanged") {
    return;
  }
  GVariant* changed = nullptr;
  const gchar** invalidated = nullptr;
  // `^a&s` allocates only the array of pointers, and `@a{sv}` gives a new reference released by
  // `owned`.
  g_variant_get(params, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
  glib::Variant owned(changed);
  // The array only: its texts belong to `params`.
  const Owner<const gchar*, g_free> owned_invalidated(invalidated);
  gboolean value = FALSE;
  // A changed value is used at once; an invalidated one is fetched anew; otherwise the signal
  // concerns other properties and changes nothing.
  if (g_variant_lookup(changed, "IsStatusNotifierHostRegistered", "b", &value)) {
    state->host = value;
    state->decide();
  } else if (invalidated && g_strv_contains(invalidated, "IsStatusNotifierHostRegistered")) {
    query_host(state);
  }
}

// Called when RegisterStatusNotifierItem returns; a success asks about hosts, a failure reports
// not hosted.
void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  glib::Error error(raw);
  if (cancelled(error)) {
    return; // the item or the watcher is gone
  }
  auto* state = static_cast<State*>(data);
  state->registered = reply != nullptr;
  if (state->registered) {
    query_host(state);
  }
  state->decide();
}

// Cancels every pending call to the old watcher, then gives later calls a fresh cancellable, drops
// both subscriptions and clears what was known. It does not call `decide`: callers do, if they
// need to.
void forget_watcher(State* state) {
  g_cancellable_cancel(state->cancel.get());
  state->cancel.reset(g_cancellable_new());
  for (guint* id : {&state->watcher_signals, &state->watcher_properties}) {
    if (*id) {
      g_dbus_connection_signal_unsubscribe(state->connection.get(), *id);
      *id = 0;
    }
  }
  state->watcher_owner.clear();
  state->registered = false;
  state->host = false;
}

// A new owner may appear without a vanish in between, so the old owner's calls and subscriptions
// are dropped first.
void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                         gpointer data) {
  auto* state = static_cast<State*>(data);
  forget_watcher(state);
  state->watcher_owner = owner;
  // Subscribed before registering, so that a host arriving in between is not missed.
  state->watcher_signals = g_dbus_connection_signal_subscribe(
      connection, owner, kSniWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_watcher_signal, state, nullptr);
  // Filtered on arg0, so only property changes of the watcher interface arrive.
  state->watcher_properties = g_dbus_connection_signal_subscribe(
      connection, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
      kSniWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, state, nullptr);
  // Registered by our unique name: the watcher finds the item at its usual path.
  g_dbus_connection_call(
      connection, owner, kWatcherPath, kSniWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, state->cancel.get(), on_registered, state);
}

// Reports false once if the item had been reported as hosted, or gives the first, settled answer
// when no watcher runs at start.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  forget_watcher(state);
  state->decide();
}

} // namespace

SniItem::SniItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Returns null when the connection is null, the introspection failed to parse, or either object
// cannot be registered, for example when the path is already taken on this connection.
std::unique_ptr<SniItem> SniItem::create(GDBusConnection* connection, std::string id,
                                         std::string title, std::vector<SniMenuItem> menu,
                                         SniHandlers handlers) {
  GDBusNodeInfo* info = introspection();
  if (!connection || !info) {
    return nullptr;
  }
  auto state = std::make_unique<State>();
  // The item holds its own reference, so the caller may drop theirs.
  state->connection.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
  state->id = std::move(id);
  state->title = std::move(title);
  state->menu = std::move(menu);
  state->handlers = std::move(handlers);
  state->item_registration = g_dbus_connection_register_object(
      connection, kSniItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
      &kItemVTable, state.get(), nullptr, nullptr);
  state->menu_registration = g_dbus_connection_register_object(
      connection, kSniMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
      &kMenuVTable, state.get(), nullptr, nullptr);
  if (state->item_registration == 0 || state->menu_registration == 0) {
    // The destructor copes with a partial state: forget_watcher finds nothing to drop, and ids of
    // 0, such as the still unset watch, are skipped.
    SniItem partial(std::move(state)); // unregisters what was registered
    return nullptr;
  }
  // GLib then calls exactly one of the two handlers once the name's state is known, and again on
  // every change, all from the main context.
  state->watch = g_bus_watch_name_on_connection(connection, kSniWatcherName,
                                                G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                                on_watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<SniItem>(new SniItem(std::move(state)));
}

// Pending calls are cancelled first so that no answer reaches the freed state; the name watch and
// then the two objects are released after.
SniItem::~SniItem() {
  forget_watcher(state_.get());
  if (state_->watch) {
    g_bus_unwatch_name(state_->watch);
  }
  if (state_->item_registration) {
    g_dbus_connection_unregister_object(state_->connection.get(), state_->item_registration);
  }
  if (state_->menu_registration) {
    g_dbus_connection_unregister_object(state_->connection.get(), state_->menu_registration);
  }
}

// NewIcon carries no arguments: the host fetches IconPixmap again and gets the value just stored.
void SniItem::set_image(GdkPixbuf* image) {
  state_->pixmaps.reset(g_variant_ref_sink(pixmaps_of(image)));
  state_->emit(kItemInterface, "NewIcon", nullptr);
}

bool SniItem::hosted() const {
  return state_->hosted;
}

// With AboutToShow at time t and no "opened" event, this stays true until t + 1 s and false
// afterwards; an "opened" event keeps it true until "closed".
bool SniItem::menu_open() const {
  // Some hosts send no "opened": the focus the menu takes just after AboutToShow counts too.
  constexpr gint64 kAboutToShowGrace = G_USEC_PER_SEC;
  return state_->menu_opened ||
         (state_->menu_about_to_show != 0 &&
          g_get_monotonic_time() - state_->menu_about_to_show < kAboutToShowGrace);
}

} // namespace quelta::shell
