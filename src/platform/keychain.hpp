#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelta::platform {

// Generic passwords addressed by service and account in the user's default collection, with
// Keychain-style status codes so that callers can be written as against the Keychain.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecReadOnly = -25292;
inline constexpr OSStatus errSecNoSuchKeychain = -25294;
inline constexpr OSStatus errSecInvalidKeychain = -25295;
inline constexpr OSStatus errSecItemNotFound = -25300;
// Every failure that none of the codes above describes.
inline constexpr OSStatus kGeneralFailure = -2070;

struct Status {
  OSStatus code = errSecSuccess;
  // The system's text for a failing code; empty when it has none.
  std::string message;

  bool ok() const { return code == errSecSuccess; }
};

struct Found {
  Status status;
  // The item's secret exactly as stored, when the status is success.
  std::vector<std::uint8_t> data;
};

// The system's text for a status, or none.
std::optional<std::string> copy_error_message(const Status& status);

class KeychainBackend {
public:
  virtual ~KeychainBackend() = default;

  virtual Found find_generic_password(std::string_view service, std::string_view account) = 0;
  virtual Status add_generic_password(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) = 0;
  virtual Status modify_generic_password_data(std::string_view service, std::string_view account,
                                              std::span<const std::uint8_t> data) = 0;
  virtual Status delete_generic_password(std::string_view service, std::string_view account) = 0;
};

// The Secret Service through libsecret. Every call, from any thread, is carried out on a thread
// of its own, over the one session kept while the service that it was opened with owns the name,
// so a service that went away or changed hands since is never asked through a stale one; the
// item itself is looked up anew by every call. A call is
// given up when the service does not answer within `answer`, or a prompt (unlocking the
// collection) is not answered within `prompt`: a hanging bus or a missing prompter ends in a
// failing status.
class SecretServiceKeychain final : public KeychainBackend {
public:
  struct Limits {
    std::chrono::milliseconds answer;
    std::chrono::milliseconds prompt;
  };
  // `answer` matches the D-Bus reply timeout; `prompt` leaves a person time to type.
  static constexpr Limits kDefaultLimits{std::chrono::seconds(25), std::chrono::seconds(120)};

  explicit SecretServiceKeychain(Limits limits = kDefaultLimits) : limits_(limits) {}

  Found find_generic_password(std::string_view service, std::string_view account) override;
  Status add_generic_password(std::string_view service, std::string_view account,
                              std::span<const std::uint8_t> data) override;
  Status modify_generic_password_data(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) override;
  Status delete_generic_password(std::string_view service, std::string_view account) override;

private:
  Limits limits_;
};

// The backend the program uses: the Secret Service, unless a test has put another in place.
KeychainBackend& keychain();
// Tests only. nullptr puts the Secret Service back.
void set_keychain_for_testing(KeychainBackend* backend);

} // namespace quelta::platform
