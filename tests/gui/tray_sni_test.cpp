// The StatusNotifierItem against the fake watcher on a private session bus, seen from the host's
// side (tests/support/sni_probe.hpp): registration, the host coming and going, pixmaps, clicks
// and the menu. No display: the item is plain D-Bus and pixbufs.
#include "shell/tray_sni.hpp"

#include "support/main_loop.hpp"
#include "support/sni_probe.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <chrono>
#include <future>
#include <thread>

namespace quelta::shell {
namespace {

using namespace std::chrono_literals;
using test::sni::Probe;

// Fixes the third argument of test::pump_until at 5 ms for every wait in this file, so callers
// pass only the condition and the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return test::pump_until(done, timeout, 5ms);
}

// Runs `f` on another thread while this one serves the item.
template <class F> auto off_main(F f) {
  // std::launch::async forces a new thread: the host's call blocks until the item answers, and the
  // item answers only from this thread's loop, so waiting on the future without pumping would
  // deadlock. After 10 s the loop stops being pumped, but get() still waits for the call to end.
  auto future = std::async(std::launch::async, std::move(f));
  pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
  return future.get();
}

// Starts the fake watcher process; with_host false starts it with no host, as
// HostedOnlyWhileTheWatcherReportsAHost needs. A failed start is recorded, but the object is still
// returned.
class Watcher : public test::sni::WatcherProcess {
public:
  explicit Watcher(bool with_host = true) : WatcherProcess(FAKE_SNI_WATCHER, with_host) {
    EXPECT_TRUE(started());
  }
};

// One connection for the whole process, fetched on first use; every item and every expected
// watcher entry uses its unique name. It is null when no session bus is reachable, which the first
// test asserts against.
GDBusConnection* session() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// Records each handler call. hosted keeps every reported change in order, so tests compare the
// whole sequence, not just the latest state.
struct Heard {
  int activate = 0;
  int secondary = 0;
  int context = 0;
  std::pair<int, int> context_at{-1, -1};
  std::vector<std::string> chosen;
  std::vector<bool> hosted;
};

// The handlers capture `heard` by reference, so `heard` must outlive the item; each test declares
// it first. The second menu entry is disabled so the menu tests can check that it is never chosen.
std::unique_ptr<SniItem> make_item(Heard& heard) {
  return SniItem::create(session(), "app.queltavpn.desktop", "QueltaVPN",
                         {{"quit", "Quit QueltaVPN", true}, {"later", "Not yet", false}},
                         SniHandlers{
                             [&] { ++heard.activate; },
                             [&] { ++heard.secondary; },
                             [&](int x, int y) {
                               ++heard.context;
                               heard.context_at = {x, y};
                             },
                             [&](const std::string& id) { heard.chosen.push_back(id); },
                             [&](bool on) { heard.hosted.push_back(on); },
                         });
}

// Copies tightly packed rows into a pixbuf whose rowstride may be wider. For RGB 1x2, each row
// holds 3 bytes; if the rowstride is padded to 4, row 1 starts at byte 4. `pixels` must hold
// width*height*channels bytes, and the caller owns the returned reference.
GdkPixbuf* pixbuf(bool alpha, int width, int height, std::vector<guint8> pixels) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    std::copy_n(pixels.begin() + y * width * channels, width * channels,
                gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p));
  }
  return p;
}

TEST(TraySni, RegistersWithTheWatcherAndFollowsItsComingAndGoing) {
  ASSERT_NE(session(), nullptr);
  Heard heard;
  {
    // No watcher yet: the first answer is a definite "not hosted".
    auto item = make_item(heard);
    ASSERT_TRUE(item);
    // The item reports once even with no watcher, so the first entry in hosted is a definite false
    // rather than nothing.
    ASSERT_TRUE(pump_until([&] { return !heard.hosted.empty(); }, 5s));
    EXPECT_EQ(heard.hosted, std::vector<bool>{false});
    EXPECT_FALSE(item->hosted());

    auto watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(pump_until([&] { return item->hosted(); }, 5s));
    // The watcher logs the sender's unique name joined to the object path, so the same entry is
    // expected after each registration.
    const std::string entry =
        std::string(g_dbus_connection_get_unique_name(session())) + "/StatusNotifierItem";
    EXPECT_EQ(watcher->next_line(), "registered " + entry);

    Probe probe;
    auto target = off_main([&] { return probe.wait_for_item(2s); });
    ASSERT_TRUE(target);
    EXPECT_EQ(off_main([&] { return probe.string_property(*target, "Title"); }), "QueltaVPN");
    EXPECT_EQ(off_main([&] { return probe.string_property(*target, "ToolTip"); }), "QueltaVPN");
    EXPECT_EQ(off_main([&] { return probe.string_property(*target, "ItemIsMenu"); }), "false");
    EXPECT_EQ(off_main([&] { return probe.string_property(*target, "Status"); }), "Active");

    // The host goes away and comes back: the item registers again by itself.
    watcher->stop();
    ASSERT_TRUE(pump_until([&] { return !item->hosted(); }, 5s));
    watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(pump_until([&] { return item->hosted(); }, 5s));
    EXPECT_EQ(watcher->next_line(), "registered " + entry);
    // One false for the missing watcher, then true, false and true as the watcher starts, stops
    // and starts again.
    EXPECT_EQ(heard.hosted, (std::vector<bool>{false, true, false, true}));
  }
  // Gone with the item: the watcher drops it, the path answers nothing.
  Probe probe;
  // The item's scope has ended, so the property read returns an empty result.
  EXPECT_FALSE(off_main([&] {
    return probe.string_property(
        {g_dbus_connection_get_unique_name(session()), "/StatusNotifierItem"}, "Title");
  }));
}

