#include "shell/bridge.hpp"
#include "shell/permissions.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <set>

namespace quelta::shell {
namespace {

// TEXT answered through a channel framed as the shell frames every page answer.
std::string framed(bool ok, std::string text) {
  std::string delivered;
  // The callback writes into delivered by reference, and the function returns right after resolve
  // or reject. The result therefore holds the text only if the channel calls back before
  // returning; otherwise it is empty.
  AnswerChannel channel([&](bool, std::string out) { delivered = std::move(out); }, kReplyEnvelope);
  if (ok) {
    channel.resolve(std::move(text));
  } else {
    channel.reject(std::move(text));
  }
  return delivered;
}

const RuntimeAuthority& authority() {
  // A function-local static is built on the first call, and its initialisation is thread-safe.
  // Every later test reuses the same table.
  static const RuntimeAuthority table = build_runtime_authority();
  return table;
}

TEST(ShellPermissions, ManifestsHoldEveryPluginCommandTwice) {
  const auto& manifests = authority().manifests;
  ASSERT_EQ(manifests.size(), 10u);
  // Each pair is the plugin's command count and its default-set size. Each command yields two
  // permissions, so the counts sum to 163 commands and 326 permissions. The default sets sum to
  // 92, the size of the resolved table checked below.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"core:app", {15, 8}},   {"core:event", {4, 4}},    {"core:image", {5, 5}},
      {"core:menu", {22, 22}}, {"core:path", {8, 8}},     {"core:resources", {1, 1}},
      {"core:tray", {12, 12}}, {"core:webview", {18, 4}}, {"core:window", {78, 28}},
  };
  std::size_t permissions = 0;
  for (const auto& [name, counts] : expected) {
    SCOPED_TRACE(name);
    const PermissionManifest& manifest = manifests.at(name);
    EXPECT_EQ(manifest.permissions.size(), counts.first * 2);
    EXPECT_EQ(manifest.default_set.permissions.size(), counts.second);
    for (const std::string& id : manifest.default_set.permissions) {
      EXPECT_TRUE(id.starts_with("allow-")) << id;
      EXPECT_TRUE(manifest.permissions.contains(id)) << id;
    }
    permissions += manifest.permissions.size();
  }
  EXPECT_EQ(permissions, 326u);
  // The tenth manifest, "core", has no permissions of its own. Its default set only refers to the
  // nine plugin defaults, in this order.
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  EXPECT_EQ(manifests.at("core").default_set.permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  // A deny permission names the bare command in deny and allows nothing.
  const Permission& deny = manifests.at("core:window").permissions.at("deny-set-title");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"set_title"});
  EXPECT_TRUE(deny.allow.empty());
}

