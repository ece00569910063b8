#include "shell/application.hpp"

#include "fatal.hpp"

#include "shell/bridge.hpp"
#include "shell/embedded.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace quelta::shell {

class Application : public std::enable_shared_from_this<Application> {
public:
  std::unique_ptr<AppState> state;
  VpnFlag flag;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  SetupHook setup;

  std::optional<AppContext> context;
  std::unique_ptr<boost::asio::thread_pool> pool;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays;
  int exit_code = 0;

  std::expected<void, std::string> create_window(const WindowConfig& config);
  void on_ipc(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply);
};

namespace {

// A task queued for the main thread, with its own reference to the application.
struct MainTask {
  std::shared_ptr<Application> app;
  std::function<void()> task;
};

gboolean run_main_task(gpointer data) {
  static_cast<MainTask*>(data)->task();
  return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) {
  delete static_cast<MainTask*>(data);
}

void post_to_main(std::shared_ptr<Application> app, std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_task,
                             new MainTask{std::move(app), std::move(task)}, free_main_task);
}

// A reply to one page call; handed back to WebKit on the main thread, exactly once.
class PendingReply {
public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply_) {
      webkit_script_message_reply_return_error_message(reply_, "the call was not answered");
      webkit_script_message_reply_unref(reply_);
    }
    g_object_unref(context_);
  }

  void send(const std::string& envelope) {
    if (!reply_) {
      return;
    }
    JSCValue* value = jsc_value_new_from_json(context_, envelope.c_str());
    if (value) {
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, "invalid reply");
    }
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

AnswerChannel::Deliver make_deliver(std::shared_ptr<Application> app,
                                    WebKitScriptMessageReply* reply, JSCContext* context) {
  // The reply may only be touched on the main thread: the holder is released there too.
  auto* raw = new PendingReply(reply, context);
  std::shared_ptr<PendingReply> pending(
      raw, [app](PendingReply* p) { post_to_main(app, [p] { delete p; }); });
  return [app, pending](bool ok, std::string json) {
    std::string envelope = reply_envelope(ok, json);
    post_to_main(app, [pending, envelope = std::move(envelope)] { pending->send(envelope); });
  };
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<Application*>(data);
  AssetResponse response = serve_asset(app->context->assets, app->context->config.security.csp,
                                       webkit_uri_scheme_request_get_uri(request));
  // The stream takes the decoded body over instead of a copy of it.
  auto* body = new std::string(std::move(response.body));
  const gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  soup_message_headers_set_content_type(headers, response.content_type.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(reply, headers); // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

struct IpcTarget {
  Application* app;
  std::string label;
};

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<IpcTarget*>(data);
  target->app->on_ipc(target->label, message, reply);
  return TRUE;
}

void free_ipc_target(gpointer data, GClosure*) {
  delete static_cast<IpcTarget*>(data);
}

struct WindowTarget {
  Application* app;
  std::string label;
};

void free_window_target(gpointer data, GClosure*) {
  delete static_cast<WindowTarget*>(data);
}

void emit_window_event(WindowTarget* target, WindowEvent event) {
  Application* app = target->app;
  auto it = app->windows.find(target->label);
  if (it != app->windows.end() && app->window_event) {
    app->window_event(*it->second, event);
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(static_cast<WindowTarget*>(data), {WindowEvent::Kind::Focused, true});
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(static_cast<WindowTarget*>(data), {WindowEvent::Kind::Focused, false});
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(static_cast<WindowTarget*>(data), {WindowEvent::Kind::Moved});
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit_window_event(static_cast<WindowTarget*>(data), {WindowEvent::Kind::CloseRequested});
  return FALSE; // default handling: the window is destroyed
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* target = static_cast<WindowTarget*>(data);
  emit_window_event(target, {WindowEvent::Kind::Destroyed});
  target->app->windows.erase(target->label);
}

GdkPixbuf* window_icon_pixbuf(const Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                  static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  static_cast<int>(icon.width * 4), nullptr, nullptr);
}

std::uint32_t to_physical(int logical, int scale) {
  return static_cast<std::uint32_t>(std::max(0, logical) * std::max(1, scale));
}

} // namespace

// ---- Application ---------------------------------------------------------------------------

std::expected<void, std::string> Application::create_window(const WindowConfig& config) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(embedded::kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect_data(content, "script-message-with-reply-received::ipc",
                        G_CALLBACK(on_ipc_message), new IpcTarget{this, config.label},
                        free_ipc_target, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript);
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                              "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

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

  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(widget, signal, callback, new WindowTarget{this, config.label},
                          free_window_target, GConnectFlags{});
  };
  connect("focus-in-event", G_CALLBACK(on_focus_in));
  connect("focus-out-event", G_CALLBACK(on_focus_out));
  connect("configure-event", G_CALLBACK(on_configure));
  connect("delete-event", G_CALLBACK(on_delete));
  connect("destroy", G_CALLBACK(on_destroy));

  windows.emplace(config.label,
                  std::unique_ptr<Window>(new Window(config.label, widget, WEBKIT_WEB_VIEW(view))));

  if (config.visible) {
    gtk_widget_show(widget);
  }
  return {};
}

