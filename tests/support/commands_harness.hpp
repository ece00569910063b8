#pragma once

// Runs page commands headless through dispatch_command, against loopback services, a fake
// wg-quick in a private tools folder and the real osascript stand-in.

#include "commands/dispatch.hpp"
#include "secret_store.hpp"
#include "support/files.hpp"
#include "support/loopback_service.hpp"
#include "support/scoped_env.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quelta::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string json;

  boost::json::value value() const { return boost::json::parse(json); }
  // The rejection's text when it is a plain JSON string, else "".
  std::string text() const {
    auto v = value();
    return v.is_string() ? std::string(v.get_string()) : std::string();
  }
  // The error object's "code", else "".
  std::string code() const {
    auto v = value();
    if (!v.is_object() || !v.get_object().contains("code")) {
      return {};
    }
    return std::string(v.at("code").as_string());
  }
  std::string message() const { return std::string(value().at("message").as_string()); }
};

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_executable;

// The real osascript stand-in goes first on the search path, once per process.
inline void put_stand_ins_on_path() {
  static const bool done = [] {
    std::string path = QUELTA_STAND_INS_DIR;
    if (const char* old = std::getenv("PATH")) {
      path += ':';
      path += old;
    }
    ::setenv("PATH", path.c_str(), 1);
    return true;
  }();
  (void)done;
}

// Records each run as "ACTION CONFIG" in runs.log beside itself; a file fail-ACTION there makes
// that action fail with its content on the error output.
inline constexpr const char* kFakeWgQuick = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s %s\n' "$1" "$2" >> "$here/runs.log"
if [ -f "$here/fail-$1" ]; then
  cat "$here/fail-$1" >&2
  exit 1
fi
exit 0
)";

inline constexpr const char* kAccountNumber = "4111111111111111";

class CommandHarness {
public:
  explicit CommandHarness(std::chrono::milliseconds deadline = 2000ms, int threads = 1)
      : pool_(threads),
        // AppState cannot move: it is built in place.
        state_(new AppState(AppState::make(accounts.base_url(), relay.base_url(), deadline,
                                           config_path(), {tools_dir()}))),
        context_{*state_, flag, pool_.get_executor()} {
    put_stand_ins_on_path();
    fs::create_directories(tools_dir());
    write_executable(tools_dir() / "wg-quick", kFakeWgQuick);
  }

  ~CommandHarness() {
    // Let every task finish before the services and the state go away.
    pool_.join();
  }

  // Sends one call; the future holds its answer.
  std::future<Answer> send(std::string cmd, boost::json::value args = boost::json::object()) {
    return send_call(std::move(cmd), std::move(args));
  }
  std::future<Answer> send_bytes(std::string cmd, std::vector<std::uint8_t> bytes) {
    return send_call(std::move(cmd), std::move(bytes));
  }

  // Sends one call and waits for its answer.
  Answer call(std::string cmd, boost::json::value args = boost::json::object()) {
    return wait(send(std::move(cmd), std::move(args)));
  }

  static Answer wait(std::future<Answer> answer) {
    if (answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      return Answer{false, "\"no answer\""};
    }
    return answer.get();
  }

  fs::path config_path() const { return home_.path() / ".queltavpn" / "quelta.conf"; }
  fs::path tools_dir() const { return home_.path() / "tools"; }
  // The fake wg-quick's runs so far, one "ACTION CONFIG" each.
  std::vector<std::string> wg_runs() const {
    std::vector<std::string> runs;
    std::istringstream lines(read_file(tools_dir() / "runs.log"));
    for (std::string line; std::getline(lines, line);) {
      runs.push_back(line.substr(0, line.find(' ')));
    }
    return runs;
  }
  void fail_wg(const std::string& action, const std::string& why) {
    std::ofstream(tools_dir() / ("fail-" + action)) << why;
  }
  void heal_wg(const std::string& action) { fs::remove(tools_dir() / ("fail-" + action)); }

  AppState& state() { return *state_; }

  // Requests seen by a service with the given path, in order.
  static std::vector<SeenRequest> seen(const LoopbackService& service, const std::string& path) {
    std::vector<SeenRequest> out;
    for (auto& request : service.requests()) {
      if (request.path == path) {
        out.push_back(request);
      }
    }
    return out;
  }

