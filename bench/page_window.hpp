#pragma once

// What every page-showing bench program shares: a view that draws as the program's window
// draws, a frameless window of the program's size around it, whose closing ends the main loop,
// and a scheme handler answering with one fixed page.

#include "shell/rendering.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <utility>

namespace bench {

// A web view of CONTEXT (and CONTENT, when given) with the program's drawing mode, so a floor is
// never slower than the program only for drawing another way.
inline GtkWidget* page_view(WebKitWebContext* context,
                            WebKitUserContentManager* content = nullptr) {
  WebKitSettings* settings = webkit_settings_new();
  if (!quelta::shell::has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view =
      content
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                    "user-content-manager", content, "settings", settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                    settings, nullptr));
  g_object_unref(settings);
  return view;
}

inline GtkWidget* page_window(GtkWidget* view, const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(view, 360, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

// Answers a page call with TEXT as the shell does: the string handed over with its length, not
// copied again and measured for its end.
inline void reply_text(WebKitScriptMessageReply* reply, JSCValue* message, std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer t) { delete static_cast<std::string*>(t); }, owned);
  JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Registered with the page's text (a static string) as its data.
inline void serve_page(WebKitURISchemeRequest* request, gpointer page) {
  const auto* text = static_cast<const char*>(page);
  GInputStream* stream = g_memory_input_stream_new_from_data(text, std::strlen(text), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(text)),
                                   "text/html");
  g_object_unref(stream);
}

} // namespace bench
