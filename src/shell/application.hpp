#pragma once

// The desktop shell on GTK 3 and WebKitGTK: the application with its windows, the tray icon and
// its menu, main-thread tasks, and the builder that start-up configures.

#include "commands/dispatch.hpp"
#include "shell/context.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _WebKitWebView WebKitWebView;

namespace quelta::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

template <class T = void> using Op = std::expected<T, std::string>;

struct WindowEvent {
  enum class Kind {
    Focused,
    Resized,
    Moved,
    CloseRequested,
    Destroyed,
    ScaleFactorChanged,
    ThemeChanged,
    DragDrop,
  };
  Kind kind;
  bool focused = false; // for Focused
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct MenuEvent {
  std::string id;
};

// A decoded image, ready for the tray.
class Image {
public:
  static Op<Image> from_png(std::span<const std::uint8_t> bytes);
  GdkPixbuf* pixbuf() const { return pixbuf_.get(); }

private:
  struct Unref {
    void operator()(GdkPixbuf* p) const;
  };
  std::shared_ptr<GdkPixbuf> pixbuf_;
};

class Application;

// A top-level window with its web view. Lives on the main thread.
class Window {
public:
  const std::string& label() const { return label_; }
  std::string title() const;

  Op<bool> is_visible() const;
  Op<std::optional<Monitor>> current_monitor() const;
  Op<PhysicalSize> outer_size() const;
  Op<> set_position(PhysicalPosition position);
  Op<> show();
  Op<> hide();
  Op<> set_focus();

  GtkWidget* widget() const { return widget_; }
  WebKitWebView* web_view() const { return view_; }

private:
  friend class Application;
  Window(std::string label, GtkWidget* widget, WebKitWebView* view)
      : label_(std::move(label)), widget_(widget), view_(view) {}

  std::string label_;
  GtkWidget* widget_;
  WebKitWebView* view_;
};

class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

using MenuEventHandler = std::function<void(AppHandle, const MenuEvent&)>;
using TrayEventHandler = std::function<void(AppHandle, const TrayIconEvent&)>;

class TrayIcon {
public:
  const std::string& id() const { return id_; }
  Op<> set_icon(const std::optional<Image>& image);
  GtkStatusIcon* status_icon() const { return icon_; }

private:
  friend class TrayIconBuilder;
  friend struct TrayAccess;
  TrayIcon(std::string id, GtkStatusIcon* icon) : id_(std::move(id)), icon_(icon) {}
  std::string id_;
  GtkStatusIcon* icon_;
  GtkWidget* menu_ = nullptr;
  std::optional<Image> image_;
  MenuEventHandler on_menu;
  TrayEventHandler on_event;
  bool menu_on_left_click = true;
};

class TrayIconBuilder {
public:
  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
  TrayIconBuilder& icon(Image image);
  TrayIconBuilder& tooltip(std::string text);
  TrayIconBuilder& menu(Menu menu);
  TrayIconBuilder& show_menu_on_left_click(bool on);
  TrayIconBuilder& on_menu_event(MenuEventHandler handler);
  TrayIconBuilder& on_tray_icon_event(TrayEventHandler handler);
  // Creates the icon and registers it with the application under its id.
  Op<> build(const AppHandle& app);

private:
  std::string id_;
  std::optional<Image> icon_;
  std::string tooltip_;
  std::optional<Menu> menu_;
  bool menu_on_left_click_ = true;
  MenuEventHandler on_menu_;
  TrayEventHandler on_event_;
};

// A cheap, copyable reference to the one application; valid on any thread, but windows and
// tray icons are only touched on the main thread.
class AppHandle {
public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  Window* get_window(std::string_view label) const;
  TrayIcon* tray_by_id(std::string_view id) const;
  // Asks the event loop to stop; the process then ends with `code`.
  void exit(int code) const;
  // Queues `task` for the main thread; false when it cannot be delivered.
  bool run_on_main_thread(std::function<void()> task) const;

  Application* get() const { return app_.get(); }

private:
  std::shared_ptr<Application> app_;
};

using InvokeHandler = std::function<bool(const CommandContext&, Call&&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(AppHandle)>;

class Builder {
public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& manage(std::unique_ptr<AppState> state);
  Builder& manage(VpnFlag flag);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the application from `context`, creates its windows, runs the setup hook once the
  // event loop is ready and runs the loop. Returns only on a failure to start; an exit request
  // ends the process.
  std::expected<void, std::string> run(AppContext context);

private:
  std::shared_ptr<Application> app_;
};

} // namespace quelta::shell
