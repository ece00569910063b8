#pragma once

// One request as curl carries it: its easy handle and options, and what its header and body
// callbacks learn of the reply, shaped at the end into the reply or the failure text. Redirects
// are followed here rather than by curl, so that a redirect's body is never read: its header
// block decides, and the same handle goes on to the target. The reactor in http_client.cpp owns
// the transfers and drives them.

#include "curl_ptr.hpp"
#include "http_client.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quelta::http {

using curl::Easy;
using curl::Multi;
using curl::Slist;
using curl::Url;

// One request in flight; owned by the reactor from the moment it is handed over.
struct Transfer {
  Easy easy;
  // The URL of the hop under way; a redirect's Location is resolved against it.
  Url url_handle;
  Slist headers;
  // The URL the request was made for: every failure text names it, whatever hop failed.
  std::string url;
  HttpRequest::Method method = HttpRequest::Method::Get;
  // Sent with each POST hop; whether it is JSON decides the content type.
  std::string request_body;
  bool json_body = false;
  bool (*reads_body)(int status) = &is_success;
  // The end of the whole request, redirects included.
  std::chrono::steady_clock::time_point deadline;
  int redirects = 0;
  std::string body;
  // The status of the reply whose header block has arrived and that is not a redirect being
  // followed; 0 while none has.
  int final_status = 0;
  // Whether the body of that reply is being read.
  bool reading = false;
  // The redirect whose header block has arrived: its status and its Location as sent. The hop
  // ends there, its body unread.
  int redirect_status = 0;
  std::string redirect_location;
  // The reply under way: its status line's code (0 before one, and again once an interim reply
  // is over), and what its headers said so far.
  int pending_status = 0;
  std::size_t pending_header_bytes = 0;
  std::string pending_location;
  // By transfer-encoding, or by a content-length that is not a plain number.
  bool pending_body_announced = false;
  // -1 without a usable content-length.
  long long pending_length = -1;
  std::move_only_function<void(HttpOutcome)> complete;
};

// The transfer for the request, ready to be added to a multi handle, or the failure text of a
// request that cannot be built ("builder error", …).
std::expected<std::unique_ptr<Transfer>, std::string>
make_transfer(HttpRequest request, std::chrono::milliseconds deadline);

// The text of a failure before the status line, by curl's result.
std::string failure_text(CURLcode result, const std::string& url);

// What the hop that curl finished leads to, once its handle is out of the multi handle: the
// request's outcome, or none when the hop was a redirect and the transfer is now set up for its
// target, to be added again.
std::optional<HttpOutcome> conclude(Transfer& transfer, CURLcode result);

} // namespace quelta::http
