/*
 * Decodes PNG icons and runs the tray icon, which shows either as a StatusNotifierItem on the
 * session bus or, when no host takes it, as an XEmbed status icon. The builder copies its settings
 * into `TrayIcon::Impl`, hands the icon to the application and then starts it, so the object
 * already has its owner when host callbacks begin. `Impl` owns the GTK menu, the menu entries
 * mirrored for the bus form, both backends and the user's handlers. It follows whether either form
 * is visible and reports a loss through `on_lost`, giving an XEmbed host a grace period first.
 */
#include "shell/tray.hpp"

#include "glib_ptr.hpp"
#include "shell/application.hpp"
#include "shell/tray_sni.hpp"
#include "shell/tray_xembed.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace quelta::shell {

// Returns the decoded image or a message; a PNG that cannot be decoded never yields an empty
// Image.
Op<Image> Image::from_png(std::span<const std::uint8_t> bytes) {
  glib::Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) {
    return std::unexpected("no PNG decoder");
  }
  GError* raw_error = nullptr;
  // `close` must succeed too: the loader finishes decoding only when closed, and `&&` skips it if
  // `write` already failed.
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw_error) &&
            gdk_pixbuf_loader_close(loader.get(), &raw_error);
  // Wrapped here so the GError is freed on every return path below.
  glib::Error error(raw_error);
  if (!ok) {
    // Closes the loader after a failed write so it is not finalised while still open; the error
    // from this close is discarded.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return std::unexpected(error ? error->message : "PNG cannot be decoded");
  }
  // The loader owns this pixbuf; the reference taken below lets the Image keep it after the loader
  // is freed.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) {
    return std::unexpected("PNG cannot be decoded");
  }
  Image image;
  // Copies of the Image share one pixbuf through the shared_ptr, unreferenced when the last copy
  // goes.
  image.pixbuf_ = std::shared_ptr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)), glib::ObjectUnref{});
  return image;
}

namespace {

// The icon's own id with the desktop: stable across runs, as hosts that remember items expect.
constexpr const char* kItemId = "app.queltavpn.desktop";

// How long an XEmbed host may take to embed the icon before the tray counts as lost.
constexpr guint kXembedGrace = 2000; // ms

// A menu is a toplevel of its own: destroyed, not only released.
void destroy_menu(GtkWidget* menu) {
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

// X button numbers: 1 is Left, 2 is Middle, and every other value, 3 included, is reported as
// Right.
TrayIconEvent::Button button_of(unsigned button) {
  switch (button) {
  case 1:
    return TrayIconEvent::Button::Left;
  case 2:
    return TrayIconEvent::Button::Middle;
  default:
    return TrayIconEvent::Button::Right;
  }
}

} // namespace

struct TrayIcon::Impl {
  AppHandle app;
  std::string id;
  std::string tooltip;
  std::optional<Image> image;
  std::vector<SniMenuItem> entries;
  // Built only when the builder was given a menu; `popup_menu` and `popup_menu_at` do nothing
  // while it is null.
  Owner<GtkWidget, destroy_menu> menu; // popped up by the XEmbed icon and ContextMenu
  bool menu_on_left_click = true;
  MenuEventHandler on_menu;
  TrayEventHandler on_event;
  std::unique_ptr<SniItem> sni;
  std::unique_ptr<XembedIcon> xembed;
  TrayLostHandler on_lost;
  bool said_no_tray = false;
  // Compared with `shown_now()` so `update` reacts only to a change of visibility.
  bool was_shown = false; // as last seen by `update`
  // Once true it stays true, which keeps `say_if_no_tray` silent for the rest of the run.
  bool ever_shown = false;
  // Zero means no timeout is pending; the timeout callback resets it to zero.
  guint loss_check = 0; // a pending look after an XEmbed host had time to take the icon

  // The pending timeout holds a raw `this`, so it must be removed before the Impl goes.
  ~Impl() {
    if (loss_check) {
      g_source_remove(loss_check);
    }
  }

  // One per menu entry, allocated in `build_menu` and freed by `free_menu_choice` when the entry's
  // signal handler is disconnected.
  struct MenuChoice {
    Impl* tray;
    std::string id;
  };

  void emit(TrayIconEvent event) {
    if (on_event) {
      on_event(app, event);
    }
  }

