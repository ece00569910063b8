// The HTTPS client's replies after the status line: bodies read, left unread, cut short or
// over the limit, and what each leaves of the connection.

#include "http_client.hpp"

#include "http_client_harness.hpp"
#include "support/loopback_service.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::LoopbackService;
using test::make_client;
using test::RawService;
using test::Reply;
using test::run_sync;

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
// buffers. Under AddressSanitizer every freed block stays resident a while in its quarantine;
// under ThreadSanitizer each byte has shadow bytes of its own, and freed memory stays mapped.
// Without the bound, the body grows past any of these within a second on loopback.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kPeakFactor = 12;
#elif defined(__SANITIZE_THREAD__)
constexpr std::size_t kPeakFactor = 20;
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

} // namespace
} // namespace quelta
