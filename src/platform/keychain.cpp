#include "platform/keychain.hpp"

// The D-Bus path calls of libsecret: the item is reached by its object path, with no proxy object
// (and no property load) per collection or item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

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

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using TextPtr = std::unique_ptr<gchar, GFree>;

struct StrvFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};
using TextListPtr = std::unique_ptr<gchar*, StrvFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using PropertiesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// Recorded with the items this layer creates, as libsecret records a schema's name.
constexpr const char* kSchemaName = "app.queltavpn.desktop.GenericPassword";

// libsecret's own override of the service's bus name, honoured alike.
const char* service_bus_name() {
  const char* name = g_getenv("SECRET_SERVICE_BUS_NAME");
  return name != nullptr ? name : "org.freedesktop.secrets";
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

// libsecret sometimes fails without an error; `fallback` is the status then.
Status failure(GError* error, Step step, OSStatus fallback_code, std::string fallback_message) {
  if (error == nullptr) {
    return {fallback_code, std::move(fallback_message)};
  }
  ErrorPtr owned(error);
  return from_error(owned.get(), step);
}

// One call in flight, shared between the waiting caller and the worker that carries it out.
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
    if (done_) {
      return;
    }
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

// A session at the Secret Service, and who owned the service's name when it was opened: the
// session is only good with that owner.
struct Connection {
  GObjectPtr<SecretService> service;
  std::string owner;
  // Where the last read through this session found its item: only ever a guess of what to ask
  // for next time, never an answer.
  struct Guess {
    std::string service;
    std::string account;
    std::string item;
  };
  std::optional<Guess> last_found;

  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())); }

  // The proxy follows the name's owner through the bus's signals, which the worker dispatches.
  bool current() const {
    if (g_dbus_connection_is_closed(bus())) {
      return false;
    }
    TextPtr now(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
    return now != nullptr && owner == now.get();
  }
};

// The one thread that talks to the Secret Service, for every caller of the process. It runs a
// main context of its own, so calls in flight overlap, and it keeps one connection for all of
// them. Never stopped: it lives as long as the process.
class Worker {
public:
  // Started on first use; nullptr, and the reason in `failure`, when no thread could be had.
  static Worker* get(std::string& failure) {
    static std::atomic<Worker*> instance{nullptr};
    static std::mutex starting;
    if (Worker* worker = instance.load(std::memory_order_acquire)) {
      return worker;
    }
    std::lock_guard lock(starting);
    if (Worker* worker = instance.load(std::memory_order_acquire)) {
      return worker;
    }
    auto* worker = new Worker();
    try {
      std::thread([worker] { worker->run(); }).detach();
    } catch (const std::system_error& error) {
      delete worker;
      failure = std::string("No thread for the call: ") + error.what();
      return nullptr;
    }
    instance.store(worker, std::memory_order_release);
    return worker;
  }

  // Runs `job` on the worker thread. Callable from any thread.
  void post(std::function<void()> job) {
    auto* payload = new std::function<void()>(std::move(job));
#if defined(__SANITIZE_THREAD__)
    // GLib's own locks order the hand-over, and ThreadSanitizer cannot see them.
    __tsan_release(payload);
#endif
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
#if defined(__SANITIZE_THREAD__)
          __tsan_acquire(data);
#endif
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        payload, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // The rest is for the worker thread only.

  std::shared_ptr<Connection> cached() {
    if (cached_ && !cached_->current()) {
      cached_.reset();
    }
    return cached_;
  }

  void keep(const std::shared_ptr<Connection>& connection) {
    if (!cached()) {
      cached_ = connection;
    }
  }

  void forget(const std::shared_ptr<Connection>& connection) {
    if (cached_ == connection) {
      cached_.reset();
    }
  }

private:
  Worker() : context_(g_main_context_new()) {}
  ~Worker() { g_main_context_unref(context_); }

  void run() {
    g_main_context_push_thread_default(context_);
    // Registers the Secret Service's D-Bus error names, so that plain calls report them too.
    (void)SECRET_ERROR;
    for (;;) {
      g_main_context_iteration(context_, TRUE);
    }
  }

  GMainContext* context_;
  std::shared_ptr<Connection> cached_;
};

enum class Action { Find, Add, Modify, Delete };

struct Request {
  Action action;
  std::string service;
  std::string account;
  std::vector<std::uint8_t> data;
};

// The session bus, reached in a thread of GLib's pool: finding it may mean starting one, which
// blocks.
void open_bus(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (bus == nullptr) {
    g_task_return_error(task, error);
    return;
  }
  g_task_return_pointer(task, bus, g_object_unref);
}

ValuePtr make_value(std::span<const std::uint8_t> data) {
  return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                   static_cast<gssize>(data.size()), "text/plain"));
}

