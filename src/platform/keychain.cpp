#include "platform/keychain.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quelta::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Items are matched by these two attributes alone, whichever client stored them: the schema
// name that libsecret records with an item is not part of the match.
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
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      return true;
    default:
      return false;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
    case G_IO_ERROR_CLOSED:
    case G_IO_ERROR_BROKEN_PIPE:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_TIMED_OUT:
      return true;
    default:
      return false;
    }
  }
  return false;
}

Status from_error(const GError* error, Step step) {
  std::string message;
  if (error->message != nullptr) {
    // "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: …" reads better without the name.
    ErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    message = copy->message;
  }
  if (step == Step::Connect || service_gone(error)) {
    return {errSecNotAvailable, std::move(message)};
  }
  const bool no_such_object =
      (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) ||
      (error->domain == G_DBUS_ERROR &&
       (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_METHOD));
  if (no_such_object && step == Step::Collection) {
    return {errSecInvalidKeychain, std::move(message)};
  }
  if (no_such_object && step == Step::Item) {
    return {errSecItemNotFound, std::move(message)};
  }
  return {kGeneralFailure, std::move(message)};
}

// One call in flight. Shared with its thread, which may outlive the caller's wait.
class Call {
public:
  explicit Call(SecretServiceKeychain::Limits limits)
      : limits_(limits), deadline_(Clock::now() + limits.answer),
        cancellable_(g_cancellable_new()) {}

  GCancellable* cancellable() const { return cancellable_.get(); }

  // A prompt waits for a person; the service itself gets a fresh allowance afterwards.
  void begin_prompt() { set_deadline(true, limits_.prompt); }
  void end_prompt() { set_deadline(false, limits_.answer); }

  void finish(Found result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    done_ = true;
    changed_.notify_all();
  }

  // Waits for the result until the deadline; nullopt when it passed. Reports whether the call
  // was waiting for a prompt at that moment.
  std::optional<Found> wait(bool& prompting) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !done_ &&
          Clock::now() >= deadline_) {
        prompting = prompting_;
        return std::nullopt;
      }
    }
    return std::move(result_);
  }

  bool wait_done(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, grace, [this] { return done_; });
  }

private:
  void set_deadline(bool prompting, std::chrono::milliseconds allowance) {
    std::lock_guard lock(mutex_);
    prompting_ = prompting;
    deadline_ = Clock::now() + allowance;
    changed_.notify_all();
  }

  SecretServiceKeychain::Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_;
  bool prompting_ = false;
  bool done_ = false;
  Found result_;
  GObjectPtr<GCancellable> cancellable_;
};

// How long a cancelled call may take to wind down before it is left to finish on its own.
constexpr std::chrono::milliseconds kWindDown{2000};

Found run_bounded(SecretServiceKeychain::Limits limits, std::function<Found(Call&)> work) {
  auto call = std::make_shared<Call>(limits);
  std::thread worker;
  try {
    worker = std::thread([call, work = std::move(work)] { call->finish(work(*call)); });
  } catch (const std::system_error& error) {
    return {{kGeneralFailure, std::string("No thread for the call: ") + error.what()}, {}};
  }
  bool prompting = false;
  if (auto result = call->wait(prompting)) {
    worker.join();
    return std::move(*result);
  }
  g_cancellable_cancel(call->cancellable());
  if (call->wait_done(kWindDown)) {
    worker.join();
  } else {
    worker.detach();
  }
  if (prompting) {
    return {
        {kGeneralFailure, "The prompt to unlock the default collection was not answered in time"},
        {}};
  }
  return {{errSecNotAvailable, "The Secret Service did not answer in time"}, {}};
}

// The steps every call is made of. Each returns a failing status or leaves its result behind.
class Session {
public:
  explicit Session(Call& call) : call_(call) {}

