// Dispatch, argument errors and the shared state: nothing here reaches the keychain.

#include "commands/account.hpp"
#include "commands/connect.hpp"
#include "support/commands_harness.hpp"

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <optional>

namespace quelta::test {
namespace {

namespace json = boost::json;

// env_or returns the variable's text untouched, leading and trailing spaces included, whenever it
// is set, non-empty and valid UTF-8. An unset variable, an empty one or invalid bytes all give the
// fallback. A single space counts as a value.
TEST(EnvOr, UsesTheValueOnlyWhenSetValidAndNotEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {"http://x\xff/", "fallback"},
      {"\xed\xa0\x80", "fallback"}, // an encoded surrogate is not valid Unicode
      {"  http://127.0.0.1:9/ ", "  http://127.0.0.1:9/ "},
      {" ", " "},
      {"https://r\xc3\xa9lais.example", "https://r\xc3\xa9lais.example"},
  };
  for (const auto& c : cases) {
    // A nullopt value makes the variable unset for this case.
    ScopedEnv env("QUELTA_TEST_ENV_OR", c.value);
    EXPECT_EQ(env_or("QUELTA_TEST_ENV_OR", "fallback"), c.expected)
        << (c.value ? *c.value : "<unset>");
  }
}

// HOME is pointed at a temporary folder, so the tunnel's configuration path can be checked as
// HOME/.queltavpn/quelta.conf.
TEST(AppStateFromEnv, ReadsBothBaseUrlsAndTheHomeFolder) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  {
    ScopedEnv api("QUELTA_API_BASE_URL", "http://127.0.0.1:1");
    ScopedEnv relay("QUELTA_RELAY_BASE_URL", " http://127.0.0.1:2/ ");
    AppState state = AppState::from_env();
    EXPECT_EQ(state.accounts.base_url(), "http://127.0.0.1:1");
    // Spaces and the trailing slash survive, just as env_or keeps them.
    EXPECT_EQ(state.relay.base_url(), " http://127.0.0.1:2/ ");
    EXPECT_EQ(state.tunnel.config_path(), home.path() / ".queltavpn" / "quelta.conf");
  }
  {
    // An empty API variable and an unset relay variable both fall back to the built-in service
    // addresses.
    ScopedEnv api("QUELTA_API_BASE_URL", "");
    ScopedEnv relay("QUELTA_RELAY_BASE_URL", std::nullopt);
    AppState state = AppState::from_env();
    EXPECT_EQ(state.accounts.base_url(), "https://api.queltavpn.app");
    EXPECT_EQ(state.relay.base_url(), "https://relay.queltavpn.app");
  }
}

