// The shell in this process, on the display of tests/gui/gui-session, against the demo services
// (tools/run-demo): the window, the page's calls through the bridge, another origin, a view that
// never leaves its own, a killed web process, the tray icon's animation and clicks, hiding on
// focus loss, placement after a move, the page's context menu and the first frames. The tests
// are one session of steps that build on each other: they run inside the shell's own event loop,
// in order, and pump it while they wait; they share that one running shell, hence one file.
#include "app.hpp"
#include "shell/application.hpp"
#include "support/main_loop.hpp"
#include "support/page_eval.hpp"
#include "support/pulse.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Last: Xlib's macros (None, Bool, …) would break the headers above.
#include <gdk/gdkx.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace quelta {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::pump_for;
using test::pump_until;

shell::AppHandle g_app;
VpnFlag g_flag;
std::mutex g_calls_mutex;
std::vector<std::string> g_calls; // every call that reached the dispatcher
// Every answer body the native side wrote, per command, in order.
std::map<std::string, std::vector<std::string>> g_answers;

std::vector<std::string> calls() {
  std::lock_guard lock(g_calls_mutex);
  return g_calls;
}

void clear_calls() {
  std::lock_guard lock(g_calls_mutex);
  g_calls.clear();
  g_answers.clear();
}

std::vector<std::string> answers(const std::string& cmd) {
  std::lock_guard lock(g_calls_mutex);
  return g_answers[cmd];
}

std::string run_tool(const std::string& command) {
  gchar* out = nullptr;
  gint status = 0;
  g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

shell::Window& main_window() {
  shell::Window* window = g_app.get_window("main");
  if (!window) {
    ADD_FAILURE() << "window main is gone";
    std::abort();
  }
  return *window;
}

std::string xid() {
  return std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(main_window().widget())));
}

// Runs an async function body in the page; its result (JSON) once the promise settles.
std::optional<std::string> page_eval(const std::string& body) {
  return test::page_eval(main_window().web_view(), body, 20s);
}

// invoke(cmd, args) in the page: {"ok":true,"value":…} or {"ok":false,"error":…}.
json::value invoke(const std::string& cmd, const std::string& args = "{}") {
  auto out = page_eval("return await window.__QUELTA__.invoke(" +
                       json::serialize(json::string(cmd)) + ", " + args +
                       ").then(v => ({ok: true, value: v ?? null}), "
                       "e => ({ok: false, error: e ?? null}));");
  if (!out) {
    return nullptr;
  }
  return json::parse(*out);
}

bool page_rendered() {
  auto out = page_eval("const root = document.querySelector('#root');"
                       "return !!root && root.innerText.trim().length > 0;");
  return out == "true";
}

struct Pixels {
  double r = 0, g = 0, b = 0;
  double saturation() const { return std::max({r, g, b}) - std::min({r, g, b}); }
  double luminance() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
};

// The mean colour of the tray icon's opaque-looking pixels, as the tray host shows them.
std::optional<Pixels> tray_pixels() {
  shell::TrayIcon* tray = g_app.tray_by_id("main");
  if (!tray) {
    return std::nullopt;
  }
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!gtk_status_icon_get_geometry(tray->status_icon(), nullptr, &area, nullptr)) {
    return std::nullopt;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y,
                                               area.width, area.height);
  if (!shot) {
    return std::nullopt;
  }
  // The tray background is the corner pixel; count only what differs from it.
  const int n = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  const guchar* bg = px;
  Pixels sum;
  int count = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const guchar* p = px + y * stride + x * n;
      if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) < 24) {
        continue;
      }
      sum.r += p[0];
      sum.g += p[1];
      sum.b += p[2];
      ++count;
    }
  }
  g_object_unref(shot);
  if (count == 0) {
    return std::nullopt;
  }
  sum.r /= count;
  sum.g /= count;
  sum.b /= count;
  return sum;
}

enum class Look { Missing, Grey, Colour };

Look tray_look() {
  auto p = tray_pixels();
  if (!p) {
    return Look::Missing;
  }
  return p->saturation() < 20 ? Look::Grey : Look::Colour;
}

