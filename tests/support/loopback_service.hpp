#pragma once

// An in-process HTTP (or HTTPS) service on 127.0.0.1 with an ephemeral port, for tests of the
// service clients and of the commands built on them. Every test sets its own replies; the
// service records every request it sees and counts the TCP connections it accepts.
//
//   quelta::test::LoopbackService service;
//   service.on("POST", "/v1/accounts/authenticate", Reply(200, R"({...})"));
//   auto client = AccountsClient::create(service.base_url());
//   ...
//   auto seen = service.requests();   // method, raw target, headers, body, in arrival order
//
// Link the CMake target `quelta_test_loopback`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace quelta::test {

// One request as the service received it.
struct SeenRequest {
  std::string method;
  // The request target exactly as sent, percent-encoding kept ("/v1/accounts/a%2Fb/status").
  std::string target;
  // The target up to "?", still percent-encoded; handlers are looked up by it.
  std::string path;
  // Header names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (name in any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // How many times the header occurs.
  std::size_t header_count(std::string_view name) const;
};

// What the service does with one request:
//   Reply(200, R"({"servers":[]})")
//   Reply(302).with_header("Location", "/next")
//   Reply(200, "{").with_mode(Reply::Mode::CutShort)
//   Reply().with_mode(Reply::Mode::NeverAnswer)
struct Reply {
  enum class Mode {
    // Status line, headers and the whole body.
    Normal,
    // Announces `body.size() + 64` bytes, sends `body`, then closes the connection.
    CutShort,
    // Status line, headers and `body` in time, then waits (until `release()` or the service
    // stops) without ever sending the rest of the announced length, then closes.
    StallBody,
    // Reads the request and sends nothing until `release()` or the service stops; then it
    // replies as Normal (to a client that has usually given up by then).
    NeverAnswer,
    // Status line and headers, then a chunked body of `body` over and over, never ending, until
    // the client goes away or the service stops.
    Endless,
  };

  explicit Reply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}

  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& with_content_type(std::string type) {
    content_type = std::move(type);
    return *this;
  }
  Reply& with_delay(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  Reply& with_mode(Mode how) {
    mode = how;
    return *this;
  }

  int status;
  // Sent with `content_type` when not empty; an empty body goes without a content type.
  std::string body;
  std::string content_type = "application/json";
  // Extra response headers, such as {"Location", "/next"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before anything is sent; cut short by `release()` or the service stopping.
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::Normal;
};

using Handler = std::function<Reply(const SeenRequest&)>;

// A TCP service on 127.0.0.1 that answers every request with the same raw bytes, for replies
// that an HTTP server library would not send (a status line and nothing more, endless header
// lines): it sends `head`, then `tail` over and over while the client reads (when `tail` is not
// empty), then closes the connection.
class RawService {
public:
  explicit RawService(std::string head, std::string tail = {});
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  std::string base_url() const;

private:
  void serve();

  std::string head_;
  std::string tail_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class LoopbackService {
public:
  struct Options {
    // HTTPS with a fresh self-signed certificate for 127.0.0.1, made in memory.
    static Options self_signed_tls() {
      Options options;
      options.tls = true;
      return options;
    }
    // HTTPS with this certificate chain and key (PEM files).
    static Options tls_from_files(std::string cert_file, std::string key_file) {
      Options options;
      options.tls = true;
      options.cert_file = std::move(cert_file);
      options.key_file = std::move(key_file);
      return options;
    }

    bool tls = false;
    std::string cert_file;
    std::string key_file;
  };

  LoopbackService();
  explicit LoopbackService(Options options);
  // Stops the service: releases waiting handlers and joins every thread.
  ~LoopbackService();

  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // The handler for one method ("GET", "POST", ...) and one exact path (as sent, without the
  // query). Setting a path again replaces its handler. Thread-safe.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);
  // The handler for every request that no `on` matches; by default a 404 with an empty body.
  void otherwise(Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;

  // Every request seen so far, in arrival order (recorded before its handler runs).
  std::vector<SeenRequest> requests() const;
  void clear_requests();
  // TCP connections accepted so far.
  std::size_t connections() const;

  // Wakes every handler that is waiting (delay, StallBody, NeverAnswer). Later requests wait
  // again as their replies say.
  void release();

private:
  void serve(const httplib::Request& request, httplib::Response& response);
  // Waits up to `limit` or until released/stopped; true when it was released or stopped.
  bool wait(std::chrono::milliseconds limit);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  bool tls_ = false;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Handler fallback_;
  std::vector<SeenRequest> seen_;
  std::atomic<std::size_t> connections_{0};
};

} // namespace quelta::test
