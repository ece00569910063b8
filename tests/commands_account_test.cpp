// session_status, create_account, login and logout against a private keyring and the loopback
// accounts service.

#include "support/commands_harness.hpp"

namespace quelta::test {
namespace {

namespace json = boost::json;

// The answer session_status gives when the harness's default authenticate and status replies are
// left in place. It is compared as exact text, so the order of its members matters as much as
// their values.
const std::string kSession = R"({"account_id":"acc-1","valid_until":"2030-01-01T00:00:00Z",)"
                             R"("active":true,"last_payment_at":"2024-05-01T12:00:00Z"})";

using SessionStatus = CommandTest;

// With nothing in the keyring, the command succeeds with null and never contacts the accounts
// service.
TEST_F(SessionStatus, NoStoredNumberIsNullWithoutARequest) {
  Answer got = harness.call("session_status");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, "null");
  EXPECT_TRUE(harness.accounts.requests().empty());
}

// The stored number goes out in the authenticate body. The status request's path uses the account
// id from the authentication reply ("acc-1"). Each endpoint is hit exactly once.
TEST_F(SessionStatus, AuthenticatesTheStoredTextAndTakesOnlyThePaymentDateFromStatus) {
  store(kAccountNumber);
  Answer got = harness.call("session_status");
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, kSession);
  auto auth = accounts_seen("/v1/accounts/authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].body, R"({"account_number":"4111111111111111"})");
  EXPECT_EQ(accounts_seen("/v1/accounts/acc-1/status").size(), 1u);
}

// A failed status request does not fail the command. last_payment_at becomes null, while
// account_id, valid_until and active still come from the authentication, here with active false. A
// failure other than a refusal leaves the stored number alone.
TEST_F(SessionStatus, InactiveAccountWithFailingStatusRequest) {
  store(kAccountNumber);
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(false)));
  harness.accounts.on("GET", "/v1/accounts/acc-1/status", Reply(500));
  Answer got = harness.call("session_status");
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, R"({"account_id":"acc-1","valid_until":"2030-01-01T00:00:00Z",)"
                      R"("active":false,"last_payment_at":null})");
  EXPECT_EQ(stored(), kAccountNumber);
}

// A 401 from authenticate deletes whatever was stored and answers null. The body shows the text
// was sent byte for byte, spaces and hyphen included, so session_status neither normalises nor
// validates before asking.
TEST_F(SessionStatus, RefusedNumberIsDeletedEvenWhenItIsNoAccountNumber) {
  store(" 12-ab ");
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(401));
  Answer got = harness.call("session_status");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, "null");
  EXPECT_EQ(stored(), std::nullopt);
  auto auth = accounts_seen("/v1/accounts/authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].body, R"({"account_number":" 12-ab "})");
}

// Only a refusal deletes the number. A request that never answers maps to network_error, and both
// 503 and 404 map to service_error. In each case the keyring still holds the number afterwards.
TEST_F(SessionStatus, OtherFailuresKeepTheNumber) {
  struct Case {
    Reply reply;
    std::string code;
  } cases[] = {
      {Reply().with_mode(Reply::Mode::NeverAnswer), "network_error"},
      {Reply(503), "service_error"},
      {Reply(404), "service_error"},
  };
  store(kAccountNumber);
  for (auto& c : cases) {
    harness.accounts.on("POST", "/v1/accounts/authenticate", c.reply);
    Answer got = harness.call("session_status");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.code(), c.code) << got.json;
    EXPECT_EQ(stored(), kAccountNumber);
    // Called before the next case installs its reply.
    harness.accounts.release();
  }
  // The next call tries again.
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(true)));
  // The number kept through the failures still authenticates on the next attempt.
  EXPECT_EQ(harness.call("session_status").json, kSession);
}

using CreateAccount = CommandTest;

// The number the service issues replaces the earlier one even though it contains a space. It is
// stored and authenticated exactly as issued. The answer's session comes from authentication and
// status, so the creation reply's valid_until "1970" never appears: kSession carries
// "2030-01-01T00:00:00Z".
TEST_F(CreateAccount, StoresTheNumberAsIssuedAndAnswersTheAuthenticatedSession) {
  store("9999999999999995");
  // Not an account number by the local rule: kept and sent exactly as issued.
  harness.accounts.on("POST", "/v1/accounts",
                      Reply(200, R"({"account_number":"1234 5678","valid_until":"1970"})"));
  Answer got = harness.call("create_account");
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, R"({"account_number":"1234 5678","session":)" + kSession + "}");
  EXPECT_EQ(stored(), "1234 5678");
  auto auth = accounts_seen("/v1/accounts/authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].body, R"({"account_number":"1234 5678"})");
  // Created, then authenticated, then asked for its status.
  auto all = harness.accounts.requests();
  // Exactly three requests, in this order, so creation makes no extra call.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "/v1/accounts");
  EXPECT_EQ(all[1].path, "/v1/accounts/authenticate");
  EXPECT_EQ(all[2].path, "/v1/accounts/acc-1/status");
}

// After creation, a 401 from authenticate fails the command with invalid_credentials but keeps the
// new number. This differs from session_status, where the same 401 deletes it.
TEST_F(CreateAccount, FailedAuthenticationKeepsTheNewNumber) {
  harness.accounts.on("POST", "/v1/accounts",
                      Reply(200, R"({"account_number":"5555555555554444","valid_until":"2030"})"));
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(401));
  Answer got = harness.call("create_account");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.code(), "invalid_credentials");
  EXPECT_EQ(stored(), "5555555555554444");

  // The next session_status finds it.
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(true)));
  EXPECT_EQ(harness.call("session_status").json, kSession);
}

