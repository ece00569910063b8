/*
 * Drives AccountsClient against a local test service that records every request and answers with
 * canned replies. The tests check the exact method, target, body and headers sent, the error
 * message for each status and body, that unread bodies do not hold up an answer, and the messages
 * for network and URL failures. Each case sets the service's catch-all reply with otherwise, then
 * calls the client through run_sync.
 */
#include "accounts_client.hpp"

#include "http_client_harness.hpp"
#include "support/loopback_service.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::LoopbackService;
using test::make_client;
using test::Reply;
using test::run_sync;

// The success bodies the authenticate, status and create operations decode.
constexpr const char* kAuthBody =
    R"({"account_id":"acc-1","valid_until":"2030-01-01","active":true})";
constexpr const char* kStatusBody =
    R"({"account_id":"acc-1","valid_until":"2031-01-01","active":false,"last_payment_at":"p"})";
constexpr const char* kCreatedBody = R"({"account_number":"1234567890123452","valid_until":"v"})";

TEST(AccountsClient, SendsTheExactRequests) {
  LoopbackService service;
  service.on("POST", "/v1/accounts", Reply(201, kCreatedBody));
  service.on("POST", "/v1/accounts/authenticate", Reply(200, kAuthBody));
  // Routes not registered, here every status GET, fall to this reply.
  service.otherwise([](const test::SeenRequest&) { return Reply(200, kStatusBody); });
  const AccountsClient client = make_client<AccountsClient>(service.base_url());

  auto created = run_sync(client.create_account());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->account_number, "1234567890123452");

  // The quotes in this account number check that the JSON body escapes them.
  auto auth = run_sync(client.authenticate("1234 \"5678\""));
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->account_id, "acc-1");
  EXPECT_EQ(auth->valid_until, "2030-01-01");
  EXPECT_TRUE(auth->active);

  // The slash, space, ?, # and % and the non-ASCII bytes are percent-encoded in the path segment,
  // while -._~ pass as they stand.
  auto status = run_sync(client.status("a/b ?#%\xc3\xa9-._~"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->active);
  EXPECT_EQ(status->last_payment_at, "p");

  // Dot segments are sent as they stand: an id cannot move the request to another path.
  ASSERT_TRUE(run_sync(client.status("..")));
  ASSERT_TRUE(run_sync(client.status(".")));

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 5u);
  // Requests are recorded in the order sent: create, authenticate, status, then the two
  // dot-segment ids.
  EXPECT_EQ(seen[3].target, "/v1/accounts/../status");
  EXPECT_EQ(seen[4].target, "/v1/accounts/./status");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/accounts");
  // The create request has no body, and so no content type.
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].has_header("content-type"));

  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/accounts/authenticate");
  EXPECT_EQ(seen[1].body, R"({"account_number":"1234 \"5678\""})");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");

  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/v1/accounts/a%2Fb%20%3F%23%25%C3%A9-._~/status");
  EXPECT_FALSE(seen[2].has_header("content-type"));
  // The user agent and accept header are checked on all five requests.
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("user-agent"), "QueltaVPN-Desktop/0.1.0");
    EXPECT_EQ(request.header("accept"), "*/*");
  }
}

TEST(AccountsClient, BaseUrlIsJoinedAsItStands) {
  LoopbackService service;
  service.otherwise([](const test::SeenRequest&) { return Reply(200, kAuthBody); });
  // A trailing slash on the base URL is kept, so the joined path begins with two slashes.
  const AccountsClient client = make_client<AccountsClient>(service.base_url() + "/");
  EXPECT_EQ(client.base_url(), service.base_url() + "/");
  ASSERT_TRUE(run_sync(client.authenticate("1")));
  EXPECT_EQ(service.requests().at(0).target, "//v1/accounts/authenticate");
}