// One find, add, modify or delete, as a chain of asynchronous steps on the worker thread.
// Every step asks the service afresh: only the connection is reused.
class Operation : public std::enable_shared_from_this<Operation> {
public:
  Operation(Worker& worker, Request request, std::shared_ptr<Call> call)
      : worker_(worker), request_(std::move(request)), call_(std::move(call)) {}

  void start() { connect(); }

private:
  template <void (Operation::*Next)(GObject*, GAsyncResult*)>
  static void resume(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Operation>> self(
        static_cast<std::shared_ptr<Operation>*>(data));
    ((**self).*Next)(source, result);
  }
  gpointer hold() { return new std::shared_ptr<Operation>(shared_from_this()); }

  GCancellable* cancellable() const { return call_->cancellable(); }
  SecretService* service() const { return connection_->service.get(); }

  // A method of the service's own object tree, sent to the owner the session belongs to.
  void call_service(const std::string& path, const char* interface, const char* method,
                    GVariant* arguments, const char* reply_type, GAsyncReadyCallback next) {
    g_dbus_connection_call(connection_->bus(), connection_->owner.c_str(), path.c_str(), interface,
                           method, arguments, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable(), next, hold());
  }

  static VariantPtr reply(GObject* source, GAsyncResult* result, GError** error) {
    return VariantPtr(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
  }

  // --- the connection

  void connect() {
    if (auto cached = worker_.cached()) {
      connection_ = std::move(cached);
      from_cache_ = true;
      begin();
      return;
    }
    from_cache_ = false;
    GTask* task = g_task_new(nullptr, cancellable(), resume<&Operation::on_bus>, hold());
    g_task_run_in_thread(task, open_bus);
    g_object_unref(task);
  }

  void on_bus(GObject*, GAsyncResult* result) {
    GError* error = nullptr;
    bus_.reset(static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error)));
    if (!bus_) {
      return fail(failure(error, Step::Connect, errSecNotAvailable,
                          "The Secret Service could not be reached"));
    }
    // This is the process's shared session bus connection, and it is now kept between calls: a
    // bus that goes away must fail the next call, not end the program.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    // While this reference is held, libsecret gets the same connection without looking for the
    // bus again.
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(),
                        resume<&Operation::on_service>, hold());
  }

  void on_service(GObject*, GAsyncResult* result) {
    GError* error = nullptr;
    SecretService* opened = secret_service_open_finish(result, &error);
    bus_.reset();
    if (opened == nullptr) {
      return fail(failure(error, Step::Connect, errSecNotAvailable,
                          "The Secret Service could not be reached"));
    }
    connection_ = std::make_shared<Connection>();
    connection_->service.reset(opened);
    TextPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(opened)));
    if (owner) {
      connection_->owner = owner.get();
      return connected();
    }
    // Started on demand by the session request: the proxy has not heard of its owner yet.
    g_dbus_connection_call(
        connection_->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", service_bus_name()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable(), resume<&Operation::on_owner>, hold());
  }

  void on_owner(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    if (!answer) {
      connection_.reset();
      return fail(failure(error, Step::Connect, errSecNotAvailable,
                          "The Secret Service could not be reached"));
    }
    const char* owner = nullptr;
    g_variant_get(answer.get(), "(&s)", &owner);
    connection_->owner = owner;
    connected();
  }

  void connected() {
    worker_.keep(connection_);
    begin();
  }

  void begin() {
    if (request_.action == Action::Find) {
      return read_at_once();
    }
    read_alias();
  }

  // --- a read in one round
  //
  // The service also answers under the default alias's own object path, resolving the alias as
  // it answers; the search there and the item's secret are asked for together. Which item to
  // ask for is the last read's answer, a guess: the secret is taken only when this read's own
  // search finds that very item. Anything else (an error, another item, a locked item, no
  // alias path) sends the read through the steps one by one, which give every outcome its
  // status.

  void read_at_once() {
    const gchar* session = secret_service_get_session_dbus_path(service());
    if (session == nullptr) {
      return read_alias();
    }
    answers_pending_ = 1;
    call_service(kDefaultAliasPath, kCollectionInterface, "SearchItems",
                 g_variant_new("(@a{ss})", search_attributes()), "(ao)",
                 resume<&Operation::on_search_at_once>);
    const auto& guess = connection_->last_found;
    if (guess && guess->service == request_.service && guess->account == request_.account) {
      guessed_item_ = guess->item;
      ++answers_pending_;
      call_service(guessed_item_, kItemInterface, "GetSecret", g_variant_new("(o)", session),
                   "((oayays))", resume<&Operation::on_secret_at_once>);
    }
  }

  static VariantPtr answer_or_none(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    g_clear_error(&error);
    return answer;
  }
  void on_search_at_once(GObject* source, GAsyncResult* result) {
    search_answer_ = answer_or_none(source, result);
    answered_at_once();
  }
  void on_secret_at_once(GObject* source, GAsyncResult* result) {
    secret_answer_ = answer_or_none(source, result);
    answered_at_once();
  }

  void answered_at_once() {
    if (--answers_pending_ > 0) {
      return;
    }
    VariantPtr search = std::move(search_answer_);
    VariantPtr secret = std::move(secret_answer_);
    if (!search) {
      return read_alias();
    }
    VariantPtr paths(g_variant_get_child_value(search.get(), 0));
    if (g_variant_n_children(paths.get()) == 0) {
      return not_found();
    }
    const char* first = nullptr;
    g_variant_get_child(paths.get(), 0, "&o", &first);
    item_ = first;
    if (secret && guessed_item_ == item_) {
      return take_secret_at_once(secret.get());
    }
    const gchar* session = secret_service_get_session_dbus_path(service());
    call_service(item_, kItemInterface, "GetSecret", g_variant_new("(o)", session), "((oayays))",
                 resume<&Operation::on_found_secret_at_once>);
  }

  void on_found_secret_at_once(GObject* source, GAsyncResult* result) {
    VariantPtr secret = answer_or_none(source, result);
    if (!secret) {
      return read_alias();
    }
    take_secret_at_once(secret.get());
  }

  void take_secret_at_once(GVariant* answer) {
    VariantPtr encoded(g_variant_get_child_value(answer, 0));
    ValuePtr value(secret_service_decode_dbus_secret(service(), encoded.get()));
    if (!value) {
      return read_alias();
    }
    found(value.get());
  }

  // --- the default collection, looked up on every call

  void read_alias() {
    call_service(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                 "(o)", resume<&Operation::on_alias>);
  }

  void on_alias(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    if (!answer) {
      return fail(failure(error, Step::Collection, errSecNoSuchKeychain,
                          "The Secret Service has no default collection"));
    }
    const char* path = nullptr;
    g_variant_get(answer.get(), "(&o)", &path);
    if (std::string_view(path) == "/") {
      return fail({errSecNoSuchKeychain, "The Secret Service has no default collection"}, true);
    }
    collection_ = path;
    if (request_.action == Action::Add) {
      check_locked();
    } else {
      search();
    }
  }

  // Matched by the two attributes alone, whichever client stored the item and however it
  // labelled it.
  GVariant* search_attributes() const {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", request_.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", request_.account.c_str());
    return g_variant_builder_end(&attributes);
  }

  void search() {
    call_service(collection_, kCollectionInterface, "SearchItems",
                 g_variant_new("(@a{ss})", search_attributes()), "(ao)",
                 resume<&Operation::on_search>);
  }

  void on_search(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    if (!answer) {
      return fail(failure(error, Step::Collection, kGeneralFailure, ""));
    }
    VariantPtr paths(g_variant_get_child_value(answer.get(), 0));
    if (g_variant_n_children(paths.get()) == 0) {
      return not_found();
    }
    const char* first = nullptr;
    g_variant_get_child(paths.get(), 0, "&o", &first);
    item_ = first;
    check_locked();
  }

  void not_found() {
    fail({errSecItemNotFound, "No item with this service and account in the default collection"},
         true);
  }

  // Asked of the service each time: another client may have locked or unlocked it meanwhile.
  void check_locked() {
    call_service(collection_, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)",
                 resume<&Operation::on_locked>);
  }

  void on_locked(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    if (!answer) {
      return fail(failure(error, Step::Collection, kGeneralFailure, ""));
    }
    VariantPtr value;
    {
      GVariant* inner = nullptr;
      g_variant_get(answer.get(), "(v)", &inner);
      value.reset(inner);
    }
    const bool locked = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                        g_variant_get_boolean(value.get());
    if (!locked) {
      return act();
    }
    if (unlock_tried_) {
      // A dismissed prompt is no error to the service; the collection just stays locked.
      return fail({kGeneralFailure, "The default collection is locked and was not unlocked"}, true);
    }
    unlock();
  }

  void unlock() {
    unlock_tried_ = true;
    const gchar* paths[] = {collection_.c_str(), nullptr};
    call_->begin_prompt();
    secret_service_unlock_dbus_paths(service(), paths, cancellable(),
                                     resume<&Operation::on_unlocked>, hold());
  }

  void on_unlocked(GObject* source, GAsyncResult* result) {
    call_->end_prompt();
    GError* error = nullptr;
    gchar** unlocked = nullptr;
    secret_service_unlock_dbus_paths_finish(SECRET_SERVICE(source), result, &unlocked, &error);
    TextListPtr owned(unlocked);
    if (error != nullptr) {
      return fail(failure(error, Step::Unlock, kGeneralFailure, ""));
    }
    check_locked();
  }

  // --- the item

  void act() {
    switch (request_.action) {
    case Action::Find:
      return read_secret();
    case Action::Modify:
      return write_secret();
    case Action::Delete:
      return remove();
    case Action::Add:
      return create();
    }
  }

  void read_secret() {
    const gchar* session = secret_service_get_session_dbus_path(service());
    if (session == nullptr) {
      return fail({kGeneralFailure, "The item's secret could not be read"});
    }
    call_service(item_, kItemInterface, "GetSecret", g_variant_new("(o)", session), "((oayays))",
                 resume<&Operation::on_secret>);
  }

  void on_secret(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    if (!answer) {
      return fail(
          failure(error, Step::Item, kGeneralFailure, "The item's secret could not be read"));
    }
    VariantPtr secret(g_variant_get_child_value(answer.get(), 0));
    ValuePtr value(secret_service_decode_dbus_secret(service(), secret.get()));
    if (!value) {
      return fail({kGeneralFailure, "The item's secret could not be read"});
    }
    found(value.get());
  }

  void found(SecretValue* value) {
    connection_->last_found = Connection::Guess{request_.service, request_.account, item_};
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
    finish({{}, std::vector<std::uint8_t>(bytes, bytes + length)});
  }

  void write_secret() {
    ValuePtr value = make_value(request_.data);
    GVariant* encoded = secret_service_encode_dbus_secret(service(), value.get());
    if (encoded == nullptr) {
      return fail({kGeneralFailure, ""});
    }
    call_service(item_, kItemInterface, "SetSecret", g_variant_new("(@(oayays))", encoded), "()",
                 resume<&Operation::on_done>);
  }

  void on_done(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    if (!answer) {
      return fail(failure(error, Step::Item, kGeneralFailure, ""));
    }
    finish({});
  }

  void remove() {
    secret_service_delete_item_dbus_path(service(), item_.c_str(), cancellable(),
                                         resume<&Operation::on_deleted>, hold());
  }

  void on_deleted(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    if (!secret_service_delete_item_dbus_path_finish(SECRET_SERVICE(source), result, &error)) {
      return fail(failure(error, Step::Item, kGeneralFailure, ""));
    }
    finish({});
  }

  void create() {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", request_.service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", request_.account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
    PropertiesPtr properties(
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, [](gpointer value) {
          g_variant_unref(static_cast<GVariant*>(value));
        }));
    // The label is the service name, as the Keychain names a generic password by default.
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(request_.service.c_str())));
    g_hash_table_insert(properties.get(),
                        const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    ValuePtr value = make_value(request_.data);
    create_sent_ = true;
    secret_service_create_item_dbus_path(service(), collection_.c_str(), properties.get(),
                                         value.get(), SECRET_ITEM_CREATE_NONE, cancellable(),
                                         resume<&Operation::on_created>, hold());
  }

  void on_created(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    TextPtr path(
        secret_service_create_item_dbus_path_finish(SECRET_SERVICE(source), result, &error));
    if (!path) {
      return fail(
          failure(error, Step::Collection, kGeneralFailure, "The item could not be created"));
    }
    finish({});
  }

  // --- the end

  // `answered`: the service itself gave this outcome, so the connection is not in question.
  // Otherwise the connection is dropped, and when it came from an earlier call and the service
  // has changed hands since, the call is made once more on a fresh one, unless an item may
  // already have been created by the service that went away.
  void fail(Status status, bool answered = false) {
    if (answered || !connection_) {
      return finish({std::move(status), {}});
    }
    worker_.forget(connection_);
    const bool may_retry = from_cache_ && !retried_ && !g_cancellable_is_cancelled(cancellable()) &&
                           !(create_sent_ && status.code == errSecNotAvailable);
    if (!may_retry) {
      return finish({std::move(status), {}});
    }
    failure_ = std::move(status);
    g_dbus_connection_call(
        connection_->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", service_bus_name()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable(), resume<&Operation::on_rechecked>, hold());
  }

  void on_rechecked(GObject* source, GAsyncResult* result) {
    GError* error = nullptr;
    VariantPtr answer = reply(source, result, &error);
    g_clear_error(&error);
    if (answer) {
      const char* owner = nullptr;
      g_variant_get(answer.get(), "(&s)", &owner);
      if (connection_->owner == owner) {
        // The same service answered: its failure stands.
        return finish({std::move(failure_), {}});
      }
    }
    retried_ = true;
    connection_.reset();
    guessed_item_.clear();
    collection_.clear();
    item_.clear();
    unlock_tried_ = false;
    create_sent_ = false;
    connect();
  }

  void finish(Found result) { call_->finish(std::move(result)); }

  Worker& worker_;
  Request request_;
  std::shared_ptr<Call> call_;
  GObjectPtr<GDBusConnection> bus_;
  std::shared_ptr<Connection> connection_;
  bool from_cache_ = false;
  bool retried_ = false;
  bool unlock_tried_ = false;
  bool create_sent_ = false;
  std::string collection_;
  std::string item_;
  Status failure_;
  std::string guessed_item_;
  int answers_pending_ = 0;
  VariantPtr search_answer_;
  VariantPtr secret_answer_;
};

Found run_bounded(SecretServiceKeychain::Limits limits, Request request) {
  std::string no_worker;
  Worker* worker = Worker::get(no_worker);
  if (worker == nullptr) {
    return {{kGeneralFailure, std::move(no_worker)}, {}};
  }
  auto call = std::make_shared<Call>(limits);
  // The operation is made, run and dropped on the worker, with every GLib object it holds.
  worker->post([worker, call, request = std::move(request)]() mutable {
    std::make_shared<Operation>(*worker, std::move(request), call)->start();
  });
  bool prompting = false;
  if (auto result = call->wait(prompting)) {
    return std::move(*result);
  }
  // Cancelled on the worker, where the call's own handlers (dismissing a prompt) belong.
  worker->post([call] { g_cancellable_cancel(call->cancellable()); });
  if (prompting) {
    return {
        {kGeneralFailure, "The prompt to unlock the default collection was not answered in time"},
        {}};
  }
  return {{errSecNotAvailable, "The Secret Service did not answer in time"}, {}};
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
