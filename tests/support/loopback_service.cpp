/*
 * Runs HTTP test servers on 127.0.0.1. LoopbackService wraps an httplib server, plain or TLS,
 * bound to a free port, with its accept loop on its own thread. Each request is recorded as a
 * SeenRequest and answered by the handler for its method and path, else by the fallback, else with
 * 404. Reply modes let a test delay an answer, hold it back, stream a body forever or cut it
 * short; release() or destruction frees any handler that is waiting. RawService instead writes
 * fixed bytes to each connection once it has read the request head.
 */
#include "support/loopback_service.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quelta::test {

namespace {

// How long a waiting handler waits at most when nobody releases it.
constexpr std::chrono::minutes kLongest{10};

std::string lower(std::string_view text) {
  std::string out(text);
  // Header names are stored lowercased, so lookups go through this too and ignore case.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Counts the connections the server accepts: it hands every accepted socket to its task queue.
class CountingQueue : public httplib::TaskQueue {
public:
  CountingQueue(std::size_t threads, std::atomic<std::size_t>& count)
      : pool_(threads), count_(count) {}
  // The server enqueues one task per accepted socket, so this counts connections, not requests.
  void enqueue(std::function<void()> fn) override {
    count_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

private:
  httplib::ThreadPool pool_;
  std::atomic<std::size_t>& count_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::unique_ptr<httplib::Server> make_tls_server() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) {
    throw std::runtime_error("loopback service: cannot make a key");
  }
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("loopback service: cannot sign the certificate");
  }
  // The server context takes its own references.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) {
    throw std::runtime_error("loopback service: TLS server not valid");
  }
  return server;
}

} // namespace

// First value of the header, matched regardless of case; an absent header and an empty one both
// give "", so use has_header to tell them apart.
std::string SeenRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) {
      return value;
    }
  }
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  return header_count(name) > 0;
}

// A header sent twice counts 2.
std::size_t SeenRequest::header_count(std::string_view name) const {
  const std::string wanted = lower(name);
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return h.first == wanted; }));
}

LoopbackService::LoopbackService() : LoopbackService(Options{}) {}

LoopbackService::LoopbackService(Options options) : tls_(options.tls) {
  // A given certificate file is loaded along with key_file; otherwise a TLS service makes its own
  // certificate.
  if (tls_ && !options.cert_file.empty()) {
    server_ =
        std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    if (!server_->is_valid()) {
      throw std::runtime_error("loopback service: cannot load " + options.cert_file);
    }
  } else {
    server_ = tls_ ? make_tls_server() : std::make_unique<httplib::Server>();
  }
  // 16 worker threads, and a handler blocked in wait holds one of them.
  server_->new_task_queue = [this] { return new CountingQueue(16, connections_); };
  // Many requests per connection, and idle connections let go soon so that stopping is quick.
  server_->set_keep_alive_max_count(1000);
  // One second.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  auto route = [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  };
  // Every path matches; the real dispatch happens in serve.
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  server_->Options(".*", route);

  // Port 0 for the OS to choose a free one; a result of 0 or less means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("loopback service: cannot bind 127.0.0.1");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackService::~LoopbackService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  thread_.join();
}

void LoopbackService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Keyed on method and exact path without the query; a second registration replaces the first.
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackService::on(std::string method, std::string path, Reply reply) {
  // The reply is copied into the handler and given out unchanged for each request.
  on(std::move(method), std::move(path), [reply](const SeenRequest&) { return reply; });
}

void LoopbackService::otherwise(Handler handler) {
  std::lock_guard lock(mutex_);
  // Used when no exact match exists; without it the answer is 404.
  fallback_ = std::move(handler);
}

std::string LoopbackService::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<SeenRequest> LoopbackService::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so later requests don't change it.
  return seen_;
}

void LoopbackService::clear_requests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

std::size_t LoopbackService::connections() const {
  // Counts from construction; clear_requests does not reset it.
  return connections_.load();
}