std::pair<int, int> tray_center() {
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_get_geometry(g_app.tray_by_id("main")->status_icon(), nullptr, &area, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return {area.x + area.width / 2, area.y + area.height / 2};
}

bool visible() {
  return main_window().is_visible();
}

void click_tray(const std::string& buttons) {
  auto [x, y] = tray_center();
  run_tool("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " " + buttons);
}

// Where the window's top-left corner is on the screen.
std::pair<int, int> window_origin() {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(main_window().widget()), &x, &y);
  return {x, y};
}

// The mean luminance of what the screen shows in the window's area.
std::optional<double> window_luminance() {
  GtkWidget* widget = main_window().widget();
  if (!gtk_widget_get_mapped(widget)) {
    return std::nullopt;
  }
  auto [x, y] = window_origin();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y,
                                               gtk_widget_get_allocated_width(widget),
                                               gtk_widget_get_allocated_height(widget));
  if (!shot) {
    return std::nullopt;
  }
  const int n = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  double sum = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const guchar* p = px + row * stride + col * n;
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
  }
  g_object_unref(shot);
  return sum / (static_cast<double>(w) * h);
}

// What the window showed in its first seconds: sampled from the moment it maps.
std::vector<double> g_first_frames;
bool g_first_frames_done = false;

gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer) {
  static const auto start = std::chrono::steady_clock::now();
  g_timeout_add(
      10,
      [](gpointer) -> gboolean {
        if (auto l = window_luminance()) {
          g_first_frames.push_back(*l);
        }
        if (std::chrono::steady_clock::now() - start > 3s) {
          g_first_frames_done = true;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  return FALSE;
}

std::string artifacts_dir() {
  const char* dir = std::getenv("QUELTA_ARTIFACTS_DIR");
  std::string path = dir ? dir : "artifacts";
  std::filesystem::create_directories(path);
  return path;
}

// ---------------------------------------------------------------------------------------------

TEST(ShellGui, FirstFramesShowThePageBackground) {
  ASSERT_TRUE(pump_until([] { return g_first_frames_done; }, 15s));
  ASSERT_FALSE(g_first_frames.empty());
  // The page is dark navy with some lighter controls; the toolkit's default is light grey.
  EXPECT_LT(*std::max_element(g_first_frames.begin(), g_first_frames.end()), 80)
      << "a light frame was shown; first sample " << g_first_frames.front();
}

TEST(ShellGui, WindowAppearsAtItsPlaceWithoutDecorations) {
  ASSERT_TRUE(pump_until(visible, 10s));
  ASSERT_TRUE(pump_until(page_rendered, 20s)) << "the page did not render";
  pump_for(2500ms);
  // From the root window: the web view draws through its own surface, which a capture of the
  // window alone can miss.
  run_tool("import -window root -crop 360x600+904+136 +repage " + artifacts_dir() + "/window.png");

  const std::string info = run_tool("xwininfo -id " + xid());
  EXPECT_NE(info.find("Absolute upper-left X:  904"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  136"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 360"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;

  const std::string props =
      run_tool("xprop -id " + xid() + " _MOTIF_WM_HINTS _NET_WM_STATE WM_NORMAL_HINTS WM_NAME");
  // Motif hints: flags, functions, decorations = 0.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2c, 0x0"), std::string::npos)
      << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 360 by 600"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified maximum size: 360 by 600"), std::string::npos) << props;
  EXPECT_NE(props.find("\"QueltaVPN\""), std::string::npos) << props;
  // As if the user gave it: some window managers honour no other position.
  EXPECT_NE(props.find("user specified location"), std::string::npos) << props;

  // The served policy is in force: no string evaluation, no inline script.
  EXPECT_EQ(page_eval("try { eval('1'); return 'allowed'; } catch (e) { return 'refused'; }"),
            "\"refused\"");
  EXPECT_EQ(page_eval("const s = document.createElement('script'); s.textContent = "
                      "'window.__inline = 1'; document.head.appendChild(s); "
                      "return window.__inline === undefined;"),
            "true");

  // Frame extents as the window manager reports them: none.
  auto size = main_window().outer_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (shell::PhysicalSize{360, 600}));
}

TEST(ShellGui, PageCallsReachTheDispatcherAndComeBack) {
  clear_calls();
  EXPECT_EQ(invoke("tunnel_status"),
            json::parse(R"({"ok":true,"value":{"connected":false,"server_id":null,)"
                        R"("server_name":null,"assigned_ip":null}})"));
  EXPECT_EQ(invoke("session_status"), json::parse(R"({"ok":true,"value":null})"));

  json::value servers = invoke("list_servers");
  ASSERT_TRUE(servers.at("ok").as_bool()) << servers;
  ASSERT_GE(servers.at("value").as_array().size(), 3u);
  EXPECT_EQ(servers.at("value").as_array()[0],
            json::parse(R"({"id":"de-fra-01","name":"Frankfurt 01","country_code":"DE",)"
                        R"("city":"Frankfurt"})"));

  const char* number = std::getenv("DEMO_ACTIVE_ACCOUNT");
  ASSERT_NE(number, nullptr);
  json::value session = invoke("login", std::string(R"({"number":")") + number + "\"}");
  ASSERT_TRUE(session.at("ok").as_bool()) << session;
  EXPECT_EQ(session.at("value").at("account_id"), "acc_1001");
  EXPECT_EQ(invoke("logout"), json::parse(R"({"ok":true,"value":null})"));

  // Rejections: the error object of a failed command, and the shell's plain strings.
  EXPECT_EQ(invoke("login", R"({"number":"1234"})"),
            json::parse(R"({"ok":false,"error":{"code":"invalid_account_number",)"
                        R"("message":"invalid account number"}})"));
  EXPECT_EQ(invoke("login"),
            json::parse(R"({"ok":false,"error":"invalid args `number` for command `login`: )"
                        R"(command login missing required key number"})"));
  json::value bad_flag = invoke("set_vpn_state", R"({"connected":"true"})");
  EXPECT_FALSE(bad_flag.at("ok").as_bool());
  EXPECT_TRUE(bad_flag.at("error").as_string().starts_with(
      "invalid args `connected` for command `set_vpn_state`: "))
      << bad_flag;
  EXPECT_EQ(invoke("Tunnel_status"),
            json::parse(R"({"ok":false,"error":"Command Tunnel_status not found"})"));
  EXPECT_EQ(invoke("plugin:window|title"), json::parse(R"({"ok":true,"value":"QueltaVPN"})"));
  EXPECT_EQ(
      invoke("plugin:window|set_title", R"({"value":"x"})"),
      json::parse(R"({"ok":false,"error":"Command plugin:window|set_title not allowed by ACL"})"));

  const std::vector<std::string> expected = {"tunnel_status", "session_status", "list_servers",
                                             "login",         "logout",         "login",
                                             "login",         "set_vpn_state",  "Tunnel_status"};
  EXPECT_EQ(calls(), expected);
}

TEST(ShellGui, AnswersReachThePageAsTheNativeSideWroteThem) {
  const auto keys = page_eval("const out = [];"
                              "for (let i = 0; i < 30; i++) {"
                              "  try { await window.__QUELTA__.invoke('login', {number: '1234'});"
                              "        out.push('resolved'); }"
                              "  catch (e) { out.push(Object.keys(e)); } }"
                              "return out;");
  ASSERT_TRUE(keys);
  const json::value expected_keys = json::parse(R"(["code","message"])");
  const json::value all_keys = json::parse(*keys);
  for (const json::value& k : all_keys.as_array()) {
    EXPECT_EQ(k, expected_keys);
  }

  for (const char* cmd : {"tunnel_status", "list_servers"}) {
    SCOPED_TRACE(cmd);
    clear_calls();
    const auto texts = page_eval(std::string("const out = [];"
                                             "for (let i = 0; i < 20; i++) out.push("
                                             "JSON.stringify(await window.__QUELTA__.invoke('") +
                                 cmd +
                                 "')));"
                                 "return out;");
    ASSERT_TRUE(texts);
    const json::array seen = json::parse(*texts).as_array();
    const std::vector<std::string> written = answers(cmd);
    ASSERT_EQ(seen.size(), written.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].as_string(), written[i]);
    }
  }
}

