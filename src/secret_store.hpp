#pragma once

#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quelta {

// The account number between runs, as one generic-password item of the user's default
// collection. Stateless: every call asks the keychain afresh.
struct SecretStore {
  static constexpr std::string_view kService = "app.queltavpn.desktop";
  static constexpr std::string_view kAccount = "account-number";

  static Result<std::optional<std::string>> load_number();
  static Result<void> save_number(std::string_view number);
  static Result<void> clear();
};

} // namespace quelta
