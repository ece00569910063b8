// The yardstick of the start-up benchmark: the least a WebKitGTK program does to show a page
// from a custom scheme in a 360 x 600 window.
#include "page_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><body style=\"margin:0;background:#0b1220;color:#fff\">QueltaVPN</body>";

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", bench::serve_page,
                                         const_cast<char*>(kPage), nullptr);
  GtkWidget* view = bench::page_view(context);
  GtkWidget* window = bench::page_window(view, "bench-minimal");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
