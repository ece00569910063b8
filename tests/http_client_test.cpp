/*
 * Exercises the HTTP client against local services: status texts, the fixed headers and bodies
 * every request carries, failures that come before any status line together with their error
 * texts, how redirects are followed, which root certificates are trusted, and connection reuse and
 * concurrency. Each test starts a `LoopbackService` with routes that answer by method and path,
 * builds a client with `make_client` (some with a short deadline), and drives requests to
 * completion through `get` or `run_sync`. Afterwards it checks the outcome, the error text or what
 * the service recorded of each request. A request is a method, a URL and an optional body; an
 * outcome is either an error string or a reply with status, body and `body_complete`.
 */
#include "http_client.hpp"

#include "http_client_harness.hpp"
#include "owner.hpp"
#include "platform/fd.hpp"
#include "support/loopback_service.hpp"
#include "support/run_sync.hpp"
#include "tls_roots.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <thread>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::get;
using test::LoopbackService;
using test::make_client;
using test::Reply;
using test::run_sync;

// Deleter for the certificate stack that `X509_STORE_CTX_get1_certs` returns: it frees every
// certificate in the list as well as the stack, because the caller owns a reference to each of
// them.
void free_certificates(STACK_OF(X509) * list) {
  sk_X509_pop_free(list, X509_free);
}

// A bound TCP port with nobody listening: connections to it are refused.
class RefusingPort {
public:
  // The address is zeroed, so `sin_port` is 0 and the kernel picks a free port on loopback.
  // `listen` is never called, so a connection to that port is refused, and the bound socket keeps
  // the port taken for as long as the object lives.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // `getsockname` reads back the port the kernel chose; `length` must start out as the size of
    // the buffer.
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The port comes back in network byte order.
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

private:
  // Owns the socket; the port stays bound until this is destroyed.
  platform::Fd fd_;
  int port_ = 0;
};

// A code outside the known set gets "<unknown status code>" after the number, even inside a known
// class such as 2xx (299).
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

// Three requests, one after another, to the same service: a GET, a POST with a JSON body and a
// POST with no body. All three are then checked against what the service recorded.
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

  // The third field of the request is the optional body; a string here makes the client send it as
  // JSON.
  auto posted = run_sync(
      client->send({HttpRequest::Method::Post, service.base_url() + "/json", R"({"a":"b"})"}));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 201);

  auto empty = run_sync(
      client->send({HttpRequest::Method::Post, service.base_url() + "/empty", std::nullopt}));
  ASSERT_TRUE(empty) << empty.error();

  // Requests are recorded in the order they arrived, so `seen[0]`, `seen[1]` and `seen[2]` are the
  // three sends above.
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
  // A POST whose body is `std::nullopt` goes out with an empty body and no content type, unlike
  // the JSON POST.
  EXPECT_FALSE(seen[2].has_header("content-type"));
  EXPECT_EQ(seen[2].body, "");
}

