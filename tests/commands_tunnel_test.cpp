// connect_tunnel and disconnect_tunnel, against a private keyring, the loopback services, a fake
// wg-quick and the real osascript stand-in.

#include "support/commands_harness.hpp"

#include <sodium.h>

#include <boost/json/serialize.hpp>

#include <set>

namespace quelta::test {
namespace {

namespace json = boost::json;

// The buffer is as long as the text, which is always enough, since decoding shrinks the data. A
// failed decode gives nullopt, and the vector is trimmed to the decoded length. The original
// variant with padding is used, matching the key text format.
std::optional<std::vector<unsigned char>> decode_base64(const std::string& text) {
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_base64(const std::vector<unsigned char>& bytes) {
  // ENCODED_LEN counts a terminating NUL; pop_back removes it. For 32 bytes that is 45 down to 44
  // characters.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// Checks for the shape of 32 bytes in padded base64: 44 characters, ending in exactly one "=",
// with the first 43 taken from letters, digits, "+" and "/". Two trailing "=" would mean a
// different byte length, hence the text[42] test.
bool is_key_text(const std::string& text) {
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') {
    return false;
  }
  for (std::size_t i = 0; i < 43; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
      return false;
    }
  }
  return true;
}

// The value of the configuration line "NAME = value".
std::string config_value(const std::string& config, const std::string& name) {
  // The prefix must match exactly, spaces around "=" included. The first matching line wins, and a
  // missing line gives an empty string.
  const std::string prefix = name + " = ";
  std::istringstream lines(config);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) {
      return line.substr(prefix.size());
    }
  }
  return {};
}

// Every Tunnel test starts with the account number already stored, so connect_tunnel can
// authenticate.
class Tunnel : public CommandTest {
protected:
  void SetUp() override {
    CommandTest::SetUp();
    store(kAccountNumber);
  }

  // The body of every connect request the relay saw.
  std::vector<json::object> connect_bodies() {
    std::vector<json::object> bodies;
    for (auto& request : relay_seen("/v1/connect")) {
      // as_object throws if a body is not a JSON object, which fails the test at that point.
      bodies.push_back(json::parse(request.body).as_object());
    }
    return bodies;
  }
};

// Sixteen connects alternate the kill switch, off for even i and on for odd i. Each must send the
// authenticated account id, the server id and a public key never sent before.
TEST_F(Tunnel, ConnectBringsTheTunnelUpWithAFreshKeyEachTime) {
  ASSERT_EQ(sodium_init() >= 0, true);
  std::set<std::string> public_keys;
  bool some_unclamped = false;
  for (int i = 0; i < 16; ++i) {
    Answer got = harness.call("connect_tunnel", connect_args("se-1", i % 2 == 1));
    ASSERT_TRUE(got.ok) << got.json;
    EXPECT_EQ(got.json, R"({"connected":true,"server_id":"se-1","server_name":"Stockholm",)"
                        R"("assigned_ip":"10.200.0.2/32"})");

    auto bodies = connect_bodies();
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(i + 1));
    const json::object& body = bodies.back();
    // The account id from the authentication goes to the relay, never the number.
    EXPECT_EQ(body.at("account_id"), "acc-1");
    EXPECT_EQ(body.at("server_id"), "se-1");
    const std::string public_key(body.at("client_public_key").as_string());
    EXPECT_TRUE(is_key_text(public_key)) << public_key;
    EXPECT_TRUE(public_keys.insert(public_key).second) << "key sent twice: " << public_key;

    // The private half in the configuration file derives the key that was sent.
    const std::string config = read_file(harness.config_path());
    const std::string private_key = config_value(config, "PrivateKey");
    EXPECT_TRUE(is_key_text(private_key)) << private_key;
    auto secret = decode_base64(private_key);
    ASSERT_TRUE(secret.has_value());
    ASSERT_EQ(secret->size(), 32u);
    std::vector<unsigned char> derived(32);
    ASSERT_EQ(crypto_scalarmult_base(derived.data(), secret->data()), 0);
    EXPECT_EQ(encode_base64(derived), public_key);
    // A clamped scalar has the low three bits of byte 0 clear and byte 31 matching 01xxxxxx. A
    // uniformly random key looks like that with chance 1/8 × 1/4 = 1/32, so at least one of
    // sixteen should not.
    if (((*secret)[0] & 7) != 0 || ((*secret)[31] & 0xc0) != 0x40) {
      some_unclamped = true;
    }
    // A PostUp line appears exactly when the kill switch was requested.
    EXPECT_EQ(config.find("PostUp") != std::string::npos, i % 2 == 1);
  }
  // Sixteen draws that all look clamped would mean the secret was clamped.
  EXPECT_TRUE(some_unclamped);
  // Each connect ran down, then up, on the configuration file.
  auto runs = harness.wg_runs();
  // Two runs per connect, 16 × 2 = 32, always down before up.
  ASSERT_EQ(runs.size(), 32u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i], i % 2 == 0 ? "down" : "up");
  }
  // Nothing was released along the way, and the status request is no part of connecting.
  EXPECT_TRUE(relay_seen("/v1/disconnect").empty());
  EXPECT_TRUE(accounts_seen("/v1/accounts/acc-1/status").empty());
  EXPECT_EQ(accounts_seen("/v1/accounts/authenticate")[0].body,
            R"({"account_number":"4111111111111111"})");
}

