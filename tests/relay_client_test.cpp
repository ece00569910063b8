/*
 * Drives RelayClient against a LoopbackService on a local address, with run_sync waiting for each
 * call to finish. The tests check the exact HTTP requests sent and how each status, body and
 * transport failure becomes a result or an AppError message. Each test registers replies per
 * method and target with on, or a catch-all with otherwise, before calling. The case loops call on
 * again for the same route on one client and expect the new reply, so a later registration
 * replaces the earlier one. requests returns every request in arrival order for inspection.
 */
#include "relay_client.hpp"

#include "http_client_harness.hpp"
#include "support/loopback_service.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::LoopbackService;
using test::make_client;
using test::Reply;
using test::run_sync;

// The second server is a positional array rather than an object, and SendsTheExactRequests expects
// it decoded with name Frankfurt, so both shapes must stay accepted.
constexpr const char* kServersBody =
    R"({"servers":[{"id":"se-1","name":"Stockholm","country_code":"SE","city":"Stockholm"},)"
    R"(["de-1","Frankfurt","DE","Frankfurt"]]})";
constexpr const char* kPeerBody =
    R"({"server_public_key":"K","endpoint":"203.0.113.1:51820","assigned_ip":"10.64.0.2/32",)"
    R"("dns":"10.64.0.1","allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25,"mtu":1420})";
// Shaped like a full peer reply except that mtu is missing; ConnectOutcomes expects a decode error
// for it, so mtu is required.
constexpr const char* kPeerWithoutMtu =
    R"({"server_public_key":"K","endpoint":"e","assigned_ip":"i","dns":"d","allowed_ips":[],)"
    R"("persistent_keepalive":25})";

TEST(RelayClient, SendsTheExactRequests) {
  LoopbackService service;
  service.on("GET", "/v1/servers", Reply(200, kServersBody));
  service.on("POST", "/v1/connect", Reply(200, kPeerBody));
  service.on("POST", "/v1/disconnect", Reply(204));
  const RelayClient client = make_client<RelayClient>(service.base_url());

  auto servers = run_sync(client.list_servers());
  ASSERT_TRUE(servers) << servers.error();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].id, "se-1");
  EXPECT_EQ((*servers)[1].name, "Frankfurt");

  // The account id holds quotes and the key holds +, / and =, so the body check below proves JSON
  // escaping and that the key is sent verbatim.
  auto peer = run_sync(client.connect("acc \"1\"", "se-1", "PUB+/="));
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->endpoint, "203.0.113.1:51820");
  EXPECT_EQ(peer->mtu, 1420);

  EXPECT_TRUE(run_sync(client.disconnect("se-1", "PUB+/=")));

  // Exactly three requests: one per call, with nothing extra sent.
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/servers");
  // The GET has no body and so no content-type, while both POSTs must declare application/json.
  EXPECT_FALSE(seen[0].has_header("content-type"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/connect");
  // Keys come out in alphabetical order whatever the argument order of connect, and the quotes in
  // the account id are backslash-escaped.
  EXPECT_EQ(seen[1].body,
            R"({"account_id":"acc \"1\"","client_public_key":"PUB+/=","server_id":"se-1"})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/v1/disconnect");
  EXPECT_EQ(seen[2].body, R"({"client_public_key":"PUB+/=","server_id":"se-1"})");
  EXPECT_EQ(seen[2].header("content-type"), "application/json");
  // Every request, the bodiless GET included, carries the same user-agent and accept headers.
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("user-agent"), "QueltaVPN-Desktop/0.1.0");
    EXPECT_EQ(request.header("accept"), "*/*");
  }
}

