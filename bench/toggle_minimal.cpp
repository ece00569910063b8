// The floor of the glow benchmark: the least a WebKitGTK program does to show the connect
// toggle, lit, with the built page's own style sheet (web/dist), and nothing else of the page:
// no script, no other element, no calls. What it costs is what WebKit needs for the glow.
//
//   toggle_minimal DIST
#include "page_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Files {
  std::string css;
  std::string mark;
};

constexpr const char* kPage =
    R"(<!doctype html><html><head><link rel="stylesheet" href="/style.css">
</head><body><div id="root" style="display:flex;justify-content:center;padding-top:200px">
<button type="button" class="cham cham--on" aria-pressed="true"><span class="cham__glow"></span>
<span class="cham__ring"></span><img class="cham__img" src="/mark.png" alt=""></button>
</div></body></html>)";

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* files = static_cast<const Files*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = nullptr;
  gsize size = 0;
  const char* type = "text/html";
  if (path == "/style.css" || path == "/mark.png") {
    const bool css = path == "/style.css";
    type = css ? "text/css" : "image/png";
    g_file_get_contents((css ? files->css : files->mark).c_str(), &contents, &size, nullptr);
  } else {
    contents = g_strdup(kPage);
    size = std::char_traits<char>::length(kPage);
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, size, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

} // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: toggle_minimal DIST\n");
    return 2;
  }
  static Files files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(argv[1]) / "assets")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".css")) {
      files.css = entry.path().string();
    } else if (name.starts_with("quelta-mark") && name.ends_with(".png")) {
      files.mark = entry.path().string();
    }
  }
  if (files.css.empty()) {
    std::fprintf(stderr, "toggle_minimal: no style sheet in %s/assets\n", argv[1]);
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, &files, nullptr);
  GtkWidget* view = bench::page_view(context);
  GtkWidget* window = bench::page_window(view, "bench-toggle");
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 40, 136);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
