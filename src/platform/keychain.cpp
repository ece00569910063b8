#include "platform/keychain.hpp"

#include "glib_ptr.hpp"
#include "owner.hpp"

// For the read's D-Bus path calls only (see `read_at_once`).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

// Why libsecret's item-level calls (SecretService, SecretCollection, SecretItem, all of its
// stable API) and not the shorter secret_password_* family:
// - those search every collection, so a missing default collection reads as a missing item;
// - they unlock on the way, and a dismissed prompt reads as a missing item too, where SecretStore
//   must report a failure;
// - no synchronous libsecret call can be bounded in time: a D-Bus call waits up to the bus's own
//   25 s, a prompt as long as nobody answers. So each call runs on a thread of its own while its
//   caller waits at most its allowance, then cancels it and answers alone.
// Where not: the read, which every connect and session check makes, goes by object paths in one
// round (see `read_at_once`); the stable calls take a round per proxy, several times as long.
// The one session kept between calls (see `open_session`) saves a key exchange per call, and
// kept threads (see `Threads`) the start of one.

namespace quelta::platform {

namespace {

using Clock = std::chrono::steady_clock;

using Value = Owner<SecretValue, secret_value_unref>;

// Recorded with the items this layer creates, as libsecret records a schema's name; a search
// matches by service and account alone, whichever client stored the item.
const SecretSchema kSchema = [] {
  SecretSchema schema{}; // the attribute list ends at the first without a name
  schema.name = "app.queltavpn.desktop.GenericPassword";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}();

// What a call was doing when it failed decides the status as much as the error itself.
enum class Step {
  Connect,    // reaching the service and opening a session
  Collection, // the default collection
  Item,       // the item itself
  Unlock,     // a prompt to unlock the collection
};

bool service_gone(const GError* error) {
  // clang-format off
  static constexpr int kBusGone[] = {
      G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_REPLY,
      G_DBUS_ERROR_TIMEOUT, G_DBUS_ERROR_TIMED_OUT, G_DBUS_ERROR_NO_SERVER,
      G_DBUS_ERROR_DISCONNECTED, G_DBUS_ERROR_SPAWN_EXEC_FAILED, G_DBUS_ERROR_SPAWN_FORK_FAILED,
      G_DBUS_ERROR_SPAWN_CHILD_EXITED, G_DBUS_ERROR_SPAWN_CHILD_SIGNALED, G_DBUS_ERROR_SPAWN_FAILED,
      G_DBUS_ERROR_SPAWN_SERVICE_INVALID, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND};
  static constexpr int kConnectionGone[] = {
      G_IO_ERROR_CLOSED, G_IO_ERROR_BROKEN_PIPE, G_IO_ERROR_NOT_CONNECTED,
      G_IO_ERROR_CONNECTION_REFUSED, G_IO_ERROR_TIMED_OUT};
  // clang-format on
  if (error->domain == G_DBUS_ERROR) {
    return std::ranges::find(kBusGone, error->code) != std::end(kBusGone);
  }
  return error->domain == G_IO_ERROR &&
         std::ranges::find(kConnectionGone, error->code) != std::end(kConnectionGone);
}

// Takes the error. libsecret sometimes fails without one; the fallback is the status then.
Status failure(GError* error, Step step, OSStatus fallback_code = kGeneralFailure,
               std::string fallback_message = "") {
  if (error == nullptr) {
    return {fallback_code, std::move(fallback_message)};
  }
  glib::Error owned(error);
  // "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: …" reads better without the name.
  g_dbus_error_strip_remote_error(owned.get());
  std::string message = owned->message != nullptr ? owned->message : "";
  if (step == Step::Connect || service_gone(owned.get())) {
    return {errSecNotAvailable, std::move(message)};
  }
  const bool no_such_object =
      (owned->domain == SECRET_ERROR && owned->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
      (owned->domain == G_DBUS_ERROR &&
       (owned->code == G_DBUS_ERROR_UNKNOWN_OBJECT || owned->code == G_DBUS_ERROR_UNKNOWN_METHOD));
  if (no_such_object && step == Step::Collection) {
    return {errSecInvalidKeychain, std::move(message)};
  }
  if (no_such_object && step == Step::Item) {
    return {errSecItemNotFound, std::move(message)};
  }
  return {kGeneralFailure, std::move(message)};
}

enum class Action { Find, Add, Modify, Delete };

struct Request {
  Action action;
  std::string service;
  std::string account;
  std::vector<std::uint8_t> data;
};

// One call, shared between the caller that waits for it and the thread that carries it out.
class Call {
public:
  Call(SecretServiceKeychain::Limits limits, Request request)
      : request(std::move(request)), limits_(limits), deadline_(Clock::now() + limits.answer),
        cancellable_(g_cancellable_new()) {}

  const Request request;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // A prompt waits for a person; the service itself gets a fresh allowance afterwards (null).
  // While one is shown, a cancel must run in `context`, where the prompt's handlers run.
  void set_prompt(GMainContext* context) {
    std::lock_guard lock(mutex_);
    prompt_context_ = context;
    deadline_ = Clock::now() + (context != nullptr ? limits_.prompt : limits_.answer);
    if (context == nullptr && abandoned_) {
      g_cancellable_cancel(cancellable());
    }
    changed_.notify_all();
  }

  void finish(Found result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    changed_.notify_all();
  }

  // The result, or the status of a call given up at its deadline.
  Found wait() {
    std::unique_lock lock(mutex_);
    while (!result_) {
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !result_ &&
          Clock::now() >= deadline_) {
        return abandon();
      }
    }
    return std::move(*result_);
  }

private:
  // Called with the lock held.
  Found abandon() {
    abandoned_ = true;
    if (prompt_context_ == nullptr) {
      g_cancellable_cancel(cancellable());
      return {{errSecNotAvailable, "The Secret Service did not answer in time"}, {}};
    }
    g_main_context_invoke_full(
        prompt_context_, G_PRIORITY_DEFAULT,
        [](gpointer cancellable) {
          g_cancellable_cancel(G_CANCELLABLE(cancellable));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(cancellable()), g_object_unref);
    return {
        {kGeneralFailure, "The prompt to unlock the default collection was not answered in time"},
        {}};
  }

  SecretServiceKeychain::Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_;
  GMainContext* prompt_context_ = nullptr;
  bool abandoned_ = false;
  std::optional<Found> result_;
  glib::Object<GCancellable> cancellable_;
};

// Asks who owns the Secret Service's name (libsecret's override of the name honoured alike).
GVariant* ask_owner() {
  const char* name = g_getenv("SECRET_SERVICE_BUS_NAME");
  return g_variant_new("(s)", name != nullptr ? name : "org.freedesktop.secrets");
}

// Who owns the Secret Service's name now, or empty.
std::string name_owner(GDBusConnection* bus, GCancellable* cancellable) {
  glib::Variant reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      ask_owner(), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr));
  const char* owner = nullptr;
  if (reply) {
    g_variant_get(reply.get(), "(&s)", &owner);
  }
  return owner != nullptr ? owner : "";
}

// A session at the Secret Service, kept between calls for as long as the service that it was
// opened with owns the name: a service that went away or changed hands never sees a stale one.
// The process's shared bus connection is kept with it, and must not end the program when the
// bus goes away. Never released: they live as long as the process, like the threads that may
// use them.
struct Kept {
  std::mutex mutex;
  glib::Object<GDBusConnection> bus;
  glib::Object<SecretService> service;
  std::string owner;
  // Where the last read found its item, for service and account `guess_for`: only ever a guess
  // of what to ask for next time, never an answer.
  std::string guess_for;
  std::string guess;
};
Kept& kept() {
  static auto* instance = new Kept;
  return *instance;
}

bool has_session() {
  std::lock_guard lock(kept().mutex);
  return kept().service != nullptr;
}

glib::Object<SecretService> open_session(GCancellable* cancellable, GError** error) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.bus == nullptr || g_dbus_connection_is_closed(k.bus.get())) {
    // The closed connection goes before the bus is asked for: while it is held, GLib would hand
    // out that same one again.
    k.service.reset();
    k.bus.reset();
    k.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error));
    if (k.bus == nullptr) {
      return nullptr;
    }
    g_dbus_connection_set_exit_on_close(k.bus.get(), FALSE);
  }
  const std::string owner = name_owner(k.bus.get(), cancellable);
  if (k.service == nullptr || owner.empty() || owner != k.owner) {
    k.service.reset();
    k.guess.clear();
    // While `bus` is held, libsecret gets the same connection without looking for the bus again.
    k.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                             SECRET_SERVICE_OPEN_SESSION, cancellable, error));
    if (k.service == nullptr) {
      return nullptr;
    }
    // Started on demand by the session request, the service has an owner only now.
    k.owner = owner.empty() ? name_owner(k.bus.get(), cancellable) : owner;
  }
  return glib::Object<SecretService>(SECRET_SERVICE(g_object_ref(k.service.get())));
}

