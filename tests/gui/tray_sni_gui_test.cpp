// The shell's tray as a StatusNotifierItem, in this process, on the display of
// tests/gui/gui-session (which also runs an XEmbed tray host) and against the fake watcher,
// which main starts before the shell. The tests run inside the shell's event loop, in order,
// and pump it while a host's calls (tests/support/sni_probe.hpp) run on another thread.
#include "app.hpp"
#include "shell/application.hpp"

#include "support/main_loop.hpp"
#include "support/pulse.hpp"
#include "support/sni_probe.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::pump_for;
using test::pump_until;
using test::sni::Pixmap;
using test::sni::Probe;
using test::sni::WatcherProcess;

shell::AppHandle g_app;
VpnFlag g_flag;
std::unique_ptr<WatcherProcess> g_watcher;

// Runs a host's call on another thread while this one serves the item.
template <class F> auto off_main(F f) {
  auto future = std::async(std::launch::async, std::move(f));
  pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
  return future.get();
}

shell::Window& main_window() {
  shell::Window* window = g_app.get_window("main");
  if (!window) {
    ADD_FAILURE() << "window main is gone";
    std::abort();
  }
  return *window;
}

bool visible() {
  return main_window().is_visible();
}

shell::TrayIcon& tray() {
  shell::TrayIcon* icon = g_app.tray_by_id("main");
  if (!icon) {
    ADD_FAILURE() << "tray icon main is gone";
    std::abort();
  }
  return *icon;
}

std::optional<Pixmap::Look> item_look(Probe& probe, const test::sni::Target& item) {
  auto pixmaps = off_main([&] { return probe.pixmaps(item); });
  if (!pixmaps || pixmaps->size() != 1 || !(*pixmaps)[0].well_formed()) {
    return std::nullopt;
  }
  return (*pixmaps)[0].look();
}

std::string origin() {
  GdkWindow* gdk = gtk_widget_get_window(main_window().widget());
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  return std::to_string(x) + "," + std::to_string(y);
}

TEST(TraySniGui, TheItemRegistersAndItsPixmapsFollowTheFlag) {
  ASSERT_TRUE(g_watcher && g_watcher->started());
  ASSERT_TRUE(pump_until(visible, 10s));
  // The item registers from this thread's loop: read the watcher's record only after that.
  ASSERT_TRUE(pump_until([] { return tray().shown(); }, 5s));
  EXPECT_TRUE(g_watcher->next_line().starts_with("registered "));
  EXPECT_EQ(tray().status_icon(), nullptr) << "an XEmbed icon besides the item";

  Probe probe;
  auto item = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(item);
  EXPECT_EQ(off_main([&] { return probe.string_property(*item, "Title"); }), "QueltaVPN");
  auto pixmaps = off_main([&] { return probe.pixmaps(*item); });
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(pixmaps->size(), 1u);
  EXPECT_EQ((*pixmaps)[0].width, 44);
  EXPECT_EQ((*pixmaps)[0].height, 44);
  ASSERT_TRUE((*pixmaps)[0].well_formed());
  EXPECT_TRUE((*pixmaps)[0].look().grey());
  EXPECT_GT((*pixmaps)[0].look().opaque, 100);

  const test::sni::SignalCount new_icons(probe.connection(), *item, "org.kde.StatusNotifierItem",
                                         "NewIcon");

  g_flag.value->store(true);
  ASSERT_TRUE(pump_until(
      [&] {
        auto look = item_look(probe, *item);
        return look && !look->grey();
      },
      2s));
  // The two pulse images alternate every 800 ms, and the host hears of each.
  const int signals_before = new_icons();
  const int changes = test::expect_pulse([&]() -> std::optional<double> {
    auto look = item_look(probe, *item);
    if (!look) {
      return std::nullopt;
    }
    EXPECT_FALSE(look->grey()) << "the icon went grey while connected";
    return look->luminance;
  });
  EXPECT_GE(new_icons() - signals_before, changes);

  g_flag.value->store(false);
  EXPECT_TRUE(pump_until(
      [&] {
        auto look = item_look(probe, *item);
        return look && look->grey();
      },
      2s));
}