TEST(ShellGui, PageOfAnotherOriginGetsNothingThrough) {
  WebKitWebView* view = main_window().web_view();
  // The view never navigates elsewhere by itself; the shell's policy (the one handler without
  // data) is lifted here to see that the command check stands on its own.
  const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  ASSERT_EQ(g_signal_handlers_block_matched(view, match, policy, 0, nullptr, nullptr, nullptr), 1u);
  webkit_web_view_load_html(view, "<!doctype html><title>other</title><p>other origin</p>",
                            "http://127.0.0.1:9/");
  ASSERT_TRUE(pump_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string_view(uri).starts_with("http://") &&
               !webkit_web_view_is_loading(view);
      },
      10s));
  clear_calls();
  for (const char* cmd : {"tunnel_status", "set_vpn_state", "plugin:window|title"}) {
    EXPECT_EQ(invoke(cmd, R"({"connected":true})"),
              json::parse(std::string(R"({"ok":false,"error":"Command )") + cmd +
                          R"( not allowed by ACL"})"));
  }
  // Straight to the message handler, around the injected script.
  auto raw = page_eval("return await window.webkit.messageHandlers.ipc.postMessage("
                       "{cmd: 'tunnel_status', args: {}});");
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse(json::parse(*raw).as_string()),
            json::parse(R"({"ok":false,"error":"Command tunnel_status not allowed by ACL"})"));
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(g_flag.value->load());

  webkit_web_view_load_uri(view, "quelta://localhost/index.html");
  g_signal_handlers_unblock_matched(view, match, policy, 0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pump_until(page_rendered, 20s));
}

