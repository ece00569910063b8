// The store against gnome-keyring-daemons that the test starts and stops itself: a service that
// goes away or is replaced after the program has talked to it, and a service without a default
// collection. Run inside `dbus-run-session --config-file=tests/keychain_bus.conf`, where nothing
// is started on demand, with DISPLAY unset.

#include "secret_store.hpp"
#include "support/files.hpp"
#include "support/keychain_support.hpp"
#include "support/keychain_unavailable.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace quelta {
namespace {

namespace fs = std::filesystem;
namespace kr = testing_keyring;

// Used both to ask the bus who owns the name and as the destination of direct calls to the
// service.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

GDBusConnection* session_bus() {
  // The connection is made once, on the first call, and shared for the rest of the process. If it
  // fails, the test fails and this returns null from then on.
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(connection, nullptr) << kr::take_message(error);
    return connection;
  }();
  return bus;
}

// The owner of the Secret Service's name, or none.
std::optional<std::string> secrets_owner() {
  GError* error = nullptr;
  // `GetNameOwner` fails when nobody owns the name; that error is cleared and read as "none". The
  // call times out after 5 s.
  const glib::Variant reply(g_dbus_connection_call_sync(
      session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  g_clear_error(&error);
  if (reply == nullptr) {
    return std::nullopt;
  }
  const char* owner = nullptr;
  // "&s" borrows the string from the reply, so it is copied before the reply is released.
  g_variant_get(reply.get(), "(&s)", &owner);
  return std::string(owner);
}

template <class Condition> bool wait_for(Condition condition) {
  // Polls up to 500 times, 20 ms apart, which is about 10 seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A gnome-keyring-daemon of the test's own, keeping its keyrings under `root`, unlocked with a
// fixed password: a second daemon on the same folder finds what the first one stored.
class Daemon {
public:
  explicit Daemon(const fs::path& root) {
    // The daemon gets its own HOME and XDG folders under `root`, so its keyrings live there. Two
    // daemons started on the same `root` therefore share them.
    gchar** env = g_get_environ();
    for (const char* folder : {"home", "config", "data", "cache", "runtime"}) {
      fs::create_directories(root / folder);
    }
    // Restricted to the owner, as an XDG runtime directory is expected to be.
    fs::permissions(root / "runtime", fs::perms::owner_all);
    env = g_environ_setenv(env, "HOME", (root / "home").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CONFIG_HOME", (root / "config").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_DATA_HOME", (root / "data").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_CACHE_HOME", (root / "cache").c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", (root / "runtime").c_str(), TRUE);
    // With `--unlock` the daemon reads the keyring password from its standard input, which is the
    // pipe `input`.
    const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                          "--components=secrets", nullptr};
    gint input = -1;
    GError* error = nullptr;
    const std::string dir = (root / "runtime").string();
    // `G_SPAWN_DO_NOT_REAP_CHILD` leaves the child to `stop`, which waits for it with `waitpid`.
    const gboolean started = g_spawn_async_with_pipes(
        dir.c_str(), const_cast<gchar**>(argv), env,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                 G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, &pid_, &input, nullptr, nullptr, &error);
    // The environment copy is freed whether or not the spawn succeeded.
    g_strfreev(env);
    // On failure `pid_` stays 0, so `stop` and the destructor do nothing.
    if (!started) {
      ADD_FAILURE() << "gnome-keyring-daemon: " << kr::take_message(error);
      return;
    }
    const std::string password = "keyring-test";
    // The pipe is closed after the password, so the daemon sees the end of its input.
    EXPECT_EQ(::write(input, password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    ::close(input);
    // The constructor returns only once the daemon owns the service name, so a test can use it
    // right away.
    EXPECT_TRUE(wait_for([] { return secrets_owner().has_value(); }))
        << "gnome-keyring-daemon did not take the Secret Service's name";
  }

  ~Daemon() { stop(); }

  void stop() {
    // Also makes a second call a no-op, as when `stop` runs again from the destructor.
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
    // Waits until the name is released, so that a daemon started next does not find it still
    // taken.
    EXPECT_TRUE(wait_for([] { return !secrets_owner().has_value(); }));
  }

private:
  GPid pid_ = 0;
};

class KeyringDaemons : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Stops and replaces daemons: only on a bus of its own, where nothing else is running.
    if (secrets_owner().has_value()) {
      std::fprintf(stderr, "run this test on a private bus without a Secret Service\n");
      std::exit(2);
    }
  }

  // A failed load counts as a test failure and reads as no number.
  static std::optional<std::string> stored_number() {
    auto number = SecretStore::load_number();
    EXPECT_TRUE(number.has_value()) << number.error();
    return number.value_or(std::nullopt);
  }

  testing_support::TempDir dir_{"keychain-daemon"};
  // Declared after `dir_`, so `dir_` is already constructed when this is initialised.
  const fs::path root_ = dir_.path();
};

TEST_F(KeyringDaemons, ReplacedServiceIsReachedThroughAFreshConnection) {
  // Two daemons in turn on the same `root`. The store must reach the second one even though it
  // first talked to the first.
  std::optional<Daemon> daemon(std::in_place, root_);
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  EXPECT_EQ(stored_number(), std::optional<std::string>("1111222233334444"));

  daemon.reset();
  daemon.emplace(root_);
  // The session of the first daemon means nothing to the second.
  EXPECT_EQ(stored_number(), std::optional<std::string>("1111222233334444"));

  // The test's own libsecret connection still knows the first daemon.
  secret_service_disconnect();
  kr::remove_items();
  // After the items are removed, another client stores a number, and the store reads that number
  // back.
  kr::store_as_other_client("5555666677778888", "Stored elsewhere");
  EXPECT_EQ(stored_number(), std::optional<std::string>("5555666677778888"));

  ASSERT_TRUE(SecretStore::save_number("9999000011112222").has_value());
  EXPECT_EQ(kr::read_item(), std::optional<std::string>("9999000011112222"));
  // The save replaced the other client's item instead of adding a second one.
  EXPECT_EQ(kr::count_items(), 1);
  ASSERT_TRUE(SecretStore::clear().has_value());
  EXPECT_EQ(kr::count_items(), 0);
  // Drops the test's libsecret connection to this daemon before the daemon is stopped.
  secret_service_disconnect();
}

TEST_F(KeyringDaemons, ServiceGoneFailsAsWithoutOneUntilOneIsBack) {
  // With no daemon running yet, loading fails. That error is the reference for what "no service"
  // looks like.
  auto before = SecretStore::load_number();
  ASSERT_FALSE(before.has_value());

  std::optional<Daemon> daemon(std::in_place, root_);
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  EXPECT_EQ(stored_number(), std::optional<std::string>("1111222233334444"));

  daemon.reset();
  auto after = SecretStore::load_number();
  ASSERT_FALSE(after.has_value());
  // Once the service is gone, loading fails with the same message as when none had ever run.
  EXPECT_EQ(after.error().message(), before.error().message());
  kr::expect_every_operation_not_available();

  daemon.emplace(root_);
  // A new daemon on the same folder serves the number saved through the first one.
  EXPECT_EQ(stored_number(), std::optional<std::string>("1111222233334444"));
}

TEST_F(KeyringDaemons, NoDefaultCollection) {
  Daemon daemon(root_);
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  EXPECT_EQ(stored_number(), std::optional<std::string>("1111222233334444"));

  GError* error = nullptr;
  // The "default" alias resolves to the path of the collection that then gets deleted.
  const glib::Variant alias(g_dbus_connection_call_sync(
      session_bus(), kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error));
  ASSERT_NE(alias, nullptr) << kr::take_message(error);
  const char* collection = nullptr;
  // "&o" borrows the path from `alias`, which stays alive while `collection` is passed to the
  // delete call below.
  g_variant_get(alias.get(), "(&o)", &collection);
  // `Delete` takes no arguments, and its reply is checked only for being a single object path.
  const glib::Variant deleted(g_dbus_connection_call_sync(
      session_bus(), kSecretsName, collection, "org.freedesktop.Secret.Collection", "Delete",
      nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  ASSERT_NE(deleted, nullptr) << kr::take_message(error);

  constexpr std::string_view kNoCollection = "secure storage error: Couldn't access platform "
                                             "secure storage: The Secret Service has no default "
                                             "collection";
  // Loading, saving and clearing all fail with the same message once the default collection is
  // gone.
  auto number = SecretStore::load_number();
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), kNoCollection);
  auto saved = SecretStore::save_number("5555666677778888");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), kNoCollection);
  auto cleared = SecretStore::clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(), kNoCollection);
}

} // namespace
} // namespace quelta
