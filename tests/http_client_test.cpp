#include "http_client.hpp"

#include "support/loopback_service.hpp"
#include "support/run_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::LoopbackService;
using test::RawService;
using test::Reply;
using test::run_sync;

std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds deadline = 5000ms) {
  auto client = HttpClient::create(deadline);
  EXPECT_TRUE(client) << client.error();
  return *client;
}

HttpOutcome get(HttpClient& client, std::string url) {
  return run_sync(client.send({HttpRequest::Method::Get, std::move(url), std::nullopt}));
}

// A bound TCP port with nobody listening: connections to it are refused.
class RefusingPort {
public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, StatusTexts) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(status_text(code), text);
  }
}

TEST(HttpClient, SendsTheFixedHeadersAndBodies) {
  LoopbackService service;
  service.on("GET", "/get", Reply(200, "got"));
  service.on("POST", "/json", Reply(201, "{}"));
  service.on("POST", "/empty", Reply(200));
  auto client = make_client();

  auto got = get(*client, service.base_url() + "/get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "got");
  EXPECT_TRUE(got->body_complete);

  auto posted = run_sync(
      client->send({HttpRequest::Method::Post, service.base_url() + "/json", R"({"a":"b"})"}));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 201);

  auto empty = run_sync(
      client->send({HttpRequest::Method::Post, service.base_url() + "/empty", std::nullopt}));
  ASSERT_TRUE(empty) << empty.error();

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("user-agent"), "QueltaVPN-Desktop/0.1.0") << request.target;
    EXPECT_EQ(request.header_count("accept"), 1u) << request.target;
    EXPECT_EQ(request.header("accept"), "*/*") << request.target;
    EXPECT_FALSE(request.has_header("authorization")) << request.target;
    EXPECT_FALSE(request.has_header("cookie")) << request.target;
    EXPECT_FALSE(request.has_header("expect")) << request.target;
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].has_header("content-type"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":"b"})");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_FALSE(seen[2].has_header("content-type"));
  EXPECT_EQ(seen[2].body, "");
}

TEST(HttpClient, FailuresBeforeTheStatusLine) {
  LoopbackService service;
  service.on("GET", "/silent", Reply().with_mode(Reply::Mode::NeverAnswer));
  // Eleven redirects in a row, then a reply; ten in a row are still followed.
  service.otherwise([](const test::SeenRequest& request) {
    if (request.path.starts_with("/hop/")) {
      const int left = std::stoi(request.path.substr(5));
      if (left > 0) {
        return Reply(302).with_header("Location", "/hop/" + std::to_string(left - 1));
      }
      return Reply(200, "landed");
    }
    return Reply(200, "fine");
  });
  RefusingPort refusing;
  auto client = make_client(400ms);
  const std::string base = service.base_url();
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";

  const std::pair<std::string, std::string> cases[] = {
      {base + "/silent", "error sending request for url (" + base + "/silent)"},
      {closed, "error sending request for url (" + closed + ")"},
      {base + "/hop/11", "error following redirect for url (" + base + "/hop/11)"},
      {"not a url/v1/servers", "builder error"},
      {"http://bad host/x", "builder error"},
      {"", "builder error"},
      {"file:///v1/servers", "builder error for url (file:///v1/servers)"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
  };
  for (const auto& [url, text] : cases) {
    auto outcome = get(*client, url);
    ASSERT_FALSE(outcome) << url << " answered " << outcome->status;
    EXPECT_EQ(outcome.error(), text);
    // The client stays usable after every failure.
    auto after = get(*client, base + "/ok");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, "fine");
  }

  auto landed = get(*client, base + "/hop/10");
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_EQ(landed->body, "landed");
}

TEST(HttpClient, BodyFailuresKeepTheStatus) {
  LoopbackService service;
  service.on("GET", "/cut", Reply(200, R"({"servers":[)").with_mode(Reply::Mode::CutShort));
  service.on("GET", "/cut500", Reply(500, "oops").with_mode(Reply::Mode::CutShort));
  service.on("GET", "/stall", Reply(200, R"({"a")").with_mode(Reply::Mode::StallBody));
  service.on("GET", "/none", Reply(204));
  service.on("GET", "/ok", Reply(200, "fine"));
  auto client = make_client(400ms);

  for (const auto& [path, status] :
       {std::pair{"/cut", 200}, std::pair{"/cut500", 500}, std::pair{"/stall", 200}}) {
    auto outcome = get(*client, service.base_url() + path);
    ASSERT_TRUE(outcome) << path << ": " << outcome.error();
    EXPECT_EQ(outcome->status, status) << path;
    EXPECT_FALSE(outcome->body_complete) << path;
    service.release();
    EXPECT_TRUE(get(*client, service.base_url() + "/ok")) << path;
  }

  auto none = get(*client, service.base_url() + "/none");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");
  EXPECT_TRUE(none->body_complete);

  // A 204 that carries a body anyway: the status stands, and the stray bytes spoil no later
  // reply on the same connection.
  service.on("GET", "/stray", Reply(204, "stray bytes"));
  for (int i = 0; i < 20; ++i) {
    auto stray = get(*client, service.base_url() + "/stray");
    ASSERT_TRUE(stray) << stray.error();
    EXPECT_EQ(stray->status, 204);
    EXPECT_FALSE(stray->body_complete);
    auto next = get(*client, service.base_url() + "/ok");
    ASSERT_TRUE(next) << i << ": " << next.error();
    EXPECT_EQ(next->body, "fine");
  }
}

