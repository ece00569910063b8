/*
 * Builds the shell's permission tables and answers, per call, which grants admit a command. A
 * fixed table of nine plugins yields one manifest each, with an "allow-" and a "deny-" permission
 * per command and a default set. A "core" manifest lists those default sets.
 * `build_runtime_authority` then flattens every default into `allowed_commands`, keyed
 * "plugin:<name>|<command>", each with one local grant for window "main". `resolve_access` reads
 * that table at call time, matching origin and window or web-view labels through `Glob`.
 */
#include "shell/permissions.hpp"

#include "fatal.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace quelta::shell {

namespace {

// One plugin's entry in the table: `commands` yields the allow and deny permissions, and
// `defaults` names the commands its default set allows.
struct Plugin {
  std::string_view name;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> defaults;
};

// Every command of the shell's nine built-in plugins, and the ones each default set allows.
const std::vector<Plugin>& plugins() {
  // A function-local static, built on first call and shared afterwards, so the table is
  // constructed once however often `plugins()` runs.
  static const std::vector<Plugin> table = {
      {"app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "shell_version", "version"},
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"listen", "unlisten", "emit", "emit_to"}},
      {"image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}, {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_with_as_template", "set_menu",
        "set_tooltip", "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
        "set_show_menu_on_left_click"}},
      {"webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "activity_name",
        "scene_identifier",   "internal_toggle_maximize"}},
  };
  // Returned by reference: callers must not outlive the program's static storage, which they
  // cannot while it runs.
  return table;
}

// The order in which "core:default" lists the plugin sets.
constexpr std::array<std::string_view, 9> kCoreDefaultOrder = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};

// Turns a command into its permission name by swapping underscores for hyphens, e.g.
// "set_always_on_top" becomes "set-always-on-top", so the permission is "allow-set-always-on-top".
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

} // namespace

// Only the empty pattern is refused; any other text is kept as given and checked at match time.
std::optional<Glob> Glob::parse(std::string_view pattern) {
  if (pattern.empty()) {
    return std::nullopt;
  }
  return Glob(std::string(pattern));
}

// `text` is copied into a std::string so GLib gets a NUL-terminated buffer; a string_view need not
// end in one.
bool Glob::matches(std::string_view text) const {
  // Labels are ASCII: GLib's "?" stands for one character, which is then one byte.
  return g_pattern_match_simple(pattern_.c_str(), std::string(text).c_str());
}

// Returns pointers into `allowed_commands`, valid only while this authority is not changed or
// destroyed.
std::vector<const ResolvedGrant*> RuntimeAuthority::resolve_access(std::string_view command,
                                                                   std::string_view window,
                                                                   std::string_view webview,
                                                                   RequestOrigin origin) const {
  std::vector<const ResolvedGrant*> out;
  // A deny entry wins outright, before any allow is looked at and whatever the window or origin.
  if (denied_commands.contains(command)) {
    return out;
  }
  auto it = allowed_commands.find(command);
  // A command absent from the allow table is refused; an empty result means no access.
  if (it == allowed_commands.end()) {
    return out;
  }
  for (const ResolvedGrant& grant : it->second) {
    // A local grant admits only local requests and a remote grant only remote ones; a mismatch
    // skips the grant, not the command.
    const bool context_ok = grant.context == ExecutionContext::Local
                                ? origin == RequestOrigin::Local
                                : origin == RequestOrigin::Remote;
    if (!context_ok) {
      continue;
    }
    // `any_of` over an empty list is false, so a grant with no window patterns never matches on
    // the window.
    const bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                                       [&](const Glob& g) { return g.matches(window); });
    const bool webview_ok = std::any_of(grant.webviews.begin(), grant.webviews.end(),
                                        [&](const Glob& g) { return g.matches(webview); });
    // Either label suffices: a grant matching the web view admits the call even when the window
    // does not match.
    if (window_ok || webview_ok) {
      out.push_back(&grant);
    }
  }
  return out;
}

// Builds a fresh authority on each call; nothing is cached between calls.
RuntimeAuthority build_runtime_authority() {
  RuntimeAuthority authority;

  // The umbrella manifest: name "core", a default set named "default" with no entries yet, and no
  // permissions of its own.
  PermissionManifest core{"core", {"default", {}}, {}};
  for (std::string_view plugin : kCoreDefaultOrder) {
    // Yields "core:path:default", "core:event:default" and so on, in the order of
    // `kCoreDefaultOrder`; the resolve loop below walks them in that order.
    core.default_set.permissions.push_back("core:" + std::string(plugin) + ":default");
  }
  authority.manifests.emplace(core.name, std::move(core));

  for (const Plugin& plugin : plugins()) {
    // Each plugin's manifest is named "core:<plugin>", the key the resolve loop derives back from
    // a set name.
    PermissionManifest manifest{"core:" + std::string(plugin.name), {"default", {}}, {}};
    for (std::string_view command : plugin.commands) {
      const std::string suffix = permission_suffix(command);
      // `emplace` keeps the first entry for a key, so a command listed twice leaves one allow and
      // one deny permission.
      manifest.permissions.emplace("allow-" + suffix,
                                   Permission{"allow-" + suffix, {std::string(command)}, {}});
      manifest.permissions.emplace("deny-" + suffix,
                                   Permission{"deny-" + suffix, {}, {std::string(command)}});
    }
    for (std::string_view command : plugin.defaults) {
      // The default set names permissions, not commands: "title" becomes "allow-title", looked up
      // again in `permissions` below.
      manifest.default_set.permissions.push_back("allow-" + permission_suffix(command));
    }
    authority.manifests.emplace(manifest.name, std::move(manifest));
  }

  // Resolve "core:default" for window "main": every allowed command of every listed set.
  const std::optional<Glob> main = Glob::parse("main");
  // `parse` fails only on an empty pattern, so "main" always parses; the check guards the `*main`
  // used below.
  if (!main) {
    fatal("invalid window pattern: main");
  }
  // Trace for "core:window:default": `rfind(':')` gives ns "core:window", `find(':')` gives plugin
  // "window", "allow-title" yields command "title", and the key is "plugin:window|title".
  for (const std::string& set : authority.manifests.at("core").default_set.permissions) {
    const std::string ns = set.substr(0, set.rfind(':'));
    // `at` throws std::out_of_range if a set names a manifest or permission that was never added.
    const PermissionManifest& manifest = authority.manifests.at(ns);
    const std::string plugin = ns.substr(ns.find(':') + 1);
    for (const std::string& id : manifest.default_set.permissions) {
      for (const std::string& command : manifest.permissions.at(id).allow) {
        // Assignment replaces any earlier grants for the key, so each allowed command ends with
        // exactly one local grant for "main" and no web-view patterns.
        authority.allowed_commands["plugin:" + plugin + "|" + command] = {
            ResolvedGrant{ExecutionContext::Local, {*main}, {}}};
      }
    }
  }
  // `denied_commands` is left empty here and `has_app_manifest` stays false.
  return authority;
}

} // namespace quelta::shell
