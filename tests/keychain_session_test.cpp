// SecretStore and the keychain layer against a real gnome-keyring-daemon; run through
// tests/support/keyring-session.

#include "keychain_support.hpp"
#include "platform/keychain.hpp"
#include "secret_store.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

namespace kc = platform;
namespace kr = testing_keyring;

class KeyringSession : public ::testing::Test {
protected:
  static void SetUpTestSuite() { kr::require_private_keyring(); }
  void SetUp() override { kr::remove_items(); }
};

TEST_F(KeyringSession, NoItemLoadsNoneAndClearCreatesNothing) {
  auto loaded = SecretStore::load_number();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  auto cleared = SecretStore::clear();
  EXPECT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(kr::count_items(), 0);
}

TEST_F(KeyringSession, SecondSaveReplacesTheFirstInTheSameItem) {
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  auto saved = SecretStore::save_number("  0000 1111 2222 3333");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(kr::count_items(), 1);
  EXPECT_EQ(kr::read_item(), std::optional<std::string>("  0000 1111 2222 3333"));
  auto loaded = SecretStore::load_number();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, std::optional<std::string>("  0000 1111 2222 3333"));
}

TEST_F(KeyringSession, ClearRemovesTheItem) {
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  auto cleared = SecretStore::clear();
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(kr::count_items(), 0);
  auto loaded = SecretStore::load_number();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(KeyringSession, ItemOfAnotherClientWithBytesThatAreNotUtf8) {
  kr::store_as_other_client(std::string("\xff\xfe\x00\x31", 4), "Not ours");
  auto loaded = SecretStore::load_number();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "secure storage error: Data is not UTF-8 encoded");
}

TEST_F(KeyringSession, ItemIsFoundByServiceAndAccountWhateverItsLabel) {
  kr::store_as_other_client("9999888877776666", "Some label of its own");
  auto loaded = SecretStore::load_number();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, std::optional<std::string>("9999888877776666"));

  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  EXPECT_EQ(kr::count_items(), 1);
  EXPECT_EQ(kr::read_item(), std::optional<std::string>("1111222233334444"));

  ASSERT_TRUE(SecretStore::clear().has_value());
  EXPECT_EQ(kr::count_items(), 0);
}

TEST_F(KeyringSession, LayerAddressesOneServiceAndAccount) {
  kc::KeychainBackend& keychain = kc::keychain();
  const std::vector<std::uint8_t> data{'4', '2', 0, 0xff};

  EXPECT_EQ(keychain.find_generic_password(kr::kService, kr::kAccount).status.code,
            kc::errSecItemNotFound);
  EXPECT_EQ(keychain.modify_generic_password_data(kr::kService, kr::kAccount, data).code,
            kc::errSecItemNotFound);
  EXPECT_EQ(keychain.delete_generic_password(kr::kService, kr::kAccount).code,
            kc::errSecItemNotFound);

  kc::Status added = keychain.add_generic_password(kr::kService, kr::kAccount, data);
  ASSERT_TRUE(added.ok()) << added.message;
  kr::store_as_other_client("unrelated", "Other account", "other-account");

  kc::Found found = keychain.find_generic_password(kr::kService, kr::kAccount);
  ASSERT_TRUE(found.status.ok()) << found.status.message;
  EXPECT_EQ(found.data, data);

  kc::Status deleted = keychain.delete_generic_password(kr::kService, kr::kAccount);
  ASSERT_TRUE(deleted.ok()) << deleted.message;
  EXPECT_EQ(kr::count_items(), 0);
  EXPECT_EQ(kr::read_item("other-account"), std::optional<std::string>("unrelated"));
  kr::remove_items("other-account");
}

} // namespace
} // namespace quelta
