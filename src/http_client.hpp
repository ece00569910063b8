#pragma once

// The HTTPS client that each service client builds for itself: libcurl's multi interface driven
// by one reactor thread per client, awaited from coroutines. It trusts only the root list built
// into the program and keeps connections for reuse between requests.

#include "version.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelta {

// The whole-request deadline of every service request.
inline constexpr std::chrono::milliseconds kRequestDeadline{15000};

inline constexpr std::string_view kUserAgent = "QueltaVPN-Desktop/" QUELTA_VERSION;

// The client's text for a body that cannot be read to its end or into its record.
inline constexpr std::string_view kDecodeBodyFailure = "error decoding response body";

// The most of one reply body that is read. The largest real reply, a server list, is tens of
// kilobytes; this leaves room for lists hundreds of times longer and still bounds what a broken
// or hostile service can make one request hold. A longer body is a body failure.
inline constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;

// Status 200 to 299.
bool is_success(int status);

struct HttpRequest {
  enum class Method { Get, Post };

  Method method = Method::Get;
  std::string url;
  // Sent with "content-type: application/json"; without one a POST has an empty body and no
  // content type.
  std::optional<std::string> json_body;
  // The final statuses whose body the caller reads. A reply of any other status is answered as
  // soon as its header block is in; a body it announces is left unread and its connection
  // dropped rather than drained.
  bool (*reads_body)(int status) = &is_success;
};

// A reply whose status line arrived.
struct HttpReply {
  int status = 0;
  // Only for a status that `reads_body` chose.
  std::string body;
  // False when the reply failed after its status line (headers or body cut short, a body over
  // kMaxReplyBody, the deadline) or its body was left unread.
  bool body_complete = true;
};

// A reply, or the client's text for a failure before the status line ("error sending request
// for url (…)", "builder error", …).
using HttpOutcome = std::expected<HttpReply, std::string>;

// "503 Service Unavailable"; "599 <unknown status code>" for codes without a standard phrase.
std::string status_text(int status);

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
  // Fails with a reason when curl or the reactor thread cannot be set up.
  static std::expected<std::shared_ptr<HttpClient>, std::string>
  create(std::chrono::milliseconds deadline);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, redirects followed at most 10 times, all of it within the deadline.
  // Completes on the awaiting coroutine's executor; safe to call from any thread at once.
  boost::asio::awaitable<HttpOutcome> send(HttpRequest request);

  struct Reactor;

private:
  explicit HttpClient(std::unique_ptr<Reactor> reactor);

  std::unique_ptr<Reactor> reactor_;
};

} // namespace quelta