// Every outcome of every operation, as the table of the accounts service lists it.
TEST(AccountsClient, OutcomesOfEveryOperation) {
  enum class Op { Create, Authenticate, Status };
  struct Case {
    Op op;
    Reply reply;
    // The expected error's message; empty for success.
    std::string message;
  };
  // One message covers every decoding failure, whether a field is missing, the body is empty, not
  // JSON, cut short or stalled.
  const std::string malformed = "service error: malformed response: error decoding response body";
  const std::string auth_missing_active = R"({"account_id":"a","valid_until":"v"})";
  // Success takes any 2xx, as the 299 case shows, and 401 and 404 mean different things per
  // operation: 401 is the bad-account error for authenticate, 404 for status. A 429 gives the wait
  // message whatever its body, redirects such as 302 and 305 with a Location header are not
  // followed, and a 500 whose body is cut short still reports its status.
  const Case cases[] = {
      {Op::Create, Reply(200, kCreatedBody), ""},
      {Op::Create, Reply(401, "{}"), "service error: unexpected status 401 Unauthorized"},
      {Op::Create, Reply(404), "service error: unexpected status 404 Not Found"},
      {Op::Create, Reply(429, kCreatedBody),
       "service error: too many attempts, please wait a moment"},
      {Op::Create, Reply(200, kAuthBody), malformed},
      {Op::Authenticate, Reply(299, kAuthBody), ""},
      {Op::Authenticate, Reply(401, kAuthBody), "invalid account number or account not found"},
      {Op::Authenticate, Reply(404, kAuthBody), "service error: unexpected status 404 Not Found"},
      {Op::Authenticate, Reply(429, R"({"error":"slow down"})"),
       "service error: too many attempts, please wait a moment"},
      {Op::Authenticate, Reply(503, kAuthBody),
       "service error: unexpected status 503 Service Unavailable"},
      {Op::Authenticate, Reply(599), "service error: unexpected status 599 <unknown status code>"},
      {Op::Authenticate, Reply(302), "service error: unexpected status 302 Found"},
      {Op::Authenticate, Reply(305).with_header("Location", "/v1/accounts/authenticate"),
       "service error: unexpected status 305 Use Proxy"},
      {Op::Authenticate, Reply(200, auth_missing_active), malformed},
      {Op::Authenticate, Reply(204), malformed},
      {Op::Authenticate, Reply(200, "not json"), malformed},
      {Op::Authenticate, Reply(200, kAuthBody).with_mode(Reply::Mode::CutShort), malformed},
      {Op::Authenticate, Reply(200, kAuthBody).with_mode(Reply::Mode::StallBody), malformed},
      {Op::Authenticate, Reply(500, "x").with_mode(Reply::Mode::CutShort),
       "service error: unexpected status 500 Internal Server Error"},
      {Op::Status, Reply(200, kStatusBody), ""},
      {Op::Status, Reply(404), "invalid account number or account not found"},
      {Op::Status, Reply(401), "service error: unexpected status 401 Unauthorized"},
      {Op::Status, Reply(429), "service error: too many attempts, please wait a moment"},
      {Op::Status, Reply(200, R"(["a","v",true,null,null])"), malformed},
  };

  LoopbackService service;
  // One client, with a 500 ms limit, serves every case.
  const AccountsClient client = make_client<AccountsClient>(service.base_url(), 500ms);
  for (const auto& c : cases) {
    // The reply is captured by value, so each handler holds its own copy of the case's reply.
    service.otherwise([reply = c.reply](const test::SeenRequest&) { return reply; });
    std::optional<AppError> error;
    switch (c.op) {
    case Op::Create:
      if (auto r = run_sync(client.create_account()); !r) {
        error = r.error();
      }
      break;
    case Op::Authenticate:
      if (auto r = run_sync(client.authenticate("1234567890123452")); !r) {
        error = r.error();
      }
      break;
    case Op::Status:
      if (auto r = run_sync(client.status("acc-1")); !r) {
        error = r.error();
      }
      break;
    }
    // An empty text stands for success, matching the empty message of a success case.
    const std::string got = error ? error->message() : "";
    EXPECT_EQ(got, c.message) << "op " << static_cast<int>(c.op) << " status " << c.reply.status
                              << " mode " << static_cast<int>(c.reply.mode);
    service.release();
  }
}

