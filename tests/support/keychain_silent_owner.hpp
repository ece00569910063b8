/*
 * Claims a bus name on a private connection and never answers calls to it, so a client calling
 * that name gets no reply until its own timeout runs out.
 */
#pragma once

#include "glib_ptr.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

namespace quelta::testing_keyring {

// Owns a bus name on a connection of its own and swallows every call made to it: a service
// that hangs.
class SilentOwner {
public:
  explicit SilentOwner(const char* name) {
    GError* error = nullptr;
    // A connection of its own, so closing it in the destructor gives up the name and the filter
    // sees only this connection's traffic.
    connection_.reset(g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (connection_ == nullptr) {
      ADD_FAILURE() << glib::Error(error)->message;
      return;
    }
    // Installed before the name is requested, so no call arriving once the name is owned gets
    // through.
    g_dbus_connection_add_filter(connection_.get(), swallow_calls, nullptr, nullptr);
    // Flag 4 asks not to be queued behind a current owner; reply 1 means this connection became
    // the primary owner.
    const glib::Variant reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (reply == nullptr) {
      ADD_FAILURE() << glib::Error(error)->message;
      return;
    }
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    EXPECT_EQ(result, 1u) << "could not become the primary owner";
  }
  ~SilentOwner() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
  }

private:
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer) {
    // A dropped message must be unreferenced; incoming replies, such as the one to RequestName,
    // pass through.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  glib::Object<GDBusConnection> connection_;
};

} // namespace quelta::testing_keyring