// Matching compares the id bytes exactly: no case folding, no trimming, no prefix match. With two
// servers sharing "de-1", the earlier one (Frankfurt) wins. An empty id matches a server whose id
// is empty, and an empty list finds nothing, even for "".
TEST(FindServerById, MatchesExactBytesAndTakesTheFirst) {
  std::vector<Server> servers = {
      {"se-1", "Stockholm", "SE", "Stockholm"},
      {"", "Nameless", "XX", "Nowhere"},
      {"de-1", "Frankfurt", "DE", "Frankfurt"},
      {"de-1", "Berlin", "DE", "Berlin"},
  };
  struct Case {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {
      {"se-1", "Stockholm"},   {"de-1", "Frankfurt"},   {"SE-1", std::nullopt},
      {"se-1 ", std::nullopt}, {" se-1", std::nullopt}, {"", "Nameless"},
      {"se", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_server_by_id(servers, c.id);
    ASSERT_EQ(found.has_value(), c.name.has_value()) << '"' << c.id << '"';
    if (found) {
      EXPECT_EQ(found->name, *c.name);
    }
  }
  EXPECT_FALSE(find_server_by_id({}, "").has_value());
}

// This fixture uses a bare harness rather than CommandTest, so nothing is stored before the test.
class Dispatch : public ::testing::Test {
protected:
  CommandHarness harness;
};

// A name that is not an exact command name is refused: wrong case, stray spaces, hyphens and
// partial names all count. dispatch_command returns false without consuming the call, so cmd and
// the channel are still in the moved-from object, and the channel is never answered.
TEST_F(Dispatch, UnknownNamesAreGivenBackUnanswered) {
  boost::asio::thread_pool pool(1);
  CommandContext context{harness.state(), harness.flag, pool.get_executor()};
  for (std::string name : {"Session_status", "SET_VPN_STATE", "tunnel_status ", " login", "",
                           "list-servers", "connect"}) {
    bool answered = false;
    auto channel = std::make_shared<AnswerChannel>([&](bool, std::string) { answered = true; });
    Call call{name, json::value(json::object()), channel};
    EXPECT_FALSE(dispatch_command(context, std::move(call))) << name;
    EXPECT_EQ(call.cmd, name);
    EXPECT_EQ(call.answer, channel);
    EXPECT_FALSE(answered);
  }
  // The pool is joined so any work queued by dispatch has finished before the services are checked
  // for requests.
  pool.join();
  EXPECT_TRUE(harness.accounts.requests().empty());
  EXPECT_TRUE(harness.relay.requests().empty());
}

// set_vpn_state is answered before send returns, so a zero wait already finds the future ready.
// Repeating the same value is accepted, and each call overwrites the shared flag.
TEST_F(Dispatch, SetVpnStateStoresTheFlagInline) {
  auto& value = *harness.flag.value;
  EXPECT_FALSE(value.load());
  for (bool connected : {true, true, false, false, true}) {
    // Answered before dispatch returns: the future is ready at once.
    auto answer = harness.send("set_vpn_state", json::object{{"connected", connected}});
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    Answer got = answer.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.json, "null");
    EXPECT_EQ(value.load(), connected);
  }
  // Members that nothing reads are ignored.
  auto extra = harness.call("set_vpn_state", json::object{{"connected", false}, {"x", 1}});
  EXPECT_TRUE(extra.ok);
  EXPECT_FALSE(value.load());
}

// Every rejection is a single string naming the argument and the command, followed by the reason.
// Keys are matched case-sensitively and by exact spelling, so "Number" and the snake_case forms
// count as missing. An array in place of an object also reports the key as missing. When both
// connect_tunnel arguments are wrong, only serverId is reported, so serverId is checked first.
TEST_F(Dispatch, ArgumentErrorsAreShellStrings) {
  const std::string bytes_login = "invalid args `number` for command `login`: command login "
                                  "expected a value for key number but the IPC call used a "
                                  "bytes payload";
  struct Case {
    std::string cmd;
    json::value args;
    std::string rejection;
  } cases[] = {
      {"set_vpn_state", json::object{},
       "invalid args `connected` for command `set_vpn_state`: command set_vpn_state missing "
       "required key connected"},
      {"set_vpn_state", json::object{{"connected", "true"}},
       "invalid args `connected` for command `set_vpn_state`: invalid type: string \"true\", "
       "expected a boolean"},
      {"set_vpn_state", json::object{{"connected", nullptr}},
       "invalid args `connected` for command `set_vpn_state`: invalid type: null, expected a "
       "boolean"},
      {"set_vpn_state", json::object{{"connected", 1}},
       "invalid args `connected` for command `set_vpn_state`: invalid type: integer `1`, "
       "expected a boolean"},
      {"set_vpn_state", json::object{{"connected", 1.5}},
       "invalid args `connected` for command `set_vpn_state`: invalid type: floating point "
       "`1.5`, expected a boolean"},
      {"set_vpn_state", json::array{true},
       "invalid args `connected` for command `set_vpn_state`: command set_vpn_state missing "
       "required key connected"},
      {"login", json::object{},
       "invalid args `number` for command `login`: command login missing required key number"},
      {"login", json::object{{"Number", "4111111111111111"}},
       "invalid args `number` for command `login`: command login missing required key number"},
      {"login", json::object{{"number", 4111111111111111}},
       "invalid args `number` for command `login`: invalid type: integer `4111111111111111`, "
       "expected a string"},
      {"login", json::object{{"number", json::array{}}},
       "invalid args `number` for command `login`: invalid type: sequence, expected a string"},
      {"connect_tunnel", json::object{},
       "invalid args `serverId` for command `connect_tunnel`: command connect_tunnel missing "
       "required key serverId"},
      {"connect_tunnel", json::object{{"serverId", 7}, {"killSwitch", "yes"}},
       "invalid args `serverId` for command `connect_tunnel`: invalid type: integer `7`, "
       "expected a string"},
      {"connect_tunnel", json::object{{"serverId", "se-1"}},
       "invalid args `killSwitch` for command `connect_tunnel`: command connect_tunnel missing "
       "required key killSwitch"},
      {"connect_tunnel", json::object{{"serverId", "se-1"}, {"killSwitch", json::object{}}},
       "invalid args `killSwitch` for command `connect_tunnel`: invalid type: map, expected a "
       "boolean"},
      {"connect_tunnel", json::object{{"server_id", "se-1"}, {"kill_switch", true}},
       "invalid args `serverId` for command `connect_tunnel`: command connect_tunnel missing "
       "required key serverId"},
  };
  // A rejected set_vpn_state leaves the flag as it was.
  harness.flag.value->store(true);
  // Every case must fail with exactly its text, and each failure message includes the arguments
  // sent.
  for (auto& c : cases) {
    Answer got = harness.call(c.cmd, c.args);
    EXPECT_FALSE(got.ok) << c.cmd << ' ' << json::serialize(c.args);
    EXPECT_EQ(got.text(), c.rejection) << c.cmd << ' ' << json::serialize(c.args);
  }
  // No rejected set_vpn_state wrote the flag, so the true stored above is still there.
  EXPECT_TRUE(harness.flag.value->load());

  // A byte payload cannot supply a named key, so each command that takes arguments rejects it,
  // naming its first key.
  Answer bytes = CommandHarness::wait(harness.send_bytes("login", {1, 2, 3}));
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.text(), bytes_login);
  Answer bytes_flag = CommandHarness::wait(harness.send_bytes("set_vpn_state", {}));
  EXPECT_EQ(bytes_flag.text(), "invalid args `connected` for command `set_vpn_state`: command "
                               "set_vpn_state expected a value for key connected but the IPC "
                               "call used a bytes payload");
  EXPECT_TRUE(harness.flag.value->load());
  Answer bytes_connect = CommandHarness::wait(harness.send_bytes("connect_tunnel", {}));
  EXPECT_EQ(bytes_connect.text(), "invalid args `serverId` for command `connect_tunnel`: command "
                                  "connect_tunnel expected a value for key serverId but the IPC "
                                  "call used a bytes payload");

  // No step of any command ran.
  EXPECT_TRUE(harness.accounts.requests().empty());
  EXPECT_TRUE(harness.relay.requests().empty());
}