TEST(TraySniGui, ActivateTogglesTheWindowAndOtherClicksDoNot) {
  ASSERT_TRUE(pump_until(visible, 5s));
  Probe probe;
  auto item = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(item);

  // Moved elsewhere while shown, as a user drags it.
  gdk_window_move(gtk_widget_get_window(main_window().widget()), 10, 10);
  EXPECT_TRUE(pump_until([] { return origin() == "10,10"; }, 3s)) << origin();
  EXPECT_TRUE(off_main([&] { return probe.click(*item, "Activate"); }));
  EXPECT_TRUE(pump_until([] { return !visible(); }, 3s)) << "Activate did not hide the window";

  EXPECT_TRUE(off_main([&] { return probe.click(*item, "SecondaryActivate"); }));
  pump_for(500ms);
  EXPECT_FALSE(visible()) << "a middle click showed the window";

  EXPECT_TRUE(off_main([&] { return probe.click(*item, "Activate"); }));
  ASSERT_TRUE(pump_until(visible, 3s)) << "Activate did not show the window";
  EXPECT_TRUE(pump_until([] { return origin() == "904,136"; }, 3s)) << origin();
}

bool active() {
  return gtk_window_is_active(GTK_WINDOW(main_window().widget()));
}

// Another toplevel of this process takes the focus, as a host's menu or another program does.
GtkWidget* focus_elsewhere() {
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(other), 100, 100);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  return other;
}

TEST(TraySniGui, TheHostsMenuKeepsTheWindowUntilItCloses) {
  Probe probe;
  auto item = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(item);
  if (!visible()) {
    EXPECT_TRUE(off_main([&] { return probe.click(*item, "Activate"); }));
  }
  ASSERT_TRUE(pump_until(visible, 3s));
  gtk_window_present(GTK_WINDOW(main_window().widget()));
  ASSERT_TRUE(pump_until(active, 5s));

  // A right click: the host asks for the menu, draws it and takes the focus.
  EXPECT_TRUE(off_main([&] { return probe.menu_about_to_show(*item); }));
  EXPECT_TRUE(off_main([&] { return probe.menu_event(*item, 0, "opened"); }));
  GtkWidget* menu = focus_elsewhere();
  pump_for(1500ms);
  EXPECT_TRUE(visible()) << "the host's menu hid the window";

  EXPECT_TRUE(off_main([&] { return probe.menu_event(*item, 0, "closed"); }));
  gtk_widget_destroy(menu);
  gtk_window_present(GTK_WINDOW(main_window().widget()));
  ASSERT_TRUE(pump_until(active, 5s));
  GtkWidget* other = focus_elsewhere();
  EXPECT_TRUE(pump_until([] { return !visible(); }, 5s)) << "a focus loss after the menu closed";
  gtk_widget_destroy(other);
}

// The program's own menu, as a popup window of this process, while one is mapped.
GtkWidget* mapped_menu_window() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (gtk_widget_get_mapped(w) && GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w)))) {
      found = w;
    }
  }
  g_list_free(all);
  return found;
}

TEST(TraySniGui, ContextMenuOpensTheMenuWhereTheHostSays) {
  Probe probe;
  auto item = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(item);
  EXPECT_TRUE(off_main([&] { return probe.context_menu(*item, 300, 200); }));
  ASSERT_TRUE(pump_until([] { return mapped_menu_window() != nullptr; }, 3s)) << "no menu";
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(mapped_menu_window()), &x, &y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(300, 200));
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_bin_get_child(GTK_BIN(mapped_menu_window()))));
  EXPECT_TRUE(pump_until([] { return mapped_menu_window() == nullptr; }, 3s));
}

TEST(TraySniGui, TheXembedIconStandsInWhileNoWatcherRuns) {
  g_watcher->stop();
  ASSERT_TRUE(pump_until(
      [] {
        GtkStatusIcon* icon = tray().status_icon();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return icon && gtk_status_icon_is_embedded(icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
      },
      5s))
      << "no XEmbed icon after the watcher went";
  EXPECT_TRUE(tray().shown());

  g_watcher = std::make_unique<WatcherProcess>(FAKE_SNI_WATCHER);
  ASSERT_TRUE(g_watcher->started());
  EXPECT_TRUE(pump_until([] { return tray().status_icon() == nullptr; }, 5s))
      << "the XEmbed icon stayed beside the item";
  EXPECT_TRUE(tray().shown());
  EXPECT_TRUE(g_watcher->next_line().starts_with("registered "));
}

} // namespace
} // namespace quelta

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using namespace quelta;
  // The watcher first: the tray chooses its form when it is built.
  g_watcher = std::make_unique<WatcherProcess>(FAKE_SNI_WATCHER);
  StartHooks hooks;
  hooks.before_setup = [](shell::AppHandle app) {
    g_app = app;
    g_idle_add(
        [](gpointer) -> gboolean {
          const int status = RUN_ALL_TESTS();
          g_watcher.reset();
          std::fflush(nullptr);
          std::_Exit(status);
        },
        nullptr);
  };
  start(g_flag, std::move(hooks));
  std::fprintf(stderr, "the shell did not start: another instance runs\n");
  return 1;
}
