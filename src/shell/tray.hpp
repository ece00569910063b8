#pragma once

// The tray icon with its menu, on GtkStatusIcon, and the decoded images it shows.

#include "glib_ptr.hpp"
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
  std::shared_ptr<GdkPixbuf> pixbuf_;
};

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

// A menu is a toplevel of its own: destroyed, not only released.
struct MenuDestroy {
  void operator()(GtkWidget* menu) const;
};

class TrayIcon {
public:
  const std::string& id() const { return id_; }
  Op<> set_icon(const std::optional<Image>& image);
  GtkStatusIcon* status_icon() const { return icon_.get(); }

private:
  friend class TrayIconBuilder;
  friend struct TrayAccess;
  TrayIcon(std::string id, GtkStatusIcon* icon) : id_(std::move(id)), icon_(icon) {}
  std::string id_;
  glib::Object<GtkStatusIcon> icon_;
  std::unique_ptr<GtkWidget, MenuDestroy> menu_;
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

} // namespace quelta::shell
