// A locked default collection and no prompter to unlock it (DISPLAY is unset): every call
// that needs the collection unlocked fails at once with a failure status, and nothing changes.
// Run through tests/support/keyring-session; the collection stays locked afterwards.

#include "platform/keychain.hpp"
#include "secret_store.hpp"
#include "support/keychain_support.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

namespace kc = platform;
namespace kr = testing_keyring;

class LockedKeyring : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    kr::require_private_keyring();
    ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
    kr::lock_default_collection();
  }

  static void expect_failure(const AppError& error) {
    EXPECT_EQ(error.kind(), AppError::Kind::SecureStore);
    EXPECT_TRUE(error.detail().starts_with("Platform secure storage failure: ")) << error;
    EXPECT_GT(error.detail().size(), std::string_view("Platform secure storage failure: ").size());
  }
};

TEST_F(LockedKeyring, StoreOperationsFailAndLeaveTheItem) {
  auto loaded = SecretStore::load_number();
  ASSERT_FALSE(loaded.has_value());
  expect_failure(loaded.error());

  auto saved = SecretStore::save_number("5555666677778888");
  ASSERT_FALSE(saved.has_value());
  expect_failure(saved.error());

  auto cleared = SecretStore::clear();
  ASSERT_FALSE(cleared.has_value());
  expect_failure(cleared.error());

  EXPECT_EQ(kr::count_items(), 1);
}

TEST_F(LockedKeyring, AddingFailsWithoutAPrompter) {
  kc::Status added = kc::keychain().add_generic_password(kr::kService, "other-account",
                                                         std::vector<std::uint8_t>{'1', '2'});
  EXPECT_EQ(added.code, kc::kGeneralFailure);
  EXPECT_FALSE(added.message.empty());
  EXPECT_EQ(kr::count_items("other-account"), 0);
}

TEST_F(LockedKeyring, MissingItemNeedsNoUnlocking) {
  EXPECT_EQ(kc::keychain().find_generic_password(kr::kService, "other-account").status.code,
            kc::errSecItemNotFound);
}

} // namespace
} // namespace quelta