TEST(TraySni, PixmapsAreArgbInNetworkOrderAndAnnounced) {
  Watcher watcher;
  Heard heard;
  auto item = make_item(heard);
  ASSERT_TRUE(pump_until([&] { return item->hosted(); }, 5s));
  Probe probe;
  auto target = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(target);

  const test::sni::SignalCount new_icons(probe.connection(), *target, "org.kde.StatusNotifierItem",
                                         "NewIcon");

  // Before any set_image, the property is an empty array, not an error.
  EXPECT_EQ(off_main([&] { return probe.pixmaps(*target); })->size(), 0u) << "no image yet";

  struct Case {
    const char* name;
    bool alpha;
    int width, height;
    std::vector<guint8> pixels;
    std::vector<unsigned char> argb;
  };
  const Case cases[] = {
      // Straight alpha kept as it is, A first, then R, G, B.
      {"rgba",
       true,
       2,
       1,
       {0x11, 0x22, 0x33, 0x80, 0xff, 0x00, 0x00, 0xff},
       {0x80, 0x11, 0x22, 0x33, 0xff, 0xff, 0x00, 0x00}},
      // No alpha channel: opaque. Two rows of one pixel: the rows are padded in the pixbuf.
      {"rgb rows",
       false,
       1,
       2,
       {0x01, 0x02, 0x03, 0x0a, 0x0b, 0x0c},
       {0xff, 0x01, 0x02, 0x03, 0xff, 0x0a, 0x0b, 0x0c}},
  };
  int expected_signals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The item receives the pixbuf before this test drops its own reference.
    GdkPixbuf* image = pixbuf(c.alpha, c.width, c.height, c.pixels);
    item->set_image(image);
    g_object_unref(image);
    // Every set_image emits one NewIcon. The count is cumulative across cases, so each wait is for
    // the exact total.
    ++expected_signals;
    EXPECT_TRUE(pump_until([&] { return new_icons() == expected_signals; }, 5s));
    auto pixmaps = off_main([&] { return probe.pixmaps(*target); });
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(pixmaps->size(), 1u);
    EXPECT_EQ((*pixmaps)[0].width, c.width);
    EXPECT_EQ((*pixmaps)[0].height, c.height);
    EXPECT_EQ((*pixmaps)[0].argb, c.argb);
  }
  // Clearing the image is announced too, and it leaves the pixmap array empty again.
  item->set_image(nullptr);
  EXPECT_TRUE(pump_until([&] { return new_icons() == expected_signals + 1; }, 5s));
  EXPECT_EQ(off_main([&] { return probe.pixmaps(*target); })->size(), 0u);
}

