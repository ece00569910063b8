#pragma once

// The tray icon as a StatusNotifierItem: one object on the session bus, announced to the
// StatusNotifierWatcher whenever one runs, with its menu over com.canonical.dbusmenu. Hosts on
// GNOME (AppIndicator), KDE Plasma and most Wayland panels show these; they never show XEmbed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GDBusConnection GDBusConnection;

namespace quelta::shell {

inline constexpr const char* kSniWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kSniItemPath = "/StatusNotifierItem";
inline constexpr const char* kSniMenuPath = "/MenuBar";

struct SniMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

// Everything the item hears from the host. All of it runs on the main thread.
struct SniHandlers {
  std::function<void()> activate;           // primary click
  std::function<void()> secondary_activate; // middle click
  // The host wants the item to show its own menu, at x, y on the screen.
  std::function<void(int x, int y)> context_menu;
  std::function<void(const std::string& id)> menu_item;
  // True while a watcher has taken the item and reports a host that shows items; false when
  // none runs, it went away or it has no host. The first answer comes after the name watch has
  // settled, so "false" there is a fact, not a guess. Told again only when it changes.
  std::function<void(bool)> hosted;
};

class SniItem {
public:
  // Exports the item and its menu on `connection` and follows the watcher's name from then on.
  static std::unique_ptr<SniItem> create(GDBusConnection* connection, std::string id,
                                         std::string title, std::vector<SniMenuItem> menu,
                                         SniHandlers handlers);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Shows `image` (null: no image) and tells the host so.
  void set_image(GdkPixbuf* image);
  bool hosted() const;
  // Whether the host shows the item's menu now (it draws the menu itself and takes the focus).
  bool menu_open() const;

  struct State;

private:
  explicit SniItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One pixmap as IconPixmap carries it: ARGB32, network byte order, rows top to bottom.
std::vector<std::uint8_t> argb32_pixels(GdkPixbuf* image);

} // namespace quelta::shell
