// SecretStore and the keychain layer against a real gnome-keyring-daemon; run through
// tests/support/keyring-session.

#include "platform/keychain.hpp"
#include "secret_store.hpp"
#include "support/keychain_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quelta {
namespace {

namespace kc = platform;
namespace kr = testing_keyring;

// A failed load is reported through EXPECT_TRUE and then turns into nullopt through value_or, so
// an error shows up as a test failure instead of an exception.
std::optional<std::string> stored_number() {
  auto number = SecretStore::load_number();
  EXPECT_TRUE(number.has_value()) << number.error();
  return number.value_or(std::nullopt);
}

// What another program does to the item in place: a new secret, nothing else.
void replace_secret_as_other_client(std::string_view data) {
  GError* error = nullptr;
  // The item is looked up by the same service and account attributes that SecretStore stores
  // under.
  const glib::HashTable attributes(secret_attributes_build(
      kr::any_schema(), "service", kr::kService, "account", kr::kAccount, nullptr));
  GList* found = secret_service_search_sync(nullptr, kr::any_schema(), attributes.get(),
                                            SECRET_SEARCH_ALL, nullptr, &error);
  ASSERT_NE(found, nullptr) << kr::take_message(error);
  // Exactly one match is required, so the replacement below touches the single item that
  // SecretStore saved.
  ASSERT_EQ(g_list_length(found), 1u);
  const glib::Object<SecretItem> item(SECRET_ITEM(found->data));
  // The wrapper keeps the item's reference; g_list_free releases only the list cells, not the
  // items they point to.
  g_list_free(found);
  // Only the secret is replaced, as text/plain; the item's label and attributes stay as they were.
  const kr::SecretValueOwner value(
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  const gboolean set = secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error);
  ASSERT_TRUE(set) << kr::take_message(error);
}

// Another program storing under the program's service and account, each item told apart from
// the others by an attribute of its own (secret-tool replaces an item whose attributes all match).
void store_with_secret_tool(std::string_view number, const char* note) {
  GError* error = nullptr;
  // The note attribute gives each call a distinct attribute set, so a second store adds a new item
  // instead of replacing the first; stdin and stderr are piped so the number can be written in and
  // the errors read back.
  const glib::Object<GSubprocess> tool(g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error, "secret-tool", "store", "--label=Stored elsewhere", "service", kr::kService,
      "account", kr::kAccount, "note", note, nullptr));
  ASSERT_NE(tool, nullptr) << "secret-tool (libsecret-tools): " << kr::take_message(error);
  gchar* errors = nullptr;
  const std::string input(number);
  // The number is written to secret-tool's standard input, which is then closed; the call waits
  // for the process to end and collects its stderr in errors.
  const gboolean done =
      g_subprocess_communicate_utf8(tool.get(), input.c_str(), nullptr, nullptr, &errors, &error);
  const glib::Text error_output(errors);
  EXPECT_TRUE(done) << kr::take_message(error);
  // Success requires a normal exit with status 0; otherwise whatever secret-tool wrote to stderr
  // is shown.
  EXPECT_TRUE(g_subprocess_get_if_exited(tool.get()) &&
              g_subprocess_get_exit_status(tool.get()) == 0)
      << (error_output ? error_output.get() : "");
}

class KeyringSession : public ::testing::Test {
protected:
  // The private keyring is checked once per suite, and every test starts with no items because
  // SetUp removes them.
  static void SetUpTestSuite() { kr::require_private_keyring(); }
  void SetUp() override { kr::remove_items(); }
};

// Clearing when there is no item succeeds and must not leave an empty item behind.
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
  // The leading and inner spaces must survive both in the keyring and on load, so the number is
  // stored exactly as given, in the same single item.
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
  // The length 4 keeps the embedded NUL byte; the load fails with an error instead of returning
  // the bytes as text.
  kr::store_as_other_client(std::string("\xff\xfe\x00\x31", 4), "Not ours");
  auto loaded = SecretStore::load_number();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "secure storage error: Data is not UTF-8 encoded");
}

// The item carries a label of its own, so the lookup goes by attributes alone, and the save below
// updates that item instead of adding a second one.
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

// Each step changes the keyring behind SecretStore's back; the next load must see the change,
// which shows that loads do not cache earlier results.
TEST_F(KeyringSession, EveryLoadSeesWhatAnotherClientDidMeanwhile) {
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  EXPECT_EQ(stored_number(), std::optional<std::string>("1111222233334444"));

  replace_secret_as_other_client("2222333344445555");
  EXPECT_EQ(stored_number(), std::optional<std::string>("2222333344445555"));

  kr::remove_items();
  EXPECT_EQ(stored_number(), std::optional<std::string>());

  kr::store_as_other_client("3333444455556666", "Another item");
  EXPECT_EQ(stored_number(), std::optional<std::string>("3333444455556666"));
}