  void choose(const std::string& item) {
    if (on_menu) {
      on_menu(app, MenuEvent{item});
    }
  }

  GdkPixbuf* pixbuf() const { return image ? image->pixbuf() : nullptr; }

  // With an XEmbed icon the menu is placed beside it through GTK's status-icon position function;
  // otherwise GTK places it at the pointer.
  void popup_menu(unsigned button, unsigned time) {
    if (!menu) {
      return;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu.get()), nullptr, nullptr,
                   xembed ? gtk_status_icon_position_menu : nullptr,
                   xembed ? xembed->status_icon() : nullptr, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  struct Point {
    int x;
    int y;
  };
  // Kept in the Impl rather than on the stack because the position function receives its address,
  // not a copy.
  Point menu_at{0, 0};

  // Where the host asked for it, as its ContextMenu call says.
  void popup_menu_at(int x, int y) {
    if (!menu) {
      return;
    }
    menu_at = {x, y};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(
        GTK_MENU(menu.get()), nullptr, nullptr,
        [](GtkMenu*, gint* px, gint* py, gboolean* push_in, gpointer data) {
          const Point* at = static_cast<const Point*>(data);
          *px = at->x;
          *py = at->y;
          *push_in = TRUE;
        },
        &menu_at, 0, gtk_get_current_event_time());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Fills `entries` for the bus form and the GTK menu for the others. It runs before `start`, so
  // `SniItem::create` receives the full list.
  void build_menu(const Menu& items) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const MenuItem& item : items.items) {
      entries.push_back({item.id, item.text, item.enabled});
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_entry),
                            new MenuChoice{this, item.id}, free_menu_choice, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
      gtk_widget_show(entry);
    }
    // `g_object_ref_sink` turns the menu's floating reference into an owned one, which
    // `destroy_menu` later destroys and releases.
    menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu)));
  }

  static void on_menu_entry(GtkMenuItem*, gpointer data) {
    auto* choice = static_cast<MenuChoice*>(data);
    choice->tray->choose(choice->id);
  }
  static void free_menu_choice(gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }

  // The first answer of the watcher's name watch decides the form; until then nothing shows.
  void start() {
    // Without a session bus there is no bus form; `sni` stays null and the code below falls back
    // to XEmbed at once.
    glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) {
      // The five handlers, in order: primary activation, secondary activation, a context-menu
      // request with coordinates, a chosen menu item, and a change of whether a host holds the
      // item.
      sni = SniItem::create(bus.get(), kItemId, tooltip, entries,
                            SniHandlers{
                                // A host's primary activation is the left button's release.
                                [this] {
                                  emit({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                                        TrayIconEvent::ButtonState::Up});
                                },
                                [this] {
                                  emit({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle,
                                        TrayIconEvent::ButtonState::Up});
                                },
                                [this](int x, int y) { popup_menu_at(x, y); },
                                [this](const std::string& item) { choose(item); },
                                [this](bool hosted) { on_hosted(hosted); },
                            });
    }
    if (sni) {
      sni->set_image(pixbuf());
    } else {
      on_hosted(false);
    }
  }

  // A host taking the bus item drops the XEmbed icon; losing the host creates one only if none
  // exists yet.
  void on_hosted(bool hosted) {
    if (hosted) {
      xembed.reset();
    } else if (!xembed) {
      use_xembed();
    }
    say_if_no_tray();
    update();
  }

  // Follows whether any tray shows the icon. A loss counts once an XEmbed host, where one
  // runs, had its time to take the icon in the other form.
  void update() {
    // Trace: shown, then the bus host leaves while an XEmbed host runs; `now` is false, so a 2000
    // ms check is scheduled. If the icon is still unseen then, `lost` runs; with no XEmbed host it
    // runs at once.
    const bool now = shown_now();
    ever_shown = ever_shown || now;
    if (now == was_shown) {
      return;
    }
    was_shown = now;
    // Becoming visible needs no action; only a transition to hidden can count as a loss.
    if (now) {
      return;
    }
    if (xembed && XembedIcon::host_present()) {
      // At most one check is pending; further drops during the grace period reuse it.
      if (!loss_check) {
        loss_check = g_timeout_add(
            kXembedGrace,
            [](gpointer data) -> gboolean {
              auto* self = static_cast<Impl*>(data);
              self->loss_check = 0;
              // Rechecked because the icon may have been embedded, or reshown and hidden again,
              // while the timeout waited.
              if (!self->shown_now() && !self->was_shown) {
                self->lost();
              }
              return G_SOURCE_REMOVE;
            },
            this);
      }
      return;
    }
    lost();
  }

  // Runs on each shown-to-hidden transition that survives the grace period, so it can fire more
  // than once per run.
  void lost() {
    std::fprintf(stderr, "QueltaVPN: the system tray went away; the window is shown until a tray "
                         "icon appears again\n");
    if (on_lost) {
      on_lost(app);
    }
  }

  bool shown_now() const { return (sni && sni->hosted()) || (xembed && xembed->embedded()); }

  // The five handlers: a press (with a double-click flag) reported as Down, a release reported as
  // Up, a menu request, a left-click activation and a change of embedding. If creation fails,
  // `xembed` stays null.
  void use_xembed() {
    xembed = XembedIcon::create(
        tooltip, tooltip,
        XembedHandlers{
            [this](unsigned button, bool twice) {
              emit({twice ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click,
                    button_of(button), TrayIconEvent::ButtonState::Down});
            },
            [this](unsigned button) {
              emit({TrayIconEvent::Kind::Click, button_of(button), TrayIconEvent::ButtonState::Up});
            },
            [this](unsigned button, unsigned time) { popup_menu(button, time); },
            [this] {
              // Left-click activation opens the menu as button 1 only when the builder allowed it.
              if (menu_on_left_click) {
                popup_menu(1, gtk_get_current_event_time());
              }
            },
            [this] { update(); },
        });
    if (xembed) {
      xembed->set_image(pixbuf());
    }
  }

  // Without any tray at start the window is the only way in: the user should know why it stays.
  void say_if_no_tray() {
    // Silent if a tray was ever seen, the bus item is hosted or any XEmbed host is running, and it
    // prints at most once.
    if (said_no_tray || ever_shown || (sni && sni->hosted()) || XembedIcon::host_present()) {
      return;
    }
    said_no_tray = true;
    std::fprintf(stderr, "QueltaVPN: no system tray was found; the window stays shown until a "
                         "tray icon appears\n");
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::id() const {
  return impl_->id;
}

// A null image clears the icon: `pixbuf()` then returns null to whichever forms exist.
void TrayIcon::set_icon(const std::optional<Image>& image) {
  impl_->image = image;
  if (impl_->sni) {
    impl_->sni->set_image(impl_->pixbuf());
  }
  if (impl_->xembed) {
    impl_->xembed->set_image(impl_->pixbuf());
  }
}

bool TrayIcon::shown() const {
  return impl_->shown_now();
}

// Reports only the bus form's menu; the GTK menu popped up for XEmbed is not tracked here.
bool TrayIcon::menu_open() const {
  return impl_->sni && impl_->sni->menu_open();
}

GtkStatusIcon* TrayIcon::status_icon() const {
  return impl_->xembed ? impl_->xembed->status_icon() : nullptr;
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
TrayIconBuilder& TrayIconBuilder::on_lost(TrayLostHandler handler) {
  on_lost_ = std::move(handler);
  return *this;
}

// Fails only without an application. The callbacks capture the Impl's address, which stays fixed
// because the TrayIcon keeps it behind a unique_ptr.
Op<> TrayIconBuilder::build(const AppHandle& handle) {
  if (!handle.get()) {
    return std::unexpected("no application");
  }
  auto impl = std::make_unique<TrayIcon::Impl>();
  impl->app = handle;
  impl->id = id_;
  impl->tooltip = tooltip_;
  impl->image = icon_;
  impl->menu_on_left_click = menu_on_left_click_;
  impl->on_menu = std::move(on_menu_);
  impl->on_event = std::move(on_event_);
  impl->on_lost = std::move(on_lost_);
  if (menu_) {
    impl->build_menu(*menu_);
  }
  // Taken before `impl` is moved into the TrayIcon so `start` can run after the application owns
  // it.
  TrayIcon::Impl* raw = impl.get();
  handle.add_tray(std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl))));
  // Started only after `add_tray`, so host callbacks never reach an icon that has no owner yet.
  raw->start();
  return {};
}

} // namespace quelta::shell
