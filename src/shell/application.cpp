#include "shell/application.hpp"

#include "fatal.hpp"
#include "glib_ptr.hpp"

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/reply.hpp"
#include "shell/scheme.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace quelta::shell {

class Application : public std::enable_shared_from_this<Application> {
public:
  InvokeHandler invoke;
  WindowEventHandler window_event;
  SetupHook setup;
  StartHandler another_start;
  glib::Object<GApplication> instance; // holds the session's unique name in the running instance
  Instance claim = Instance::Primary;

  std::optional<AppContext> context;
  glib::Object<WebKitWebContext> web_context;
  WindowHooks hooks;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays;
  int exit_code = 0;

  void create_windows();
  Window* create_window(const WindowConfig& config);
  void on_window_event(const std::string& label, const WindowEvent& event);
  void on_page_call(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply);
};

void Application::create_windows() {
  hooks.on_event = [this](const std::string& label, const WindowEvent& event) {
    on_window_event(label, event);
  };
  hooks.on_page_call = [this](const std::string& label, JSCValue* message,
                              WebKitScriptMessageReply* reply) {
    on_page_call(label, message, reply);
  };
  for (const WindowConfig& config : context->config.windows) {
    if (config.create) {
      create_window(config);
    }
  }
}

Window* Application::create_window(const WindowConfig& config) {
  auto it =
      windows.insert_or_assign(config.label, shell::create_window(web_context.get(), config, hooks))
          .first;
  it->second->app_ = weak_from_this();
  if (config.visible) {
    it->second->show();
  }
  return it->second.get();
}

void Application::on_window_event(const std::string& label, const WindowEvent& event) {
  auto it = windows.find(label);
  if (it == windows.end()) {
    return;
  }
  // A tray menu that the host draws takes the focus as the program's own pop-ups do: no loss.
  if (event.kind == WindowEvent::Kind::Focused && !event.focused) {
    for (const auto& [id, tray] : trays) {
      if (tray->menu_open()) {
        return;
      }
    }
  }
  if (window_event) {
    window_event(*it->second, event);
  }
  if (event.kind == WindowEvent::Kind::Destroyed) {
    windows.erase(label);
  }
}

void Application::on_page_call(const std::string& label, JSCValue* message,
                               WebKitScriptMessageReply* reply) {
  auto answer = reply_channel(reply, jsc_value_get_context(message));

  auto it = windows.find(label);
  if (it == windows.end()) {
    answer->reject(json_string("window not found"));
    return;
  }
  Window* window = it->second.get();

  // The injected bridge posts the call's JSON text; any other value is read as its JSON.
  glib::Text json(jsc_value_is_string(message) ? jsc_value_to_string(message)
                                               : jsc_value_to_json(message, 0));
  auto request = parse_ipc_message(json ? json.get() : "");
  if (!request) {
    answer->reject(json_string(request.error()));
    return;
  }

  const char* uri = webkit_web_view_get_uri(window->web_view());
  RequestSource source{label, label, origin_of(uri ? uri : ""),
                       [window] { return window->title(); }};
  route_request(context->authority, source, std::move(*request), std::move(answer), invoke);
}

AppHandle Window::app() const {
  return AppHandle(app_.lock());
}

// ---- AppHandle ------------------------------------------------------------------------------

Window* AppHandle::get_window(std::string_view label) const {
  if (!app_) {
    return nullptr;
  }
  auto it = app_->windows.find(label);
  return it == app_->windows.end() ? nullptr : it->second.get();
}

Window* AppHandle::create_window(std::string_view label) const {
  if (!app_ || !app_->context) {
    return nullptr;
  }
  if (Window* window = get_window(label)) {
    return window;
  }
  for (const WindowConfig& config : app_->context->config.windows) {
    if (config.label == label) {
      return app_->create_window(config);
    }
  }
  return nullptr;
}

TrayIcon* AppHandle::tray_by_id(std::string_view id) const {
  if (!app_) {
    return nullptr;
  }
  auto it = app_->trays.find(id);
  return it == app_->trays.end() ? nullptr : it->second.get();
}

void AppHandle::add_tray(std::unique_ptr<TrayIcon> tray) const {
  if (app_ && tray) {
    const std::string id = tray->id();
    app_->trays[id] = std::move(tray);
  }
}

