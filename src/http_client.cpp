#include "http_client.hpp"

#include "text.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelta {

// The root certificate list, compiled in from the ca-certificates bundle at build time.
extern const unsigned char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;

namespace {

constexpr long kMaxRedirects = 10;
// The most header bytes of one reply. curl refuses a single line over 100 KB by itself, but not
// an endless run of short ones.
constexpr std::size_t kMaxReplyHeaders = 256 * 1024;
// The longest wait of an idle reactor.
constexpr int kIdleWaitMs = 60 * 60 * 1000;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;

std::string for_url(std::string_view phrase, std::string_view url) {
  std::string text(phrase);
  text += " for url (";
  text += url;
  text += ')';
  return text;
}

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

// Hands the outcome to the awaiting side. Running short of memory here must not end the reactor
// thread, let alone the process.
void deliver(Transfer& transfer, HttpOutcome outcome) noexcept {
  try {
    transfer.complete(std::move(outcome));
  } catch (const std::bad_alloc&) {
  }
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

// The text of a failure before the status line, by curl's result.
std::string failure_text(CURLcode result, const std::string& url) {
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    return for_url("error following redirect", url);
  }
  return for_url("error sending request", url);
}

// The built-in roots, parsed once per process and shared by every connection of every client:
// handing curl the PEM text instead made it parse the whole list again for each new connection.
// Parsed at the first TLS connection, not when the clients are built, so that start-up does not
// wait for it. Null when the list holds no certificate.
X509_STORE* builtin_store() {
  static X509_STORE* const store = []() -> X509_STORE* {
    X509_STORE* made = X509_STORE_new();
    BIO* text = BIO_new_mem_buf(kBuiltinRoots, static_cast<int>(kBuiltinRootsSize));
    STACK_OF(X509_INFO)* items =
        text != nullptr ? PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr) : nullptr;
    int certificates = 0;
    for (int i = 0; made != nullptr && i < sk_X509_INFO_num(items); ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items, i);
      if (item->x509 != nullptr && X509_STORE_add_cert(made, item->x509) == 1) {
        ++certificates;
      }
      if (item->crl != nullptr) {
        X509_STORE_add_crl(made, item->crl);
      }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    BIO_free(text);
    if (certificates == 0) {
      X509_STORE_free(made);
      return nullptr;
    }
    // What curl sets on a store it builds itself.
    X509_STORE_set_flags(made, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return made;
  }();
  return store;
}

// Replaces whatever curl put in the new TLS context's trust store with the built-in roots alone.
CURLcode use_builtin_store(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = builtin_store();
  if (store == nullptr) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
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
  CurlText scheme(curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0) == CURLUE_OK ? raw
                                                                                     : nullptr);
  raw = nullptr;
  CurlText host(curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK ? raw : nullptr);
  const std::string_view scheme_text = scheme ? std::string_view(scheme.get()) : "";
  if ((scheme_text != "http" && scheme_text != "https") || !host || *host == '\0') {
    return std::unexpected(for_url("builder error", url));
  }
  return handle;
}

} // namespace

struct HttpClient::Reactor {
  explicit Reactor(std::chrono::milliseconds deadline) : deadline(deadline) {}

