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

// Whether one of the program's own pop-ups (the page's context menu, a list's drop-down, the
// tray menu) holds the grab: opening one takes the keyboard from the window, which is no loss
// of focus to anything else.
bool own_popup_open() {
  GtkWidget* grab = gtk_grab_get_current();
  if (!grab) {
    return false;
  }
  GtkWidget* top = gtk_widget_get_toplevel(grab);
  return GTK_IS_WINDOW(top) && gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  if (!own_popup_open()) {
    emit(data, {WindowEvent::Kind::Focused, false});
  }
  return FALSE;
}

// The page has no navigation of its own: a reload would drop its state. Only the editing items
// stay; with none left, no menu opens.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
  case WEBKIT_CONTEXT_MENU_ACTION_COPY:
  case WEBKIT_CONTEXT_MENU_ACTION_CUT:
  case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
  case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
  case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
  case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    return true;
  default:
    return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool last_kept_separator = true; // no separator at the top
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const bool keep = separator
                          ? !last_kept_separator
                          : is_editing_action(webkit_context_menu_item_get_stock_action(item));
    if (keep) {
      last_kept_separator = separator;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  if (WebKitContextMenuItem* last = webkit_context_menu_last(menu);
      last && webkit_context_menu_item_is_separator(last)) {
    webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0; // TRUE: no menu at all
}

// The page's own background, so that the first frame shown is not the toolkit's light grey.
constexpr GdkRGBA kPageBackground{0x0b / 255.0, 0x12 / 255.0, 0x20 / 255.0, 1.0};
constexpr const char* kPageBackgroundCss = "window { background-color: #0b1220; }";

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
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kPageBackground);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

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
  {
    glib::Object<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kPageBackgroundCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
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
  placed_ = PhysicalPosition{position.x / scale, position.y / scale};
  gtk_window_move(GTK_WINDOW(widget_), placed_->x, placed_->y);
  if (gtk_widget_get_mapped(widget_)) {
    gdk_window_move(gtk_widget_get_window(widget_), placed_->x, placed_->y);
  }
  return {};
}

Op<> Window::show() {
  const bool was_mapped = gtk_widget_get_mapped(widget_);
  gtk_widget_show(widget_);
  // GTK leaves out a move to the position it asked for last, although the user or the window
  // manager may have moved the window since: the placement goes to the X server itself.
  if (placed_ && !was_mapped) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget_)) {
      gdk_window_move(gdk, placed_->x, placed_->y);
    }
  }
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