// Every case fails with no reply, and the error text names the stage: sending, following a
// redirect, or building. A build error names the URL only when the string parses as a URL with an
// unsupported scheme; for strings that are not URLs at all it is just "builder error".
TEST(HttpClient, FailuresBeforeTheStatusLine) {
  LoopbackService service;
  service.on("GET", "/silent", Reply().with_mode(Reply::Mode::NeverAnswer));
  service.on("GET", "/to-ftp", Reply(302).with_header("Location", "ftp://127.0.0.1/x"));
  service.on("GET", "/to-mailto", Reply(307).with_header("Location", "mailto:a@b"));
  service.on("GET", "/to-nowhere", Reply(301).with_header("Location", "http://bad host/"));
  // Eleven redirects in a row, then a reply; ten in a row are still followed. The slow hops
  // each take a while, and together more than the deadline.
  service.otherwise([](const test::SeenRequest& request) {
    for (const std::string prefix : {"/hop/", "/slow/"}) {
      if (request.path.starts_with(prefix)) {
        // The number after the prefix is how many redirects remain; for example `/hop/11` goes to
        // `/hop/10` and so on down to `/hop/0`, which lands. That makes eleven redirects.
        const int left = std::stoi(request.path.substr(prefix.size()));
        if (left > 0) {
          return Reply(302)
              .with_header("Location", prefix + std::to_string(left - 1))
              .with_delay(prefix == "/slow/" ? 150ms : 0ms);
        }
        return Reply(200, "landed");
      }
    }
    return Reply(200, "fine");
  });
  RefusingPort refusing;
  // The short deadline keeps `/silent` and the slow chain from holding up the test.
  auto client = make_client(400ms);
  const std::string base = service.base_url();
  // Points at `RefusingPort`, so the connection is refused outright.
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";

  const std::pair<std::string, std::string> cases[] = {
      {base + "/silent", "error sending request for url (" + base + "/silent)"},
      {closed, "error sending request for url (" + closed + ")"},
      {base + "/hop/11", "error following redirect for url (" + base + "/hop/11)"},
      {base + "/slow/4", "error sending request for url (" + base + "/slow/4)"},
      {base + "/to-ftp", "error following redirect for url (" + base + "/to-ftp)"},
      {base + "/to-mailto", "error following redirect for url (" + base + "/to-mailto)"},
      {base + "/to-nowhere", "error following redirect for url (" + base + "/to-nowhere)"},
      {"not a url/v1/servers", "builder error"},
      {"http://bad host/x", "builder error"},
      {"http://", "builder error"},
      {"", "builder error"},
      {"file:///v1/servers", "builder error for url (file:///v1/servers)"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
      {"mailto:a@b/v1/servers", "builder error for url (mailto:a@b/v1/servers)"},
      {"localhost:18731/good/v1/servers",
       "builder error for url (localhost:18731/good/v1/servers)"},
  };
  for (const auto& [url, text] : cases) {
    auto outcome = get(*client, url);
    // The streamed message is only built when the assertion fails, that is when `outcome` holds a
    // reply, so dereferencing it there is valid.
    ASSERT_FALSE(outcome) << url << " answered " << outcome->status;
    EXPECT_EQ(outcome.error(), text);
    // The client stays usable after every failure.
    auto after = get(*client, base + "/ok");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, "fine");
  }

  // Exactly ten redirects, from `/hop/10` down to `/hop/0`, are still followed.
  auto landed = get(*client, base + "/hop/10");
  ASSERT_TRUE(landed) << landed.error();
  EXPECT_EQ(landed->body, "landed");
}