  ~Reactor() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (thread.joinable()) {
      curl_multi_wakeup(multi.get());
      thread.join();
    }
    // Nothing is left here in practice: every awaiting request holds its client alive.
    for (auto& [easy, transfer] : running) {
      curl_multi_remove_handle(multi.get(), easy);
      deliver(*transfer, std::unexpected(failure_text(CURLE_ABORTED_BY_CALLBACK, transfer->url)));
    }
    for (auto& transfer : incoming) {
      deliver(*transfer, std::unexpected(failure_text(CURLE_ABORTED_BY_CALLBACK, transfer->url)));
    }
  }

  // Builds the transfer; a failure here is answered at once.
  void start(HttpRequest request, std::move_only_function<void(HttpOutcome)> complete) {
    auto parsed = parse_url(request.url);
    if (!parsed) {
      complete(std::unexpected(std::move(parsed.error())));
      return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->url = std::move(request.url);
    transfer->reads_body = request.reads_body != nullptr ? request.reads_body : &is_success;
    transfer->url_handle = std::move(*parsed);
    transfer->complete = std::move(complete);
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy || !configure(*transfer, request)) {
      transfer->complete(std::unexpected(for_url("builder error", transfer->url)));
      return;
    }
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi.get());
  }

  bool configure(Transfer& t, const HttpRequest& request) {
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

  void run() {
    for (;;) {
      try {
        if (!step()) {
          return;
        }
      } catch (const std::bad_alloc&) {
        // Out of memory outside the callbacks, which fail their own transfer: whatever request
        // was being handled is lost, but the thread and the process go on.
      }
    }
  }

  // One round of the reactor; false once the client stops.
  bool step() {
    std::vector<std::unique_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        return false;
      }
      fresh.swap(incoming);
    }
    bool room = true;
    try {
      // With the room made first, adding to the map below cannot fail halfway through.
      running.reserve(running.size() + fresh.size());
    } catch (const std::bad_alloc&) {
      room = false;
    }
    for (auto& transfer : fresh) {
      if (!room) {
        deliver(*transfer, std::unexpected(failure_text(CURLE_OUT_OF_MEMORY, transfer->url)));
        continue;
      }
      CURL* easy = transfer->easy.get();
      if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        deliver(*transfer, std::unexpected(failure_text(CURLE_SEND_ERROR, transfer->url)));
        continue;
      }
      try {
        running.emplace(easy, std::move(transfer));
      } catch (const std::bad_alloc&) {
        curl_multi_remove_handle(multi.get(), easy);
        deliver(*transfer, std::unexpected(failure_text(CURLE_OUT_OF_MEMORY, transfer->url)));
      }
    }
    int active = 0;
    curl_multi_perform(multi.get(), &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        finish(message->easy_handle, message->data.result);
      }
    }
    // curl shortens the wait to its own timers while transfers run; when idle, only
    // curl_multi_wakeup (a new request or the stop) ends it, so an idle client costs nothing.
    curl_multi_poll(multi.get(), nullptr, 0, kIdleWaitMs, nullptr);
    return true;
  }

  void finish(CURL* easy, CURLcode result) {
    auto found = running.find(easy);
    if (found == running.end()) {
      return;
    }
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    curl_multi_remove_handle(multi.get(), easy);

    // curl takes a connection closed right after the status line for a reply without headers.
    if (result == CURLE_OK && transfer->final_status == 0 && transfer->pending_status >= 200) {
      result = CURLE_RECV_ERROR;
    }
    if (result == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      deliver(*transfer, HttpReply{static_cast<int>(code), std::move(transfer->body), true});
    } else if (transfer->final_status != 0) {
      deliver(*transfer, HttpReply{transfer->final_status, std::move(transfer->body), false});
    } else if (transfer->pending_status >= 200) {
      // The status line is in, the end of its header block is not: a reply, and a bad one.
      deliver(*transfer, HttpReply{transfer->pending_status, std::string(), false});
    } else {
      deliver(*transfer, std::unexpected(failure_text(result, transfer->url)));
    }
  }

  std::chrono::milliseconds deadline;
  Multi multi;
  std::thread thread;

  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;

  // Touched by the reactor thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
};

std::expected<std::shared_ptr<HttpClient>, std::string>
HttpClient::create(std::chrono::milliseconds deadline) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(global)));
  }
  auto reactor = std::make_unique<Reactor>(deadline);
  reactor->multi.reset(curl_multi_init());
  if (!reactor->multi) {
    return std::unexpected(std::string("cannot create a curl multi handle"));
  }
  try {
    reactor->thread = std::thread([r = reactor.get()] { r->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(reactor)));
}

HttpClient::HttpClient(std::unique_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}

HttpClient::~HttpClient() = default;

