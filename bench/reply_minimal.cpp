// The floor of the creep benchmark: the least a WebKitGTK program does to answer a page that
// asks once a second, as the program's page polls its counters. The page posts a string to a
// script message handler with reply, the reply is a string of the counters' size, and the
// window is hidden once the page is up, as the program's is when it is left connected.
#include "page_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

constexpr const char* kPage =
    R"(<!doctype html><body style="margin:0;background:#0b1220;color:#fff">
QueltaVPN<script>
setInterval(() => {
  window.webkit.messageHandlers.ipc.postMessage('{"cmd":"tunnel_stats","args":{}}')
    .then((text) => { document.title = JSON.parse(text).value.rx_bytes; });
}, 1000);
</script></body>)";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  static unsigned long long rx = 0;
  rx += 250000;
  std::string text = "{\"ok\":true,\"value\":{\"rx_bytes\":" + std::to_string(rx) +
                     ",\"tx_bytes\":" + std::to_string(rx / 10) + "}}";
  bench::reply_text(reply, message, std::move(text));
  return TRUE;
}

gboolean hide(gpointer window) {
  gtk_widget_hide(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", bench::serve_page,
                                         const_cast<char*>(kPage), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  GtkWidget* view = bench::page_view(context, content);
  GtkWidget* window = bench::page_window(view, "bench-reply");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  g_timeout_add_seconds(5, hide, window);
  gtk_main();
  return 0;
}
