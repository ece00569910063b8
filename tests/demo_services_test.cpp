// The demo services as `dev run` and the end-to-end tests start them, driven by the real service
// clients: what they answer must be what the program accepts, a demo tunnel must stay inside
// 10.200.0.0/16 with its peer on loopback, and an account they create outlives a restart.

#include "accounts_client.hpp"
#include "domain.hpp"
#include "relay_client.hpp"
#include "support/files.hpp"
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
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

// The spawned services inherit this process's environment through posix_spawn.
extern char** environ;

namespace quelta {
namespace {

using test::run_sync;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A fixed public key used for every connect and disconnect below, so each server's peer is made
// and then removed for the same key.
constexpr const char* kPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Passed only to render_wg_quick, which must accept it together with each server's peer.
constexpr const char* kPrivateKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";

// A run of the services: standard output until the four key=value lines they print once both
// listen (or until they end), standard error into a file.
struct ServicesRun {
  // Stays -1 when the pipe or the spawn failed, and stop() sets it back to -1 once the process is
  // reaped.
  pid_t pid = -1;
  // Each key=value line of standard output, split at the first '='; a repeated key overwrites its
  // earlier value.
  std::map<std::string, std::string> values;
};

// Spawns the demo services binary with the options as arguments, standard output into a pipe and
// standard error into the errors file (created or truncated), then reads lines until four distinct
// keys arrive or the pipe reaches end of file. On a failed spawn the read sees end of file at
// once, so values comes back empty; callers check pid and the keys.
ServicesRun start(const std::vector<std::string>& options,
                  const std::string& errors = "/dev/null") {
  ServicesRun run;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto standard output yields a
  // descriptor without that flag, so only standard output stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = {const_cast<char*>(QUELTA_DEMO_SERVICES)};
  for (const std::string& option : options) {
    argv.push_back(const_cast<char*>(option.c_str()));
  }
  argv.push_back(nullptr);
  // posix_spawn reports failure through its return value and leaves pid unspecified then, so it is
  // reset to -1.
  if (::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    run.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  FILE* out = ::fdopen(fds[0], "r");
  char line[512];
  // fgets reads at most 511 bytes per call, so a longer line arrives in pieces, each parsed on its
  // own; lines without '=' are skipped and do not count toward the four.
  while (out && run.values.size() < 4 && std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    if (auto eq = text.find('='); eq != std::string::npos) {
      run.values[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  if (out) {
    std::fclose(out);
  }
  return run;
}

// Stops the run (if it still runs) and answers its wait status.
int stop(ServicesRun& run) {
  int status = -1;
  // SIGTERM to a child that has already exited but is not yet reaped has no effect, and waitpid
  // then returns its exit status; the refused-store test relies on this to read exit code 1.
  if (run.pid > 0) {
    ::kill(run.pid, SIGTERM);
    ::waitpid(run.pid, &status, 0);
    run.pid = -1;
  }
  return status;
}

// Each test gets its own services, started in SetUp with no options and stopped in TearDown, plus
// a copy of the four printed values; the client helpers dereference create's result for the
// printed addresses.
class DemoServices : public ::testing::Test {
protected:
  void SetUp() override {
    run_ = start({});
    ASSERT_GT(run_.pid, 0) << QUELTA_DEMO_SERVICES;
    // Every test reads these four keys, so a missing one ends the test here instead of reaching a
    // client with an empty address.
    for (const char* key : {"accounts", "relay", "active-account", "inactive-account"}) {
      ASSERT_TRUE(run_.values.contains(key)) << key;
    }
    values_ = run_.values;
  }

  void TearDown() override { stop(run_); }

  AccountsClient accounts() { return *AccountsClient::create(values_["accounts"]); }
  RelayClient relay() { return *RelayClient::create(values_["relay"]); }

  ServicesRun run_;
  std::map<std::string, std::string> values_;
};

// ADDRESS or ADDRESS/PREFIX lies inside 10.200.0.0/16.
bool inside_test_range(const std::string& cidr) {
  // Everything before the first '/' is the address, or the whole text without a slash; a prefix
  // must be 16 to 32 so the range cannot reach outside the /16.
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

// Both built-in numbers must already be in normalized form, authenticate with the expected active
// flag and answer a status request; the inactive account still authenticates.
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

  // A created account must get a number that is already in normalized form and that authenticates
  // at once.
  auto created = run_sync(client.create_account());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(normalize_account_number(created->account_number), created->account_number);
  auto auth = run_sync(client.authenticate(created->account_number));
  ASSERT_TRUE(auth) << auth.error();

  // An unknown number must be refused with the InvalidCredentials kind, not fail in some other
  // way.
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
    // Each peer is disconnected before the next server is tried with the same public key.
    EXPECT_TRUE(run_sync(relay_client.disconnect(server.id, kPublicKey)));
  }
  // The server list must span at least three country codes.
  EXPECT_GE(countries.size(), 3u);

  // The inactive account authenticates, but the relay must refuse its connect with
  // AccountInactive; front() needs the non-empty check first.
  auto inactive = run_sync(account_client.authenticate(values_["inactive-account"]));
  ASSERT_TRUE(inactive) << inactive.error();
  ASSERT_FALSE(servers->empty());
  auto refused =
      run_sync(relay_client.connect(inactive->account_id, servers->front().id, kPublicKey));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::AccountInactive);
}

// With a store, the accounts the service creates (and what the relay asks of them) come back
// after a restart; the two built-in accounts are made afresh each time, so the store holds only
// the created ones.
TEST(DemoServicesStore, CreatedAccountsOutliveARestart) {
  TempDir dir("quelta-demo-store");
  const std::string store = (dir.path() / "accounts.json").string();
  // The first run creates one account against the store and is then stopped with SIGTERM.
  ServicesRun first = start({"--store", store});
  ASSERT_TRUE(first.values.contains("accounts"));
  auto created = run_sync(AccountsClient::create(first.values["accounts"])->create_account());
  ASSERT_TRUE(created) << created.error();
  stop(first);
  // After the stop the directory must hold exactly one entry, the store itself.
  const auto kept = std::distance(std::filesystem::directory_iterator(dir.path()),
                                  std::filesystem::directory_iterator());
  EXPECT_EQ(kept, 1) << "the store, and no temporary file beside it";

  // A second run on the same store must know the created account: still active, with the same
  // valid_until, a status answer and a relay connect to de-fra-01.
  ServicesRun second = start({"--store", store});
  ASSERT_TRUE(second.values.contains("accounts"));
  const AccountsClient accounts = *AccountsClient::create(second.values["accounts"]);
  auto auth = run_sync(accounts.authenticate(created->account_number));
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_TRUE(auth->active);
  EXPECT_EQ(auth->valid_until, created->valid_until);
  EXPECT_TRUE(run_sync(accounts.status(auth->account_id)));
  const RelayClient relay = *RelayClient::create(second.values["relay"]);
  EXPECT_TRUE(run_sync(relay.connect(auth->account_id, "de-fra-01", kPublicKey)));
  // A second account joins the first; the built-in ones are still there and still differ.
  auto another = run_sync(accounts.create_account());
  ASSERT_TRUE(another) << another.error();
  EXPECT_NE(another->account_number, created->account_number);
  EXPECT_TRUE(run_sync(accounts.authenticate(second.values["active-account"])));
  stop(second);
  // Once stopped, the store text must hold both created numbers and not the built-in active one.
  const std::string text = read_file(store);
  EXPECT_NE(text.find(created->account_number), std::string::npos);
  EXPECT_NE(text.find(another->account_number), std::string::npos);
  EXPECT_EQ(text.find(second.values["active-account"]), std::string::npos);
}

// A store that is not one stops the services at once with a message naming the file and what is
// wrong with it, and the file stays exactly as it was.
TEST(DemoServicesStore, AStoreThatIsNotOneIsRefusedAndKept) {
  // A well-formed account record, reused to build the truncated and the duplicated cases.
  const std::string account =
      R"({"id":"acc_1003","number":"3149423961838760","valid_until":"2027-01-15T07:02:49Z",)"
      R"("active":true,"last_payment_at":null})";
  // Each case pairs a store text with a phrase the error message must contain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"accounts":[)" + account, "not JSON"},
      {R"({"accounts":{}})", "no list of accounts"},
      {R"({"accounts":[{"id":"acc_1003","number":"3149423961838760"}]})", "lacks a field"},
      {R"({"accounts":[{"id":"acc_1003","number":"3149423961838761","valid_until":"x",)"
       R"("active":true,"last_payment_at":null}]})",
       "account-number rule"},
      {R"({"accounts":[)" + account + "," + account + "]}", "appears twice"},
      {R"({"accounts":[{"id":"acc_1001","number":"3149423961838760","valid_until":"x",)"
       R"("active":true,"last_payment_at":null}]})",
       "built-in"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    // A fresh directory per case, so one case's store or error file cannot affect the next.
    TempDir dir("quelta-demo-store");
    const std::string store = (dir.path() / "accounts.json").string();
    const std::string errors = (dir.path() / "errors").string();
    write_file(store, text);
    ServicesRun run = start({"--store", store}, errors);
    // The services must exit before printing any key=value line.
    EXPECT_TRUE(run.values.empty()) << "the services started on a broken store";
    // stop() reaps the already exited child; its exit code must be 1.
    const int status = stop(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string message = read_file(errors);
    EXPECT_NE(message.find(store), std::string::npos) << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
    // The refused store must be left byte for byte as written.
    EXPECT_EQ(read_file(store), text);
  }
}

} // namespace
} // namespace quelta