void Application::on_ipc(const std::string& label, JSCValue* message,
                         WebKitScriptMessageReply* reply) {
  auto self = shared_from_this();
  auto answer =
      std::make_shared<AnswerChannel>(make_deliver(self, reply, jsc_value_get_context(message)));

  auto it = windows.find(label);
  if (it == windows.end()) {
    answer->reject(json_string("window not found"));
    return;
  }
  Window* window = it->second.get();

  char* json = jsc_value_to_json(message, 0);
  auto request = parse_ipc_message(json ? json : "");
  g_free(json);
  if (!request) {
    answer->reject(json_string(request.error()));
    return;
  }

  const char* uri = webkit_web_view_get_uri(window->web_view());
  RequestSource source{label, label, origin_of(uri ? uri : ""),
                       [window] { return window->title(); }};
  CommandHandler handler = [this](Call&& call) {
    if (!invoke || !state) {
      return false;
    }
    CommandContext command_context{*state, flag, pool->get_executor()};
    return invoke(command_context, std::move(call));
  };
  route_request(context->authority, source, std::move(*request), std::move(answer), handler);
}

// ---- Image, Window, TrayIcon ----------------------------------------------------------------

void Image::Unref::operator()(GdkPixbuf* p) const {
  if (p) {
    g_object_unref(p);
  }
}

Op<Image> Image::from_png(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) {
    return std::unexpected("no PNG decoder");
  }
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "PNG cannot be decoded";
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return std::unexpected("PNG cannot be decoded");
  }
  Image image;
  image.pixbuf_ = std::shared_ptr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)), Unref{});
  g_object_unref(loader);
  return image;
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

struct TrayAccess {
  static void emit(TrayIcon& tray, AppHandle app, const TrayIconEvent& event) {
    if (tray.on_event) {
      tray.on_event(std::move(app), event);
    }
  }
  static void emit_menu(TrayIcon& tray, AppHandle app, const MenuEvent& event) {
    if (tray.on_menu) {
      tray.on_menu(std::move(app), event);
    }
  }
  static GtkWidget* menu(TrayIcon& tray) { return tray.menu_; }
  static bool menu_on_left_click(TrayIcon& tray) { return tray.menu_on_left_click; }
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

Op<> TrayIcon::set_icon(const std::optional<Image>& image) {
  image_ = image;
  if (image && image->pixbuf()) {
    gtk_status_icon_set_from_pixbuf(icon_, image->pixbuf());
  } else {
    gtk_status_icon_set_from_pixbuf(icon_, nullptr);
  }
  return {};
}

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
  icon_ = std::move(image);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
  tooltip_ = std::move(text);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on) {
  menu_on_left_click_ = on;
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
  on_menu_ = std::move(handler);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayEventHandler handler) {
  on_event_ = std::move(handler);
  return *this;
}

namespace {

struct TrayTarget {
  std::shared_ptr<Application> app;
  std::string id;
};

struct MenuTarget {
  std::shared_ptr<Application> app;
  std::string tray_id;
  std::string item_id;
};

TrayIcon* find_tray(const std::shared_ptr<Application>& app, std::string_view id) {
  return AppHandle(app).tray_by_id(id);
}

void emit_tray_event(TrayTarget* target, TrayIconEvent event) {
  if (TrayIcon* tray = find_tray(target->app, target->id)) {
    TrayAccess::emit(*tray, AppHandle(target->app), event);
  }
}

TrayIconEvent::Button button_of(guint button) {
  switch (button) {
  case 1:
    return TrayIconEvent::Button::Left;
  case 2:
    return TrayIconEvent::Button::Middle;
  default:
    return TrayIconEvent::Button::Right;
  }
}

gboolean on_tray_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  const auto kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                        ? TrayIconEvent::Kind::DoubleClick
                        : TrayIconEvent::Kind::Click;
  emit_tray_event(static_cast<TrayTarget*>(data),
                  {kind, button_of(event->button), TrayIconEvent::ButtonState::Down});
  return FALSE;
}

gboolean on_tray_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  emit_tray_event(
      static_cast<TrayTarget*>(data),
      {TrayIconEvent::Kind::Click, button_of(event->button), TrayIconEvent::ButtonState::Up});
  return FALSE;
}

void popup_tray_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer data) {
  TrayIcon* tray =
      find_tray(static_cast<TrayTarget*>(data)->app, static_cast<TrayTarget*>(data)->id);
  if (!tray) {
    return;
  }
  if (GtkWidget* menu = TrayAccess::menu(*tray)) {
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   time);
  }
}