// Runs a command on another thread while this one serves the shell (a drag needs both ends).
void run_tool_serving(const std::string& command) {
  std::atomic<bool> done = false;
  std::thread tool([&] {
    run_tool(command);
    done = true;
  });
  pump_until([&] { return done.load(); }, 30s);
  tool.join();
}

std::string page_href() {
  return page_eval("return location.href;").value_or("?");
}

std::vector<GtkWidget*> mapped_toplevels() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    if (gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
      out.push_back(GTK_WIDGET(it->data));
    }
  }
  g_list_free(all);
  return out;
}

TEST(ShellGui, TheViewNeverLeavesTheAppOrigin) {
  if (!visible()) {
    toggle_main_window(main_window());
  }
  ASSERT_TRUE(pump_until(visible, 5s));
  ASSERT_TRUE(pump_until(page_rendered, 20s));
  const std::string home = page_href();
  ASSERT_EQ(home, "\"quelta://localhost/index.html\"");

  // A file dragged from another window onto ours. The source takes no focus, so ours stays.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_accept_focus(GTK_WINDOW(source), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(source), FALSE);
  gtk_window_move(GTK_WINDOW(source), 100, 100);
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  static const GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uris, 1, GDK_ACTION_COPY);
  int asked = 0;
  void (*give)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer) =
      [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer count) {
        ++*static_cast<int*>(count);
        const gchar* list[] = {"file:///etc/hostname", nullptr};
        gtk_selection_data_set_uris(data, const_cast<gchar**>(list));
      };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give), &asked);
  gtk_widget_show_all(source);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source); }, 5s));
  pump_for(500ms);
  auto [ox, oy] = window_origin();
  const std::string over = std::to_string(ox + 180) + " " + std::to_string(oy + 300);
  run_tool_serving("xdotool mousemove 160 160 mousedown 1 sleep 0.2 mousemove 175 175 sleep 0.2 "
                   "mousemove 500 300 sleep 0.2 mousemove " +
                   over + " sleep 0.4 mousemove_relative 5 5 sleep 0.4 mouseup 1");
  pump_for(1500ms);
  // Only a drop on a target fetches the data.
  EXPECT_GT(asked, 0) << "the drop never reached the window";
  EXPECT_TRUE(visible());
  EXPECT_EQ(page_href(), home);
  gtk_widget_destroy(source);

  // From the page itself: a new location of another origin, and new windows.
  const std::size_t windows = mapped_toplevels().size();
  page_eval("location = 'file:///etc/hostname'; return true;");
  pump_for(1000ms);
  EXPECT_EQ(page_href(), home);
  EXPECT_EQ(page_eval("return window.open('file:///etc/hostname') === null && "
                      "window.open('quelta://localhost/index.html') === null;"),
            "true");
  pump_for(1000ms);
  EXPECT_EQ(mapped_toplevels().size(), windows);
  EXPECT_EQ(page_href(), home);
  // Within the origin the page still goes where it likes.
  page_eval("location = 'quelta://localhost/index.html#again'; return true;");
  EXPECT_TRUE(pump_until([] { return page_href().find("#again") != std::string::npos; }, 5s));
  ASSERT_TRUE(pump_until(page_rendered, 20s));
}

std::vector<std::string> web_processes() {
  std::vector<std::string> pids;
  const std::string out = run_tool("pgrep -P " + std::to_string(getpid()) + " -f WebKitWebProcess");
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    std::string pid = out.substr(at, end - at);
    if (!pid.empty()) {
      pids.push_back(pid);
    }
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return pids;
}

TEST(ShellGui, AKilledWebProcessGivesWayToAFreshPage) {
  ASSERT_TRUE(pump_until(page_rendered, 20s));
  const std::vector<std::string> before = web_processes();
  ASSERT_FALSE(before.empty());
  for (const std::string& pid : before) {
    run_tool("kill -9 " + pid);
  }
  // A fresh web process with the app's page, and the bridge answering in it. The bound is
  // generous for a loaded machine; the reload itself takes about a second.
  ASSERT_TRUE(pump_until(page_rendered, 30s)) << "the page did not come back";
  EXPECT_EQ(invoke("tunnel_status").at("ok"), true);
  EXPECT_EQ(page_href(), "\"quelta://localhost/index.html\"");
  for (const std::string& pid : web_processes()) {
    EXPECT_EQ(std::find(before.begin(), before.end(), pid), before.end()) << pid;
  }
}

