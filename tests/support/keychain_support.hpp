/*
 * Reads, writes and removes the program's keyring items through libsecret and raw Secret Service
 * calls rather than through the store under test. Both schemas carry the program's service and
 * account attributes. any_schema ignores the schema name when matching, so it finds items the
 * store wrote and items written by store_as_other_client alike. Failures are reported as test
 * failures, and the helpers return early instead of throwing.
 */
#pragma once

// Direct libsecret access for the keyring tests, so that what the store wrote is checked
// through another path than its own.

#include "glib_ptr.hpp"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quelta::testing_keyring {

using SecretValueOwner = Owner<SecretValue, secret_value_unref>;

inline constexpr const char* kService = "app.queltavpn.desktop";
inline constexpr const char* kAccount = "account-number";

// Matches whatever schema name an item was stored with.
inline const SecretSchema* any_schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "org.example.KeyringTest";
    // Without this flag libsecret would also match on the schema name and miss items stored under
    // another schema.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// What another program would store: its own schema name and an attribute of its own.
inline const SecretSchema* other_client_schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "org.example.OtherClient";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The extra attribute makes the item differ from the store's own items in more than the schema
    // name.
    s.attributes[2] = {"note", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// The keyring tests write and delete the program's own item: never in a real session.
inline void require_private_keyring() {
  const char* marker = std::getenv("KEYRING_SESSION");
  // Anything other than exactly "1", including an unset variable, ends the whole test program with
  // status 2.
  if (marker == nullptr || std::string_view(marker) != "1") {
    std::fprintf(stderr, "run this test through tests/support/keyring-session\n");
    std::exit(2);
  }
}

inline std::string take_message(GError* error) {
  // Frees the error and gives back its text, or an empty text for a null error, so it can sit at
  // the end of an assertion message.
  std::string text = error != nullptr ? error->message : "";
  g_clear_error(&error);
  return text;
}

// Items with the program's service and account, in every collection, locked or not; asked of
// the service over D-Bus directly.
inline int count_items(const char* account = kAccount) {
  GError* error = nullptr;
  // The session bus is used directly so the search reaches the service without going through
  // libsecret.
  const glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  EXPECT_NE(bus, nullptr) << take_message(error);
  if (bus == nullptr) {
    return -1;
  }
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", kService);
  g_variant_builder_add(&attributes, "{ss}", "account", account);
  // SearchItems returns two path arrays, unlocked items then locked ones, and locked items need no
  // unlocking to be counted.
  const glib::Variant reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
      G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
  EXPECT_NE(reply, nullptr) << take_message(error);
  if (reply == nullptr) {
    // -1 marks a failed query, so it can't be mistaken for a count of zero.
    return -1;
  }
  const glib::Variant unlocked(g_variant_get_child_value(reply.get(), 0));
  const glib::Variant locked(g_variant_get_child_value(reply.get(), 1));
  return static_cast<int>(g_variant_n_children(unlocked.get()) +
                          g_variant_n_children(locked.get()));
}

inline std::optional<std::string> read_item(const char* account = kAccount) {
  GError* error = nullptr;
  const glib::HashTable attributes(
      secret_attributes_build(any_schema(), "service", kService, "account", account, nullptr));
  const SecretValueOwner value(
      secret_password_lookupv_binary_sync(any_schema(), attributes.get(), nullptr, &error));
  // No match is not an error; in that case the lookup returns null with error unset.
  EXPECT_EQ(error, nullptr) << take_message(error);
  if (value == nullptr) {
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // Built with the explicit length, so a secret holding NUL bytes comes back whole.
  return std::string(data, length);
}

inline void store_as_other_client(std::string_view data, const char* label,
                                  const char* account = kAccount) {
  GError* error = nullptr;
  const glib::HashTable attributes(secret_attributes_build(other_client_schema(), "service",
                                                           kService, "account", account, "note",
                                                           "elsewhere", nullptr));
  const SecretValueOwner value(
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream"));
  // Stores into the default collection, under the given label.
  const gboolean stored = secret_password_storev_binary_sync(
      other_client_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label, value.get(),
      nullptr, &error);
  // On failure this returns from this helper only; the calling test keeps running.
  ASSERT_TRUE(stored) << take_message(error);
}

inline void remove_items(const char* account = kAccount) {
  GError* error = nullptr;
  const glib::HashTable attributes(
      secret_attributes_build(any_schema(), "service", kService, "account", account, nullptr));
  // Clears every item whose service and account match, whatever its schema; having nothing to
  // clear is not an error.
  secret_password_clearv_sync(any_schema(), attributes.get(), nullptr, &error);
  ASSERT_EQ(error, nullptr) << take_message(error);
}

inline void lock_default_collection() {
  GError* error = nullptr;
  const glib::Object<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  ASSERT_NE(service, nullptr) << take_message(error);
  const glib::Object<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  ASSERT_NE(collection, nullptr) << take_message(error);
  // A one-element list on the stack, only to pass the collection to the lock call.
  GList objects{collection.get(), nullptr, nullptr};
  const gint locked = secret_service_lock_sync(service.get(), &objects, nullptr, nullptr, &error);
  // 1 means exactly the one collection was locked.
  EXPECT_EQ(locked, 1) << take_message(error);
}

} // namespace quelta::testing_keyring