// A redirect is answered from its target as soon as its header block is in: a body it announces
// is never waited for or drained, however long it stalls or goes on. Reading it would run into
// the client's deadline instead.
TEST(HttpClient, RedirectsLeaveTheirBodiesUnread) {
  LoopbackService service;
  // A second service, so that redirects can also lead to another port: by full URL (303) and by
  // scheme-relative URL (307).
  LoopbackService other;
  service.on("GET", "/target", Reply(200, "landed"));
  service.on("GET", "/dir/target", Reply(200, "beside"));
  other.on("GET", "/target", Reply(200, "elsewhere"));
  const std::string block(64 * 1024, 'x');
  struct Case {
    int status;
    Reply::Mode mode;
    // Resolved against the redirect's own URL, /dir/from.
    std::string location;
    std::string body;
  };
  // Worked resolutions against `/dir/from`: "/target" gives `/target`, "target" gives
  // `/dir/target` ("beside"), and "../target?q=1#part" gives `/target?q=1`.
  const Case cases[] = {
      {302, Reply::Mode::Endless, "/target", "landed"},
      {302, Reply::Mode::StallBody, "/target", "landed"},
      {301, Reply::Mode::Endless, "target", "beside"},
      {303, Reply::Mode::StallBody, other.base_url() + "/target", "elsewhere"},
      {307, Reply::Mode::Endless, "//127.0.0.1:" + std::to_string(other.port()) + "/target",
       "elsewhere"},
      {308, Reply::Mode::Normal, "../target?q=1#part", "landed"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    // Each case replaces the `/dir/from` route. Its 64 KiB body is sent normally, stalled or
    // endlessly, depending on the mode.
    service.on("GET", "/dir/from",
               Reply(c.status, block).with_header("Location", c.location).with_mode(c.mode));
    auto outcome = get(*client, service.base_url() + "/dir/from");
    const std::string what = std::to_string(c.status) + " to " + c.location;
    ASSERT_TRUE(outcome) << what << ": " << outcome.error();
    EXPECT_EQ(outcome->status, 200) << what;
    EXPECT_EQ(outcome->body, c.body) << what;
    service.release();
  }
  // The last case's follow-up kept the query and did not send the fragment.
  EXPECT_EQ(service.requests().back().target, "/target?q=1");
}

// Which statuses are redirects, and what following one does to a POST with a JSON body.
TEST(HttpClient, RedirectStatusesAndTheirFollowUps) {
  struct Case {
    int status;
    // The follow-up's method; none when the status is the answer.
    const char* then;
  };
  // 301, 302 and 303 turn the POST into a GET with no body or content type, while 307 and 308
  // repeat the POST with its JSON body. 300, 304, 305 and 306 are answers in their own right, so
  // only one request reaches the service.
  const Case cases[] = {
      {301, "GET"},   {302, "GET"},   {303, "GET"},   {307, "POST"},  {308, "POST"},
      {300, nullptr}, {304, nullptr}, {305, nullptr}, {306, nullptr},
  };
  LoopbackService service;
  service.on("GET", "/to", Reply(200, "to"));
  service.on("POST", "/to", Reply(200, "to"));
  auto client = make_client();
  for (const auto& c : cases) {
    // Clears the record, so `seen` holds only this case's requests.
    service.clear_requests();
    service.on("POST", "/from", Reply(c.status).with_header("Location", "/to"));
    auto outcome = run_sync(
        client->send({HttpRequest::Method::Post, service.base_url() + "/from", R"({"a":"b"})"}));
    ASSERT_TRUE(outcome) << c.status << ": " << outcome.error();
    const auto seen = service.requests();
    if (c.then == nullptr) {
      EXPECT_EQ(outcome->status, c.status);
      EXPECT_EQ(seen.size(), 1u) << c.status;
      continue;
    }
    EXPECT_EQ(outcome->status, 200) << c.status;
    // The first recorded request is the POST to `/from`; the second is the follow-up.
    ASSERT_EQ(seen.size(), 2u) << c.status;
    const auto& next = seen[1];
    const bool post = std::string_view(c.then) == "POST";
    EXPECT_EQ(next.method, c.then) << c.status;
    EXPECT_EQ(next.body, post ? R"({"a":"b"})" : "") << c.status;
    EXPECT_EQ(next.has_header("content-type"), post) << c.status;
    if (post) {
      EXPECT_EQ(next.header("content-type"), "application/json") << c.status;
    }
    EXPECT_EQ(next.header_count("accept"), 1u) << c.status;
    EXPECT_EQ(next.header("user-agent"), "QueltaVPN-Desktop/0.1.0") << c.status;
    EXPECT_FALSE(next.has_header("expect")) << c.status;
  }

  // A POST without a body keeps having no content type through a 307.
  service.clear_requests();
  service.on("POST", "/from", Reply(307).with_header("Location", "/to"));
  ASSERT_TRUE(run_sync(
      client->send({HttpRequest::Method::Post, service.base_url() + "/from", std::nullopt})));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_FALSE(seen[1].has_header("content-type"));
}

TEST(HttpClient, TrustsOnlyTheBuiltInRoots) {
  LoopbackService service(LoopbackService::Options::self_signed_tls());
  service.on("GET", "/x", Reply(200, "secret"));

  // The server itself works for a client that does not check certificates...
  httplib::SSLClient unchecked("127.0.0.1", service.port());
  // With verification off the request succeeds, which shows that the later refusal comes from
  // trust alone and not from the server.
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
  // A fresh client, made while the variables are set. They are removed before any ASSERT, because
  // a failed ASSERT returns from the test and would leave them set for the tests that follow.
  auto refused = get(*make_client(), other);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + other + ")");
}