// The 429 body "slow down" is not passed on; the command answers its own fixed message. The number
// stored before is untouched, and authentication is never tried.
TEST_F(CreateAccount, FailedCreationStoresNothing) {
  store(kAccountNumber);
  harness.accounts.on("POST", "/v1/accounts", Reply(429, R"({"error":"slow down"})"));
  Answer got = harness.call("create_account");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.value(), json::parse(R"({"code":"service_error",)"
                                     R"("message":"service error: too many attempts, please )"
                                     R"(wait a moment"})"));
  EXPECT_EQ(stored(), kAccountNumber);
  EXPECT_TRUE(accounts_seen("/v1/accounts/authenticate").empty());
}

using Login = CommandTest;

// Spaces and hyphens are removed before use: "4111 1111-1111 1111" becomes "4111111111111111",
// which is sent and then stored over the earlier value. An inactive account still logs in; the
// answer just has active false. The payment date comes from the default status reply.
TEST_F(Login, NormalisesAuthenticatesAndStores) {
  store("9999999999999995");
  // An inactive account signs in too.
  harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(false)));
  Answer got = harness.call("login", json::object{{"number", "4111 1111-1111 1111"}});
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, R"({"account_id":"acc-1","valid_until":"2030-01-01T00:00:00Z",)"
                      R"("active":false,"last_payment_at":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(stored(), kAccountNumber);
  auto auth = accounts_seen("/v1/accounts/authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].body, R"({"account_number":"4111111111111111"})");
}

// Each input is rejected with the same code and message: empty text, letters, 15 digits, 17
// digits, a 16-digit number differing only in its last digit, dots as separators, and a leading
// multibyte character. None of them sends a request or changes the keyring.
TEST_F(Login, BadNumbersNeverReachTheServiceOrTheKeychain) {
  store("9999999999999995");
  for (std::string typed : {"", "abcd", "4111 1111 1111 111", "41111111111111111",
                            "4111111111111112", "4111.1111.1111.1111",
                            "\xef\xbc\x94"
                            "111111111111111"}) {
    Answer got = harness.call("login", json::object{{"number", typed}});
    EXPECT_FALSE(got.ok) << typed;
    EXPECT_EQ(got.value(), json::parse(R"({"code":"invalid_account_number",)"
                                       R"("message":"invalid account number"})"))
        << typed;
  }
  // A missing argument stops it before any step as well.
  EXPECT_EQ(harness.call("login").text(),
            "invalid args `number` for command `login`: command login missing required key number");
  EXPECT_TRUE(harness.accounts.requests().empty());
  EXPECT_EQ(stored(), "9999999999999995");
}

// A 401 gives invalid_credentials. A 200 whose body lacks the expected members gives
// service_error. No answer at all gives network_error. Login stores only after authenticating, so
// the earlier number survives every case.
TEST_F(Login, RefusedOrFailedAuthenticationLeavesTheStoredNumber) {
  store("9999999999999995");
  struct Case {
    Reply reply;
    std::string code;
  } cases[] = {
      {Reply(401), "invalid_credentials"},
      {Reply(200, R"({"account_id":"acc-1","valid_until":"x"})"), "service_error"},
      {Reply().with_mode(Reply::Mode::NeverAnswer), "network_error"},
  };
  for (auto& c : cases) {
    harness.accounts.on("POST", "/v1/accounts/authenticate", c.reply);
    Answer got = harness.call("login", json::object{{"number", kAccountNumber}});
    EXPECT_EQ(got.code(), c.code) << got.json;
    EXPECT_EQ(stored(), "9999999999999995");
    harness.accounts.release();
  }
  // Failed logins never go on to ask for the account's status.
  EXPECT_TRUE(accounts_seen("/v1/accounts/acc-1/status").empty());
}

using Logout = CommandTest;

// Logout with no tunnel and no stored number succeeds with null and never runs wg-quick.
TEST_F(Logout, NothingUpAndNothingStored) {
  Answer got = harness.call("logout");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, "null");
  EXPECT_TRUE(harness.wg_runs().empty());
}

// A tunnel is brought up first, then only the take-down is made to fail. Logout still succeeds and
// deletes the number.
TEST_F(Logout, FailedTakeDownIsDiscardedAndTheNumberGoes) {
  store(kAccountNumber);
  harness.flag.value->store(true);
  Answer connected =
      harness.call("connect_tunnel", json::object{{"serverId", "se-1"}, {"killSwitch", false}});
  ASSERT_TRUE(connected.ok) << connected.json;
  harness.fail_wg("down", "user canceled");
  harness.relay.clear_requests();

  Answer got = harness.call("logout");
  EXPECT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, "null");
  EXPECT_EQ(stored(), std::nullopt);
  // The first "down" and "up" come from connect_tunnel; the last "down" is the failing one run by
  // logout.
  EXPECT_EQ(harness.wg_runs(), (std::vector<std::string>{"down", "up", "down"}));
  // No release at the relay, the record is gone, and the page's flag is the page's business.
  EXPECT_TRUE(harness.relay.requests().empty());
  EXPECT_EQ(harness.call("tunnel_status").json,
            R"({"connected":false,"server_id":null,"server_name":null,"assigned_ip":null})");
  // The flag set before connecting is still true: logout does not write it.
  EXPECT_TRUE(harness.flag.value->load());
}

} // namespace
} // namespace quelta::test
