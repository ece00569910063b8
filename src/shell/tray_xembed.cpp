/*
 * Wraps a GtkStatusIcon so that an XEmbed tray host on X11 can embed the program's icon, and
 * passes the icon's clicks, menu requests and embedding changes on to the caller's handlers.
 * create moves the handlers into a heap Target and connects every signal with that Target's raw
 * pointer as data. The XembedIcon then owns both the icon and the Target, so the pointer stays
 * valid for as long as the signals are connected.
 */
#include "shell/tray_xembed.hpp"

#include <gtk/gtk.h>

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <gdk/gdkx.h>

#include <string>

namespace quelta::shell {

struct XembedIcon::Target {
  XembedHandlers handlers;
};

namespace {

using Target = XembedIcon::Target;

// GtkStatusIcon is deprecated in GTK 3, so deprecation warnings stay off from here to the matching
// end macro.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->handlers.press) {
    // GTK reports double and triple clicks as their own event types after the single presses, so
    // either one counts as a double click here.
    target->handlers.press(event->button,
                           event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS);
  }
  // FALSE leaves the event unhandled, so the icon's default handling still runs after the handler.
  return FALSE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->handlers.release) {
    target->handlers.release(event->button);
  }
  return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint button, guint32 time, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->handlers.popup_menu) {
    target->handlers.popup_menu(button, time);
  }
}

void on_activate(GtkStatusIcon*, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->handlers.activate) {
    target->handlers.activate();
  }
}

void on_embedded(GObject*, GParamSpec*, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->handlers.embedded_changed) {
    target->handlers.embedded_changed();
  }
}

} // namespace

XembedIcon::XembedIcon(glib::Object<GtkStatusIcon> icon, std::unique_ptr<Target> target)
    : icon_(std::move(icon)), target_(std::move(target)) {}

std::unique_ptr<XembedIcon> XembedIcon::create(const std::string& title, const std::string& tooltip,
                                               XembedHandlers handlers) {
  // XEmbed exists only on X11, so under any other GDK backend no icon is made and the caller gets
  // null.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return nullptr;
  }
  glib::Object<GtkStatusIcon> owned(gtk_status_icon_new());
  GtkStatusIcon* icon = owned.get();
  // The handlers live on the heap, so the address given to each signal below stays fixed after the
  // unique_ptr moves into the XembedIcon.
  auto target = std::make_unique<Target>(Target{std::move(handlers)});
  if (!tooltip.empty()) {
    gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
  }
  gtk_status_icon_set_title(icon, title.c_str());
  Target* raw = target.get();
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), raw);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), raw);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), raw);
  g_signal_connect(icon, "activate", G_CALLBACK(on_activate), raw);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded), raw);
  gtk_status_icon_set_visible(icon, TRUE);
  return std::unique_ptr<XembedIcon>(new XembedIcon(std::move(owned), std::move(target)));
}

XembedIcon::~XembedIcon() {
  // Hidden first: the host drops its socket at once, not whenever the last reference goes.
  g_signal_handlers_disconnect_by_data(icon_.get(), target_.get());
  gtk_status_icon_set_visible(icon_.get(), FALSE);
}

void XembedIcon::set_image(GdkPixbuf* image) {
  gtk_status_icon_set_from_pixbuf(icon_.get(), image);
}

bool XembedIcon::embedded() const {
  return gtk_status_icon_is_embedded(icon_.get());
}

bool XembedIcon::host_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) {
    return false;
  }
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // A tray host announces itself by owning the selection named after the screen number, for
  // example _NET_SYSTEM_TRAY_S0 for screen 0.
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // XInternAtom with False creates the atom if it is missing, and an owner of 0 means that no host
  // holds the selection.
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != 0;
}

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace quelta::shell
