// The demo services as `dev run` and the end-to-end tests start them, driven by the real service
// clients: what they answer must be what the program accepts, and a demo tunnel must stay inside
// 10.200.0.0/16 with its peer on loopback.

#include "accounts_client.hpp"
#include "domain.hpp"
#include "relay_client.hpp"
#include "support/run_sync.hpp"
#include "wireguard.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

extern char** environ;

namespace quelta {
namespace {

using test::run_sync;

constexpr const char* kPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kPrivateKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";

// Starts the services and reads the key=value lines they print once both listen.
class DemoServices : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(QUELTA_DEMO_SERVICES), nullptr};
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0) << QUELTA_DEMO_SERVICES;
    FILE* out = ::fdopen(fds[0], "r");
    ASSERT_NE(out, nullptr);
    char line[512];
    while (values_.size() < 4 && std::fgets(line, sizeof line, out) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
      }
      if (auto eq = text.find('='); eq != std::string::npos) {
        values_[text.substr(0, eq)] = text.substr(eq + 1);
      }
    }
    std::fclose(out);
    for (const char* key : {"accounts", "relay", "active-account", "inactive-account"}) {
      ASSERT_TRUE(values_.contains(key)) << key;
    }
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  AccountsClient accounts() { return *AccountsClient::create(values_["accounts"]); }
  RelayClient relay() { return *RelayClient::create(values_["relay"]); }

  pid_t pid_ = -1;
  std::map<std::string, std::string> values_;
};

// ADDRESS or ADDRESS/PREFIX lies inside 10.200.0.0/16.
bool inside_test_range(const std::string& cidr) {
  const auto slash = cidr.find('/');
  const std::string address = cidr.substr(0, slash);
  if (slash != std::string::npos) {
    const int prefix = std::stoi(cidr.substr(slash + 1));
    if (prefix < 16 || prefix > 32) {
      return false;
    }
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return false;
  }
  return (ntohl(parsed.s_addr) & 0xffff0000u) == 0x0ac80000u;
}

TEST_F(DemoServices, AccountsAreValidNumbersWithTheirStates) {
  const AccountsClient client = accounts();
  for (const auto& [key, active] :
       std::map<std::string, bool>{{"active-account", true}, {"inactive-account", false}}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(normalize_account_number(values_[key]), values_[key]);
    auto auth = run_sync(client.authenticate(values_[key]));
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_EQ(auth->active, active);
    auto status = run_sync(client.status(auth->account_id));
    ASSERT_TRUE(status) << status.error();
  }

  auto created = run_sync(client.create_account());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(normalize_account_number(created->account_number), created->account_number);
  auto auth = run_sync(client.authenticate(created->account_number));
  ASSERT_TRUE(auth) << auth.error();

  auto refused = run_sync(client.authenticate("4111111111111111"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidCredentials);
}

TEST_F(DemoServices, EveryServerGivesATunnelInsideTheTestRange) {
  const AccountsClient account_client = accounts();
  const RelayClient relay_client = relay();
  auto active = run_sync(account_client.authenticate(values_["active-account"]));
  ASSERT_TRUE(active) << active.error();

  auto servers = run_sync(relay_client.list_servers());
  ASSERT_TRUE(servers) << servers.error();
  std::set<std::string> countries;
  for (const Server& server : *servers) {
    SCOPED_TRACE(server.id);
    countries.insert(server.country_code);
    auto peer = run_sync(relay_client.connect(active->account_id, server.id, kPublicKey));
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_TRUE(peer->endpoint.starts_with("127.0.0.1:")) << peer->endpoint;
    EXPECT_TRUE(inside_test_range(peer->assigned_ip)) << peer->assigned_ip;
    ASSERT_FALSE(peer->allowed_ips.empty());
    for (const auto& range : peer->allowed_ips) {
      EXPECT_TRUE(inside_test_range(range)) << range;
    }
    for (bool kill_switch : {false, true}) {
      EXPECT_TRUE(render_wg_quick(kPrivateKey, *peer, kill_switch));
    }
    EXPECT_TRUE(run_sync(relay_client.disconnect(server.id, kPublicKey)));
  }
  EXPECT_GE(countries.size(), 3u);

  auto inactive = run_sync(account_client.authenticate(values_["inactive-account"]));
  ASSERT_TRUE(inactive) << inactive.error();
  ASSERT_FALSE(servers->empty());
  auto refused =
      run_sync(relay_client.connect(inactive->account_id, servers->front().id, kPublicKey));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::AccountInactive);
}

} // namespace
} // namespace quelta
