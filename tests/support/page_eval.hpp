#pragma once

// Runs script in a web view from the test's side and waits for its answer.

#include "support/main_loop.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace quelta::test {

// Runs an async function body in `view`; its result as JSON text once the promise settles,
// nullopt when it throws (the error goes to standard error when `report` is set).
inline std::optional<std::string>
page_eval(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout,
          std::chrono::milliseconds nap = std::chrono::milliseconds(10), bool report = false) {
  struct Result {
    bool done = false;
    bool report = false;
    std::optional<std::string> json;
  } result{false, report, std::nullopt};
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* text = jsc_value_to_json(value, 0);
          r->json = text ? text : "null";
          g_free(text);
          g_object_unref(value);
        } else {
          if (r->report) {
            std::fprintf(stderr, "page error: %s\n", error ? error->message : "?");
          }
          g_clear_error(&error);
        }
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, timeout, nap);
  return result.json;
}

} // namespace quelta::test