TEST(TraySni, ClicksAndTheMenuReachTheirHandlers) {
  Watcher watcher;
  Heard heard;
  auto item = make_item(heard);
  ASSERT_TRUE(pump_until([&] { return item->hosted(); }, 5s));
  Probe probe;
  auto target = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(target);

  EXPECT_TRUE(off_main([&] { return probe.click(*target, "Activate"); }));
  EXPECT_TRUE(off_main([&] { return probe.click(*target, "SecondaryActivate"); }));
  EXPECT_TRUE(off_main([&] { return probe.context_menu(*target, 120, 340); }));
  // The context call may reach its handler after the D-Bus reply, so the loop is pumped until it
  // arrives before any count is checked.
  pump_until([&] { return heard.context == 1; }, 2s);
  EXPECT_EQ(heard.activate, 1);
  EXPECT_EQ(heard.secondary, 1);
  EXPECT_EQ(heard.context, 1);
  EXPECT_EQ(heard.context_at, std::make_pair(120, 340));

  auto entries = off_main([&] { return probe.menu(*target); });
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].label, "Quit QueltaVPN");
  EXPECT_TRUE((*entries)[0].enabled);
  EXPECT_FALSE((*entries)[1].enabled);
  // Ids are whatever the item assigned in its layout; they are read here rather than assumed.
  const int quit = (*entries)[0].id;
  const int disabled = (*entries)[1].id;

  // Only a click on an enabled entry chooses it; other events and unknown ids choose nothing.
  EXPECT_TRUE(off_main([&] { return probe.menu_event(*target, quit, "hovered"); }));
  // A disabled entry still gets a successful reply, yet nothing is chosen.
  EXPECT_TRUE(off_main([&] { return probe.menu_event(*target, disabled); }));
  // An id absent from the layout is rejected, so the call reports failure.
  EXPECT_FALSE(off_main([&] { return probe.menu_event(*target, 99); }));
  // Id 0 is accepted.
  EXPECT_TRUE(off_main([&] { return probe.menu_event(*target, 0); }));
  EXPECT_TRUE(off_main([&] { return probe.menu_event(*target, quit); }));
  pump_until([&] { return !heard.chosen.empty(); }, 2s);
  EXPECT_EQ(heard.chosen, std::vector<std::string>{"quit"});
}

TEST(TraySni, HostedOnlyWhileTheWatcherReportsAHost) {
  Watcher watcher(false);
  Heard heard;
  auto item = make_item(heard);
  // Registered, but nothing shows items: a definite "not hosted".
  ASSERT_TRUE(pump_until([&] { return !heard.hosted.empty(); }, 5s));
  // rfind with position 0 returns 0 only when the line starts with "registered ".
  ASSERT_EQ(watcher.next_line().rfind("registered ", 0), 0u);
  // Pumps 300 ms so that any late change to hosted would show up before the check.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(heard.hosted, std::vector<bool>{false});

  // Two hosts are started. Stopping one leaves the item hosted; only stopping the second turns it
  // false.
  auto host = test::sni::WatcherProcess::host(FAKE_SNI_WATCHER);
  ASSERT_TRUE(host->started());
  EXPECT_TRUE(pump_until([&] { return item->hosted(); }, 5s));
  auto second = test::sni::WatcherProcess::host(FAKE_SNI_WATCHER);
  ASSERT_TRUE(second->started());
  host->stop();
  // The watcher logs host events in the order they happened: both registrations, then the first
  // host leaving.
  EXPECT_EQ(watcher.next_line(), "host registered");
  EXPECT_EQ(watcher.next_line(), "host registered");
  EXPECT_EQ(watcher.next_line(), "host unregistered");
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(item->hosted()) << "one host left, yet the item counts as unseen";
  second->stop();
  EXPECT_TRUE(pump_until([&] { return !item->hosted(); }, 5s));
  EXPECT_EQ(heard.hosted, (std::vector<bool>{false, true, false}));
}

TEST(TraySni, TheHostsMenuCountsAsOpenFromAboutToShowToClosed) {
  Watcher watcher;
  Heard heard;
  auto item = make_item(heard);
  ASSERT_TRUE(pump_until([&] { return item->hosted(); }, 5s));
  Probe probe;
  auto target = off_main([&] { return probe.wait_for_item(2s); });
  ASSERT_TRUE(target);
  EXPECT_FALSE(item->menu_open());

  // AboutToShow alone holds only briefly: some hosts never send "opened".
  EXPECT_TRUE(off_main([&] { return probe.menu_about_to_show(*target); }));
  // This is true as soon as the AboutToShow reply returns, with no pumping needed.
  EXPECT_TRUE(item->menu_open());
  // Without an "opened" event, the open state lapses within 3 s.
  EXPECT_TRUE(pump_until([&] { return !item->menu_open(); }, 3s));

  EXPECT_TRUE(off_main([&] { return probe.menu_event(*target, 0, "opened"); }));
  // After "opened", the open state holds past the 1.5 s wait until "closed" arrives.
  pump_until([] { return false; }, 1500ms);
  EXPECT_TRUE(item->menu_open());
  EXPECT_TRUE(off_main([&] { return probe.menu_event(*target, 0, "closed"); }));
  // "closed" clears the open state at once, and neither menu event chooses an entry.
  EXPECT_FALSE(item->menu_open());
  EXPECT_TRUE(heard.chosen.empty());
}

} // namespace
} // namespace quelta::shell