TEST_F(Tunnel, DisconnectReleasesOnlyTheRecordedKey) {
  harness.relay.on("POST", "/v1/connect", Reply(200, peer_reply("10.200.0.7")));
  ASSERT_TRUE(harness.call("connect_tunnel", connect_args("se-1")).ok);
  // The second connect names the first of the two servers that share an id.
  Answer second = harness.call("connect_tunnel", connect_args("de-1"));
  EXPECT_EQ(second.json, R"({"connected":true,"server_id":"de-1","server_name":"Frankfurt",)"
                         R"("assigned_ip":"10.200.0.7"})");
  EXPECT_EQ(harness.call("tunnel_status").json, second.json);
  auto bodies = connect_bodies();
  ASSERT_EQ(bodies.size(), 2u);

  Answer got = harness.call("disconnect_tunnel");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, kIdle);
  auto released = relay_seen("/v1/disconnect");
  ASSERT_EQ(released.size(), 1u);
  // Only the key from the second connect is released, with its server id. The key from the first
  // connect, which the second replaced, is never released.
  EXPECT_EQ(released[0].body, R"({"client_public_key":)" +
                                  json::serialize(bodies[1].at("client_public_key")) +
                                  R"(,"server_id":"de-1"})");
  // Disconnecting also deletes the configuration file and ends with a "down" run.
  EXPECT_FALSE(std::filesystem::exists(harness.config_path()));
  EXPECT_EQ(harness.wg_runs().back(), "down");
}

