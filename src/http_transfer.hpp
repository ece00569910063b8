#pragma once

// One request as curl carries it: its easy handle and options, and what its header and body
// callbacks learn of the reply, shaped at the end into the reply or the failure text. The
// reactor in http_client.cpp owns the transfers and drives them.

#include "curl_ptr.hpp"
#include "http_client.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quelta::http {

using curl::Easy;
using curl::Multi;
using curl::Slist;
using curl::Url;

// One request in flight; owned by the reactor from the moment it is handed over.
struct Transfer {
  Easy easy;
  Url url_handle;
  Slist headers;
  std::string url;
  std::string request_body;
  bool (*reads_body)(int status) = &is_success;
  std::string body;
  // The status of the reply whose header block has arrived and that curl does not follow on
  // from; 0 while none has.
  int final_status = 0;
  // Whether the body of that reply is being read.
  bool reading = false;
  // The reply under way: its status line's code (0 before one, and again once an interim or a
  // followed reply is over), and what its headers said so far.
  int pending_status = 0;
  std::size_t pending_header_bytes = 0;
  bool pending_location = false;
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

// What the finished transfer answers, by curl's result and what its callbacks saw.
HttpOutcome outcome_of(Transfer& transfer, CURLcode result);

} // namespace quelta::http
