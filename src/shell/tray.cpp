#include "shell/tray.hpp"

#include "shell/application.hpp"

#include <gtk/gtk.h>

namespace quelta::shell {

void MenuDestroy::operator()(GtkWidget* menu) const {
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

Op<Image> Image::from_png(std::span<const std::uint8_t> bytes) {
  glib::Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) {
    return std::unexpected("no PNG decoder");
  }
  GError* raw_error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw_error) &&
            gdk_pixbuf_loader_close(loader.get(), &raw_error);
  glib::Error error(raw_error);
  if (!ok) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return std::unexpected(error ? error->message : "PNG cannot be decoded");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) {
    return std::unexpected("PNG cannot be decoded");
  }
  Image image;
  image.pixbuf_ = std::shared_ptr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)), glib::ObjectUnref{});
  return image;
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
  static GtkWidget* menu(TrayIcon& tray) { return tray.menu_.get(); }
  static bool menu_on_left_click(TrayIcon& tray) { return tray.menu_on_left_click; }
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

Op<> TrayIcon::set_icon(const std::optional<Image>& image) {
  image_ = image;
  if (image && image->pixbuf()) {
    gtk_status_icon_set_from_pixbuf(icon_.get(), image->pixbuf());
  } else {
    gtk_status_icon_set_from_pixbuf(icon_.get(), nullptr);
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
  AppHandle app;
  std::string id;
};

struct MenuTarget {
  AppHandle app;
  std::string tray_id;
  std::string item_id;
};

TrayIcon* find_tray(const AppHandle& app, std::string_view id) {
  return app.tray_by_id(id);
}

void emit_tray_event(TrayTarget* target, TrayIconEvent event) {
  if (TrayIcon* tray = find_tray(target->app, target->id)) {
    TrayAccess::emit(*tray, target->app, event);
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
  TrayAccess::emit_menu(*tray, target->app, MenuEvent{target->item_id});
}

void free_tray_target(gpointer data, GClosure*) {
  delete static_cast<TrayTarget*>(data);
}
void free_menu_target(gpointer data, GClosure*) {
  delete static_cast<MenuTarget*>(data);
}

} // namespace

Op<> TrayIconBuilder::build(const AppHandle& handle) {
  if (!handle.get()) {
    return std::unexpected("no application");
  }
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
                            new MenuTarget{handle, id_, item.id}, free_menu_target,
                            GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
    }
    tray->menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  }
  const auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(status, signal, callback, new TrayTarget{handle, id_}, free_tray_target,
                          GConnectFlags{});
  };
  connect("button-press-event", G_CALLBACK(on_tray_press));
  connect("button-release-event", G_CALLBACK(on_tray_release));
  connect("popup-menu", G_CALLBACK(popup_tray_menu));
  connect("activate", G_CALLBACK(on_tray_activate));
  gtk_status_icon_set_visible(status, TRUE);
  handle.add_tray(std::move(tray));
  return {};
}

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace quelta::shell
