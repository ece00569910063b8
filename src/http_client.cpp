#include "http_client.hpp"

#include "text.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <mutex>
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
  std::string body;
  // The status of the reply whose headers have all arrived and that curl does not follow on
  // from; 0 while none has. A failure after that is a failure of the body.
  int final_status = 0;
  int pending_status = 0;
  bool pending_location = false;
  bool pending_announces_body = false;
  std::move_only_function<void(HttpOutcome)> complete;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply: after a redirect, or after an interim 1xx.
    transfer->final_status = 0;
    transfer->pending_location = false;
    transfer->pending_announces_body = false;
    const std::size_t space = line.find(' ');
    int code = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      }
    }
    transfer->pending_status = code > 0 ? code : 0;
  } else if (line == "\r\n" || line == "\n") {
    const int code = transfer->pending_status;
    const bool followed = code >= 300 && code < 400 && transfer->pending_location;
    if (code >= 200 && !followed) {
      transfer->final_status = code;
      // A reply that may not have a body but announces one leaves bytes on the connection that
      // would spoil the next reply read from it: end the transfer here, which drops the
      // connection. The status stands; the body is the unreadable one.
      if ((code == 204 || code == 304) && transfer->pending_announces_body) {
        return 0;
      }
    }
  } else if (starts_with_ignoring_case(line, "location:")) {
    transfer->pending_location = true;
  } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
    transfer->pending_announces_body = true;
  } else if (starts_with_ignoring_case(line, "content-length:")) {
    const std::string_view value = line.substr(line.find(':') + 1);
    transfer->pending_announces_body =
        value.find_first_not_of(" \t0\r\n") != std::string_view::npos;
  }
  return size * count;
}

// The text of a failure before the status line, by curl's result.
std::string failure_text(CURLcode result, const std::string& url) {
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    return for_url("error following redirect", url);
  }
  return for_url("error sending request", url);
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
      transfer->complete(std::unexpected(failure_text(CURLE_ABORTED_BY_CALLBACK, transfer->url)));
    }
    for (auto& transfer : incoming) {
      transfer->complete(std::unexpected(failure_text(CURLE_ABORTED_BY_CALLBACK, transfer->url)));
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

    curl_blob roots{};
    roots.data = const_cast<unsigned char*>(kBuiltinRoots);
    roots.len = kBuiltinRootsSize;
    roots.flags = CURL_BLOB_NOCOPY;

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
    // Only the built-in roots: neither the system's bundle file nor its certificate folder.
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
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
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex);
        if (stopping) {
          return;
        }
        fresh.swap(incoming);
      }
      for (auto& transfer : fresh) {
        CURL* easy = transfer->easy.get();
        if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
          transfer->complete(std::unexpected(failure_text(CURLE_SEND_ERROR, transfer->url)));
          continue;
        }
        running.emplace(easy, std::move(transfer));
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
    }
  }

  void finish(CURL* easy, CURLcode result) {
    auto found = running.find(easy);
    if (found == running.end()) {
      return;
    }
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    curl_multi_remove_handle(multi.get(), easy);

    if (result == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      transfer->complete(HttpReply{static_cast<int>(code), std::move(transfer->body), true});
    } else if (transfer->final_status != 0) {
      transfer->complete(HttpReply{transfer->final_status, std::move(transfer->body), false});
    } else {
      transfer->complete(std::unexpected(failure_text(result, transfer->url)));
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