// tunnel_status takes no arguments: an empty object, an object with extra members, null and even a
// byte payload all give the idle answer. With no recorded tunnel, tunnel_stats is null and
// wg-quick is never run.
TEST_F(Dispatch, TunnelReadsWithoutATunnel) {
  const std::string idle =
      R"({"connected":false,"server_id":null,"server_name":null,"assigned_ip":null})";
  for (json::value args :
       {json::value(json::object()), json::value(json::object{{"a", 1}}), json::value(nullptr)}) {
    Answer status = harness.call("tunnel_status", args);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.json, idle);
  }
  // A command without arguments does not mind a byte payload.
  Answer bytes = CommandHarness::wait(harness.send_bytes("tunnel_status", {0xff}));
  EXPECT_EQ(bytes.json, idle);

  Answer stats = harness.call("tunnel_stats");
  EXPECT_TRUE(stats.ok);
  EXPECT_EQ(stats.json, "null");
  EXPECT_TRUE(harness.wg_runs().empty());
}

TEST(NewAccountResultBody, NestsTheSessionAndEscapesTheNumber) {
  NewAccountResult result{"12\"34\\\n\x01/\xc3\xa9", {"acc", "2030", false, std::nullopt}};
  std::string body;
  result.serialize(body);
  EXPECT_EQ(body, "{\"account_number\":\"12\\\"34\\\\\\n\\u0001/\xc3\xa9\",\"session\":{\"account_"
                  "id\":\"acc\",\"valid_until\":\"2030\",\"active\":false,\"last_payment_at\":"
                  "null}}");
}

} // namespace
} // namespace quelta::test
