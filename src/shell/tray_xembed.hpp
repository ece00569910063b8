#pragma once

// The tray icon as a GtkStatusIcon, which an XEmbed tray host on X11 embeds. Used where no
// StatusNotifierWatcher runs.

#include "glib_ptr.hpp"

#include <functional>
#include <memory>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkStatusIcon GtkStatusIcon;

namespace quelta::shell {

// Everything the icon hears from the host. All of it runs on the main thread.
struct XembedHandlers {
  std::function<void(unsigned button, bool double_click)> press;
  std::function<void(unsigned button)> release;
  std::function<void(unsigned button, unsigned time)> popup_menu;
  std::function<void()> activate;
  std::function<void()> embedded_changed; // a host took the icon or let it go
};

class XembedIcon {
public:
  // Null where GDK does not run on X11: there is no XEmbed there.
  static std::unique_ptr<XembedIcon> create(const std::string& title, const std::string& tooltip,
                                            XembedHandlers handlers);
  ~XembedIcon();
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;

  void set_image(GdkPixbuf* image);
  bool embedded() const;
  GtkStatusIcon* status_icon() const { return icon_.get(); }

  // Whether an XEmbed tray host owns the system tray selection of the default screen now.
  static bool host_present();

  struct Target;

private:
  XembedIcon(glib::Object<GtkStatusIcon> icon, std::unique_ptr<Target> target);
  glib::Object<GtkStatusIcon> icon_;
  std::unique_ptr<Target> target_;
};

} // namespace quelta::shell