TEST(ShellGui, TrayIconFollowsTheFlag) {
  ASSERT_TRUE(pump_until([] { return tray_look() != Look::Missing; }, 10s)) << "no tray icon";
  EXPECT_EQ(tray_look(), Look::Grey);

  ASSERT_EQ(invoke("set_vpn_state", R"({"connected":true})"),
            json::parse(R"({"ok":true,"value":null})"));
  EXPECT_TRUE(g_flag.value->load());
  ASSERT_TRUE(pump_until([] { return tray_look() == Look::Colour; }, 2s));

  test::expect_pulse([]() -> std::optional<double> {
    auto p = tray_pixels();
    if (!p) {
      return std::nullopt;
    }
    EXPECT_GT(p->saturation(), 20) << "the icon went grey while connected";
    return p->luminance();
  });

  ASSERT_EQ(invoke("set_vpn_state", R"({"connected":false})"),
            json::parse(R"({"ok":true,"value":null})"));
  EXPECT_TRUE(pump_until([] { return tray_look() == Look::Grey; }, 2s));
}

TEST(ShellGui, HidesWhenFocusGoesElsewhere) {
  if (!visible()) {
    toggle_main_window(main_window());
  }
  ASSERT_TRUE(pump_until(visible, 5s));
  ASSERT_TRUE(
      pump_until([] { return gtk_window_is_active(GTK_WINDOW(main_window().widget())); }, 5s));
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "elsewhere");
  gtk_window_move(GTK_WINDOW(other), 100, 100);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(pump_until([] { return !visible(); }, 5s)) << "still shown after losing focus";
  gtk_widget_destroy(other);
}

TEST(ShellGui, LeftClickReleaseTogglesRightClickDoesNot) {
  // Starts from a hidden window, whatever ran before in this process.
  if (visible()) {
    toggle_main_window(main_window());
  }
  ASSERT_TRUE(pump_until([] { return !visible(); }, 5s));
  click_tray("mousedown 1");
  pump_for(400ms);
  EXPECT_FALSE(visible()) << "the press alone showed the window";
  click_tray("mouseup 1");
  EXPECT_TRUE(pump_until(visible, 3s)) << "release did not show the window";
  pump_for(300ms);
  const std::string info = run_tool("xwininfo -id " + xid());
  EXPECT_NE(info.find("Absolute upper-left X:  904"), std::string::npos) << info;

  click_tray("click 1");
  EXPECT_TRUE(pump_until([] { return !visible(); }, 3s)) << "a click while shown did not hide";

  click_tray("click 3");
  pump_for(600ms);
  EXPECT_FALSE(visible()) << "a right click showed the window";
  run_tool("xdotool key Escape");
  pump_for(300ms);
}

std::string window_position() {
  const std::string info = run_tool("xwininfo -id " + xid());
  const auto value = [&](const std::string& key) {
    auto at = info.find(key);
    return at == std::string::npos ? std::string("?")
                                   : std::to_string(std::atoi(info.c_str() + at + key.size()));
  };
  return value("Absolute upper-left X:") + "," + value("Absolute upper-left Y:");
}

TEST(ShellGui, ShownAgainAtItsPlaceAfterBeingMoved) {
  if (visible()) {
    click_tray("click 1");
    ASSERT_TRUE(pump_until([] { return !visible(); }, 3s));
  }
  click_tray("click 1");
  ASSERT_TRUE(pump_until(visible, 3s));
  run_tool("xdotool windowmove " + xid() + " 100 100");
  ASSERT_TRUE(pump_until([] { return window_position() == "100,100"; }, 3s)) << window_position();
  click_tray("click 1");
  ASSERT_TRUE(pump_until([] { return !visible(); }, 3s));
  click_tray("click 1");
  ASSERT_TRUE(pump_until(visible, 3s));
  EXPECT_TRUE(pump_until([] { return window_position() == "904,136"; }, 3s)) << window_position();
}