// With a deadline far beyond the test's own bound, an answer that comes well within it shows
// that no unread body held it up, and an endless body that is read stops at the client's limit.
TEST(AccountsClient, BodiesThatAreNotReadAreNotAwaited) {
  enum class Op { Authenticate, Status };
  struct Case {
    Op op;
    Reply reply;
    std::string message;
  };
  // Every reply carries a 64 KiB body, either stalled or endless.
  const std::string block(64 * 1024, 'x');
  const std::string malformed = "service error: malformed response: error decoding response body";
  const Case cases[] = {
      {Op::Authenticate, Reply(401, block).with_mode(Reply::Mode::StallBody),
       "invalid account number or account not found"},
      {Op::Authenticate, Reply(401, block).with_mode(Reply::Mode::Endless),
       "invalid account number or account not found"},
      {Op::Authenticate, Reply(429, block).with_mode(Reply::Mode::Endless),
       "service error: too many attempts, please wait a moment"},
      {Op::Authenticate, Reply(503, block).with_mode(Reply::Mode::StallBody),
       "service error: unexpected status 503 Service Unavailable"},
      {Op::Authenticate, Reply(200, block).with_mode(Reply::Mode::Endless), malformed},
      {Op::Status, Reply(404, block).with_mode(Reply::Mode::StallBody),
       "invalid account number or account not found"},
      {Op::Status, Reply(429, block).with_mode(Reply::Mode::StallBody),
       "service error: too many attempts, please wait a moment"},
  };
  constexpr auto kDeadline = 60s;
  LoopbackService service;
  const AccountsClient client = make_client<AccountsClient>(service.base_url(), kDeadline);
  auto message = [&client](Op op) -> std::string {
    if (op == Op::Authenticate) {
      auto r = run_sync(client.authenticate("1234567890123452"));
      return r ? "" : r.error().message();
    }
    auto r = run_sync(client.status("acc-1"));
    return r ? "" : r.error().message();
  };
  for (const auto& c : cases) {
    service.otherwise([reply = c.reply](const test::SeenRequest&) { return reply; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message(c.op), c.message) << c.reply.status;
    // Any case that takes 30 s or more, half the deadline, fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2) << c.reply.status;
    // A plain success after each case shows the client still answers once a body was left unread.
    service.otherwise([](const test::SeenRequest&) { return Reply(200, kAuthBody); });
    EXPECT_EQ(message(Op::Authenticate), "") << "after " << c.reply.status;
  }
}

// Once the status line is in, a failure is the reply's, not the network's.
TEST(AccountsClient, AReplyCutInItsHeadersIsMalformed) {
  const std::string malformed = "service error: malformed response: error decoding response body";
  // This service sends only a status line, with no end of headers.
  test::RawService status_line_only("HTTP/1.1 200 OK\r\n");
  const AccountsClient cut = make_client<AccountsClient>(status_line_only.base_url());
  auto result = run_sync(cut.authenticate("1234567890123452"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), malformed);

  LoopbackService service;
  service.otherwise([](const test::SeenRequest&) {
    // A header value of 1 << 20 bytes, one MiB, must end as malformed rather than be read in full.
    return Reply(200, kAuthBody).with_header("X-Big", std::string(1 << 20, 'b'));
  });
  const AccountsClient oversized = make_client<AccountsClient>(service.base_url());
  result = run_sync(oversized.authenticate("1234567890123452"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), malformed);
}

TEST(AccountsClient, NetworkFailuresNameTheUrl) {
  LoopbackService service;
  service.otherwise([](const test::SeenRequest&) {
    return Reply(200, kAuthBody).with_mode(Reply::Mode::NeverAnswer);
  });
  // With a reply that never comes and a 300 ms limit, the error is of the network kind and names
  // the full request URL.
  const AccountsClient client = make_client<AccountsClient>(service.base_url(), 300ms);
  auto silent = run_sync(client.authenticate("1"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(silent.error().message(), "network error: error sending request for url (" +
                                          service.base_url() + "/v1/accounts/authenticate)");

  // A text that is not a URL fails before any request, and its message names no URL.
  const AccountsClient broken = make_client<AccountsClient>("not a url");
  auto built = run_sync(broken.create_account());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "network error: builder error");

  const AccountsClient hostless = make_client<AccountsClient>("file://");
  auto status = run_sync(hostless.status("x"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "network error: builder error for url (file:///v1/accounts/x/status)");
}

} // namespace
} // namespace quelta
