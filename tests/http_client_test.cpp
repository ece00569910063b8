#include "http_client.hpp"

#include "http_client_harness.hpp"
#include "platform/fd.hpp"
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

#include <string>
#include <thread>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::LoopbackService;
using test::make_client;
using test::Reply;
using test::run_sync;

// A bound TCP port with nobody listening: connections to it are refused.
class RefusingPort {
public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

private:
  platform::Fd fd_;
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