// Unlocking shows a prompt: run on a context of this thread's own rather than as a synchronous
// call, so that a cancel is carried out here (see Call::set_prompt).
gint unlock(SecretService* service, SecretCollection* collection, Call& call, GError** error) {
  const glib::MainContext context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  call.set_prompt(context.get());
  struct {
    bool done;
    gint unlocked;
    GError** error;
  } outcome{false, 0, error};
  GList objects{collection, nullptr, nullptr};
  secret_service_unlock(
      service, &objects, call.cancellable(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<decltype(outcome)*>(data);
        out->unlocked =
            secret_service_unlock_finish(SECRET_SERVICE(source), result, nullptr, out->error);
        out->done = true;
      },
      &outcome);
  while (!outcome.done) {
    g_main_context_iteration(context.get(), TRUE);
  }
  call.set_prompt(nullptr);
  g_main_context_pop_thread_default(context.get());
  return outcome.unlocked;
}

// D-Bus calls sent together and answered together, on a context of this thread's own: one
// wait for all of them instead of one per call.
class Batch {
public:
  explicit Batch(GCancellable* cancellable)
      : context_(g_main_context_new()), cancellable_(cancellable) {
    g_main_context_push_thread_default(context_.get());
  }
  ~Batch() {
    wait();
    g_main_context_pop_thread_default(context_.get());
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Its answer, or null, is valid once `wait` has returned.
  const glib::Variant& send(GDBusConnection* bus, const char* name, const char* path,
                            const char* interface, const char* method, GVariant* arguments,
                            const char* answer) {
    auto& slot = *slots_.emplace_back(std::make_unique<Slot>(glib::Variant(), &pending_));
    ++pending_;
    g_dbus_connection_call(
        bus, name, path, interface, method, arguments, G_VARIANT_TYPE(answer),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* slot = static_cast<Slot*>(data);
          slot->answer.reset(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          --*slot->pending;
        },
        &slot);
    return slot.answer;
  }

  // Every call ends, answered, failed or cancelled.
  void wait() {
    while (pending_ > 0) {
      g_main_context_iteration(context_.get(), TRUE);
    }
  }

private:
  struct Slot {
    glib::Variant answer;
    int* pending;
  };
  glib::MainContext context_;
  GCancellable* cancellable_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int pending_ = 0;
};

// The read that every connect and every session check makes, in one round on the kept
// session, by object paths: the stable calls make a proxy for the collection and for each
// item, each loading its properties and subscribing to its signals one round after another,
// which made a read several times slower. The service answers under the default alias's object
// path too; the search there, who owns the name now and the secret of the item that the last
// read found are asked for together, and that secret is taken only when this search finds that
// very item. A locked item gives no secret. Only the plain outcomes are taken here (the secret,
// or no such item); anything else (an error, another owner, a locked item, no alias path)
// returns none, and the read goes through the steps of `perform`, which give every outcome its
// status.
std::optional<Status> read_at_once(Call& call, std::vector<std::uint8_t>& data) {
  const Request& request = call.request;
  const std::string key = request.service + '\n' + request.account;
  Kept& k = kept();
  glib::Object<SecretService> service;
  glib::Object<GDBusConnection> bus;
  std::string owner;
  std::string guess;
  {
    std::lock_guard lock(k.mutex);
    if (k.service == nullptr || g_dbus_connection_is_closed(k.bus.get())) {
      return std::nullopt;
    }
    service.reset(SECRET_SERVICE(g_object_ref(k.service.get())));
    bus.reset(G_DBUS_CONNECTION(g_object_ref(k.bus.get())));
    owner = k.owner;
    guess = k.guess_for == key ? k.guess : "";
  }
  const gchar* session = secret_service_get_session_dbus_path(service.get());
  if (session == nullptr) {
    return std::nullopt;
  }
  constexpr const char* kAlias = "/org/freedesktop/secrets/aliases/default";
  constexpr const char* kItem = "org.freedesktop.Secret.Item";
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", request.service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", request.account.c_str());