// Any status the client rejects becomes "service error: list servers: status N Reason", with
// "<unknown status code>" where no reason phrase exists, as for 306. A success status with an
// undecodable, truncated or empty body, or a server missing city, gives the decode error instead.
TEST(RelayClient, ListServersOutcomes) {
  const std::pair<Reply, std::string> cases[] = {
      {Reply(500, kServersBody), "service error: list servers: status 500 Internal Server Error"},
      {Reply(429, kServersBody), "service error: list servers: status 429 Too Many Requests"},
      {Reply(404), "service error: list servers: status 404 Not Found"},
      // Statuses of the 3xx range that are no redirects, whatever their Location says.
      {Reply(304).with_header("Location", "/v1/moved"),
       "service error: list servers: status 304 Not Modified"},
      {Reply(300).with_header("Location", "/v1/moved"),
       "service error: list servers: status 300 Multiple Choices"},
      {Reply(306).with_header("Location", "/v1/moved"),
       "service error: list servers: status 306 <unknown status code>"},
      {Reply(200, R"({"servers":{}})"), "service error: error decoding response body"},
      {Reply(200, R"({"servers":[{"id":"i","name":"n","country_code":"c"}]})"),
       "service error: error decoding response body"},
      {Reply(204), "service error: error decoding response body"},
      {Reply(200, kServersBody).with_mode(Reply::Mode::CutShort),
       "service error: error decoding response body"},
  };
  LoopbackService service;
  // /v1/moved answers correctly, so a client that followed Location on these 3xx replies would
  // succeed and fail the case.
  service.on("GET", "/v1/moved", Reply(200, kServersBody));
  const RelayClient client = make_client<RelayClient>(service.base_url());
  // One client serves every case; each on call swaps the reply for the route.
  for (const auto& [reply, message] : cases) {
    service.on("GET", "/v1/servers", reply);
    auto servers = run_sync(client.list_servers());
    ASSERT_FALSE(servers) << reply.status;
    EXPECT_EQ(servers.error().message(), message);
  }

  // A 203 is accepted like 200, and an empty servers array yields an empty list rather than an
  // error.
  service.on("GET", "/v1/servers", Reply(203, R"({"servers":[]})"));
  auto empty = run_sync(client.list_servers());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

// connect accepts only 200 among these cases: 201 and 204 fail even with a good body. 404 gets its
// own server-not-found text, and 403 gives a message without the service-error prefix.
TEST(RelayClient, ConnectOutcomes) {
  const std::pair<Reply, std::string> cases[] = {
      {Reply(201, kPeerBody), "service error: connect: status 201 Created"},
      {Reply(204), "service error: connect: status 204 No Content"},
      {Reply(404, kPeerBody), "service error: server not found"},
      {Reply(403, kPeerBody), "account is not active"},
      {Reply(500), "service error: connect: status 500 Internal Server Error"},
      {Reply(429), "service error: connect: status 429 Too Many Requests"},
      {Reply(200, kPeerWithoutMtu), "service error: error decoding response body"},
      {Reply(200, kPeerBody).with_mode(Reply::Mode::CutShort),
       "service error: error decoding response body"},
  };
  LoopbackService service;
  const RelayClient client = make_client<RelayClient>(service.base_url());
  for (const auto& [reply, message] : cases) {
    service.on("POST", "/v1/connect", reply);
    auto peer = run_sync(client.connect("a", "s", "k"));
    ASSERT_FALSE(peer) << reply.status;
    EXPECT_EQ(peer.error().message(), message);
  }
  // Checks the kind and not just the text, and shows that a 403 without a body maps to
  // AccountInactive too.
  service.on("POST", "/v1/connect", Reply(403));
  EXPECT_EQ(run_sync(client.connect("a", "s", "k")).error().kind(),
            AppError::Kind::AccountInactive);
}

// disconnect succeeds on 204; 200, 404 and 500 all fail even with a body of {}.
TEST(RelayClient, DisconnectOutcomes) {
  LoopbackService service;
  const RelayClient client = make_client<RelayClient>(service.base_url());
  // A 204 that carries a body must be ignored without leaving anything behind that breaks the
  // second call.
  service.on("POST", "/v1/disconnect", Reply(204, "ignored"));
  EXPECT_TRUE(run_sync(client.disconnect("s", "k")));
  // The client goes on working after a 204 that carried a body.
  EXPECT_TRUE(run_sync(client.disconnect("s", "k")));

  for (const auto& [status, message] :
       {std::pair{200, "service error: disconnect: status 200 OK"},
        std::pair{404, "service error: disconnect: status 404 Not Found"},
        std::pair{500, "service error: disconnect: status 500 Internal Server Error"}}) {
    service.on("POST", "/v1/disconnect", Reply(status, "{}"));
    auto result = run_sync(client.disconnect("s", "k"));
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error().message(), message);
  }
}

