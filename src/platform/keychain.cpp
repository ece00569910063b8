#include "platform/keychain.hpp"

#include "glib_ptr.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

// Why the calls below are libsecret's item-level calls (SecretService, SecretCollection,
// SecretItem) and not the secret_password_* family, which would be shorter:
// - secret_password_* answer "no item" for a missing default collection, and fold a missing
//   service, a locked collection and a dismissed prompt into one GError or one NULL; the
//   statuses that SecretStore turns into its texts need each told apart.
// - they search every collection, not the default one alone.
// - none of libsecret's synchronous calls can be bounded in time: a D-Bus call waits up to the
//   bus's own 25 s, a prompt as long as nobody answers it. So every call runs on a thread of its
//   own while the caller waits at most its allowance, then cancels it and answers alone.

namespace quelta::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using Context = std::unique_ptr<GMainContext, ContextUnref>;

// Recorded with the items this layer creates, as libsecret records a schema's name; a search
// matches by service and account alone, whichever client stored the item.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "app.queltavpn.desktop.GenericPassword";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// What a call was doing when it failed decides the status as much as the error itself.
enum class Step {
  Connect,    // reaching the service and opening a session
  Collection, // the default collection
  Item,       // the item itself
  Unlock,     // a prompt to unlock the collection
};

bool service_gone(const GError* error) {
  static constexpr int kBusGone[] = {G_DBUS_ERROR_SERVICE_UNKNOWN,
                                     G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                                     G_DBUS_ERROR_NO_REPLY,
                                     G_DBUS_ERROR_TIMEOUT,
                                     G_DBUS_ERROR_TIMED_OUT,
                                     G_DBUS_ERROR_NO_SERVER,
                                     G_DBUS_ERROR_DISCONNECTED,
                                     G_DBUS_ERROR_SPAWN_EXEC_FAILED,
                                     G_DBUS_ERROR_SPAWN_FORK_FAILED,
                                     G_DBUS_ERROR_SPAWN_CHILD_EXITED,
                                     G_DBUS_ERROR_SPAWN_CHILD_SIGNALED,
                                     G_DBUS_ERROR_SPAWN_FAILED,
                                     G_DBUS_ERROR_SPAWN_SERVICE_INVALID,
                                     G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND};
  static constexpr int kConnectionGone[] = {G_IO_ERROR_CLOSED, G_IO_ERROR_BROKEN_PIPE,
                                            G_IO_ERROR_NOT_CONNECTED, G_IO_ERROR_CONNECTION_REFUSED,
                                            G_IO_ERROR_TIMED_OUT};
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

// One call, shared between the caller that waits for it and the thread that carries it out.
class Call {
public:
  explicit Call(SecretServiceKeychain::Limits limits)
      : limits_(limits), deadline_(Clock::now() + limits.answer),
        cancellable_(g_cancellable_new()) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

  // A prompt waits for a person; the service itself gets a fresh allowance afterwards. While
  // it is shown, a cancel must run in `context`, where the prompt's own handlers are dispatched.
  void begin_prompt(GMainContext* context) {
    std::lock_guard lock(mutex_);
    prompt_context_ = context;
    deadline_ = Clock::now() + limits_.prompt;
    changed_.notify_all();
  }
  void end_prompt() {
    std::lock_guard lock(mutex_);
    prompt_context_ = nullptr;
    deadline_ = Clock::now() + limits_.answer;
    if (abandoned_) {
      g_cancellable_cancel(cancellable());
    }
    changed_.notify_all();
  }

  void finish(Found result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    changed_.notify_all();
  }

  // The result, or the status of a call given up at its deadline.
  Found wait() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !done_ &&
          Clock::now() >= deadline_) {
        return abandon();
      }
    }
    return std::move(result_);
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
  bool done_ = false;
  Found result_;
  glib::Object<GCancellable> cancellable_;
};

