/*
 * Keeps the account number in the platform keychain as the one generic-password item named by
 * kService and kAccount. Each call first looks the item up. Loading turns a missing item into an
 * empty result, saving modifies an existing item or adds a new one, and clearing deletes it. Other
 * keychain statuses become SecureStore errors through storage_error, which picks the message from
 * the status code.
 */
#include "secret_store.hpp"

#include "platform/keychain.hpp"

#include <glib.h>

#include <cstdint>
#include <span>

namespace quelta {

namespace {

namespace kc = platform;

AppError storage_error(const kc::Status& status) {
  // Uses the keychain's own message for the code when one is available, otherwise "error code"
  // followed by the number.
  const std::string text =
      kc::copy_error_message(status).value_or("error code " + std::to_string(status.code));
  switch (status.code) {
  case kc::errSecNotAvailable:
  case kc::errSecReadOnly:
  case kc::errSecNoSuchKeychain:
  case kc::errSecInvalidKeychain:
    return AppError::SecureStore("Couldn't access platform secure storage: " + text);
  case kc::errSecItemNotFound:
    return AppError::SecureStore("No matching entry found in secure storage");
  default:
    return AppError::SecureStore("Platform secure storage failure: " + text);
  }
}

// NUL is valid UTF-8, but g_utf8_validate_len stops at it, so each run between NULs is checked.
bool is_utf8(std::span<const std::uint8_t> data) {
  const auto* text = reinterpret_cast<const gchar*>(data.data());
  std::size_t start = 0;
  // i runs up to the size inclusive, so the last run is checked too. For example, the bytes a, b,
  // NUL, c, d are checked as the runs [0,2) and [3,5), and empty data as one empty run.
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == 0) {
      if (!g_utf8_validate_len(text + start, i - start, nullptr)) {
        return false;
      }
      start = i + 1;
    }
  }
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

Result<std::optional<std::string>> SecretStore::load_number() {
  kc::Found found = kc::keychain().find_generic_password(kService, kAccount);
  if (found.status.code == kc::errSecItemNotFound) {
    return std::optional<std::string>();
  }
  if (!found.status.ok()) {
    return std::unexpected(storage_error(found.status));
  }
  if (!is_utf8(found.data)) {
    return std::unexpected(AppError::SecureStore("Data is not UTF-8 encoded"));
  }
  // The bytes are copied as they are, NULs included.
  return std::optional<std::string>(std::in_place, found.data.begin(), found.data.end());
}

Result<void> SecretStore::save_number(std::string_view number) {
  kc::KeychainBackend& keychain = kc::keychain();
  const kc::Found found = keychain.find_generic_password(kService, kAccount);
  kc::Status status;
  if (found.status.ok()) {
    status = keychain.modify_generic_password_data(kService, kAccount, bytes_of(number));
  } else if (found.status.code == kc::errSecItemNotFound) {
    status = keychain.add_generic_password(kService, kAccount, bytes_of(number));
  } else {
    // A lookup failure other than a missing item is reported as it is, and nothing is written.
    status = found.status;
  }
  if (!status.ok()) {
    return std::unexpected(storage_error(status));
  }
  return {};
}

Result<void> SecretStore::clear() {
  kc::KeychainBackend& keychain = kc::keychain();
  const kc::Found found = keychain.find_generic_password(kService, kAccount);
  if (found.status.ok()) {
    // A deletion that failed must not pass for a sign-out: the number would still be there.
    const kc::Status deleted = keychain.delete_generic_password(kService, kAccount);
    // An item that is already gone when deletion runs counts as cleared.
    if (!deleted.ok() && deleted.code != kc::errSecItemNotFound) {
      return std::unexpected(storage_error(deleted));
    }
    return {};
  }
  if (found.status.code == kc::errSecItemNotFound) {
    return {};
  }
  return std::unexpected(storage_error(found.status));
}

} // namespace quelta
