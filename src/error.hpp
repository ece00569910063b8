#pragma once

#include <boost/json/object.hpp>

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace quelta {

// The one error type of the native side. The kinds, their order, codes and messages are part
// of what the page relies on.
class AppError {
public:
  enum class Kind {
    InvalidAccountNumber,
    InvalidCredentials,
    AccountInactive,
    Tunnel,
    SecureStore,
    Network,
    Service,
  };

  static AppError InvalidAccountNumber() { return AppError(Kind::InvalidAccountNumber, {}); }
  static AppError InvalidCredentials() { return AppError(Kind::InvalidCredentials, {}); }
  static AppError AccountInactive() { return AppError(Kind::AccountInactive, {}); }
  static AppError Tunnel(std::string detail) { return AppError(Kind::Tunnel, std::move(detail)); }
  static AppError SecureStore(std::string detail) {
    return AppError(Kind::SecureStore, std::move(detail));
  }
  static AppError Network(std::string detail) { return AppError(Kind::Network, std::move(detail)); }
  static AppError Service(std::string detail) { return AppError(Kind::Service, std::move(detail)); }

  Kind kind() const { return kind_; }
  // Empty for the first three kinds.
  const std::string& detail() const { return detail_; }

  std::string_view code() const;
  std::string message() const;
  // {"code":…,"message":…}, "code" first.
  boost::json::object serialize() const;
  // The same object as compact JSON text.
  std::string to_json() const;

  friend std::ostream& operator<<(std::ostream& out, const AppError& error);
  friend bool operator==(const AppError&, const AppError&) = default;

private:
  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <class T> using Result = std::expected<T, AppError>;

} // namespace quelta
