// A session bus without a Secret Service, and one whose Secret Service never answers. Run
// inside `dbus-run-session --config-file=tests/keychain_bus.conf`, where nothing is started
// on demand, with DISPLAY unset.

#include "keychain_unavailable.hpp"
#include "platform/keychain.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

namespace quelta {
namespace {

namespace kc = platform;

TEST(NoSecretService, EveryOperationIsNotAvailable) {
  testing_keyring::expect_every_operation_not_available();
}

// Owns the Secret Service's name on a connection of its own and swallows every call to it.
class HangingService {
public:
  HangingService() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_dbus_connection_add_filter(connection_, swallow_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    EXPECT_EQ(result, 1u) << "could not become the primary owner";
  }
  ~HangingService() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

private:
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
};

TEST(HangingSecretService, EveryCallGivesUpInTime) {
  HangingService hanging;
  kc::SecretServiceKeychain keychain(
      {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  const std::vector<std::uint8_t> data{'1', '2'};
  const std::string service(SecretStore::kService);
  const std::string account(SecretStore::kAccount);

  const kc::Status statuses[] = {
      keychain.find_generic_password(service, account).status,
      keychain.add_generic_password(service, account, data),
      keychain.modify_generic_password_data(service, account, data),
      keychain.delete_generic_password(service, account),
  };
  for (const kc::Status& status : statuses) {
    EXPECT_EQ(status.code, kc::errSecNotAvailable);
    EXPECT_EQ(status.message, "The Secret Service did not answer in time");
  }

  kc::set_keychain_for_testing(&keychain);
  auto loaded = SecretStore::load_number();
  kc::set_keychain_for_testing(nullptr);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "secure storage error: Couldn't access platform secure "
                                      "storage: The Secret Service did not answer in time");
}

} // namespace
} // namespace quelta
