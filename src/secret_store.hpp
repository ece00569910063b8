#pragma once

#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quelta {

// The account number between runs, as one generic-password item of the user's default
// collection. Stateless: every call opens the entry afresh.
struct SecretStore {
  static constexpr std::string_view kService = "app.queltavpn.desktop";
  static constexpr std::string_view kAccount = "account-number";

  static Result<std::optional<std::string>> load_number();
  static Result<void> save_number(std::string_view number);
  static Result<void> clear();

private:
  // The address of the one item; held only for the length of an operation.
  struct Entry {
    std::string_view service;
    std::string_view account;
  };
  static Result<Entry> entry();
};

} // namespace quelta
