#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelta::shell {

// A window or web-view label pattern: "*" any run, "?" any one character, the rest literal.
class Glob {
public:
  static std::optional<Glob> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

struct Permission {
  std::string identifier; // "allow-title", "deny-title"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::string name; // "core", "core:window", …
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

enum class ExecutionContext { Local, Remote };

struct ResolvedGrant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
};

// Where a page request comes from: the app's own page, or another origin.
enum class RequestOrigin { Local, Remote };

struct RuntimeAuthority {
  std::map<std::string, PermissionManifest> manifests;
  // Full command name ("plugin:window|title") -> grants.
  std::map<std::string, std::vector<ResolvedGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<ResolvedGrant>, std::less<>> denied_commands;
  bool has_app_manifest = false;

  // The grants that admit the command from this window, web view and origin; empty when none.
  std::vector<const ResolvedGrant*> resolve_access(std::string_view command,
                                                   std::string_view window,
                                                   std::string_view webview,
                                                   RequestOrigin origin) const;
};

// The manifests of the ten namespaces and the table resolved for window "main" from the
// default set of each plugin.
RuntimeAuthority build_runtime_authority();

} // namespace quelta::shell
