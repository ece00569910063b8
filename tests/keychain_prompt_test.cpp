// A locked default collection and a prompter that is there but never answers: the call gives
// up once its prompt allowance is spent. Run through tests/support/keyring-session, on its own:
// gnome-keyring-daemon may abort once the silent prompter goes away after a dismissed prompt.

#include "platform/keychain.hpp"
#include "secret_store.hpp"
#include "support/keychain_silent_owner.hpp"
#include "support/keychain_support.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

namespace kc = platform;
namespace kr = testing_keyring;

TEST(UnansweredPrompt, FindGivesUpWhenThePromptAllowanceIsSpent) {
  kr::require_private_keyring();
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  kr::lock_default_collection();

  kr::SilentOwner prompter("org.gnome.keyring.SystemPrompter");
  kc::SecretServiceKeychain keychain({std::chrono::seconds(20), std::chrono::milliseconds(500)});
  kc::Found found = keychain.find_generic_password(kr::kService, kr::kAccount);
  EXPECT_EQ(found.status.code, kc::kGeneralFailure);
  EXPECT_EQ(found.status.message,
            "The prompt to unlock the default collection was not answered in time");
  EXPECT_TRUE(found.data.empty());
}

} // namespace
} // namespace quelta
