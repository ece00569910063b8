/*
 * Tests SecretStore's load, save and clear against FakeKeychain, which set_keychain_for_testing
 * installs as the platform keychain backend for each test and removes afterwards. The fake holds
 * at most one item and logs each call's name. It checks that every call uses the same service and
 * account, and it can be told to fail any call with a given status. Tests set the item and
 * statuses, call SecretStore, then check the returned value or the AppError detail, the call log
 * and whether the item changed.
 */
#include "platform/keychain.hpp"
#include "secret_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelta {
namespace {

namespace kc = platform;

// One item at most, and a status each call can be told to fail with.
class FakeKeychain final : public kc::KeychainBackend {
public:
  // The single stored item; while empty, lookups report errSecItemNotFound.
  std::optional<std::vector<std::uint8_t>> item;
  // The tests leave these default-constructed for success; setting one makes only that call fail,
  // and a failed add, modify or delete leaves item as it was.
  kc::Status find_status, add_status, modify_status, delete_status;
  std::vector<std::string> calls;

  kc::Found find_generic_password(std::string_view service, std::string_view account) override {
    record("find", service, account);
    if (!find_status.ok()) {
      return {find_status, {}};
    }
    if (!item) {
      // Absence is reported through the status, not an empty payload, so a stored empty value
      // stays distinct from no item.
      return {{kc::errSecItemNotFound, "not found"}, {}};
    }
    return {{}, *item};
  }
  kc::Status add_generic_password(std::string_view service, std::string_view account,
                                  std::span<const std::uint8_t> data) override {
    record("add", service, account);
    if (add_status.ok()) {
      item.emplace(data.begin(), data.end());
    }
    return add_status;
  }
  kc::Status modify_generic_password_data(std::string_view service, std::string_view account,
                                          std::span<const std::uint8_t> data) override {
    record("modify", service, account);
    if (modify_status.ok()) {
      item.emplace(data.begin(), data.end());
    }
    return modify_status;
  }
  kc::Status delete_generic_password(std::string_view service, std::string_view account) override {
    record("delete", service, account);
    if (delete_status.ok()) {
      item.reset();
    }
    return delete_status;
  }

private:
  // Every SecretStore call must address this one service and account pair; a mismatch fails the
  // running test.
  void record(const char* call, std::string_view service, std::string_view account) {
    EXPECT_EQ(service, "app.queltavpn.desktop");
    EXPECT_EQ(account, "account-number");
    calls.emplace_back(call);
  }
};

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override { kc::set_keychain_for_testing(&fake); }
  // Reset to nullptr so no later code reaches this fake after the fixture is destroyed.
  void TearDown() override { kc::set_keychain_for_testing(nullptr); }

  // Also asserts the SecureStore kind, so every detail check covers the kind as well.
  static std::string detail_of(const AppError& error) {
    EXPECT_EQ(error.kind(), AppError::Kind::SecureStore);
    return error.detail();
  }

  // Registered by address in SetUp; tests reset it by assigning FakeKeychain{} in place, which
  // keeps that registered address valid.
  FakeKeychain fake;
};

// A missing item loads as success holding no value, and clear looks it up and, finding nothing,
// never calls delete.
TEST_F(SecretStoreTest, MissingItemIsNoneAndClearsWithoutTouchingAnything) {
  auto loaded = SecretStore::load_number();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(SecretStore::clear().has_value());
  EXPECT_FALSE(fake.item.has_value());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"find", "find"}));
}

// save looks up first, adds when nothing is there and modifies when something is; the text is
// stored as given, spaces included, with no check that it is numeric.
TEST_F(SecretStoreTest, SaveAddsThenReplacesAndLoadReturnsTheTextUnchanged) {
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  ASSERT_TRUE(SecretStore::save_number("  not a number ").has_value());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"find", "add", "find", "modify"}));
  auto loaded = SecretStore::load_number();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, std::optional<std::string>("  not a number "));
}

