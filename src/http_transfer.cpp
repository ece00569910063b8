#include "http_transfer.hpp"

#include "text.hpp"
#include "tls_roots.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

namespace quelta::http {

namespace {

constexpr int kMaxRedirects = 10;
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

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// What follows the colon of a header line, without the blanks around it and the line's end.
std::string_view header_value(std::string_view line) {
  std::string_view value = line.substr(line.find(':') + 1);
  const std::size_t first = value.find_first_not_of(" \t");
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || last < first) {
    return {};
  }
  return value.substr(first, last - first + 1);
}

// The number of a content-length header line, or -1 when it is not plain digits.
long long content_length(std::string_view line) {
  const std::string_view value = header_value(line);
  // from_chars would also take a minus sign.
  if (value.empty() || value.front() < '0' || value.front() > '9') {
    return -1;
  }
  long long number = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  return error == std::errc() && stop == end ? number : -1;
}

// The three-digit code of a status line, or 0 when it has none.
int status_code(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) {
    return 0;
  }
  const std::string_view digits = line.substr(space + 1, 3);
  int code = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, code);
  return error == std::errc() && stop == end && code > 0 ? code : 0;
}

// At the blank line that ends a reply's header block: whether curl goes on to its body.
bool at_end_of_headers(Transfer& t) {
  const int code = t.pending_status;
  if (code < 200) {
    // An interim reply: the reply proper is still to come.
    t.pending_status = 0;
    return true;
  }
  const bool announces_body =
      t.pending_body_announced ||
      (t.pending_length >= 0 ? t.pending_length > 0 : code != 204 && code != 304);
  if (is_redirect(code) && !t.pending_location.empty()) {
    // The hop ends here; its body, however long, would only be drained to be thrown away.
    t.redirect_status = code;
    t.redirect_location = std::move(t.pending_location);
    return !announces_body;
  }
  t.final_status = code;
  t.reading = t.reads_body(code);
  if (!t.reading) {
    // Answered now, for the same reason.
    return !announces_body;
  }
  // A reply that may not have a body but announces one leaves bytes on the connection that
  // would spoil the next reply read from it. The status stands; the body is unreadable.
  if ((code == 204 || code == 304) && announces_body) {
    return false;
  }
  if (t.pending_length > static_cast<long long>(kMaxReplyBody)) {
    return false;
  }
  // A body of known length lands in one buffer of that size, rather than being copied each time
  // the buffer doubles; without the room, it grows as it comes.
  if (t.pending_length > 0) {
    try {
      t.body.reserve(static_cast<std::size_t>(t.pending_length));
    } catch (const std::bad_alloc&) {
    }
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new reply: the first, or after an interim 1xx.
    transfer->final_status = 0;
    transfer->pending_header_bytes = 0;
    transfer->pending_location.clear();
    transfer->pending_body_announced = false;
    transfer->pending_length = -1;
    transfer->pending_status = status_code(line);
  }
  transfer->pending_header_bytes += length;
  if (transfer->pending_header_bytes > kMaxReplyHeaders) {
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    return at_end_of_headers(*transfer) ? length : 0;
  }
  if (starts_with_ignoring_case(line, "location:")) {
    // The first one counts, as curl took it; an empty one is none.
    if (transfer->pending_location.empty()) {
      try {
        transfer->pending_location = header_value(line);
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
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

// Whether the parsed URL is one a request can go to: HTTP(S), with a host.
bool usable(CURLU* handle) {
  char* raw = nullptr;
  curl::Text scheme(curl_url_get(handle, CURLUPART_SCHEME, &raw, 0) == CURLUE_OK ? raw : nullptr);
  raw = nullptr;
  curl::Text host(curl_url_get(handle, CURLUPART_HOST, &raw, 0) == CURLUE_OK ? raw : nullptr);
  const std::string_view scheme_text = scheme ? std::string_view(scheme.get()) : "";
  return (scheme_text == "http" || scheme_text == "https") && host && *host != '\0';
}

// Whether the text is a URL that parses without a host: a scheme ("mailto", or "localhost" in
// "localhost:18731/good") outside those that require one, then no "//" authority. curl refuses
// such text outright, so its verdict cannot tell it from text that is no URL at all.
bool parses_without_host(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  const std::string_view scheme = url.substr(0, colon);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (!letter(scheme.front()) || !std::ranges::all_of(scheme, scheme_char)) {
    return false;
  }
  constexpr std::string_view kNeedHost[] = {"http", "https", "ws", "wss", "ftp", "file"};
  const bool needs_host = std::ranges::any_of(kNeedHost, [&](std::string_view name) {
    return name.size() == scheme.size() && starts_with_ignoring_case(scheme, name);
  });
  return !needs_host && !url.substr(colon + 1).starts_with("//");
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
    return std::unexpected(parses_without_host(url) ? for_url("builder error", url)
                                                    : std::string("builder error"));
  }
  if (!usable(handle.get())) {
    return std::unexpected(for_url("builder error", url));
  }
  return handle;
}

// The request headers of the hop under way. A POST names its body's type, or has no content type
// at all where curl would add a form type, and never waits for curl's "expect" handshake.
bool set_headers(Transfer& t) {
  Slist list;
  auto add = [&list](const char* line) {
    curl_slist* head = curl_slist_append(list.get(), line);
    if (head == nullptr) {
      return false;
    }
    (void)list.release(); // the same list, or its first node
    list.reset(head);
    return true;
  };
  bool ok = add("accept: */*");
  if (t.method == HttpRequest::Method::Post) {
    ok = ok && add(t.json_body ? "content-type: application/json" : "content-type:") &&
         add("expect:");
  }
  if (!ok || curl_easy_setopt(t.easy.get(), CURLOPT_HTTPHEADER, list.get()) != CURLE_OK) {
    return false;
  }
  t.headers = std::move(list);
  return true;
}

// The method, body, headers and time left of the hop under way.
bool set_hop(Transfer& t) {
  CURL* easy = t.easy.get();
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
  bool ok =
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count())) == CURLE_OK &&
      set_headers(t);
  if (t.method == HttpRequest::Method::Post) {
    ok = ok && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(t.request_body.size())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request_body.c_str()) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  return ok;
}

bool configure(Transfer& t) {
  CURL* easy = t.easy.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_CURLU, t.url_handle.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed in conclude(), which sees each one's header block before its body.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, kUserAgent.data());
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
  return ok && set_hop(t);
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

// Sets the transfer up for the target of the redirect whose header block ended its hop; the
// failure text when it cannot be followed.
std::expected<void, std::string> follow(Transfer& t) {
  const int status = std::exchange(t.redirect_status, 0);
  const std::string location = std::move(t.redirect_location);
  if (t.redirects == kMaxRedirects) {
    return std::unexpected(failure_text(CURLE_TOO_MANY_REDIRECTS, t.url));
  }
  ++t.redirects;
  // A relative Location is resolved against the URL of the hop that sent it.
  Url next(curl_url_dup(t.url_handle.get()));
  if (!next ||
      curl_url_set(next.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !usable(next.get())) {
    return std::unexpected(for_url("error following redirect", t.url));
  }
  if (std::chrono::steady_clock::now() >= t.deadline) {
    return std::unexpected(failure_text(CURLE_OPERATION_TIMEDOUT, t.url));
  }
  // As curl did when it followed redirects itself: 301, 302 and 303 turn a POST into a GET
  // without a body, and so without a content type; 307 and 308 send the same request again.
  if (t.method == HttpRequest::Method::Post && (status == 301 || status == 302 || status == 303)) {
    t.method = HttpRequest::Method::Get;
    t.request_body.clear();
    t.json_body = false;
  }
  t.body.clear();
  t.final_status = 0;
  t.reading = false;
  t.pending_status = 0;
  if (curl_easy_setopt(t.easy.get(), CURLOPT_CURLU, next.get()) != CURLE_OK) {
    return std::unexpected(failure_text(CURLE_SEND_ERROR, t.url));
  }
  // curl now points at the new handle, which must live as long as the transfer.
  t.url_handle = std::move(next);
  if (!set_hop(t)) {
    return std::unexpected(failure_text(CURLE_SEND_ERROR, t.url));
  }
  return {};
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
  transfer->method = request.method;
  if (request.method == HttpRequest::Method::Post) {
    transfer->json_body = request.json_body.has_value();
    transfer->request_body = std::move(request.json_body).value_or(std::string());
  }
  transfer->reads_body = request.reads_body != nullptr ? request.reads_body : &is_success;
  transfer->deadline = std::chrono::steady_clock::now() + deadline;
  transfer->url_handle = std::move(*parsed);
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy || !configure(*transfer)) {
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

std::optional<HttpOutcome> conclude(Transfer& transfer, CURLcode result) {
  if (transfer.redirect_status == 0) {
    return outcome_of(transfer, result);
  }
  try {
    auto followed = follow(transfer);
    if (!followed) {
      return std::unexpected(std::move(followed.error()));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(failure_text(CURLE_OUT_OF_MEMORY, transfer.url));
  }
  return std::nullopt;
}

} // namespace quelta::http