void AppHandle::exit(int code) const {
  if (!app_) {
    return;
  }
  post_to_main([app = app_, code] {
    app->exit_code = code;
    gtk_main_quit();
  });
}

bool AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (!app_) {
    return false;
  }
  // The task keeps the application alive until it has run.
  post_to_main([app = app_, task = std::move(task)] { task(); });
  return true;
}

// ---- Builder --------------------------------------------------------------------------------

Builder::Builder() : app_(std::make_shared<Application>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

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
Builder& Builder::on_another_start(StartHandler handler) {
  app_->another_start = std::move(handler);
  return *this;
}

namespace {

constexpr const char* kApplicationId = "app.queltavpn.desktop";

void on_activate(GApplication*, gpointer data) {
  auto app = static_cast<std::weak_ptr<Application>*>(data)->lock();
  if (app && app->another_start) {
    app->another_start(AppHandle(app));
  }
}

void free_weak_app(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<Application>*>(data);
}

// How long a running instance may take to answer a second start's registration.
constexpr auto kRegisterTimeout = std::chrono::seconds(4);

// GLib waits 25 s for a running instance to describe itself; a stopped one never does. The
// wait is cut short from a watchdog thread, since the registration blocks this one.
bool register_bounded(GApplication* instance) {
  glib::Object<GCancellable> cancel(g_cancellable_new());
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, kRegisterTimeout, [&] { return done; })) {
      g_cancellable_cancel(cancel.get());
    }
  });
  const bool registered = g_application_register(instance, cancel.get(), nullptr);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  return registered;
}

bool name_has_owner(GApplication* instance) {
  GDBusConnection* bus = g_application_get_dbus_connection(instance);
  glib::Object<GDBusConnection> own;
  if (!bus) {
    own.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bus = own.get();
  }
  if (!bus) {
    return false;
  }
  glib::Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply.get(), "(b)", &owned);
  }
  return owned;
}

} // namespace

// A GApplication rather than a GtkApplication: the unique name is all it is for, and
// GtkApplication's start-up wants the display first and talks to the session manager or starts
// the desktop portal.
Instance Builder::claim_instance() {
  if (!app_->instance) {
    app_->instance.reset(g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS));
    // Only a second start activates the running instance: this process never runs the
    // application's own loop, which would activate it once at start.
    g_signal_connect_data(app_->instance.get(), "activate", G_CALLBACK(on_activate),
                          new std::weak_ptr<Application>(app_), free_weak_app, GConnectFlags{});
    if (register_bounded(app_->instance.get())) {
      app_->claim =
          g_application_get_is_remote(app_->instance.get()) ? Instance::Remote : Instance::Primary;
    } else {
      // No answer: whoever holds the name is running but stuck. Becoming a second primary would
      // make two owners of one tunnel.
      app_->claim = name_has_owner(app_->instance.get()) ? Instance::Unanswered : Instance::Primary;
    }
  }
  return app_->claim;
}

void Builder::hand_over() {
  if (app_->claim != Instance::Remote) {
    return;
  }
  g_application_activate(app_->instance.get());
  // The request is queued on the bus connection: out before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(app_->instance.get())) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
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

// The default icon of every window; GTK keeps its own reference.
void set_default_window_icon(const Icon& icon) {
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  glib::Object<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
  if (pixbuf) {
    gtk_window_set_default_icon(pixbuf.get());
  }
}

} // namespace

std::expected<void, std::string> Builder::run(AppContext context) {
  std::shared_ptr<Application> app = app_;
  switch (claim_instance()) {
  case Instance::Remote:
    hand_over();
    std::fflush(nullptr);
    std::_Exit(0);
  case Instance::Unanswered:
    return std::unexpected("another instance holds the session but does not answer");
  case Instance::Primary:
    break;
  }
  // Wayland lets no client place its own window: XWayland wherever there is one. GDK_BACKEND
  // still decides when it is set.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open display");
  }
  app->context.emplace(std::move(context));

  app->web_context.reset(webkit_web_context_new());
  register_app_scheme(app->web_context.get(), *app->context);
  set_default_window_icon(app->context->default_window_icon);

  app->create_windows();

  g_idle_add_full(G_PRIORITY_HIGH, run_setup, new SetupCall{app}, nullptr);
  gtk_main();

  // The exit request: end the process here, without running the program's own clean-up.
  std::fflush(nullptr);
  std::_Exit(app->exit_code);
}

} // namespace quelta::shell