// The stock actions of the page's context menus as they open, after the shell's own handler.
std::vector<std::vector<WebKitContextMenuAction>> g_menus;

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer) {
  std::vector<WebKitContextMenuAction> actions;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    actions.push_back(
        webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(it->data)));
  }
  g_menus.push_back(std::move(actions));
  return FALSE;
}

TEST(ShellGui, RightClickInThePageKeepsTheWindowAndOffersNoNavigation) {
  if (!visible()) {
    click_tray("click 1");
  }
  ASSERT_TRUE(pump_until(visible, 3s));
  ASSERT_TRUE(pump_until(page_rendered, 10s));
  g_signal_connect(main_window().web_view(), "context-menu", G_CALLBACK(record_menu), nullptr);
  // A blank spot near the bottom, and a field with selected text laid over the page.
  auto target = page_eval("const e = document.createElement('textarea'); e.id = 'probe';"
                          "e.value = 'some text'; e.style = 'position:fixed;left:40px;top:200px;"
                          "width:200px;height:60px;z-index:99'; document.body.appendChild(e);"
                          "e.focus(); e.select(); return [140, 230];");
  ASSERT_TRUE(target);
  const json::array field = json::parse(*target).as_array();
  auto [ox, oy] = window_origin();
  const std::vector<std::pair<int, int>> spots = {
      {ox + 20, oy + 590},
      {ox + static_cast<int>(field[0].as_int64()), oy + static_cast<int>(field[1].as_int64())}};
  for (auto [x, y] : spots) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    const bool over_field = (x != spots.front().first || y != spots.front().second);
    // The web process hit-tests where it last saw the pointer: let it see the move first.
    run_tool("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    pump_for(500ms);
    run_tool("xdotool click 3");
    // The web process asks for the menu on its own time, which a loaded machine stretches; a
    // click it saw before its pointer move hit-tests elsewhere, so click once more then.
    for (int attempt = 0; over_field && attempt < 3; ++attempt) {
      if (pump_until([] { return !g_menus.empty(); }, 5s)) {
        break;
      }
      run_tool("xdotool key Escape mousemove " + std::to_string(x) + " " + std::to_string(y) +
               " click 3");
    }
    pump_for(800ms);
    EXPECT_TRUE(visible()) << "a right click in the page hid the window";
    run_tool("xdotool key Escape");
    pump_for(300ms);
    EXPECT_TRUE(visible());
  }
  page_eval("document.getElementById('probe').remove(); return true;");
  // Over the field the editing items stay, so a menu did open there.
  EXPECT_FALSE(g_menus.empty());
  for (const auto& menu : g_menus) {
    for (WebKitContextMenuAction action : menu) {
      EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_CUT ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_PASTE ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_DELETE ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
          << "menu offers action " << action;
    }
  }
  g_signal_handlers_disconnect_by_func(main_window().web_view(),
                                       reinterpret_cast<gpointer>(record_menu), nullptr);
  // Focus going elsewhere still hides it.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(other), 100, 100);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(pump_until([] { return !visible(); }, 5s)) << "still shown after losing focus";
  gtk_widget_destroy(other);
}

} // namespace
} // namespace quelta

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using namespace quelta;
  StartHooks hooks;
  hooks.page_call = [](Call&& call, const shell::InvokeHandler& commands) {
    {
      std::lock_guard lock(g_calls_mutex);
      g_calls.push_back(call.cmd);
    }
    // Keep a copy of the bytes the command answers with, then pass them on.
    call.answer = std::make_shared<AnswerChannel>(
        [cmd = call.cmd, page = call.answer](bool ok, std::string json) {
          {
            std::lock_guard lock(g_calls_mutex);
            g_answers[cmd].push_back(json);
          }
          ok ? page->resolve(std::move(json)) : page->reject(std::move(json));
        });
    return commands(std::move(call));
  };
  hooks.before_setup = [](shell::AppHandle app) {
    g_app = app;
    if (shell::Window* window = app.get_window("main")) {
      g_signal_connect(window->widget(), "map-event", G_CALLBACK(on_first_map), nullptr);
    }
    g_idle_add(
        [](gpointer) -> gboolean {
          // Each case may run in a process of its own: all of them start from a rendered page.
          if (!testing::GTEST_FLAG(list_tests)) {
            pump_until(page_rendered, 30s);
            pump_for(2500ms); // the page's own first calls are over
          }
          const int status = RUN_ALL_TESTS();
          std::fflush(nullptr);
          std::_Exit(status);
        },
        nullptr);
  };
  start(g_flag, std::move(hooks));
  std::fprintf(stderr, "the shell did not start: another instance runs\n");
  return 1;
}