// The store decodes the built-in roots only when a chain names one: each of them is found by its
// subject (and the very certificate among those of that name), a certificate not in the list is
// not, and a root looked up again comes from what the store kept.
TEST(HttpClient, TheTrustStoreFindsEveryBuiltInRootByName) {
  // `use_builtin_roots` fills this context's store. The lookup context is initialised on that
  // store with no certificate to verify, only so that the store can be queried by subject.
  Owner<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(context);
  ASSERT_TRUE(use_builtin_roots(context.get()));
  Owner<X509_STORE_CTX, X509_STORE_CTX_free> lookup(X509_STORE_CTX_new());
  ASSERT_EQ(
      X509_STORE_CTX_init(lookup.get(), SSL_CTX_get_cert_store(context.get()), nullptr, nullptr),
      1);
  using Certificates = Owner<STACK_OF(X509), free_certificates>;
  // Matches by `X509_cmp`, not by name. An empty result, with no stack at all, counts as not
  // holding the certificate.
  auto holds = [](const Certificates& list, X509* wanted) {
    for (int i = 0; list && i < sk_X509_num(list.get()); ++i) {
      if (X509_cmp(sk_X509_value(list.get(), i), wanted) == 0) {
        return true;
      }
    }
    return false;
  };

  // A floor, so that an empty or truncated table fails here instead of passing the loop vacuously.
  ASSERT_GT(kBuiltinRootCount, 100u);
  for (std::size_t i = 0; i < kBuiltinRootCount; ++i) {
    // `d2i_X509_AUX` advances the pointer it is given, so it gets a local copy and the table entry
    // is left as it is.
    const unsigned char* der = kBuiltinRootTable[i].der;
    Owner<X509, X509_free> root(
        d2i_X509_AUX(nullptr, &der, static_cast<long>(kBuiltinRootTable[i].size)));
    ASSERT_TRUE(root) << i;
    X509_NAME* subject = X509_get_subject_name(root.get());
    Owner<X509_OBJECT, X509_OBJECT_free> found(
        X509_STORE_CTX_get_obj_by_subject(lookup.get(), X509_LU_X509, subject));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(X509_OBJECT_get0_X509(found.get())), subject), 0)
        << i;
    // Several roots may share a subject. `get1_certs` returns all of them, and this checks that
    // the very same certificate is among them.
    EXPECT_TRUE(holds(Certificates(X509_STORE_CTX_get1_certs(lookup.get(), subject)), root.get()))
        << i;
  }

  // The test CA's own certificate. This build's built-in list does not include it, so a lookup by
  // its subject must find nothing.
  Owner<BIO, BIO_free> file(BIO_new_file(QUELTA_TEST_TLS "/ca.pem", "r"));
  ASSERT_TRUE(file);
  Owner<X509, X509_free> stranger(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(stranger);
  using Object = Owner<X509_OBJECT, X509_OBJECT_free>;
  const Object none(X509_STORE_CTX_get_obj_by_subject(lookup.get(), X509_LU_X509,
                                                      X509_get_subject_name(stranger.get())));
  EXPECT_FALSE(none);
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
  // Twelve requests, alternating GET and POST, all over a single connection.
  EXPECT_EQ(service.requests().size(), 12u);
  EXPECT_EQ(service.connections(), 1u);
}

// Sixteen requests are in flight at once, each answered after a 20 ms delay. Each counts as good
// only if its reply echoes its own path and it resumed on the thread running `io`.
TEST(HttpClient, ConcurrentRequestsResumeOnTheAwaitingExecutor) {
  LoopbackService service;
  service.otherwise(
      [](const test::SeenRequest& request) { return Reply(200, request.path).with_delay(20ms); });
  auto client = make_client();
  boost::asio::io_context io;
  // `io.run()` is called on this thread below, so this is the thread every coroutine must resume
  // on. It is also why `good` can be incremented without a lock.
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
  // Returns once all sixteen coroutines have finished, since nothing else keeps `io` busy.
  io.run();
  EXPECT_EQ(good, kRequests);
}

} // namespace
} // namespace quelta
