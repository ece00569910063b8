// A session bus without a Secret Service, and one whose Secret Service never answers. Run
// inside `dbus-run-session --config-file=tests/keychain_bus.conf`, where nothing is started
// on demand, with DISPLAY unset.

#include "platform/keychain.hpp"
#include "support/keychain_silent_owner.hpp"
#include "support/keychain_unavailable.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

namespace kc = platform;

TEST(NoSecretService, EveryOperationIsNotAvailable) {
  testing_keyring::expect_every_operation_not_available();
}

TEST(HangingSecretService, EveryCallGivesUpInTime) {
  // The Secret Service bus name is held by an owner that gives no replies, so each call waits
  // until its time allowance runs out.
  testing_keyring::SilentOwner hanging("org.freedesktop.secrets");
  // Both allowances are 300 ms, which keeps the four calls below short instead of letting them
  // hang.
  kc::SecretServiceKeychain keychain(
      {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  const std::vector<std::uint8_t> data{'1', '2'};
  const std::string service(SecretStore::kService);
  const std::string account(SecretStore::kAccount);

  // All four operations run first and are then checked in one loop, so every one must report the
  // same code and the same message.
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

  // The test keychain is installed only for this one load and reset to nullptr straight after, so
  // the override does not outlive the call.
  kc::set_keychain_for_testing(&keychain);
  auto loaded = SecretStore::load_number();
  kc::set_keychain_for_testing(nullptr);
  ASSERT_FALSE(loaded.has_value());
  // SecretStore wraps the keychain's message inside its own two prefixes.
  EXPECT_EQ(loaded.error().message(), "secure storage error: Couldn't access platform secure "
                                      "storage: The Secret Service did not answer in time");
}

} // namespace
} // namespace quelta
