#include "http_client.hpp"

#include "http_transfer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelta {

namespace {

using http::failure_text;
using http::Transfer;

// The longest wait of an idle reactor.
constexpr int kIdleWaitMs = 60 * 60 * 1000;

// Hands the outcome to the awaiting side. Running short of memory here must not end the reactor
// thread, let alone the process.
void deliver(Transfer& transfer, HttpOutcome outcome) noexcept {
  try {
    transfer.complete(std::move(outcome));
  } catch (const std::bad_alloc&) {
  }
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
    auto transfer = http::make_transfer(std::move(request), deadline);
    if (!transfer) {
      complete(std::unexpected(std::move(transfer.error())));
      return;
    }
    (*transfer)->complete = std::move(complete);
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(*transfer));
    }
    curl_multi_wakeup(multi.get());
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
    curl_multi_remove_handle(multi.get(), easy);
    std::optional<HttpOutcome> outcome = http::conclude(*found->second, result);
    if (!outcome) {
      // A redirect: the same transfer goes on to its target.
      if (curl_multi_add_handle(multi.get(), easy) == CURLM_OK) {
        return;
      }
      outcome = std::unexpected(failure_text(CURLE_SEND_ERROR, found->second->url));
    }
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running.erase(found);
    deliver(*transfer, std::move(*outcome));
  }

  std::chrono::milliseconds deadline;
  http::Multi multi;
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

} // namespace quelta