void on_tray_activate(GtkStatusIcon* icon, gpointer data) {
  TrayIcon* tray =
      find_tray(static_cast<TrayTarget*>(data)->app, static_cast<TrayTarget*>(data)->id);
  if (tray && TrayAccess::menu_on_left_click(*tray)) {
    popup_tray_menu(icon, 1, gtk_get_current_event_time(), data);
  }
}

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<MenuTarget*>(data);
  TrayIcon* tray = find_tray(target->app, target->tray_id);
  if (!tray) {
    return;
  }
  TrayAccess::emit_menu(*tray, AppHandle(target->app), MenuEvent{target->item_id});
}

void free_tray_target(gpointer data, GClosure*) {
  delete static_cast<TrayTarget*>(data);
}
void free_menu_target(gpointer data, GClosure*) {
  delete static_cast<MenuTarget*>(data);
}

} // namespace

Op<> TrayIconBuilder::build(const AppHandle& handle) {
  Application* app = handle.get();
  if (!app) {
    return std::unexpected("no application");
  }
  std::shared_ptr<Application> shared = app->shared_from_this();
  GtkStatusIcon* status = gtk_status_icon_new();
  std::unique_ptr<TrayIcon> tray(new TrayIcon(id_, status));
  tray->on_menu = std::move(on_menu_);
  tray->on_event = std::move(on_event_);
  tray->menu_on_left_click = menu_on_left_click_;
  tray->set_icon(icon_);
  if (!tooltip_.empty()) {
    gtk_status_icon_set_tooltip_text(status, tooltip_.c_str());
  }
  gtk_status_icon_set_title(status, tooltip_.c_str());
  if (menu_) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : menu_->items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item),
                            new MenuTarget{shared, id_, item.id}, free_menu_target,
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
    }
    tray->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
  }
  const auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(status, signal, callback, new TrayTarget{shared, id_}, free_tray_target,
                          GConnectFlags{});
  };
  connect("button-press-event", G_CALLBACK(on_tray_press));
  connect("button-release-event", G_CALLBACK(on_tray_release));
  connect("popup-menu", G_CALLBACK(popup_tray_menu));
  connect("activate", G_CALLBACK(on_tray_activate));
  gtk_status_icon_set_visible(status, TRUE);
  app->trays[id_] = std::move(tray);
  return {};
}

G_GNUC_END_IGNORE_DEPRECATIONS

// ---- AppHandle ------------------------------------------------------------------------------

Window* AppHandle::get_window(std::string_view label) const {
  if (!app_) {
    return nullptr;
  }
  auto it = app_->windows.find(label);
  return it == app_->windows.end() ? nullptr : it->second.get();
}

TrayIcon* AppHandle::tray_by_id(std::string_view id) const {
  if (!app_) {
    return nullptr;
  }
  auto it = app_->trays.find(id);
  return it == app_->trays.end() ? nullptr : it->second.get();
}

void AppHandle::exit(int code) const {
  if (!app_) {
    return;
  }
  auto app = app_;
  post_to_main(app, [app, code] {
    app->exit_code = code;
    gtk_main_quit();
  });
}

bool AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (!app_) {
    return false;
  }
  post_to_main(app_, std::move(task));
  return true;
}

// ---- Builder --------------------------------------------------------------------------------

Builder::Builder() : app_(std::make_shared<Application>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::manage(std::unique_ptr<AppState> state) {
  app_->state = std::move(state);
  return *this;
}
Builder& Builder::manage(VpnFlag flag) {
  app_->flag = std::move(flag);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  app_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  app_->window_event = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  app_->setup = std::move(hook);
  return *this;
}

namespace {

struct SetupCall {
  std::shared_ptr<Application> app;
};

gboolean run_setup(gpointer data) {
  auto app = static_cast<SetupCall*>(data)->app;
  delete static_cast<SetupCall*>(data);
  if (app->setup) {
    auto result = app->setup(AppHandle(app));
    if (!result) {
      fatal("Failed to setup app: error encountered during setup hook", result.error());
    }
  }
  return G_SOURCE_REMOVE;
}

} // namespace

std::expected<void, std::string> Builder::run(AppContext context) {
  std::shared_ptr<Application> app = app_;
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open display");
  }
  app->context.emplace(std::move(context));

  app->web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(app->web_context, std::string(kAppScheme).c_str(),
                                         on_scheme_request, app.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());

  if (GdkPixbuf* icon = window_icon_pixbuf(app->context->default_window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  for (const WindowConfig& window : app->context->config.windows) {
    if (window.create) {
      if (auto created = app->create_window(window); !created) {
        return created;
      }
    }
  }

  // Commands come only from a loaded page, so the pool's threads start after the load is sent.
  app->pool =
      std::make_unique<boost::asio::thread_pool>(std::max(2u, std::thread::hardware_concurrency()));

  g_idle_add_full(G_PRIORITY_HIGH, run_setup, new SetupCall{app}, nullptr);
  gtk_main();

  // The exit request: end the process here, without running the program's own clean-up.
  std::fflush(nullptr);
  std::_Exit(app->exit_code);
}

} // namespace quelta::shell
