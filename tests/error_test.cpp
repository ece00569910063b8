/*
 * Pins the code string and message of each AppError kind, checks that streaming an error writes
 * its message, and that to_json puts the code first and escapes quotes, backslashes and line
 * breaks in the detail.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quelta {
namespace {

// A kind built with a detail prints its fixed prefix, a colon and a space before it; the empty
// Network detail keeps that trailing space.
TEST(AppError, CodesAndMessagesOfEveryKind) {
  struct Case {
    AppError error;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {AppError::InvalidAccountNumber(), "invalid_account_number", "invalid account number"},
      {AppError::InvalidCredentials(), "invalid_credentials",
       "invalid account number or account not found"},
      {AppError::AccountInactive(), "account_inactive", "account is not active"},
      {AppError::Tunnel("x"), "tunnel_error", "tunnel error: x"},
      {AppError::SecureStore("y"), "secure_store_error", "secure storage error: y"},
      {AppError::Network(""), "network_error", "network error: "},
      {AppError::Service("server not found"), "service_error", "service error: server not found"},
      {AppError::Service("malformed response: error decoding response body"), "service_error",
       "service error: malformed response: error decoding response body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    std::ostringstream text;
    text << c.error;
    EXPECT_EQ(text.str(), c.message);
  }
}

TEST(AppError, ObjectHasCodeFirstAndEscapesTheDetail) {
  EXPECT_EQ(
      AppError::InvalidCredentials().to_json(),
      R"({"code":"invalid_credentials","message":"invalid account number or account not found"})");
  // message() keeps the quote, backslash and line break raw; only to_json escapes them, a line
  // break becoming backslash-n.
  const AppError error = AppError::Tunnel("say \"hi\"\\\nnow");
  EXPECT_EQ(error.message(), "tunnel error: say \"hi\"\\\nnow");
  EXPECT_EQ(error.to_json(),
            R"({"code":"tunnel_error","message":"tunnel error: say \"hi\"\\\nnow"})");
  // serialize gives a two-member object whose first key is code, matching the order of to_json
  // above.
  const auto object = error.serialize();
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin()->key(), "code");
}

} // namespace
} // namespace quelta
