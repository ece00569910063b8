#include "shell/window.hpp"

#include "glib_ptr.hpp"
#include "shell/embedded.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace quelta::shell {

namespace {

struct ScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// What each signal handler needs: whom to tell, and about which window.
struct Target {
  const WindowHooks* hooks;
  std::string label;
};

void free_target(gpointer data, GClosure*) {
  delete static_cast<Target*>(data);
}

void emit(gpointer data, WindowEvent event) {
  auto* target = static_cast<Target*>(data);
  if (target->hooks->on_event) {
    target->hooks->on_event(target->label, event);
  }
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<Target*>(data);
  target->hooks->on_page_call(target->label, message, reply);
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit(data, {WindowEvent::Kind::Focused, true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit(data, {WindowEvent::Kind::Focused, false});
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  emit(data, {WindowEvent::Kind::Moved});
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit(data, {WindowEvent::Kind::CloseRequested});
  return FALSE; // default handling: the window is destroyed
}

void on_destroy(GtkWidget*, gpointer data) {
  emit(data, {WindowEvent::Kind::Destroyed});
}

std::uint32_t to_physical(int logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0, logical) * std::max(1, scale));
}

} // namespace

std::unique_ptr<Window> create_window(WebKitWebContext* web_context, const WindowConfig& config,
                                      const WindowHooks& hooks) {
  glib::Object<WebKitUserContentManager> content(webkit_user_content_manager_new());
  {
    std::unique_ptr<WebKitUserScript, ScriptUnref> script(webkit_user_script_new(
        std::string(embedded::kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  g_signal_connect_data(content.get(), "script-message-with-reply-received::ipc",
                        G_CALLBACK(on_ipc_message), new Target{&hooks, config.label}, free_target,
                        GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "ipc",
                                                                         nullptr);

  glib::Object<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), config.javascript);
  webkit_settings_set_enable_developer_extras(settings.get(), config.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));

  // The load starts the web process, whose start-up is most of the time to the first paint, so
  // it goes out before the window is built; the window still stays hidden until shown.
  const std::string uri = std::string(kAppOrigin) + "/" + config.url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_widget_set_size_request(view, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_default_size(window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_container_add(GTK_CONTAINER(widget), view);
  gtk_widget_show(view);

  // Realized but not mapped: placement can ask for the monitor before the first show.
  gtk_widget_realize(widget);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (config.minimizable) {
      functions |= GDK_FUNC_MINIMIZE;
    }
    if (config.maximizable) {
      functions |= GDK_FUNC_MAXIMIZE;
    }
    if (config.resizable) {
      functions |= GDK_FUNC_RESIZE;
    }
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }

  const auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(widget, signal, callback, new Target{&hooks, config.label}, free_target,
                          GConnectFlags{});
  };
  connect("focus-in-event", G_CALLBACK(on_focus_in));
  connect("focus-out-event", G_CALLBACK(on_focus_out));
  connect("configure-event", G_CALLBACK(on_configure));
  connect("delete-event", G_CALLBACK(on_delete));
  connect("destroy", G_CALLBACK(on_destroy));

  return std::unique_ptr<Window>(new Window(config.label, widget, WEBKIT_WEB_VIEW(view)));
}

std::string Window::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(widget_));
  return title ? title : "";
}
Op<bool> Window::is_visible() const {
  return gtk_widget_get_visible(widget_) != FALSE;
}

Op<std::optional<Monitor>> Window::current_monitor() const {
  GdkWindow* gdk = gtk_widget_get_window(widget_);
  if (!gdk) {
    return std::optional<Monitor>{};
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) {
    return std::optional<Monitor>{};
  }
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{{geometry.x * scale, geometry.y * scale},
                 {to_physical(geometry.width, scale), to_physical(geometry.height, scale)},
                 static_cast<double>(scale)};
}

Op<PhysicalSize> Window::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(widget_);
  if (!gdk) {
    return std::unexpected("the window has no native window");
  }
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gdk_window_get_scale_factor(gdk);
  return PhysicalSize{to_physical(frame.width, scale), to_physical(frame.height, scale)};
}

Op<> Window::set_position(PhysicalPosition position) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
  gtk_window_move(GTK_WINDOW(widget_), position.x / scale, position.y / scale);
  return {};
}

Op<> Window::show() {
  gtk_widget_show(widget_);
  return {};
}

Op<> Window::hide() {
  gtk_widget_hide(widget_);
  return {};
}

Op<> Window::set_focus() {
  gtk_window_present(GTK_WINDOW(widget_));
  return {};
}

} // namespace quelta::shell
