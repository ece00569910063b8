// A 360 x 600 window with a web view that shows a built page (a web/dist folder) from a custom
// scheme and answers its commands from an injected script instead of the native side: signed
// in, active, a list of servers, the tunnel up or down, counters that grow. No service, no
// tunnel. A probe script may report a figure through the "bench" message handler: it is
// printed on stdout, and the program ends.
#pragma once

#include "page_window.hpp"
#include "session.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Options for one page shown by show_page; a probe left empty means no message handler is
// registered, so nothing ends the program but closing its window.
struct PageOptions {
  std::string dist;        // the built page's folder
  bool connected = false;  // what tunnel_status answers
  int servers = 1;         // how many list_servers answers
  std::string style_sheet; // laid over the page's own, at author level
  std::string probe;       // run at document start after the bridge
};

// Builds the script that stands in for the native bridge, with connected and servers written into
// it as literals. Each invoke answers after a 5 ms timer, and country codes repeat every eight
// servers (i = 8 gets "DE" again). tunnel_stats keeps a running total: the third call answers rx
// 750000 and tx 75000.
inline std::string fake_bridge(const PageOptions& o) {
  return "const connected = " + std::string(o.connected ? "true" : "false") +
         ", count = " + std::to_string(o.servers) + R"(;
const codes = ["DE", "FR", "PT", "GB_SCT", "US", "JP", "BR", "SE"];
const servers = Array.from({ length: count }, (_, i) => ({
  id: `srv-${i}`, name: `Server ${i + 1}`, country_code: codes[i % codes.length], city: `City ${i}`,
}));
let rx = 0;
const answers = {
  session_status: () => ({ account_id: "acc-1", valid_until: "2031-01-01T00:00:00Z",
                           active: true, last_payment_at: "2026-01-01T00:00:00Z" }),
  list_servers: () => servers,
  tunnel_status: () => connected
      ? { connected: true, server_id: "srv-0", server_name: "Server 1", assigned_ip: "10.64.0.2/32" }
      : { connected: false, server_id: null, server_name: null, assigned_ip: null },
  tunnel_stats: () => { rx += 250000; return { rx_bytes: rx, tx_bytes: rx / 10 }; },
  set_vpn_state: () => null,
};
window.__QUELTA__ = Object.freeze({
  invoke: (cmd) => new Promise((resolve) => setTimeout(() => resolve(answers[cmd]()), 5)),
});
)";
}

// Chooses the MIME type by extension alone; any other path, extensionless ones included, is served
// as text/html.
inline std::string content_type(std::string_view path) {
  if (path.ends_with(".js")) {
    return "text/javascript";
  }
  if (path.ends_with(".css")) {
    return "text/css";
  }
  if (path.ends_with(".png")) {
    return "image/png";
  }
  return "text/html";
}

// Handler for the bench scheme; data is the folder string that show_page keeps alive. The request
// path is appended to that folder, and an empty path or "/" means index.html.
inline void serve_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* dist = static_cast<const std::string*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  gchar* contents = nullptr;
  gsize size = 0;
  const std::string file = *dist + path;
  // A missing or unreadable file finishes the request with a not-found error carrying the path,
  // and sends no response.
  if (!g_file_get_contents(file.c_str(), &contents, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream takes over contents and frees it with g_free, so nothing here frees it.
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, size, g_free);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type = content_type(path);
  webkit_uri_scheme_response_set_content_type(reply, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The origin allowed here must match the one show_page loads, or the page's cross-origin loads
  // from this scheme are refused.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bench://localhost");
  soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

inline void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Prints the probe's message as text on its own line, flushing so a parent reading the pipe gets
// it. It then leaves the main loop, so show_page returns 0.
inline void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

inline int show_page(const PageOptions& options) {
  gtk_init(nullptr, nullptr);
  constexpr const char* kScheme = "bench";
  WebKitWebContext* context = webkit_web_context_new();
  // Static because the scheme handler keeps a pointer to it for as long as the context lives; each
  // call overwrites the same string.
  static std::string dist;
  dist = options.dist;
  webkit_web_context_register_uri_scheme(context, kScheme, serve_file, &dist, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_script(content, fake_bridge(options));
  if (!options.probe.empty()) {
    // Added after the bridge, so the bridge's script is registered first.
    add_script(content, options.probe);
    // The handler name "bench" matches window.webkit.messageHandlers.bench in the probes.
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
  }
  if (!options.style_sheet.empty()) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        options.style_sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  GtkWidget* view = page_view(context, content);
  GtkWidget* window = page_window(view, "bench-page");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  // Blocks until a probe reports or the window is destroyed.
  gtk_main();
  return 0;
}

} // namespace bench
