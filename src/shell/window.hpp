#pragma once

// A top-level window with its web view, its placement queries and its events.

#include "shell/context.hpp"
#include "shell/op.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace quelta::shell {

class AppHandle;
class Application;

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

struct WindowEvent {
  enum class Kind { Focused, Moved, CloseRequested, Destroyed };
  Kind kind;
  bool focused = false; // for Focused
};

// What a window reports to its owner, by the window's label. Must outlive the window.
struct WindowHooks {
  std::function<void(const std::string& label, const WindowEvent& event)> on_event;
  std::function<void(const std::string& label, JSCValue* message, WebKitScriptMessageReply* reply)>
      on_page_call;
};

// A top-level window with its web view. Lives on the main thread; GTK owns the widgets.
class Window {
public:
  const std::string& label() const { return label_; }
  std::string title() const;

  bool is_visible() const;
  // None before the window has a native window, or where GDK knows no monitor for it.
  std::optional<Monitor> current_monitor() const;
  Op<PhysicalSize> outer_size() const;
  void set_position(PhysicalPosition position);
  void show();
  void hide();
  void set_focus();

  GtkWidget* widget() const { return widget_; }
  WebKitWebView* web_view() const { return view_; }
  // The application that holds the window; empty for a window of none.
  AppHandle app() const;

private:
  friend class Application;
  friend std::unique_ptr<Window> create_window(WebKitWebContext*, const WindowConfig&,
                                               const WindowHooks&);
  Window(std::string label, GtkWidget* widget, WebKitWebView* view)
      : label_(std::move(label)), widget_(widget), view_(view) {}

  std::string label_;
  GtkWidget* widget_;
  WebKitWebView* view_;
  std::weak_ptr<Application> app_;
};

// Builds the window `config` describes on `web_context`, hidden, and starts its page load.
// Page calls to the handler named "ipc" and the window's events go to `hooks`.
std::unique_ptr<Window> create_window(WebKitWebContext* web_context, const WindowConfig& config,
                                      const WindowHooks& hooks);

} // namespace quelta::shell
