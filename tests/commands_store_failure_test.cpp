// The commands when the keychain cannot be reached at all: run with a session bus address that
// leads nowhere, so every keychain call fails.

#include "support/commands_harness.hpp"

namespace quelta::test {
namespace {

namespace json = boost::json;

class StoreFailure : public ::testing::Test {
protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus != nullptr && std::string_view(bus).starts_with("unix:path=/nonexistent"))
        << "run with DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/...";
    harness.accounts.on("POST", "/v1/accounts",
                        Reply(200, R"({"account_number":"4111111111111111","valid_until":"x"})"));
    harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(true)));
    harness.accounts.on("GET", "/v1/accounts/acc-1/status", Reply(200, kStatusReply));
  }

  std::vector<std::string> paths_seen() {
    std::vector<std::string> paths;
    for (auto& request : harness.accounts.requests()) {
      paths.push_back(request.path);
    }
    for (auto& request : harness.relay.requests()) {
      paths.push_back(request.path);
    }
    return paths;
  }

  CommandHarness harness;
};

TEST_F(StoreFailure, EachCommandRejectsAtItsKeychainStep) {
  struct Case {
    std::string cmd;
    json::value args;
    // The requests made before the keychain step.
    std::vector<std::string> requests;
  } cases[] = {
      {"session_status", json::object{}, {}},
      {"connect_tunnel", json::object{{"serverId", "se-1"}, {"killSwitch", true}}, {}},
      // The issued number is not answered when it cannot be kept.
      {"create_account", json::object{}, {"/v1/accounts"}},
      {"login", json::object{{"number", "4111 1111 1111 1111"}}, {"/v1/accounts/authenticate"}},
      {"logout", json::object{}, {}},
  };
  for (auto& c : cases) {
    harness.accounts.clear_requests();
    Answer got = harness.call(c.cmd, c.args);
    EXPECT_FALSE(got.ok) << c.cmd;
    EXPECT_EQ(got.code(), "secure_store_error") << c.cmd << ": " << got.json;
    EXPECT_TRUE(got.message().starts_with("secure storage error: ")) << got.json;
    EXPECT_EQ(paths_seen(), c.requests) << c.cmd;
  }
}

} // namespace
} // namespace quelta::test
