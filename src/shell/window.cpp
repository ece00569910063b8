#include "shell/window.hpp"

#include "glib_ptr.hpp"
#include "shell/embedded.hpp"

#include "shell/bridge.hpp"
#include "shell/rendering.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdio>

namespace quelta::shell {

namespace {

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
  // A copy of the list only: the items stay the menu's.
  const Owner<GList, g_list_free> items(g_list_copy(webkit_context_menu_get_items(menu)));
  bool last_kept_separator = true; // no separator at the top
  for (GList* it = items.get(); it; it = it->next) {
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
  if (WebKitContextMenuItem* last = webkit_context_menu_last(menu);
      last && webkit_context_menu_item_is_separator(last)) {
    webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0; // TRUE: no menu at all
}

// The web view never leaves the app's origin: a file dropped on the window, a link or a script
// that sets `location` elsewhere, and every new window are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (origin_of(uri ? uri : "") == RequestOrigin::Local) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A web process that died leaves a frame that nothing redraws: load the page afresh in a new one.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer page_uri) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;
  }
  std::fprintf(stderr, "QueltaVPN: the page's web process %s; loading the page again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                  : "ended unexpectedly");
  webkit_web_view_load_uri(view, static_cast<std::string*>(page_uri)->c_str());
}

void free_page_uri(gpointer data, GClosure*) {
  delete static_cast<std::string*>(data);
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

struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// _NET_FRAME_EXTENTS of the toplevel: what the window manager draws around it, shadow excluded.
FrameExtents visible_frame_extents(GdkWindow* gdk) {
  FrameExtents extents;
  GdkDisplay* display = gdk_window_get_display(gdk);
  if (!GDK_IS_X11_DISPLAY(display)) {
    return extents;
  }
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(xdisplay, GDK_WINDOW_XID(gdk),
                         gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32 && count == 4) {
      const auto* values = reinterpret_cast<const long*>(data);
      extents = {static_cast<int>(values[0]), static_cast<int>(values[1]),
                 static_cast<int>(values[2]), static_cast<int>(values[3])};
    }
    XFree(data);
  }
  return extents;
}

// Where an unmapped X window maps. A move asked of the window manager before the map is
// dropped or rewritten by some (Weston's places the window by the last request it saw, after
// rewriting every one), so the window is moved while the manager does not redirect it; GTK then
// asks for no move of its own, and the map finds the window where it belongs.
void move_before_map(GdkWindow* gdk, PhysicalPosition at) {
  Display* xdisplay = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(xdisplay, xid, CWOverrideRedirect, &attributes);
  XMoveWindow(xdisplay, xid, at.x, at.y);
  attributes.override_redirect = False;
  XChangeWindowAttributes(xdisplay, xid, CWOverrideRedirect, &attributes);
  XFlush(xdisplay);
}

std::uint32_t to_physical(int logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0, logical) * std::max(1, scale));
}

} // namespace

std::unique_ptr<Window> create_window(WebKitWebContext* web_context, const WindowConfig& config,
                                      const WindowHooks& hooks) {
  glib::Object<WebKitUserContentManager> content(webkit_user_content_manager_new());
  {
    const Owner<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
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
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kPageBackground);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  // The load starts the web process, whose start-up is most of the time to the first paint, so
  // it goes out before the window is built; the window still stays hidden until shown.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  const std::string uri = std::string(kAppOrigin) + "/" + config.url;
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new std::string(uri), free_page_uri, GConnectFlags{});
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
  // The placement is the program's own choice, yet window managers that honour only positions
  // the user gave (Weston's for XWayland) would drop it otherwise.
  GdkGeometry no_geometry{};
  gtk_window_set_geometry_hints(window, nullptr, &no_geometry, GDK_HINT_USER_POS);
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
bool Window::is_visible() const {
  return gtk_widget_get_visible(widget_) != FALSE;
}

std::optional<Monitor> Window::current_monitor() const {
  GdkWindow* gdk = gtk_widget_get_window(widget_);
  if (!gdk) {
    return std::nullopt;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) {
    return std::nullopt;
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
  // The visible frame: the window and the decorations the window manager reports, without the
  // shadow some frames carry around them (the frame window's own size counts that too).
  const FrameExtents frame = visible_frame_extents(gdk);
  const int scale = gdk_window_get_scale_factor(gdk);
  return PhysicalSize{to_physical(gdk_window_get_width(gdk) + frame.left + frame.right, scale),
                      to_physical(gdk_window_get_height(gdk) + frame.top + frame.bottom, scale)};
}

void Window::set_position(PhysicalPosition position) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
  const PhysicalPosition at{position.x / scale, position.y / scale}; // logical pixels
  GdkWindow* gdk = gtk_widget_get_window(widget_);
  if (gtk_widget_get_mapped(widget_)) {
    gtk_window_move(GTK_WINDOW(widget_), at.x, at.y);
    // GTK leaves out a move to the position it asked for last, although the user or the window
    // manager may have moved the window since: the placement goes to the X server itself.
    gdk_window_move(gdk, at.x, at.y);
  } else if (gdk && GDK_IS_X11_WINDOW(gdk)) {
    move_before_map(gdk, at);
  } else {
    gtk_window_move(GTK_WINDOW(widget_), at.x, at.y);
  }
}

void Window::show() {
  gtk_widget_show(widget_);
}

void Window::hide() {
  gtk_widget_hide(widget_);
}

void Window::set_focus() {
  gtk_window_present(GTK_WINDOW(widget_));
}

} // namespace quelta::shell