TEST_F(SecretStoreTest, LoadChecksUtf8) {
  struct Case {
    std::string data;
    bool valid;
  };
  // Empty text, an embedded NUL and multibyte characters pass; bad lead bytes, overlong forms,
  // surrogates and truncated sequences must fail, even after a valid prefix.
  const Case cases[] = {
      {"", true},
      {"1111 2222", true},
      {std::string("12\0"
                   "34",
                   5),
       true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xf0\x9f\x94\x91", true},
      {"\xff\xfe"
       "12",
       false},
      {"\xc0\xaf", false},     // overlong
      {"\xed\xa0\x80", false}, // surrogate
      {"12\xe2\x82", false},   // cut short
      {std::string("\0\x80", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    fake.item = bytes(c.data);
    auto loaded = SecretStore::load_number();
    if (c.valid) {
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(*loaded, std::optional<std::string>(c.data));
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(detail_of(loaded.error()), "Data is not UTF-8 encoded");
    }
  }
}

// The first five rows get "Couldn't access platform secure storage" and the rest "Platform secure
// storage failure"; an empty status message falls back to "error code" with the number.
TEST_F(SecretStoreTest, EveryFailingStatusGetsItsText) {
  struct Row {
    kc::Status status;
    std::string detail;
  };
  const Row rows[] = {
      {{kc::errSecNotAvailable, "Cannot autolaunch D-Bus without X11 $DISPLAY"},
       "Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {{kc::errSecReadOnly, "read-only"}, "Couldn't access platform secure storage: read-only"},
      {{kc::errSecNoSuchKeychain, "no default collection"},
       "Couldn't access platform secure storage: no default collection"},
      {{kc::errSecInvalidKeychain, "gone"}, "Couldn't access platform secure storage: gone"},
      {{kc::errSecNotAvailable, ""}, "Couldn't access platform secure storage: error code -25291"},
      {{kc::kGeneralFailure, "The default collection is locked and was not unlocked"},
       "Platform secure storage failure: The default collection is locked and was not unlocked"},
      {{-25308, ""}, "Platform secure storage failure: error code -25308"},
      {{-25299, "The specified item already exists in the keychain."},
       "Platform secure storage failure: The specified item already exists in the keychain."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detail);
    const auto check = [&](const char* what, auto result) {
      SCOPED_TRACE(what);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(detail_of(result.error()), row.detail);
    };

    // The lookup fails, so load, save and clear all stop there and the stored item survives.
    fake = FakeKeychain{};
    fake.item = bytes("1111222233334444");
    fake.find_status = row.status;
    check("load", SecretStore::load_number());
    check("save, looking up", SecretStore::save_number("5555666677778888"));
    check("clear, looking up", SecretStore::clear());
    EXPECT_EQ(fake.item, bytes("1111222233334444"));

    // An item exists, so save gets past the lookup to modify; its failure is reported and the old
    // value kept.
    fake = FakeKeychain{};
    fake.item = bytes("1111222233334444");
    fake.modify_status = row.status;
    check("save, replacing", SecretStore::save_number("5555666677778888"));
    EXPECT_EQ(fake.item, bytes("1111222233334444"));

    // No item exists, so save reaches add, and nothing is stored when add fails.
    fake = FakeKeychain{};
    fake.add_status = row.status;
    check("save, adding", SecretStore::save_number("5555666677778888"));
    EXPECT_FALSE(fake.item.has_value());
  }
}

// errSecItemNotFound from modify, meaning the item vanished after the lookup, or from add gets its
// own detail rather than the generic failure text.
TEST_F(SecretStoreTest, ItemGoneWhileSavingIsNoMatchingEntry) {
  fake.item = bytes("1111222233334444");
  fake.modify_status = {kc::errSecItemNotFound, "not found"};
  auto saved = SecretStore::save_number("5555666677778888");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(detail_of(saved.error()), "No matching entry found in secure storage");
  EXPECT_EQ(saved.error().message(),
            "secure storage error: No matching entry found in secure storage");

  fake.item.reset();
  fake.add_status = {kc::errSecItemNotFound, "not found"};
  saved = SecretStore::save_number("5555666677778888");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(detail_of(saved.error()), "No matching entry found in secure storage");
}

// A failed delete is reported and leaves the item in place.
TEST_F(SecretStoreTest, ClearReportsAFailedDeletion) {
  fake.item = bytes("1111222233334444");
  fake.delete_status = {kc::kGeneralFailure, "The prompt was dismissed"};
  auto cleared = SecretStore::clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(),
            "secure storage error: Platform secure storage failure: The prompt was dismissed");
  EXPECT_TRUE(fake.item.has_value());

  // Deleted by someone else in between: the item is gone, which is what clear is for.
  fake.delete_status = {kc::errSecItemNotFound, "not found"};
  // errSecItemNotFound from delete counts as success.
  EXPECT_TRUE(SecretStore::clear().has_value());

  // With a success status the item is really removed and delete was the last call made.
  fake.delete_status = {};
  EXPECT_TRUE(SecretStore::clear().has_value());
  EXPECT_FALSE(fake.item.has_value());
  EXPECT_EQ(fake.calls.back(), "delete");
}

} // namespace
} // namespace quelta
