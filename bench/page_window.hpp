#pragma once

// What every page-showing bench program shares: a frameless window of the program's size around
// the view, whose closing ends the main loop, and a scheme handler answering with one fixed page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace bench {

inline GtkWidget* page_window(GtkWidget* view, const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(view, 360, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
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