// Only the bodies the relay's answers need are read: with a deadline far beyond the test's own
// bound, every other reply answers at once however its body stalls or goes on.
TEST(RelayClient, BodiesThatAreNotReadAreNotAwaited) {
  enum class Op { List, Connect, Disconnect };
  // Pairs an operation with the reply it meets and the expected error text; an empty message means
  // success.
  struct Case {
    Op op;
    Reply reply;
    std::string message;
  };
  // 64 KiB of filler, which the reply mode repeats without end or stalls partway through.
  const std::string block(64 * 1024, 'x');
  const std::string undecodable = "service error: error decoding response body";
  const Case cases[] = {
      {Op::List, Reply(500, block).with_mode(Reply::Mode::Endless),
       "service error: list servers: status 500 Internal Server Error"},
      {Op::List, Reply(200, block).with_mode(Reply::Mode::Endless), undecodable},
      {Op::Connect, Reply(201, block).with_mode(Reply::Mode::StallBody),
       "service error: connect: status 201 Created"},
      {Op::Connect, Reply(403, block).with_mode(Reply::Mode::Endless), "account is not active"},
      {Op::Connect, Reply(404, block).with_mode(Reply::Mode::StallBody),
       "service error: server not found"},
      {Op::Connect, Reply(200, block).with_mode(Reply::Mode::Endless), undecodable},
      {Op::Disconnect, Reply(200, block).with_mode(Reply::Mode::StallBody),
       "service error: disconnect: status 200 OK"},
      {Op::Disconnect, Reply(204, block).with_mode(Reply::Mode::Endless), ""},
  };
  // Far beyond the kDeadline / 2 bound checked below, so a call that waited on one of these bodies
  // would break that bound before any timeout could rescue it.
  constexpr auto kDeadline = 60s;
  LoopbackService service;
  const RelayClient client = make_client<RelayClient>(service.base_url(), kDeadline);
  // Runs one operation and reduces its result to the error message, or an empty string on success.
  auto message = [&client](Op op) -> std::string {
    switch (op) {
    case Op::List: {
      auto r = run_sync(client.list_servers());
      return r ? "" : r.error().message();
    }
    case Op::Connect: {
      auto r = run_sync(client.connect("a", "s", "k"));
      return r ? "" : r.error().message();
    }
    case Op::Disconnect: {
      auto r = run_sync(client.disconnect("s", "k"));
      return r ? "" : r.error().message();
    }
    }
    // Unreachable for the three defined Ops; keeps every path returning a value.
    return "unknown";
  };
  for (const auto& c : cases) {
    // otherwise answers any route, so the reply applies to whichever Op the case runs.
    service.otherwise([reply = c.reply](const test::SeenRequest&) { return reply; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message(c.op), c.message) << c.reply.status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2) << c.reply.status;
    // A normal list right afterwards proves the stalled or endless body did not wedge the client
    // for later calls.
    service.otherwise([](const test::SeenRequest&) { return Reply(200, kServersBody); });
    EXPECT_EQ(message(Op::List), "") << "after " << c.reply.status;
  }

  // A server that sends only a status line, with no headers or body; list_servers must report the
  // decode error, not a network error.
  test::RawService status_line_only("HTTP/1.1 200 OK\r\n");
  const RelayClient cut = make_client<RelayClient>(status_line_only.base_url());
  EXPECT_EQ(run_sync(cut.list_servers()).error().message(), undecodable);
}

// With NeverAnswer and a 300ms deadline, each call fails as a network error naming the full URL,
// the base address plus the path.
TEST(RelayClient, NetworkFailures) {
  LoopbackService service;
  service.otherwise(
      [](const test::SeenRequest&) { return Reply(200).with_mode(Reply::Mode::NeverAnswer); });
  const RelayClient client = make_client<RelayClient>(service.base_url(), 300ms);
  const std::string base = service.base_url();
  auto servers = run_sync(client.list_servers());
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message(),
            "network error: error sending request for url (" + base + "/v1/servers)");
  auto peer = run_sync(client.connect("a", "s", "k"));
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(),
            "network error: error sending request for url (" + base + "/v1/connect)");
  auto released = run_sync(client.disconnect("s", "k"));
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(),
            "network error: error sending request for url (" + base + "/v1/disconnect)");
}

} // namespace
} // namespace quelta
