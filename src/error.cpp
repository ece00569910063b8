/*
 * Turns an AppError into its stable code and page message, and into a JSON object holding both.
 * Each kind's text comes from one table.
 */
#include "error.hpp"

#include <boost/json/serialize.hpp>

namespace quelta {

namespace {

struct KindText {
  std::string_view code;
  std::string_view message; // the whole message, or the prefix before the detail
};

// Indexed by Kind's value, so rows must stay in the enum's order; the last four messages end in ":
// " to take the detail.
constexpr KindText kKinds[] = {
    {"invalid_account_number", "invalid account number"},
    {"invalid_credentials", "invalid account number or account not found"},
    {"account_inactive", "account is not active"},
    {"tunnel_error", "tunnel error: "},
    {"secure_store_error", "secure storage error: "},
    {"network_error", "network error: "},
    {"service_error", "service error: "},
};

const KindText& text_of(AppError::Kind kind) {
  return kKinds[static_cast<int>(kind)];
}

} // namespace

std::string_view AppError::code() const {
  return text_of(kind_).code;
}

std::string AppError::message() const {
  std::string out(text_of(kind_).message);
  // Tunnel and every kind after it append the detail, e.g. Network("timeout") gives "network
  // error: timeout".
  if (kind_ >= Kind::Tunnel) {
    out += detail_;
  }
  return out;
}

boost::json::object AppError::serialize() const {
  boost::json::object object;
  object["code"] = code();
  object["message"] = message();
  return object;
}

std::string AppError::to_json() const {
  return boost::json::serialize(serialize());
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  return out << error.message();
}

} // namespace quelta
