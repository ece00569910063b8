/*
 * Serves the app scheme from the embedded assets. Each request goes through `serve_asset` with the
 * configured CSP. The decoded body is handed to WebKit as a memory stream that owns it, with
 * status, content type and extra headers set on the response. The AppContext is passed as raw user
 * data with no destroy notify, so it must outlive the web context.
 */
#include "shell/scheme.hpp"

#include "glib_ptr.hpp"

#include <webkit2/webkit2.h>

namespace quelta::shell {

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* app = static_cast<const AppContext*>(data);
  AssetResponse response = serve_asset(app->assets, app->config.security.csp,
                                       webkit_uri_scheme_request_get_uri(request));
  // The stream takes the decoded body over instead of a copy of it.
  auto* body = new std::string(std::move(response.body));
  // Read before the string is handed to GBytes, whose free function then owns and deletes it.
  const gsize size = body->size();
  glib::Bytes bytes(g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::Object<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  // A null reason phrase leaves WebKit to use the standard text for the status code.
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // Set after the appended headers so the header block's Content-Type is the response's own,
  // replacing any that `response.headers` carried.
  soup_message_headers_set_content_type(headers, response.content_type.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers); // takes the headers over
  // The local `reply`, `stream` and `bytes` wrappers drop their references after this, leaving
  // WebKit's to keep the body alive.
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

} // namespace

void register_app_scheme(WebKitWebContext* web_context, const AppContext& app) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request,
                                         const_cast<AppContext*>(&app), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace quelta::shell
