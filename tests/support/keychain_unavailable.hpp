/*
 * Checks that each SecretStore operation fails with the secure storage kind and the not-available
 * message.
 */
#pragma once

#include "secret_store.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quelta::testing_keyring {

inline constexpr std::string_view kNotAvailable =
    "secure storage error: Couldn't access platform secure storage: ";

// Each operation fails with the not-available text and a reason after it.
inline void expect_every_operation_not_available() {
  const auto check = [](const char* what, const AppError& error) {
    SCOPED_TRACE(what);
    EXPECT_EQ(error.kind(), AppError::Kind::SecureStore);
    EXPECT_TRUE(error.message().starts_with(kNotAvailable)) << error;
    // Strictly longer than the prefix, so an error with nothing after it fails.
    EXPECT_GT(error.message().size(), kNotAvailable.size()) << error;
  };
  auto loaded = SecretStore::load_number();
  // A success aborts the helper here, and the remaining operations are not checked.
  ASSERT_FALSE(loaded.has_value());
  check("load", loaded.error());
  auto saved = SecretStore::save_number("1111222233334444");
  ASSERT_FALSE(saved.has_value());
  check("save", saved.error());
  auto cleared = SecretStore::clear();
  ASSERT_FALSE(cleared.has_value());
  check("clear", cleared.error());
}

} // namespace quelta::testing_keyring