  LoopbackService accounts;
  LoopbackService relay;
  VpnFlag flag;

private:
  template <class Args> std::future<Answer> send_call(std::string cmd, Args args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Call call{std::move(cmd), std::move(args),
              std::make_shared<AnswerChannel>([promise](bool ok, std::string json) {
                promise->set_value(Answer{ok, std::move(json)});
              })};
    if (!dispatch_command(context_, std::move(call))) {
      // The shell's own rejection of a name that matches no command.
      promise->set_value(Answer{false, "\"not dispatched\""});
    }
    return future;
  }

  TempDir home_{"quelta-commands"};
  boost::asio::thread_pool pool_;
  std::unique_ptr<AppState> state_;
  CommandContext context_;
};

// Holds loopback handlers until opened; opens itself at the end of the test at the latest, so
// that a failed test cannot leave a handler waiting forever.
class Gate {
public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    if (!open_.exchange(true)) {
      promise_.set_value();
    }
  }
  // What a handler waits on; a copy, so that it stays valid after the gate is gone.
  std::shared_future<void> waiter() const { return opened_; }

private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::atomic<bool> open_{false};
};

// Canned replies of the two services.
inline std::string auth_reply(bool active, const std::string& account_id = "acc-1") {
  return R"({"account_id":")" + account_id + R"(","valid_until":"2030-01-01T00:00:00Z","active":)" +
         (active ? "true" : "false") + "}";
}
inline constexpr const char* kStatusReply =
    R"({"account_id":"other","valid_until":"1999-01-01T00:00:00Z","active":false,)"
    R"("last_payment_at":"2024-05-01T12:00:00Z"})";
inline constexpr const char* kServersReply =
    R"({"servers":[{"id":"se-1","name":"Stockholm","country_code":"SE","city":"Stockholm"},)"
    R"({"id":"de-1","name":"Frankfurt","country_code":"DE","city":"Frankfurt"},)"
    R"(["de-1","Berlin","DE","Berlin"]]})";
inline std::string peer_reply(const std::string& assigned_ip = "10.200.0.2/32",
                              const std::string& dns = "10.200.0.1") {
  return R"({"server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
         R"("endpoint":"10.200.0.1:51820","assigned_ip":")" +
         assigned_ip + R"(","dns":")" + dns +
         R"(","allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25,"mtu":1420})";
}

// What tunnel_status answers with no tunnel recorded.
inline const std::string kIdle =
    R"({"connected":false,"server_id":null,"server_name":null,"assigned_ip":null})";

inline boost::json::object connect_args(std::string server_id, bool kill_switch = false) {
  return boost::json::object{{"serverId", std::move(server_id)}, {"killSwitch", kill_switch}};
}

// Every test starts with an empty item in a throwaway keyring and services that accept.
class CommandTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const char* marker = std::getenv("KEYRING_SESSION");
    if (marker == nullptr || std::string_view(marker) != "1") {
      // These tests write and delete the program's own item: never in the user's keyring.
      std::fprintf(stderr, "run this test through tests/support/keyring-session\n");
      std::exit(2);
    }
  }

  void SetUp() override {
    ASSERT_TRUE(SecretStore::clear().has_value());
    harness.accounts.on("POST", "/v1/accounts/authenticate", Reply(200, auth_reply(true)));
    harness.accounts.on("GET", "/v1/accounts/acc-1/status", Reply(200, kStatusReply));
    harness.relay.on("GET", "/v1/servers", Reply(200, kServersReply));
    harness.relay.on("POST", "/v1/connect", Reply(200, peer_reply()));
    harness.relay.on("POST", "/v1/disconnect", Reply(204));
  }

  static std::optional<std::string> stored() {
    auto number = SecretStore::load_number();
    EXPECT_TRUE(number.has_value());
    return number ? *number : std::nullopt;
  }
  static void store(const std::string& number) {
    ASSERT_TRUE(SecretStore::save_number(number).has_value());
  }

  std::vector<SeenRequest> accounts_seen(const std::string& path) {
    return CommandHarness::seen(harness.accounts, path);
  }
  std::vector<SeenRequest> relay_seen(const std::string& path) {
    return CommandHarness::seen(harness.relay, path);
  }

  CommandHarness harness;
};

} // namespace quelta::test