void LoopbackService::release() {
  {
    std::lock_guard lock(mutex_);
    // Only handlers already waiting see the new generation; one that starts waiting later waits
    // afresh.
    ++release_generation_;
  }
  wake_.notify_all();
}

// True when released or stopping, false when the limit ran out.
bool LoopbackService::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto generation = release_generation_;
  return wake_.wait_for(lock, limit,
                        [&] { return stopping_ || release_generation_ != generation; });
}

void LoopbackService::serve(const httplib::Request& request, httplib::Response& response) {
  SeenRequest seen;
  seen.method = request.method;
  seen.target = request.target;
  // For example "/a/b?x=1" gives "/a/b", the key handlers are looked up by.
  seen.path = request.target.substr(0, request.target.find('?'));
  for (const auto& [key, value] : request.headers) {
    // The server adds these of its own; they were not sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
        key == "LOCAL_PORT") {
      continue;
    }
    seen.headers.emplace_back(lower(key), value);
  }
  seen.body = request.body;

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a request shows in requests() while its reply is still
    // held.
    seen_.push_back(seen);
    if (auto it = handlers_.find({seen.method, seen.path}); it != handlers_.end()) {
      // The handler is copied and called outside the lock, so handlers run in parallel and may
      // call on() or release() themselves.
      handler = it->second;
    } else {
      handler = fallback_;
    }
  }
  Reply reply = handler ? handler(seen) : Reply(404);

  if (reply.delay.count() > 0) {
    // Ends early on release() or destruction.
    wait(reply.delay);
  }
  if (reply.mode == Reply::Mode::NeverAnswer) {
    // Once freed, it answers like Normal.
    wait(kLongest);
  }

  response.status = reply.status;
  for (const auto& [key, value] : reply.headers) {
    response.set_header(key, value);
  }
  switch (reply.mode) {
  case Reply::Mode::Normal:
  case Reply::Mode::NeverAnswer:
    if (!reply.body.empty()) {
      response.set_content(reply.body, reply.content_type);
    }
    break;
  case Reply::Mode::Endless:
    // Each call writes the whole body again, until stopping or until the write fails.
    response.set_chunked_content_provider(
        reply.content_type, [this, body = reply.body](std::size_t, httplib::DataSink& sink) {
          bool stop = false;
          {
            std::lock_guard lock(mutex_);
            stop = stopping_;
          }
          // false ends the reply; the client drops the connection long before.
          return !stop && sink.write(body.data(), body.size());
        });
    break;
  case Reply::Mode::CutShort:
  case Reply::Mode::StallBody: {
    const bool stall = reply.mode == Reply::Mode::StallBody;
    // The declared length is 64 bytes more than the body, so a 10-byte body is announced as 74
    // bytes and the client gets only 10.
    response.set_content_provider(
        reply.body.size() + 64, reply.content_type,
        [this, body = reply.body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0 && !body.empty()) {
            sink.write(body.data(), body.size());
          }
          if (stall) {
            wait(kLongest);
          }
          return false; // closes the connection with the body unfinished
        });
    break;
  }
  }
}

// Port 0 in the address makes bind choose a free port, which getsockname then reads back.
RawService::RawService(std::string head, std::string tail)
    : head_(std::move(head)), tail_(std::move(tail)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("raw service: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawService::~RawService() {
  stopping_ = true;
  // Wakes the accept below.
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string RawService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// One connection at a time; any request body is ignored, and MSG_NOSIGNAL turns a client that has
// gone away into a failed send rather than SIGPIPE.
void RawService::serve() {
  while (!stopping_) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    // The request head, up to its blank line.
    std::string request;
    char buffer[4096];
    // Stops at the blank line or when the client closes or errs, and replies either way.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(got));
    }
    bool open = ::send(connection, head_.data(), head_.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(head_.size());
    // A non-empty tail is sent again and again until a send fails or the service stops; an empty
    // tail closes right after the head.
    while (open && !tail_.empty() && !stopping_) {
      open = ::send(connection, tail_.data(), tail_.size(), MSG_NOSIGNAL) > 0;
    }
    ::close(connection);
  }
}

} // namespace quelta::test