// Not a coroutine itself: the awaitable comes straight from async_initiate, so no temporaries
// live inside a co_await expression here.
boost::asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
  // The client stays alive while the request is in flight, whoever else lets go of it.
  auto initiate = [self = shared_from_this()](auto handler, HttpRequest request) {
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    self->reactor_->start(
        std::move(request), [handler = std::move(handler), executor](HttpOutcome outcome) mutable {
          // Never resume the coroutine on the reactor thread.
          boost::asio::post(executor,
                            [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                              std::move(handler)(std::move(outcome));
                            });
        });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(HttpOutcome)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(request));
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string status_text(int status) {
  std::string_view phrase;
  switch (status) {
  // clang-format off
  case 100: phrase = "Continue"; break;
  case 101: phrase = "Switching Protocols"; break;
  case 102: phrase = "Processing"; break;
  case 103: phrase = "Early Hints"; break;
  case 200: phrase = "OK"; break;
  case 201: phrase = "Created"; break;
  case 202: phrase = "Accepted"; break;
  case 203: phrase = "Non-Authoritative Information"; break;
  case 204: phrase = "No Content"; break;
  case 205: phrase = "Reset Content"; break;
  case 206: phrase = "Partial Content"; break;
  case 207: phrase = "Multi-Status"; break;
  case 208: phrase = "Already Reported"; break;
  case 226: phrase = "IM Used"; break;
  case 300: phrase = "Multiple Choices"; break;
  case 301: phrase = "Moved Permanently"; break;
  case 302: phrase = "Found"; break;
  case 303: phrase = "See Other"; break;
  case 304: phrase = "Not Modified"; break;
  case 305: phrase = "Use Proxy"; break;
  case 307: phrase = "Temporary Redirect"; break;
  case 308: phrase = "Permanent Redirect"; break;
  case 400: phrase = "Bad Request"; break;
  case 401: phrase = "Unauthorized"; break;
  case 402: phrase = "Payment Required"; break;
  case 403: phrase = "Forbidden"; break;
  case 404: phrase = "Not Found"; break;
  case 405: phrase = "Method Not Allowed"; break;
  case 406: phrase = "Not Acceptable"; break;
  case 407: phrase = "Proxy Authentication Required"; break;
  case 408: phrase = "Request Timeout"; break;
  case 409: phrase = "Conflict"; break;
  case 410: phrase = "Gone"; break;
  case 411: phrase = "Length Required"; break;
  case 412: phrase = "Precondition Failed"; break;
  case 413: phrase = "Content Too Large"; break;
  case 414: phrase = "URI Too Long"; break;
  case 415: phrase = "Unsupported Media Type"; break;
  case 416: phrase = "Range Not Satisfiable"; break;
  case 417: phrase = "Expectation Failed"; break;
  case 421: phrase = "Misdirected Request"; break;
  case 422: phrase = "Unprocessable Content"; break;
  case 423: phrase = "Locked"; break;
  case 424: phrase = "Failed Dependency"; break;
  case 425: phrase = "Too Early"; break;
  case 426: phrase = "Upgrade Required"; break;
  case 428: phrase = "Precondition Required"; break;
  case 429: phrase = "Too Many Requests"; break;
  case 431: phrase = "Request Header Fields Too Large"; break;
  case 451: phrase = "Unavailable For Legal Reasons"; break;
  case 500: phrase = "Internal Server Error"; break;
  case 501: phrase = "Not Implemented"; break;
  case 502: phrase = "Bad Gateway"; break;
  case 503: phrase = "Service Unavailable"; break;
  case 504: phrase = "Gateway Timeout"; break;
  case 505: phrase = "HTTP Version Not Supported"; break;
  case 506: phrase = "Variant Also Negotiates"; break;
  case 507: phrase = "Insufficient Storage"; break;
  case 508: phrase = "Loop Detected"; break;
  case 510: phrase = "Not Extended"; break;
  case 511: phrase = "Network Authentication Required"; break;
  default: phrase = "<unknown status code>"; break;
    // clang-format on
  }
  std::string text = std::to_string(status);
  text += ' ';
  text += phrase;
  return text;
}

} // namespace quelta