  Batch batch(call.cancellable());
  const auto& now_owner = batch.send(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner", ask_owner(), "(s)");
  // Sent to the owner that the session belongs to, so that no other sees it.
  const auto& found =
      batch.send(bus.get(), owner.c_str(), kAlias, "org.freedesktop.Secret.Collection",
                 "SearchItems", g_variant_new("(a{ss})", &attributes), "(ao)");
  const glib::Variant none;
  const auto& guessed = guess.empty()
                            ? none
                            : batch.send(bus.get(), owner.c_str(), guess.c_str(), kItem,
                                         "GetSecret", g_variant_new("(o)", session), "((oayays))");
  batch.wait();

  const char* answered_by = nullptr;
  if (now_owner) {
    g_variant_get(now_owner.get(), "(&s)", &answered_by);
  }
  if (answered_by == nullptr || owner != answered_by || !found) {
    return std::nullopt;
  }
  gchar** listed = nullptr;
  g_variant_get(found.get(), "(^ao)", &listed);
  const glib::TextList paths(listed);
  if (paths.get()[0] == nullptr) {
    return Status{errSecItemNotFound,
                  "No item with this service and account in the default collection"};
  }
  // The same one as `perform` answers for.
  const std::string item =
      *std::ranges::min_element(std::span(paths.get(), g_strv_length(paths.get())), {},
                                [](const gchar* path) { return std::string_view(path); });
  const glib::Variant* answer = &guessed;
  std::optional<Batch> again;
  if (!guessed || item != guess) {
    answer = &again.emplace(call.cancellable())
                  .send(bus.get(), owner.c_str(), item.c_str(), kItem, "GetSecret",
                        g_variant_new("(o)", session), "((oayays))");
    again->wait();
  }
  if (!*answer) {
    return std::nullopt;
  }
  const glib::Variant encoded(g_variant_get_child_value(answer->get(), 0));
  const Value secret(secret_service_decode_dbus_secret(service.get(), encoded.get()));
  if (!secret) {
    return std::nullopt;
  }
  gsize length = 0;
  const auto* bytes =
      reinterpret_cast<const std::uint8_t*>(secret_value_get(secret.get(), &length));
  data.assign(bytes, bytes + length);
  std::lock_guard lock(k.mutex);
  if (k.service.get() == service.get()) {
    k.guess_for = key;
    k.guess = item;
  }
  return Status{};
}

// Every step asks the service afresh: another client may have changed, locked or unlocked
// anything since the last call. A secret that is read goes to `data`.
Status perform(Call& call, std::vector<std::uint8_t>& data) {
  const Request& request = call.request;
  // The first read of a session is made at once as well, once the session is open.
  const bool reading = request.action == Action::Find;
  const bool kept_session = reading && has_session();
  if (kept_session) {
    if (std::optional<Status> status = read_at_once(call, data)) {
      return std::move(*status);
    }
  }
  GCancellable* cancellable = call.cancellable();
  GError* error = nullptr;
  const glib::Object<SecretService> service = open_session(cancellable, &error);
  if (!service) {
    return failure(error, Step::Connect, errSecNotAvailable,
                   "The Secret Service could not be reached");
  }
  if (reading && !kept_session) {
    if (std::optional<Status> status = read_at_once(call, data)) {
      return std::move(*status);
    }
  }
  const glib::Object<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error));
  if (!collection) {
    return failure(error, Step::Collection, errSecNoSuchKeychain,
                   "The Secret Service has no default collection");
  }
  const glib::HashTable attributes(secret_attributes_build(
      &kSchema, "service", request.service.c_str(), "account", request.account.c_str(), nullptr));

  // The Secret Service allows several items under one service and account, the Keychain only
  // one: every call answers for the same one of them (the least object path), and a write or a
  // deletion removes the others, so that none is left to answer after it.
  std::vector<glib::Object<SecretItem>> items;
  if (request.action != Action::Add) {
    const Owner<GList, g_list_free> found(secret_collection_search_sync(
        collection.get(), &kSchema, attributes.get(), SECRET_SEARCH_ALL, cancellable, &error));
    for (GList* node = found.get(); node != nullptr; node = node->next) {
      items.emplace_back(SECRET_ITEM(node->data));
    }
    if (error != nullptr) {
      return failure(error, Step::Collection);
    }
    if (items.empty()) {
      return {errSecItemNotFound,
              "No item with this service and account in the default collection"};
    }
    std::ranges::sort(items, {}, [](const auto& item) {
      return std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())));
    });
  }

  // Read from the collection's properties as loaded by this call.
  if (secret_collection_get_locked(collection.get())) {
    const gint unlocked = unlock(service.get(), collection.get(), call, &error);
    if (error != nullptr) {
      return failure(error, Step::Unlock);
    }
    // A dismissed prompt is no error to the service; the collection just stays locked.
    if (unlocked == 0) {
      return {kGeneralFailure, "The default collection is locked and was not unlocked"};
    }
  }

  const Value value(secret_value_new(reinterpret_cast<const gchar*>(request.data.data()),
                                     static_cast<gssize>(request.data.size()), "text/plain"));
  switch (request.action) {
  case Action::Find: {
    constexpr const char* kUnreadable = "The item's secret could not be read";
    if (!secret_item_load_secret_sync(items.front().get(), cancellable, &error)) {
      return failure(error, Step::Item, kGeneralFailure, kUnreadable);
    }
    const Value secret(secret_item_get_secret(items.front().get()));
    if (!secret) {
      return {kGeneralFailure, kUnreadable};
    }
    gsize length = 0;
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(secret_value_get(secret.get(), &length));
    data.assign(bytes, bytes + length);
    return {};
  }
  case Action::Modify:
  case Action::Delete: {
    const bool done =
        request.action == Action::Delete
            ? secret_item_delete_sync(items.front().get(), cancellable, &error)
            : secret_item_set_secret_sync(items.front().get(), value.get(), cancellable, &error);
    if (!done) {
      return failure(error, Step::Item);
    }
    for (const auto& other : std::span(items).subspan(1)) {
      // One that another client deleted meanwhile is gone as wanted.
      if (!secret_item_delete_sync(other.get(), cancellable, &error)) {
        if (Status status = failure(error, Step::Item); status.code != errSecItemNotFound) {
          return status;
        }
        error = nullptr;
      }
    }
    return {};
  }
  case Action::Add: {
    // The label is the service name, as the Keychain names a generic password by default.
    const glib::Object<SecretItem> created(secret_item_create_sync(
        collection.get(), &kSchema, attributes.get(), request.service.c_str(), value.get(),
        SECRET_ITEM_CREATE_NONE, cancellable, &error));
    if (!created) {
      return failure(error, Step::Collection, kGeneralFailure, "The item could not be created");
    }
    return {};
  }
  }
  return {kGeneralFailure, ""};
}