// Each case fails before any connect request. These cover no number, a refused or inactive
// account, a failing server list, and ids that do not match exactly (case, trailing space, or ""
// against an empty list). None of them leaves a tunnel recorded, runs wg-quick or writes a
// configuration file.
TEST_F(Tunnel, FailuresBeforeTheLookupMakeNoKeyAndNoConnectRequest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string server_id;
    json::value rejection;
  } cases[] = {
      {"no number", [] { ASSERT_TRUE(SecretStore::clear().has_value()); }, "se-1",
       json::parse(R"({"code":"invalid_credentials",)"
                   R"("message":"invalid account number or account not found"})")},
      {"refused", [&] { harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(401)); },
       "se-1",
       json::parse(R"({"code":"invalid_credentials",)"
                   R"("message":"invalid account number or account not found"})")},
      {"inactive",
       [&] {
         harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(false)));
       },
       "se-1", json::parse(R"({"code":"account_inactive","message":"account is not active"})")},
      {"list fails", [&] { harness.relay.on("GET", "/v1/servers", Reply(500)); }, "se-1",
       json::parse(
           R"({"code":"service_error",)"
           R"("message":"service error: list servers: status 500 Internal Server Error"})")},
      {"case differs", [] {}, "SE-1",
       json::parse(R"({"code":"service_error",)"
                   R"("message":"service error: selected server is no longer available"})")},
      {"blank", [] {}, "se-1 ",
       json::parse(R"({"code":"service_error",)"
                   R"("message":"service error: selected server is no longer available"})")},
      {"empty list",
       [&] { harness.relay.on("GET", "/v1/servers", Reply(200, R"({"servers":[]})")); }, "",
       json::parse(R"({"code":"service_error",)"
                   R"("message":"service error: selected server is no longer available"})")},
  };
  for (auto& c : cases) {
    // SetUp runs again for each case, storing the number again after the "no number" case cleared
    // it. The request logs are cleared so each case's checks see only its own requests.
    SetUp();
    harness.accounts.clear_requests();
    harness.relay.clear_requests();
    c.arrange();
    Answer got = harness.call("connect_tunnel", connect_args(c.server_id));
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.value(), c.rejection) << c.name << ": " << got.json;
    EXPECT_TRUE(relay_seen("/v1/connect").empty()) << c.name;
    EXPECT_EQ(harness.call("tunnel_status").json, kIdle) << c.name;
  }
  EXPECT_TRUE(harness.wg_runs().empty());
  EXPECT_FALSE(std::filesystem::exists(harness.config_path()));
}

// Without a stored number nothing is sent to either service; the missing number itself is reported
// as invalid_credentials.
TEST_F(Tunnel, NoStoredNumberSendsNothingAtAll) {
  ASSERT_TRUE(SecretStore::clear().has_value());
  EXPECT_EQ(harness.call("connect_tunnel", connect_args("se-1")).code(), "invalid_credentials");
  EXPECT_TRUE(harness.accounts.requests().empty());
  EXPECT_TRUE(harness.relay.requests().empty());
}

// Unlike session_status, a 401 during connect keeps the stored number. An inactive account stops
// before the relay is asked for anything, server list included.
TEST_F(Tunnel, RefusedNumberStaysStoredAndInactiveSkipsTheList) {
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(401));
  EXPECT_EQ(harness.call("connect_tunnel", connect_args("se-1")).code(), "invalid_credentials");
  EXPECT_EQ(stored(), kAccountNumber);
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(false)));
  EXPECT_EQ(harness.call("connect_tunnel", connect_args("se-1")).code(), "account_inactive");
  EXPECT_TRUE(harness.relay.requests().empty());
}

// One good connect is recorded first. Each later failure must leave it as the recorded tunnel and
// send no release. A relay 403 maps to account_inactive, and a 201 is rejected like any other
// status besides 200. A relay answer the configuration cannot hold fails before wg-quick runs;
// only a failing "up" actually runs it.
TEST_F(Tunnel, RelayRefusalsAndFailedBringUpsSendNoRelease) {
  ASSERT_TRUE(harness.call("connect_tunnel", connect_args("se-1")).ok);
  const std::string first = R"({"connected":true,"server_id":"se-1","server_name":"Stockholm",)"
                            R"("assigned_ip":"10.200.0.2/32"})";
  auto runs_before = harness.wg_runs().size();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    json::value rejection;
    bool ran_wg;
  } cases[] = {
      {"relay 403", [&] { harness.relay.on("POST", "/v1/connect", Reply(403)); },
       json::parse(R"({"code":"account_inactive","message":"account is not active"})"), false},
      {"relay 201", [&] { harness.relay.on("POST", "/v1/connect", Reply(201, peer_reply())); },
       json::parse(R"({"code":"service_error","message":"service error: connect: status 201 )"
                   R"(Created"})"),
       false},
      {"render refuses",
       [&] {
         harness.relay.on("POST", "/v1/connect", Reply(200, peer_reply("10.200.0.3", "a\\nb")));
       },
       json::value(), false},
      {"up fails",
       [&] {
         harness.relay.on("POST", "/v1/connect", Reply(200, peer_reply("10.200.0.4")));
         harness.fail_wg("up", "no pfctl here");
       },
       json::parse(R"({"code":"tunnel_error","message":"tunnel error: wg-quick up failed: no )"
                   R"(pfctl here"})"),
       true},
  };
  for (auto& c : cases) {
    c.arrange();
    Answer got = harness.call("connect_tunnel", connect_args("se-1"));
    EXPECT_FALSE(got.ok) << c.name;
    // A null expected rejection means only the code is checked, not the message.
    if (c.rejection.is_null()) {
      EXPECT_EQ(got.code(), "tunnel_error") << c.name << ": " << got.json;
    } else {
      EXPECT_EQ(got.value(), c.rejection) << c.name << ": " << got.json;
    }
    // The run count only grows, and only the last case runs wg-quick, so one baseline taken before
    // the cases works for all of them.
    EXPECT_EQ(harness.wg_runs().size() > runs_before, c.ran_wg) << c.name;
    // The earlier tunnel is still the recorded one.
    EXPECT_EQ(harness.call("tunnel_status").json, first) << c.name;
  }
  EXPECT_TRUE(relay_seen("/v1/disconnect").empty());
}