// A deadline far beyond any wait below: a reply that comes back well within it was not held up
// by its body.
constexpr auto kLongDeadline = 60s;

// How long the request took, with its outcome.
template <class Send> std::pair<HttpOutcome, std::chrono::steady_clock::duration> timed(Send send) {
  const auto start = std::chrono::steady_clock::now();
  HttpOutcome outcome = send();
  return {std::move(outcome), std::chrono::steady_clock::now() - start};
}

TEST(HttpClient, UnreadBodiesAreNeitherAwaitedNorDrained) {
  LoopbackService service;
  service.on("GET", "/ok", Reply(200, "fine"));
  auto client = make_client(kLongDeadline);
  const std::string block(64 * 1024, 'x');
  struct Case {
    int status;
    Reply::Mode mode;
    bool (*reads_body)(int);
  };
  const Case cases[] = {
      {401, Reply::Mode::StallBody, &is_success},
      {401, Reply::Mode::Endless, &is_success},
      {429, Reply::Mode::StallBody, &is_success},
      {429, Reply::Mode::Endless, &is_success},
      {503, Reply::Mode::StallBody, &is_success},
      {503, Reply::Mode::Endless, &is_success},
      // A success status that the caller does not read either.
      {201, Reply::Mode::StallBody, [](int status) { return status == 200; }},
      {200, Reply::Mode::Endless, [](int) { return false; }},
  };
  for (const auto& c : cases) {
    service.on("GET", "/x", Reply(c.status, block).with_mode(c.mode));
    auto [outcome, took] = timed([&] {
      return run_sync(client->send(
          {HttpRequest::Method::Get, service.base_url() + "/x", std::nullopt, c.reads_body}));
    });
    const std::string what = std::to_string(c.status) + " mode " + std::to_string(int(c.mode));
    ASSERT_TRUE(outcome) << what << ": " << outcome.error();
    EXPECT_EQ(outcome->status, c.status) << what;
    EXPECT_EQ(outcome->body, "") << what;
    EXPECT_LT(took, kLongDeadline / 2) << what;
    auto next = get(*client, service.base_url() + "/ok");
    ASSERT_TRUE(next) << what << ": " << next.error();
    EXPECT_EQ(next->body, "fine") << what;
  }

  // A reply with no body to leave unread keeps its connection for the next request.
  service.on("GET", "/empty", Reply(401));
  const std::size_t before = service.connections();
  for (int i = 0; i < 3; ++i) {
    auto empty = get(*client, service.base_url() + "/empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->status, 401);
    ASSERT_TRUE(get(*client, service.base_url() + "/ok"));
  }
  EXPECT_EQ(service.connections(), before);
}

// The process's peak resident memory so far, in bytes; 0 if /proc does not say.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// How far above the body limit the peak may rise: the body's own growth, curl's and the service's
// buffers. Under AddressSanitizer every freed block stays resident a while in its quarantine.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kPeakFactor = 12;
#else
constexpr std::size_t kPeakFactor = 4;
#endif

TEST(HttpClient, ReadBodiesStopAtTheLimit) {
  LoopbackService service;
  service.on("GET", "/endless",
             Reply(200, std::string(64 * 1024, 'x')).with_mode(Reply::Mode::Endless));
  service.on("GET", "/largest", Reply(200, std::string(kMaxReplyBody, 'y')));
  service.on("GET", "/ok", Reply(200, "fine"));
  auto client = make_client(kLongDeadline);

  // Start the peak afresh, so that only what follows counts.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t start = peak_memory();
  auto [endless, took] = timed([&] { return get(*client, service.base_url() + "/endless"); });
  const std::size_t peak = peak_memory();
  ASSERT_TRUE(endless) << endless.error();
  EXPECT_EQ(endless->status, 200);
  EXPECT_FALSE(endless->body_complete);
  EXPECT_LT(took, kLongDeadline / 2);
  ASSERT_GT(start, 0u);
  EXPECT_LT(peak - start, kPeakFactor * kMaxReplyBody);

  auto next = get(*client, service.base_url() + "/ok");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "fine");

  // A body of exactly the limit is still read whole.
  auto largest = get(*client, service.base_url() + "/largest");
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_TRUE(largest->body_complete);
  EXPECT_EQ(largest->body.size(), kMaxReplyBody);
}