// The Keychain holds one item per service and account; the Secret Service may hold several.
TEST_F(KeyringSession, SeveralItemsOfAnotherClientActAsOne) {
  const std::string one = "1111000011110000";
  const std::string two = "2222000022220000";
  // Rebuilds the same state each time: no items, then two items under the same service and
  // account, told apart only by their notes.
  const auto two_items = [&] {
    kr::remove_items();
    store_with_secret_tool(one, "one");
    store_with_secret_tool(two, "two");
    ASSERT_EQ(kr::count_items(), 2);
  };

  two_items();
  const auto loaded = stored_number();
  // Which of the two items is returned is not fixed, but the next three loads must return the same
  // one.
  ASSERT_TRUE(loaded == one || loaded == two) << loaded.value_or("none");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stored_number(), loaded);
  }
  // A single clear must remove both items.
  ASSERT_TRUE(SecretStore::clear().has_value());
  EXPECT_EQ(kr::count_items(), 0);
  EXPECT_EQ(stored_number(), std::nullopt);

  two_items();
  // A save over two items must leave exactly one item holding the new number.
  ASSERT_TRUE(SecretStore::save_number("3333000033330000").has_value());
  EXPECT_EQ(kr::count_items(), 1);
  EXPECT_EQ(kr::read_item(), std::optional<std::string>("3333000033330000"));
  EXPECT_EQ(stored_number(), std::optional<std::string>("3333000033330000"));
}

// Commands reach the store from several worker threads at once.
TEST_F(KeyringSession, CallsFromManyThreadsAtOnce) {
  // Thread 0 saves at i = 0, 5, 10, 15 and 20, writing second at 0, 10 and 20 and first at 5 and
  // 15; its other 20 iterations and all 125 iterations of threads 1 to 5 load, 145 loads in all.
  ASSERT_TRUE(SecretStore::save_number("1111222233334444").has_value());
  const std::string first = "1111222233334444";
  const std::string second = "5555666677778888";
  // Atomic because all six threads may increment it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t == 0 && i % 5 == 0) {
          if (!SecretStore::save_number(i % 10 == 0 ? second : first)) {
            ++wrong;
          }
          continue;
        }
        auto number = SecretStore::load_number();
        // A load counts as wrong when it errors, finds no item, or returns anything other than the
        // two numbers, such as a mixed or partial value.
        if (!number || !*number || (**number != first && **number != second)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Concurrent saves must not have created a duplicate item.
  EXPECT_EQ(kr::count_items(), 1);
}

TEST_F(KeyringSession, LayerAddressesOneServiceAndAccount) {
  kc::KeychainBackend& keychain = kc::keychain();
  // The bytes include a zero and 0xff, so the layer must round-trip raw bytes rather than text.
  const std::vector<std::uint8_t> data{'4', '2', 0, 0xff};

  // Before anything has been added, find, modify and delete all report errSecItemNotFound.
  EXPECT_EQ(keychain.find_generic_password(kr::kService, kr::kAccount).status.code,
            kc::errSecItemNotFound);
  EXPECT_EQ(keychain.modify_generic_password_data(kr::kService, kr::kAccount, data).code,
            kc::errSecItemNotFound);
  EXPECT_EQ(keychain.delete_generic_password(kr::kService, kr::kAccount).code,
            kc::errSecItemNotFound);

  kc::Status added = keychain.add_generic_password(kr::kService, kr::kAccount, data);
  ASSERT_TRUE(added.ok()) << added.message;
  // An item with the same service but another account must be neither found nor deleted by the
  // calls below.
  kr::store_as_other_client("unrelated", "Other account", "other-account");

  kc::Found found = keychain.find_generic_password(kr::kService, kr::kAccount);
  ASSERT_TRUE(found.status.ok()) << found.status.message;
  EXPECT_EQ(found.data, data);

  kc::Status deleted = keychain.delete_generic_password(kr::kService, kr::kAccount);
  ASSERT_TRUE(deleted.ok()) << deleted.message;
  EXPECT_EQ(kr::count_items(), 0);
  // The item under the other account survives the delete untouched.
  EXPECT_EQ(kr::read_item("other-account"), std::optional<std::string>("unrelated"));
  kr::remove_items("other-account");
}

} // namespace
} // namespace quelta