// Threads that finished a call wait for the next one: a call still never waits behind another,
// each has a thread to itself, but most calls need no new thread, which a busy machine starts
// milliseconds late. Never stopped: they live as long as the process.
class Threads {
public:
  // Runs `job` on an idle thread, or else on a new one; false when there is none to be had.
  bool run(std::function<void()> job, std::string& failure) {
    std::lock_guard lock(mutex_);
    if (idle_ > 0) {
      --idle_;
    } else {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error& error) {
        failure = error.what();
        return false;
      }
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

private:
  // Each thread comes in for the job that started it, then for one that was promised to it.
  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      std::lock_guard lock(mutex_);
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0; // threads waiting that no job is promised to
};

Found run_bounded(SecretServiceKeychain::Limits limits, Action action, std::string_view service,
                  std::string_view account, std::span<const std::uint8_t> data = {}) {
  static auto* threads = new Threads;
  auto call = std::make_shared<Call>(
      limits,
      Request{action, std::string(service), std::string(account), {data.begin(), data.end()}});
  // A call given up at its deadline ends on its own once cancelled, and drops its GLib objects
  // there.
  std::string failure;
  if (!threads->run(
          [call] {
            Found found;
            found.status = perform(*call, found.data);
            call->finish(std::move(found));
          },
          failure)) {
    return {{kGeneralFailure, "No thread for the call: " + failure}, {}};
  }
  return call->wait();
}

std::atomic<KeychainBackend*> test_backend{nullptr};

} // namespace

std::optional<std::string> copy_error_message(const Status& status) {
  if (status.message.empty()) {
    return std::nullopt;
  }
  return status.message;
}

Found SecretServiceKeychain::find_generic_password(std::string_view service,
                                                   std::string_view account) {
  return run_bounded(limits_, Action::Find, service, account);
}

Status SecretServiceKeychain::add_generic_password(std::string_view service,
                                                   std::string_view account,
                                                   std::span<const std::uint8_t> data) {
  return run_bounded(limits_, Action::Add, service, account, data).status;
}

Status SecretServiceKeychain::modify_generic_password_data(std::string_view service,
                                                           std::string_view account,
                                                           std::span<const std::uint8_t> data) {
  return run_bounded(limits_, Action::Modify, service, account, data).status;
}

Status SecretServiceKeychain::delete_generic_password(std::string_view service,
                                                      std::string_view account) {
  return run_bounded(limits_, Action::Delete, service, account).status;
}

KeychainBackend& keychain() {
  if (KeychainBackend* backend = test_backend.load()) {
    return *backend;
  }
  static SecretServiceKeychain secret_service;
  return secret_service;
}

void set_keychain_for_testing(KeychainBackend* backend) {
  test_backend.store(backend);
}

} // namespace quelta::platform
