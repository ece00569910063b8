// One program for both subjects so they alternate in one run, hence past 400 lines.
// Bridge benchmark: page-call round trips through the program's shell against a bare WebKit
// reply handler in the same process and run, alternating in batches. The bare page posts each
// call as its JSON text, as the shell's page does, and parses the string reply with JSON.parse.
// Both views are shown on the same display.
//
// - tunnel_status through the real dispatcher and worker pool, timed from inside the page;
// - list_servers with 5,000 servers through the real command, from a loopback relay serving
//   them, against the bare handler fetching the same body from the same relay;
// - the same list answered by the bench's own handler with fixed bytes against the bare handler
//   answering the same bytes: the transport alone;
// - the hop alone that every command but set_vpn_state makes: to a worker pool of the
//   program's size and back to the main loop, with no page involved;
// - resident memory of this process over many tunnel_stats round trips, window hidden.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
//
//   bridge [ROUND_TRIPS [MEMORY_ROUND_TRIPS [PACED_MINUTES]]]   defaults 1000, 20000 and 0
//
// PACED_MINUTES adds a run in which the hidden page polls tunnel_stats once a second, as a
// connected page polls, with the resident memory once a minute.
#include "goal.hpp"
#include "page_window.hpp"
#include "process_stats.hpp"
#include "session.hpp"

#include "app.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "support/loopback_service.hpp"
#include "support/main_loop.hpp"
#include "support/page_eval.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/json.hpp>

#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace json = boost::json;
using namespace quelta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

shell::AppHandle g_app;
VpnFlag g_flag;
int g_round_trips = 1000;
int g_memory_round_trips = 20000;
int g_paced_minutes = 0;
std::string g_servers_body;      // the list_servers result body
std::string g_relay_servers_url; // where the loopback relay serves the same list
bool g_fixed_servers = false;    // list_servers answered with g_servers_body, by both sides
std::string g_status_body;       // what tunnel_status answers, read once through the shell
WebKitWebView* g_bare = nullptr; // the bare program's view

// Waits in the main context itself: the figures are what it serves.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return quelta::test::pump_until(done, timeout, std::chrono::milliseconds(0));
}

// Runs an async function body in `view`; its result as JSON text once the promise settles.
std::optional<std::string> page_eval(WebKitWebView* view, const std::string& body) {
  return quelta::test::page_eval(view, body, std::chrono::seconds(600),
                                 std::chrono::milliseconds(0), true);
}

std::string js_string(std::string_view text) {
  return json::serialize(json::string(text));
}

// The page-side loop: `count` sequential calls; the call expression gets `cmd`.
std::string call_loop(const std::string& call, std::string_view cmd, int count) {
  return "const cmd = " + js_string(cmd) +
         ";"
         "for (let i = 0; i < " +
         std::to_string(count) + "; i++) { if (await " + call +
         " === undefined) throw 'no value'; } return true;";
}

const std::string kShellCall = "window.__QUELTA__.invoke(cmd)";
const std::string kBareCall =
    "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd: cmd, args: {}}))"
    ".then(r => { const e = JSON.parse(r); if (e.ok !== true) throw e.error; return e.value; })";

// When each call of the running batch reached the native side. The page's clock is coarsened
// to 1 ms, so a round trip is timed natively: from one call's arrival to the next one's, which
// the page sends only once the answer has been handed to it and unwrapped.
std::vector<Clock::time_point> g_arrivals;

void arrived() {
  g_arrivals.push_back(Clock::now());
}

