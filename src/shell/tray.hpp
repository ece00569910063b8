#pragma once

// The tray icon with its menu, and the decoded images it shows. It takes the form the desktop
// shows: a StatusNotifierItem while a StatusNotifierWatcher runs on the session bus
// (shell/tray_sni), an XEmbed icon otherwise (shell/tray_xembed), and follows the watcher as it
// comes and goes.

#include "shell/op.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace quelta::shell {

class AppHandle;

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick };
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
  std::shared_ptr<GdkPixbuf> pixbuf_;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

using MenuEventHandler = std::function<void(AppHandle, const MenuEvent&)>;
using TrayEventHandler = std::function<void(AppHandle, const TrayIconEvent&)>;
using TrayLostHandler = std::function<void(AppHandle)>;

class TrayIcon {
public:
  ~TrayIcon();
  const std::string& id() const;
  void set_icon(const std::optional<Image>& image);
  // Whether a tray host shows the icon now, in either form.
  bool shown() const;
  // Whether a StatusNotifierItem host shows the icon's menu now: the host draws it and takes the
  // focus, as the program's own pop-ups do.
  bool menu_open() const;
  // The XEmbed icon while that form is in use; null otherwise.
  GtkStatusIcon* status_icon() const;

  struct Impl;

private:
  friend class TrayIconBuilder;
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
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
  // Called each time no tray shows the icon any more after one did; the shell has then said so
  // on standard error.
  TrayIconBuilder& on_lost(TrayLostHandler handler);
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
  TrayLostHandler on_lost_;
};

} // namespace quelta::shell