// Before the status line a failure has no reply; after it, the reply stands with its status and
// a body that cannot be read.
TEST(HttpClient, FailuresAfterTheStatusLine) {
  const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string tail;
    // 0: the failure before a status line.
    int status;
  };
  const Case cases[] = {
      {"status line, then closed", "HTTP/1.1 200 OK\r\n", "", 200},
      {"some headers, then closed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "", 200},
      {"endless headers", "HTTP/1.1 200 OK\r\n", filler, 200},
      {"a 401's status line, then closed", "HTTP/1.1 401 Unauthorized\r\n", "", 401},
      {"an interim reply, then closed", "HTTP/1.1 100 Continue\r\n\r\n", "", 0},
      {"closed at once", "", "", 0},
  };
  auto client = make_client(kLongDeadline);
  for (const auto& c : cases) {
    RawService service(c.head, c.tail);
    const std::string url = service.base_url() + "/x";
    auto [outcome, took] = timed([&] { return get(*client, url); });
    EXPECT_LT(took, kLongDeadline / 2) << c.what;
    if (c.status == 0) {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error(), "error sending request for url (" + url + ")") << c.what;
    } else {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error();
      EXPECT_EQ(outcome->status, c.status) << c.what;
      EXPECT_FALSE(outcome->body_complete) << c.what;
    }
  }

  // A header line far longer than any real one.
  LoopbackService service;
  service.on("GET", "/big", Reply(200, "{}").with_header("X-Big", std::string(1 << 20, 'b')));
  service.on("GET", "/ok", Reply(200, "fine"));
  auto big = get(*client, service.base_url() + "/big");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->status, 200);
  EXPECT_FALSE(big->body_complete);
  auto next = get(*client, service.base_url() + "/ok");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "fine");
}

TEST(HttpClient, TrustsOnlyTheBuiltInRoots) {
  LoopbackService service(LoopbackService::Options::self_signed_tls());
  service.on("GET", "/x", Reply(200, "secret"));

  // The server itself works for a client that does not check certificates...
  httplib::SSLClient unchecked("127.0.0.1", service.port());
  unchecked.enable_server_certificate_verification(false);
  auto plain = unchecked.Get("/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "secret");

  // ...but its self-signed certificate chains to none of the built-in roots.
  auto client = make_client();
  const std::string url = service.base_url() + "/x";
  auto outcome = get(*client, url);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "error sending request for url (" + url + ")");

  // Nor does a CA that the system's trust settings would add.
  LoopbackService signed_by_test_ca(LoopbackService::Options::tls_from_files(
      QUELTA_TEST_TLS "/server.pem", QUELTA_TEST_TLS "/server.key"));
  signed_by_test_ca.on("GET", "/x", Reply(200, "secret"));
  ::setenv("SSL_CERT_FILE", QUELTA_TEST_TLS "/ca.pem", 1);
  ::setenv("SSL_CERT_DIR", QUELTA_TEST_TLS, 1);
  const std::string other = signed_by_test_ca.base_url() + "/x";
  auto refused = get(*make_client(), other);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + other + ")");
}

TEST(HttpClient, ReusesOneConnection) {
  LoopbackService service;
  service.on("GET", "/a", Reply(200, "a"));
  service.on("POST", "/b", Reply(200, "b"));
  auto client = make_client();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(get(*client, service.base_url() + "/a"));
    ASSERT_TRUE(
        run_sync(client->send({HttpRequest::Method::Post, service.base_url() + "/b", "{}"})));
  }
  EXPECT_EQ(service.requests().size(), 12u);
  EXPECT_EQ(service.connections(), 1u);
}

TEST(HttpClient, ConcurrentRequestsResumeOnTheAwaitingExecutor) {
  LoopbackService service;
  service.otherwise(
      [](const test::SeenRequest& request) { return Reply(200, request.path).with_delay(20ms); });
  auto client = make_client();
  boost::asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  constexpr int kRequests = 16;
  int good = 0;
  for (int i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const std::string path = "/r" + std::to_string(i);
          HttpRequest request{HttpRequest::Method::Get, service.base_url() + path, std::nullopt};
          auto outcome = co_await client->send(std::move(request));
          // Resumed where io runs, never on the client's own thread.
          if (outcome && outcome->body == path && std::this_thread::get_id() == io_thread) {
            ++good;
          }
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(good, kRequests);
}

} // namespace
} // namespace quelta