// Round trips in ms of `count` sequential calls (count - 1 intervals).
std::vector<double> run_batch(WebKitWebView* view, const std::string& call, std::string_view cmd,
                              int count) {
  g_arrivals.clear();
  if (!page_eval(view, call_loop(call, cmd, count))) {
    std::fprintf(stderr, "bridge bench: a batch of %.*s failed\n", static_cast<int>(cmd.size()),
                 cmd.data());
    std::_Exit(1);
  }
  std::vector<double> times;
  for (std::size_t i = 1; i < g_arrivals.size(); ++i) {
    times.push_back(
        std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
  }
  return times;
}

using bench::quantile;

void report(const char* what, const std::vector<double>& shell, const std::vector<double>& bare,
            double ratio_goal, double absolute_goal_ms) {
  const double sm = quantile(shell, 0.5), sp = quantile(shell, 0.99);
  const double bm = quantile(bare, 0.5), bp = quantile(bare, 0.99);
  std::printf("%s (%zu each, alternating)\n", what, shell.size());
  std::printf("  shell: median %.3f ms  p99 %.3f ms\n", sm, sp);
  std::printf("  bare:  median %.3f ms  p99 %.3f ms\n", bm, bp);
  const std::string figure = std::string(what) + ", shell / bare, medians";
  bench::goal_ratio(figure, sm, bm, "ms", ratio_goal);
  if (absolute_goal_ms > 0) {
    bench::goal_at_most(std::string(what) + ", shell median", sm, "ms", absolute_goal_ms);
  }
}

void alternate(const char* what, std::string_view cmd, int total, int batch, double ratio_goal,
               double absolute_goal_ms = 0) {
  WebKitWebView* view = g_app.get_window("main")->web_view();
  // Warm both paths first.
  run_batch(view, kShellCall, cmd, std::min(batch, 20));
  run_batch(g_bare, kBareCall, cmd, std::min(batch, 20));
  std::vector<double> shell, bare;
  for (int done = 0; done < total; done += batch) {
    const int n = std::min(batch, total - done);
    auto s = run_batch(view, kShellCall, cmd, n);
    auto b = run_batch(g_bare, kBareCall, cmd, n);
    shell.insert(shell.end(), s.begin(), s.end());
    bare.insert(bare.end(), b.begin(), b.end());
  }
  report(what, shell, bare, ratio_goal, absolute_goal_ms);
}

// The floor under the shell's figure: a task posted to a worker pool that posts back to the main
// loop, as a command's answer comes back, `count` times in a row.
void hop_run(int count) {
  boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<double> times;
  for (int i = 0; i < count + 20; ++i) {
    bool done = false;
    const auto start = Clock::now();
    boost::asio::post(pool, [&done] { shell::post_to_main([&done] { done = true; }); });
    while (!done) {
      g_main_context_iteration(nullptr, TRUE);
    }
    if (i >= 20) {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  pool.join();
  std::printf("worker pool hop alone (%d, main loop -> pool -> main loop)\n", count);
  std::printf("  median %.3f ms  p99 %.3f ms\n", quantile(times, 0.5), quantile(times, 0.99));
}

long rss_kib() {
  return static_cast<long>(bench::rss_kib(getpid()));
}

// Resident memory of this process over `total` round trips of `cmd` in batches of 1,000.
void memory_run(WebKitWebView* view, const std::string& call, const char* who, std::string_view cmd,
                int total) {
  run_batch(view, call, cmd, 2000); // past the first allocations
  const long start = rss_kib();
  std::printf("  %s: RSS %ld kB, every 5,000:", who, start);
  long last = start;
  for (int done = 0; done < total; done += 1000) {
    run_batch(view, call, cmd, 1000);
    last = rss_kib();
    if ((done / 1000) % 5 == 4) {
      std::printf(" %ld", last);
    }
  }
  std::printf("\n    %+ld kB after %d more %.*s round trips: %+.3f kB per call\n", last - start,
              total, static_cast<int>(cmd.size()), cmd.data(),
              static_cast<double>(last - start) / total);
}

// Resident memory over `total` changes of the tray image, as the connected animation makes them.
void tray_memory_run(int total) {
  const auto swap = [](int i) {
    set_tray_icon(g_app, i % 2 ? tray_icon_pulse_bright() : tray_icon_pulse_dim());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  for (int i = 0; i < 2000; ++i) {
    swap(i);
  }
  const long start = rss_kib();
  for (int i = 0; i < total; ++i) {
    swap(i);
  }
  const long last = rss_kib();
  std::printf("  tray: RSS %ld kB, %+ld kB after %d image changes: %+.3f kB per change\n", start,
              last - start, total, static_cast<double>(last - start) / total);
}

void paced_memory_run(WebKitWebView* view, int minutes) {
  std::printf("  paced: tunnel_stats once a second for %d min, RSS per minute (kB):", minutes);
  std::fflush(stdout);
  const long start = rss_kib();
  long last = start;
  for (int m = 0; m < minutes; ++m) {
    page_eval(view, "const end = performance.now() + 60000;"
                    "while (performance.now() < end) {"
                    "  await window.__QUELTA__.invoke('tunnel_stats');"
                    "  await new Promise(r => setTimeout(r, 1000)); }"
                    "return true;");
    last = rss_kib();
    std::printf(" %ld", last);
    std::fflush(stdout);
  }
  std::printf("\n    %+ld kB over %d min\n", last - start, minutes);
}

gboolean run_bench(gpointer) {
  shell::Window* main = g_app.get_window("main");
  if (!main) {
    std::fprintf(stderr, "bridge bench: no window main\n");
    std::_Exit(1);
  }
  // The page settles: loaded, its first calls answered, no more traffic of its own.
  const auto ready = [&] {
    return page_eval(main->web_view(), "return !!window.__QUELTA__ && "
                                       "document.readyState === 'complete';") == "true";
  };
  if (!pump_until(ready, 60s)) {
    std::fprintf(stderr, "bridge bench: the page did not load\n");
    std::_Exit(1);
  }
  auto settled = std::chrono::steady_clock::now() + 3s;
  pump_until([&] { return std::chrono::steady_clock::now() > settled; }, 10s);
  auto status =
      page_eval(main->web_view(), "return await window.__QUELTA__.invoke('tunnel_status');");
  if (!status) {
    std::fprintf(stderr, "bridge bench: tunnel_status failed\n");
    std::_Exit(1);
  }
  g_status_body = *status;
  alternate("tunnel_status round trip", "tunnel_status", g_round_trips, 100, 1.10);
  hop_run(g_round_trips);
  alternate("list_servers round trip, 5,000 servers from the loopback relay", "list_servers", 60,
            10, 1.2, 30);
  g_fixed_servers = true;
  alternate("list_servers transport alone, 5,000 servers as fixed bytes", "list_servers", 60, 10,
            1.2);
  g_fixed_servers = false;

  std::printf("memory over tunnel_stats round trips, window hidden\n");
  (void)main->hide();
  memory_run(main->web_view(), kShellCall, "shell", "tunnel_stats", g_memory_round_trips);
  memory_run(g_bare, kBareCall, "bare ", "tunnel_stats", g_memory_round_trips);
  tray_memory_run(g_memory_round_trips);
  if (g_paced_minutes > 0) {
    paced_memory_run(main->web_view(), g_paced_minutes);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

size_t append_body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The relay's list as the bare handler fetches it: one connection kept, on the main thread.
std::string fetch_servers() {
  static CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, g_relay_servers_url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(easy) != CURLE_OK) {
    std::fprintf(stderr, "bridge bench: the bare fetch of the list failed\n");
    std::_Exit(1);
  }
  return body;
}

std::string envelope_for(std::string_view cmd) {
  if (cmd == "list_servers") {
    return "{\"ok\":true,\"value\":" + (g_fixed_servers ? g_servers_body : fetch_servers()) + "}";
  }
  if (cmd == "tunnel_status") {
    return "{\"ok\":true,\"value\":" + g_status_body + "}";
  }
  return "{\"ok\":true,\"value\":null}";
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer) {
  arrived();
  char* text = jsc_value_to_string(message);
  json::error_code ec;
  const json::value call = json::parse(text ? text : "", ec);
  g_free(text);
  const json::object* object = ec ? nullptr : call.if_object();
  const json::value* cmd = object ? object->if_contains("cmd") : nullptr;
  const json::string* name = cmd ? cmd->if_string() : nullptr;
  bench::reply_text(reply, message, envelope_for(name ? std::string_view(*name) : ""));
  return TRUE;
}

// The bare program: its own web context, a one-line page and one reply handler.
void make_bare_view() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  GtkWidget* view = bench::page_view(context, content);
  g_object_unref(content);
  g_object_unref(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 600);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><title>bare</title><p>QueltaVPN</p>",
                            "http://localhost/");
  gtk_widget_show_all(window);
  g_bare = WEBKIT_WEB_VIEW(view);
}

std::string servers_body(int count) {
  json::array servers;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    json::object s;
    s["id"] = "xx-srv-" + n;
    s["name"] = "Server " + n;
    s["country_code"] = "DE";
    s["city"] = "Frankfurt";
    servers.push_back(std::move(s));
  }
  return json::serialize(servers);
}

} // namespace

int main(int argc, char** argv) {
  bench::ensure_display(argc, argv, QUELTA_GUI_SESSION);
  if (argc > 1) {
    g_round_trips = std::max(100, std::atoi(argv[1]));
  }
  if (argc > 2) {
    g_memory_round_trips = std::max(1000, std::atoi(argv[2]));
  }
  if (argc > 3) {
    g_paced_minutes = std::max(0, std::atoi(argv[3]));
  }
  // Only the relay's list is served; the accounts service is a closed port.
  g_servers_body = servers_body(5000);
  quelta::test::LoopbackService relay;
  relay.on("GET", "/v1/servers", quelta::test::Reply(200, "{\"servers\":" + g_servers_body + "}"));
  g_relay_servers_url = relay.base_url() + "/v1/servers";
  setenv("QUELTA_API_BASE_URL", "http://127.0.0.1:9", 1);
  setenv("QUELTA_RELAY_BASE_URL", relay.base_url().c_str(), 1);

  auto commands = std::make_shared<CommandHost>(
      std::unique_ptr<AppState>(new AppState(AppState::from_env())), g_flag);
  shell::Builder builder;
  builder.invoke_handler([commands](Call&& call) {
    arrived();
    if (call.cmd == "list_servers" && g_fixed_servers) {
      call.answer->resolve(g_servers_body);
      return true;
    }
    return commands->dispatch(std::move(call));
  });
  builder.on_window_event([](shell::Window&, const shell::WindowEvent&) {});
  builder.setup([commands](shell::AppHandle app) {
    commands->start();
    g_app = app;
    if (auto ready = setup_app(app, g_flag); !ready) {
      return ready;
    }
    make_bare_view();
    g_idle_add(run_bench, nullptr);
    return std::expected<void, std::string>{};
  });
  auto result = builder.run(shell::build_context(shell::embedded_web_assets()));
  std::fprintf(stderr, "bridge bench: the shell did not start: %s\n", result.error().c_str());
  return 1;
}
