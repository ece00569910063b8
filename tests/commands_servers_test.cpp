// list_servers and the tunnel reads, against a private keyring, the loopback services, a fake
// wg-quick and the real osascript stand-in.

#include "support/commands_harness.hpp"

namespace quelta::test {
namespace {

namespace json = boost::json;

using Servers = CommandTest;

// The list keeps the relay's order, including both entries that share "de-1". An empty relay list
// answers "[]".
TEST_F(Servers, ListIsAnsweredInTheRelaysOrder) {
  Answer got = harness.call("list_servers");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"([{"id":"se-1","name":"Stockholm","country_code":"SE","city":"Stockholm"},)"
                      R"({"id":"de-1","name":"Frankfurt","country_code":"DE","city":"Frankfurt"},)"
                      R"({"id":"de-1","name":"Berlin","country_code":"DE","city":"Berlin"}])");
  harness.relay.on("GET", "/v1/servers", Reply(200, R"({"servers":[]})"));
  EXPECT_EQ(harness.call("list_servers").json, "[]");
  // No cache: every call asks the relay.
  EXPECT_EQ(relay_seen("/v1/servers").size(), 2u);
}

// A 429 becomes service_error, with the status code and reason phrase in the message. A relay that
// never answers becomes network_error, whose message starts with the request error text.
TEST_F(Servers, FailuresAreTheRelayClientsErrors) {
  harness.relay.on("GET", "/v1/servers", Reply(429));
  EXPECT_EQ(
      harness.call("list_servers").value(),
      json::parse(R"({"code":"service_error",)"
                  R"("message":"service error: list servers: status 429 Too Many Requests"})"));
  harness.relay.on("GET", "/v1/servers", Reply().with_mode(Reply::Mode::NeverAnswer));
  Answer unreachable = harness.call("list_servers");
  EXPECT_EQ(unreachable.code(), "network_error");
  EXPECT_TRUE(unreachable.message().starts_with("network error: error sending request for url ("))
      << unreachable.message();
  // Called after the held request's failure has been checked.
  harness.relay.release();
}

// The relay handler blocks only on its first call. That lets the test show that a second
// list_servers and a tunnel_status are answered while the first is still waiting. Server entries
// in the relay body are four-string arrays here.
TEST_F(Servers, CallsRunSideBySideOnOneWorker) {
  // The first list request is held; everything else answers at once.
  Gate gate;
  std::atomic<int> count{0};
  harness.relay.on("GET", "/v1/servers", [&, opened = gate.waiter()](const SeenRequest&) {
    if (count.fetch_add(1) == 0) {
      opened.wait();
      return Reply(200, R"({"servers":[["slow","Slow","SE","Slow"]]})");
    }
    return Reply(200, R"({"servers":[["fast","Fast","SE","Fast"]]})");
  });
  auto slow = harness.send("list_servers");
  // Polls for up to 2000 × 5 ms = 10 s until the first request reaches the handler, so the slow
  // call is really in flight before the others start.
  for (int i = 0; i < 2000 && count.load() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(count.load(), 1);
  auto fast = harness.send("list_servers");
  Answer status = harness.call("tunnel_status");
  EXPECT_EQ(status.json, kIdle);
  Answer fast_answer = CommandHarness::wait(std::move(fast));
  EXPECT_EQ(fast_answer.json, R"([{"id":"fast","name":"Fast","country_code":"SE","city":"Fast"}])");
  // The slow answer is still pending after the fast one arrived, so it did not block them.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  gate.open();
  Answer slow_answer = CommandHarness::wait(std::move(slow));
  EXPECT_EQ(slow_answer.json, R"([{"id":"slow","name":"Slow","country_code":"SE","city":"Slow"}])");
}

TEST_F(Servers, StatsReadTheRecordedTunnelsCounters) {
  store(kAccountNumber);
  EXPECT_EQ(harness.call("tunnel_stats").json, "null");
  ASSERT_TRUE(harness.call("connect_tunnel", connect_args("se-1")).ok);

  // Stand-ins for ifconfig and netstat, first on the search path for this test only.
  TempDir bin;
  write_executable(bin.path() / "ifconfig",
                   "#!/bin/sh\n"
                   "printf 'lo: flags=73<UP>\\n        inet 127.0.0.1\\n'\n"
                   "printf 'quelta: flags=209<UP>\\n        inet "
                   "10.200.0.2 netmask 255.255.255.255\\n'\n");
  // The script fails unless its third argument is "quelta", so a pass shows the command asked for
  // that interface. The Ibytes column (1234) becomes rx_bytes and Obytes (5678) becomes tx_bytes.
  write_executable(bin.path() / "netstat",
                   "#!/bin/sh\n"
                   "[ \"$3\" = quelta ] || exit 1\n"
                   "echo 'Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll'\n"
                   "echo 'quelta 1420 <Link#9> 10.200.0.2 5 0 1234 6 0 5678 0'\n");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  Answer stats = harness.call("tunnel_stats");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(stats.ok);
  EXPECT_EQ(stats.json, R"({"rx_bytes":1234,"tx_bytes":5678})");
}

} // namespace
} // namespace quelta::test