TEST(ShellPermissions, ResolvedTableGrantsTheDefaultSetsToMainOnly) {
  const auto& table = authority().allowed_commands;
  // There is one entry per command, each with exactly one grant: local context, the window pattern
  // "main", and no webview patterns.
  ASSERT_EQ(table.size(), 92u);
  for (const auto& [command, grants] : table) {
    ASSERT_EQ(grants.size(), 1u) << command;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].pattern(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_TRUE(authority().denied_commands.empty());
  EXPECT_FALSE(authority().has_app_manifest);

  for (const char* granted :
       {"plugin:window|title", "plugin:window|is_visible", "plugin:window|internal_toggle_maximize",
        "plugin:app|version", "plugin:tray|set_icon", "plugin:webview|webview_size"}) {
    EXPECT_TRUE(table.contains(granted)) << granted;
  }
  // These commands have permissions in the manifests but are outside every default set, so the
  // table holds none of them.
  for (const char* refused :
       {"plugin:window|set_title", "plugin:window|show", "plugin:window|hide",
        "plugin:window|set_focus", "plugin:window|set_position", "plugin:window|close",
        "plugin:window|set_size", "plugin:webview|clear_all_browsing_data", "plugin:app|app_hide",
        "plugin:app|set_dock_visibility"}) {
    EXPECT_FALSE(table.contains(refused)) << refused;
  }
}

TEST(ShellPermissions, GlobPatterns) {
  // Matching is case-sensitive and covers the whole label: "*" matches any run of characters and
  // "?" matches one. A star in the label itself is matched as a plain character, and an empty
  // pattern does not parse.
  EXPECT_TRUE(Glob::parse("main")->matches("main"));
  EXPECT_FALSE(Glob::parse("main")->matches("main2"));
  EXPECT_FALSE(Glob::parse("main")->matches("Main"));
  EXPECT_TRUE(Glob::parse("main-*")->matches("main-7"));
  EXPECT_TRUE(Glob::parse("m?in")->matches("moin"));
  EXPECT_TRUE(Glob::parse("*")->matches("*main")); // a star in the label is no wildcard
  EXPECT_FALSE(Glob::parse("").has_value());
}

// ---- routing of page requests ---------------------------------------------------------------

struct Answer {
  // ok stays empty until the channel answers, and count exposes a request answered twice.
  std::optional<bool> ok;
  std::string json;
  int count = 0;
};

struct Harness {
  Answer answer;
  std::vector<std::string> dispatched;
  // Set to false to make the handler decline, as dispatch_command does for a name it has no
  // command for.
  bool known = true;

  std::shared_ptr<AnswerChannel> channel() {
    // A fresh channel per request with no envelope, so json holds the raw answer text.
    return std::make_shared<AnswerChannel>([this](bool ok, std::string json) {
      answer.ok = ok;
      answer.json = std::move(json);
      ++answer.count;
    });
  }

  // Stands in for dispatch_command: records the call and answers it.
  CommandHandler handler() {
    // Answers synchronously with "null", so the answer is recorded before send returns.
    return [this](Call&& call) {
      if (!known) {
        return false;
      }
      dispatched.push_back(call.cmd);
      call.answer->resolve("null");
      return true;
    };
  }

  // The window label doubles as the webview label. The title callback supplies what the shell
  // itself answers to plugin:window|title.
  void send(std::string_view message, RequestOrigin origin, std::string window = "main") {
    auto request = parse_ipc_message(message);
    // ASSERT in a void function returns early, so a message that fails to parse is never routed.
    ASSERT_TRUE(request.has_value()) << request.error();
    RequestSource source{window, window, origin, [] { return std::string("QueltaVPN"); }};
    route_request(authority(), source, std::move(*request), channel(), handler());
  }
};

TEST(ShellBridge, AppCommandsFromTheOwnPageReachTheDispatcher) {
  Harness h;
  h.send(R"({"cmd":"tunnel_status","args":{}})", RequestOrigin::Local);
  EXPECT_EQ(h.dispatched, std::vector<std::string>{"tunnel_status"});
  EXPECT_EQ(h.answer.ok, true);
  EXPECT_EQ(h.answer.count, 1);
}

TEST(ShellBridge, NothingPassesFromAnotherOrigin) {
  // From a remote origin every command, whether app, plugin or unknown, gets the same ACL refusal
  // and nothing is dispatched.
  for (const char* cmd : {"tunnel_status", "set_vpn_state", "plugin:window|title", "nope"}) {
    SCOPED_TRACE(cmd);
    Harness h;
    h.send(std::string(R"({"cmd":")") + cmd + R"(","args":{"connected":true}})",
           RequestOrigin::Remote);
    EXPECT_TRUE(h.dispatched.empty());
    EXPECT_EQ(h.answer.ok, false);
    EXPECT_EQ(h.answer.json, std::string("\"Command ") + cmd + " not allowed by ACL\"");
  }
}

TEST(ShellBridge, PluginCommandsNeedAGrantForTheWindow) {
  struct Case {
    std::string cmd;
    std::string window;
    bool ok;
    std::string json;
  };
  // Plugin commands never reach the handler: the shell answers them or refuses them itself. title
  // is granted for main only, so "other" is refused. set_title has no grant. is_visible is in the
  // table but has no answer in the shell, so it comes back "not found". An unknown plugin gets the
  // ACL refusal.
  const std::vector<Case> cases = {
      {"plugin:window|title", "main", true, "\"QueltaVPN\""},
      {"plugin:window|set_title", "main", false,
       "\"Command plugin:window|set_title not allowed by ACL\""},
      {"plugin:window|title", "other", false, "\"Command plugin:window|title not allowed by ACL\""},
      {"plugin:app|version", "other", false, "\"Command plugin:app|version not allowed by ACL\""},
      {"plugin:window|is_visible", "main", false, "\"Command plugin:window|is_visible not found\""},
      {"plugin:nosuch|thing", "main", false, "\"Command plugin:nosuch|thing not allowed by ACL\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " from " + c.window);
    Harness h;
    h.send(R"({"cmd":")" + c.cmd + R"(","args":{"title":"x"}})", RequestOrigin::Local, c.window);
    EXPECT_TRUE(h.dispatched.empty());
    EXPECT_EQ(h.answer.ok, c.ok);
    EXPECT_EQ(h.answer.json, c.json);
    EXPECT_EQ(h.answer.count, 1);
  }
}

TEST(ShellBridge, UnknownAppCommandIsNotFoundNeverRefused) {
  Harness h;
  h.known = false;
  // The handler declines, so the shell answers "not found" and does not refuse the command. The
  // uppercase name shows that command names are case-sensitive.
  h.send(R"({"cmd":"Tunnel_status","args":{}})", RequestOrigin::Local);
  EXPECT_EQ(h.answer.ok, false);
  EXPECT_EQ(h.answer.json, "\"Command Tunnel_status not found\"");
}

TEST(ShellBridge, ParsesMessagesAndEnvelopes) {
  auto args = parse_ipc_message(R"({"cmd":"login","args":{"number":"1234"}})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->cmd, "login");
  EXPECT_EQ(std::get<boost::json::value>(args->payload),
            boost::json::parse(R"({"number":"1234"})"));

  // Without "args" the payload is an empty JSON object.
  auto none = parse_ipc_message(R"({"cmd":"logout"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<boost::json::value>(none->payload), boost::json::object{});

  auto bytes = parse_ipc_message(R"({"cmd":"login","bytes":[1,2,255]})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload),
            (std::vector<std::uint8_t>{1, 2, 255}));

  // Each is rejected: empty text, a non-object, a missing or non-string cmd, a byte above 255, and
  // bytes that are not an array.
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":7})",
                          R"({"cmd":"x","bytes":[256]})", R"({"cmd":"x","bytes":"ab"})"}) {
    EXPECT_FALSE(parse_ipc_message(bad)) << bad;
  }

  // The envelope puts the answer's text into "value" or "error" as it stands, without quoting it
  // again.
  EXPECT_EQ(framed(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(framed(false, R"("no")"), R"({"ok":false,"error":"no"})");
  EXPECT_EQ(json_string("a\"b\n"), R"("a\"b\n")");

  // Answers written straight into the envelope are exactly the envelope's text, short ones
  // (which start in a small string's room) as well as long ones.
  for (const std::string& value :
       {std::string("null"), std::string("7"), "\"" + std::string(200, 'x') + "\""}) {
    std::string delivered;
    AnswerChannel channel([&](bool, std::string text) { delivered = std::move(text); },
                          kReplyEnvelope);
    // resolve_with is given the exact length and a writer that fills that many characters. "null"
    // and "7" test a short answer, the 202-character string a long one, and both must match the
    // resolve path.
    channel.resolve_with(value.size(), [&](char* p) { value.copy(p, value.size()); });
    EXPECT_EQ(delivered, framed(true, value));
  }
}

TEST(ShellBridge, OriginOfPageUris) {
  EXPECT_EQ(origin_of("quelta://localhost/index.html"), RequestOrigin::Local);
  EXPECT_EQ(origin_of("quelta://localhost"), RequestOrigin::Local);
  EXPECT_EQ(origin_of("quelta://localhost?x"), RequestOrigin::Local);
  EXPECT_EQ(origin_of("quelta://localhost.evil/"), RequestOrigin::Remote);
  EXPECT_EQ(origin_of("quelta://localhost:8080/"), RequestOrigin::Remote);
  EXPECT_EQ(origin_of("http://localhost/"), RequestOrigin::Remote);
  EXPECT_EQ(origin_of("about:blank"), RequestOrigin::Remote);
  EXPECT_EQ(origin_of(""), RequestOrigin::Remote);
}

} // namespace
} // namespace quelta::shell