// With no recorded tunnel, disconnect answers idle without contacting the relay or running
// wg-quick.
TEST_F(Tunnel, DisconnectWithoutATunnelRunsNothingAndSendsNothing) {
  Answer got = harness.call("disconnect_tunnel");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, kIdle);
  EXPECT_TRUE(harness.relay.requests().empty());
  EXPECT_TRUE(harness.wg_runs().empty());
}

// The relay handler signals when the release arrives, then blocks until the gate opens. For 300 ms
// after that, no answer appears, so disconnect waits for the release attempt to finish. A 500
// reply, and later no reply at all, still end in a successful idle answer.
TEST_F(Tunnel, DisconnectAnswersOnlyAfterTheReleaseAttempt) {
  // The release request is held until the test lets it go.
  Gate gate;
  std::promise<void> arrived;
  harness.relay.on("POST", "/v1/disconnect", [&, opened = gate.waiter()](const SeenRequest&) {
    arrived.set_value();
    opened.wait();
    return Reply(500);
  });
  ASSERT_TRUE(harness.call("connect_tunnel", connect_args("se-1")).ok);
  auto answer = harness.send("disconnect_tunnel");
  // Waiting for the request to arrive first keeps the timeout check below from passing merely
  // because the request had not been sent yet.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  gate.open();
  Answer got = CommandHarness::wait(std::move(answer));
  // An unexpected status changes nothing.
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, kIdle);

  // No answer at all from the relay: still answered once the request has failed.
  harness.relay.on("POST", "/v1/disconnect", Reply().with_mode(Reply::Mode::NeverAnswer));
  ASSERT_TRUE(harness.call("connect_tunnel", connect_args("se-1")).ok);
  Answer unreachable = harness.call("disconnect_tunnel");
  EXPECT_TRUE(unreachable.ok);
  EXPECT_EQ(unreachable.json, kIdle);
  EXPECT_EQ(relay_seen("/v1/disconnect").size(), 2u);
  harness.relay.release();
}

// When wg-quick down fails, disconnect reports tunnel_error with the tool's message and sends no
// release, but still drops the record. A second disconnect therefore answers idle without running
// wg-quick again.
TEST_F(Tunnel, FailedTakeDownSendsNoReleaseAndClearsTheRecord) {
  ASSERT_TRUE(harness.call("connect_tunnel", connect_args("se-1")).ok);
  harness.fail_wg("down", "User canceled.");
  Answer got = harness.call("disconnect_tunnel");
  EXPECT_EQ(got.value(), json::parse(R"({"code":"tunnel_error",)"
                                     R"("message":"tunnel error: wg-quick down failed: User )"
                                     R"(canceled."})"));
  auto runs = harness.wg_runs().size();
  Answer again = harness.call("disconnect_tunnel");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, kIdle);
  EXPECT_EQ(harness.wg_runs().size(), runs);
  EXPECT_TRUE(relay_seen("/v1/disconnect").empty());
}

} // namespace
} // namespace quelta::test