// The process's shared session bus connection, kept between calls: a bus that goes away must
// fail the next call, not end the program, and each call then needs no new connection.
glib::Object<GDBusConnection> session_bus(GCancellable* cancellable, GError** error) {
  static std::mutex mutex;
  static GDBusConnection* kept = nullptr;
  std::lock_guard lock(mutex);
  if (kept != nullptr && g_dbus_connection_is_closed(kept)) {
    g_clear_object(&kept);
  }
  if (kept == nullptr) {
    kept = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, error);
    if (kept == nullptr) {
      return nullptr;
    }
    g_dbus_connection_set_exit_on_close(kept, FALSE);
  }
  return glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(kept)));
}

enum class Action { Find, Add, Modify, Delete };

struct Request {
  Action action;
  std::string service;
  std::string account;
  std::vector<std::uint8_t> data;
};

Value make_value(const std::vector<std::uint8_t>& data) {
  return Value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                static_cast<gssize>(data.size()), "text/plain"));
}

// Unlocking shows a prompt: run on a context of this thread's own rather than as a synchronous
// call, so that a cancel is carried out here (see Call::begin_prompt).
gint unlock(SecretService* service, SecretCollection* collection, Call& call, GError** error) {
  Context context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  call.begin_prompt(context.get());
  struct Outcome {
    bool done = false;
    gint unlocked = 0;
    GError** error;
  } outcome{false, 0, error};
  GList objects{collection, nullptr, nullptr};
  secret_service_unlock(
      service, &objects, call.cancellable(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->unlocked =
            secret_service_unlock_finish(SECRET_SERVICE(source), result, nullptr, out->error);
        out->done = true;
      },
      &outcome);
  while (!outcome.done) {
    g_main_context_iteration(context.get(), TRUE);
  }
  call.end_prompt();
  g_main_context_pop_thread_default(context.get());
  return outcome.unlocked;
}

// Deletes each item; one that another client deleted meanwhile is gone as wanted.
Status delete_all(std::span<const glib::Object<SecretItem>> items, GCancellable* cancellable) {
  for (const auto& item : items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), cancellable, &error)) {
      Status status = failure(error, Step::Item);
      if (status.code != errSecItemNotFound) {
        return status;
      }
    }
  }
  return {};
}

