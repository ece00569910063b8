#include "http_transfer.hpp"

#include "text.hpp"
#include "tls_roots.hpp"

#include <string_view>
#include <utility>

namespace quelta::http {

namespace {

constexpr long kMaxRedirects = 10;
// The most header bytes of one reply. curl refuses a single line over 100 KB by itself, but not
// an endless run of short ones.
constexpr std::size_t kMaxReplyHeaders = 256 * 1024;

std::string for_url(std::string_view phrase, std::string_view url) {
  std::string text(phrase);
  text += " for url (";
  text += url;
  text += ')';
  return text;
}

// Any return but `size * count` ends the transfer, and curl then closes its connection.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->reading || transfer->body.size() + length > kMaxReplyBody) {
    transfer->body = std::string();
    return 0;
  }
  try {
    transfer->body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer->body = std::string();
    return 0;
  }
  return length;
}

// The value of a content-length header line, or -1 when it is not plain digits.
long long content_length(std::string_view line) {
  std::string_view value = line.substr(line.find(':') + 1);
  const std::size_t first = value.find_first_not_of(" \t");
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || last < first) {
    return -1;
  }
  value = value.substr(first, last - first + 1);
  long long number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9' || number > (1LL << 50)) {
      return -1;
    }
    number = number * 10 + (c - '0');
  }
  return number;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new reply: the first, or after a redirect, or after an interim 1xx.
    transfer->final_status = 0;
    transfer->pending_header_bytes = 0;
    transfer->pending_location = false;
    transfer->pending_body_announced = false;
    transfer->pending_length = -1;
    const std::size_t space = line.find(' ');
    int code = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      }
    }
    transfer->pending_status = code > 0 ? code : 0;
  }
  transfer->pending_header_bytes += length;
  if (transfer->pending_header_bytes > kMaxReplyHeaders) {
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    const int code = transfer->pending_status;
    if (code < 200 || (code < 400 && code >= 300 && transfer->pending_location)) {
      // An interim reply, or a redirect that curl follows: the reply proper is still to come.
      transfer->pending_status = 0;
      return length;
    }
    transfer->final_status = code;
    const bool announces_body =
        transfer->pending_body_announced ||
        (transfer->pending_length >= 0 ? transfer->pending_length > 0 : code != 204 && code != 304);
    transfer->reading = transfer->reads_body(code);
    if (!transfer->reading) {
      // Answered now; a body would only be drained to be thrown away.
      return announces_body ? 0 : length;
    }
    // A reply that may not have a body but announces one leaves bytes on the connection that
    // would spoil the next reply read from it. The status stands; the body is unreadable.
    if ((code == 204 || code == 304) && announces_body) {
      return 0;
    }
    if (transfer->pending_length > static_cast<long long>(kMaxReplyBody)) {
      return 0;
    }
  } else if (starts_with_ignoring_case(line, "location:")) {
    transfer->pending_location = true;
  } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
    transfer->pending_body_announced = true;
  } else if (starts_with_ignoring_case(line, "content-length:")) {
    transfer->pending_length = content_length(line);
    transfer->pending_body_announced =
        transfer->pending_body_announced || transfer->pending_length < 0;
  }
  return length;
}

// Replaces whatever curl put in the new TLS context's trust store with the built-in roots alone.
CURLcode use_builtin_store(CURL*, void* ssl_ctx, void*) {
  return use_builtin_roots(ssl_ctx) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Checks the URL as the request builder does: it must parse, name a host and use HTTP(S).
std::expected<Url, std::string> parse_url(const std::string& url) {
  Url handle(curl_url());
  if (!handle) {
    return std::unexpected(std::string("builder error"));
  }
  // The path is sent as it was built: dot segments are not folded away.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::unexpected(std::string("builder error"));
  }
  char* raw = nullptr;
  curl::Text scheme(curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) == CURLUE_OK ? raw
                                                                                       : nullptr);
  raw = nullptr;
  curl::Text host(curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK ? raw : nullptr);
  const std::string_view scheme_text = scheme ? std::string_view(scheme.get()) : "";
  if ((scheme_text != "http" && scheme_text != "https") || !host || *host == '\0') {
    return std::unexpected(for_url("builder error", url));
  }
  return handle;
}

bool configure(Transfer& t, const HttpRequest& request, std::chrono::milliseconds deadline) {
  CURL* easy = t.easy.get();
  auto add_header = [&t](const char* line) {
    curl_slist* head = curl_slist_append(t.headers.get(), line);
    if (head == nullptr) {
      return false;
    }
    (void)t.headers.release(); // the same list, or its first node
    t.headers.reset(head);
    return true;
  };
  bool headers_ok = add_header("accept: */*");
  if (request.method == HttpRequest::Method::Post) {
    t.request_body = request.json_body.value_or(std::string());
    // Without a JSON body there is no content type at all (curl would add a form type), and
    // curl's "expect" handshake is never wanted.
    headers_ok =
        headers_ok &&
        add_header(request.json_body ? "content-type: application/json" : "content-type:") &&
        add_header("expect:");
  }
  if (!headers_ok) {
    return false;
  }

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_CURLU, t.url_handle.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  // Only the built-in roots: curl loads neither the system's bundle file nor its certificate
  // folder, and each TLS context gets the shared store.
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_builtin_store);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  // A proxy's own reply to CONNECT is not the service's status line.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PRIVATE, &t);
  if (request.method == HttpRequest::Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    set(CURLOPT_POSTFIELDS, t.request_body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return ok;
}

} // namespace

std::expected<std::unique_ptr<Transfer>, std::string>
make_transfer(HttpRequest request, std::chrono::milliseconds deadline) {
  auto parsed = parse_url(request.url);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::move(request.url);
  transfer->reads_body = request.reads_body != nullptr ? request.reads_body : &is_success;
  transfer->url_handle = std::move(*parsed);
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy || !configure(*transfer, request, deadline)) {
    return std::unexpected(for_url("builder error", transfer->url));
  }
  return transfer;
}

std::string failure_text(CURLcode result, const std::string& url) {
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    return for_url("error following redirect", url);
  }
  return for_url("error sending request", url);
}

HttpOutcome outcome_of(Transfer& transfer, CURLcode result) {
  // curl takes a connection closed right after the status line for a reply without headers.
  if (result == CURLE_OK && transfer.final_status == 0 && transfer.pending_status >= 200) {
    result = CURLE_RECV_ERROR;
  }
  if (result == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return HttpReply{static_cast<int>(code), std::move(transfer.body), true};
  }
  if (transfer.final_status != 0) {
    return HttpReply{transfer.final_status, std::move(transfer.body), false};
  }
  if (transfer.pending_status >= 200) {
    // The status line is in, the end of its header block is not: a reply, and a bad one.
    return HttpReply{transfer.pending_status, std::string(), false};
  }
  return std::unexpected(failure_text(result, transfer.url));
}

} // namespace quelta::http