  Status open() {
    GError* error = nullptr;
    service_.reset(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, call_.cancellable(), &error));
    if (!service_) {
      return failure(error, Step::Connect, errSecNotAvailable,
                     "The Secret Service could not be reached");
    }
    error = nullptr;
    collection_.reset(secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                       SECRET_COLLECTION_NONE, call_.cancellable(),
                                                       &error));
    if (!collection_) {
      return failure(error, Step::Collection, errSecNoSuchKeychain,
                     "The Secret Service has no default collection");
    }
    return {};
  }

  Status unlock_collection() {
    if (!secret_collection_get_locked(collection_.get())) {
      return {};
    }
    GList objects{collection_.get(), nullptr, nullptr};
    GError* error = nullptr;
    call_.begin_prompt();
    secret_service_unlock_sync(service_.get(), &objects, call_.cancellable(), nullptr, &error);
    call_.end_prompt();
    if (error != nullptr) {
      return failure(error, Step::Unlock, kGeneralFailure, "");
    }
    // A dismissed prompt is no error to libsecret; the collection just stays locked.
    if (secret_collection_get_locked(collection_.get())) {
      return {kGeneralFailure, "The default collection is locked and was not unlocked"};
    }
    return {};
  }

  // The first item with both attributes; none is errSecItemNotFound.
  Status find(std::string_view service, std::string_view account) {
    const std::string service_text(service);
    const std::string account_text(account);
    AttributesPtr attributes(secret_attributes_build(schema(), "service", service_text.c_str(),
                                                     "account", account_text.c_str(), nullptr));
    GError* error = nullptr;
    ItemListPtr items(secret_collection_search_sync(collection_.get(), schema(), attributes.get(),
                                                    SECRET_SEARCH_NONE, call_.cancellable(),
                                                    &error));
    if (error != nullptr) {
      return failure(error, Step::Item, kGeneralFailure, "");
    }
    if (!items) {
      return {errSecItemNotFound,
              "No item with this service and account in the default collection"};
    }
    item_.reset(SECRET_ITEM(g_object_ref(items->data)));
    return {};
  }

  Found read_secret() {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item_.get(), call_.cancellable(), &error)) {
      return {failure(error, Step::Item, kGeneralFailure, "The item's secret could not be read"),
              {}};
    }
    ValuePtr value(secret_item_get_secret(item_.get()));
    if (!value) {
      return {{kGeneralFailure, "The item's secret could not be read"}, {}};
    }
    gsize length = 0;
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return {{}, std::vector<std::uint8_t>(bytes, bytes + length)};
  }

  Status write_secret(std::span<const std::uint8_t> data) {
    ValuePtr value = make_value(data);
    GError* error = nullptr;
    if (!secret_item_set_secret_sync(item_.get(), value.get(), call_.cancellable(), &error)) {
      return failure(error, Step::Item, kGeneralFailure, "");
    }
    return {};
  }

  Status create(std::string_view service, std::string_view account,
                std::span<const std::uint8_t> data) {
    const std::string service_text(service);
    const std::string account_text(account);
    AttributesPtr attributes(secret_attributes_build(schema(), "service", service_text.c_str(),
                                                     "account", account_text.c_str(), nullptr));
    ValuePtr value = make_value(data);
    GError* error = nullptr;
    // The label is the service name, as the Keychain names a generic password by default.
    GObjectPtr<SecretItem> item(
        secret_item_create_sync(collection_.get(), schema(), attributes.get(), service_text.c_str(),
                                value.get(), SECRET_ITEM_CREATE_NONE, call_.cancellable(), &error));
    if (!item) {
      return failure(error, Step::Collection, kGeneralFailure, "The item could not be created");
    }
    return {};
  }

  Status remove() {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item_.get(), call_.cancellable(), &error)) {
      return failure(error, Step::Item, kGeneralFailure, "");
    }
    return {};
  }

private:
  static ValuePtr make_value(std::span<const std::uint8_t> data) {
    return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                     static_cast<gssize>(data.size()), "text/plain"));
  }

  // libsecret sometimes fails without an error; `fallback` is the status then.
  static Status failure(GError* error, Step step, OSStatus fallback_code,
                        std::string fallback_message) {
    if (error == nullptr) {
      return {fallback_code, std::move(fallback_message)};
    }
    ErrorPtr owned(error);
    return from_error(owned.get(), step);
  }

  Call& call_;
  GObjectPtr<SecretService> service_;
  GObjectPtr<SecretCollection> collection_;
  GObjectPtr<SecretItem> item_;
};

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
  return run_bounded(
      limits_,
      [service = std::string(service), account = std::string(account)](Call& call) -> Found {
        Session session(call);
        Status status = session.open();
        if (status.ok()) {
          status = session.find(service, account);
        }
        if (status.ok()) {
          status = session.unlock_collection();
        }
        if (!status.ok()) {
          return {std::move(status), {}};
        }
        return session.read_secret();
      });
}

Status SecretServiceKeychain::add_generic_password(std::string_view service,
                                                   std::string_view account,
                                                   std::span<const std::uint8_t> data) {
  return run_bounded(limits_,
                     [service = std::string(service), account = std::string(account),
                      data = std::vector<std::uint8_t>(data.begin(), data.end())](Call& call) {
                       Session session(call);
                       Status status = session.open();
                       if (status.ok()) {
                         status = session.unlock_collection();
                       }
                       if (status.ok()) {
                         status = session.create(service, account, data);
                       }
                       return Found{std::move(status), {}};
                     })
      .status;
}

Status SecretServiceKeychain::modify_generic_password_data(std::string_view service,
                                                           std::string_view account,
                                                           std::span<const std::uint8_t> data) {
  return run_bounded(limits_,
                     [service = std::string(service), account = std::string(account),
                      data = std::vector<std::uint8_t>(data.begin(), data.end())](Call& call) {
                       Session session(call);
                       Status status = session.open();
                       if (status.ok()) {
                         status = session.find(service, account);
                       }
                       if (status.ok()) {
                         status = session.unlock_collection();
                       }
                       if (status.ok()) {
                         status = session.write_secret(data);
                       }
                       return Found{std::move(status), {}};
                     })
      .status;
}

Status SecretServiceKeychain::delete_generic_password(std::string_view service,
                                                      std::string_view account) {
  return run_bounded(limits_,
                     [service = std::string(service), account = std::string(account)](Call& call) {
                       Session session(call);
                       Status status = session.open();
                       if (status.ok()) {
                         status = session.find(service, account);
                       }
                       if (status.ok()) {
                         status = session.unlock_collection();
                       }
                       if (status.ok()) {
                         status = session.remove();
                       }
                       return Found{std::move(status), {}};
                     })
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