// Every step asks the service afresh: another client may have changed, locked or unlocked
// anything since the last call.
Found perform(const Request& request, Call& call) {
  GCancellable* cancellable = call.cancellable();
  GError* error = nullptr;
  // Held, so that libsecret finds this connection rather than looking for the bus again.
  const auto bus = session_bus(cancellable, &error);
  if (!bus) {
    return {failure(error, Step::Connect, errSecNotAvailable,
                    "The Secret Service could not be reached"),
            {}};
  }
  glib::Object<SecretService> service(secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error));
  if (!service) {
    return {failure(error, Step::Connect, errSecNotAvailable,
                    "The Secret Service could not be reached"),
            {}};
  }
  glib::Object<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error));
  if (!collection) {
    return {failure(error, Step::Collection, errSecNoSuchKeychain,
                    "The Secret Service has no default collection"),
            {}};
  }

  // The Secret Service allows several items under one service and account, the Keychain only
  // one: every call answers for the same one of them (the least object path), and a write or a
  // deletion removes the others, so that none is left to answer after it.
  std::vector<glib::Object<SecretItem>> items;
  if (request.action != Action::Add) {
    glib::HashTable attributes(secret_attributes_build(
        schema(), "service", request.service.c_str(), "account", request.account.c_str(), nullptr));
    GList* found = secret_collection_search_sync(collection.get(), schema(), attributes.get(),
                                                 SECRET_SEARCH_ALL, cancellable, &error);
    if (error != nullptr) {
      g_list_free_full(found, g_object_unref);
      return {failure(error, Step::Collection), {}};
    }
    for (GList* node = found; node != nullptr; node = node->next) {
      items.emplace_back(SECRET_ITEM(node->data));
    }
    g_list_free(found);
    if (items.empty()) {
      return {
          {errSecItemNotFound, "No item with this service and account in the default collection"},
          {}};
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(a.get()))) <
             std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(b.get())));
    });
  }

  // Read from the collection's properties as loaded by this call.
  if (secret_collection_get_locked(collection.get())) {
    const gint unlocked = unlock(service.get(), collection.get(), call, &error);
    if (error != nullptr) {
      return {failure(error, Step::Unlock), {}};
    }
    // A dismissed prompt is no error to the service; the collection just stays locked.
    if (unlocked == 0) {
      return {{kGeneralFailure, "The default collection is locked and was not unlocked"}, {}};
    }
  }

  switch (request.action) {
  case Action::Find: {
    SecretItem* item = items.front().get();
    if (!secret_item_load_secret_sync(item, cancellable, &error)) {
      return {failure(error, Step::Item, kGeneralFailure, "The item's secret could not be read"),
              {}};
    }
    const Value value(secret_item_get_secret(item));
    if (!value) {
      return {{kGeneralFailure, "The item's secret could not be read"}, {}};
    }
    gsize length = 0;
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return {{}, std::vector<std::uint8_t>(bytes, bytes + length)};
  }
  case Action::Modify: {
    const Value value = make_value(request.data);
    if (!secret_item_set_secret_sync(items.front().get(), value.get(), cancellable, &error)) {
      return {failure(error, Step::Item), {}};
    }
    return {delete_all(std::span(items).subspan(1), cancellable), {}};
  }
  case Action::Delete: {
    if (!secret_item_delete_sync(items.front().get(), cancellable, &error)) {
      return {failure(error, Step::Item), {}};
    }
    return {delete_all(std::span(items).subspan(1), cancellable), {}};
  }
  case Action::Add: {
    glib::HashTable attributes(secret_attributes_build(
        schema(), "service", request.service.c_str(), "account", request.account.c_str(), nullptr));
    const Value value = make_value(request.data);
    // The label is the service name, as the Keychain names a generic password by default.
    glib::Object<SecretItem> created(secret_item_create_sync(
        collection.get(), schema(), attributes.get(), request.service.c_str(), value.get(),
        SECRET_ITEM_CREATE_NONE, cancellable, &error));
    if (!created) {
      return {failure(error, Step::Collection, kGeneralFailure, "The item could not be created"),
              {}};
    }
    return {};
  }
  }
  return {{kGeneralFailure, ""}, {}};
}

Found run_bounded(SecretServiceKeychain::Limits limits, Request request) {
  auto call = std::make_shared<Call>(limits);
  try {
    // Detached: a call given up at its deadline ends on its own once cancelled, and drops its
    // GLib objects there.
    std::thread([call, request = std::move(request)] {
      call->finish(perform(request, *call));
    }).detach();
  } catch (const std::system_error& error) {
    return {{kGeneralFailure, std::string("No thread for the call: ") + error.what()}, {}};
  }
  return call->wait();
}

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> data) {
  return {data.begin(), data.end()};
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
  return run_bounded(limits_, {Action::Find, std::string(service), std::string(account), {}});
}

Status SecretServiceKeychain::add_generic_password(std::string_view service,
                                                   std::string_view account,
                                                   std::span<const std::uint8_t> data) {
  return run_bounded(limits_,
                     {Action::Add, std::string(service), std::string(account), copy_of(data)})
      .status;
}

Status SecretServiceKeychain::modify_generic_password_data(std::string_view service,
                                                           std::string_view account,
                                                           std::span<const std::uint8_t> data) {
  return run_bounded(limits_,
                     {Action::Modify, std::string(service), std::string(account), copy_of(data)})
      .status;
}

Status SecretServiceKeychain::delete_generic_password(std::string_view service,
                                                      std::string_view account) {
  return run_bounded(limits_, {Action::Delete, std::string(service), std::string(account), {}})
      .status;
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
