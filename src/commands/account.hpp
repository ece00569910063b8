#pragma once

// The account commands: session_status, create_account, login, logout.

#include "commands/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace quelta {

// What create_account answers: the number as the service issued it, and its session.
struct NewAccountResult {
  std::string account_number;
  StatusResult session;

  // Appends {"account_number":…,"session":{…}}.
  void serialize(std::string& out) const;
};
BOOST_DESCRIBE_STRUCT(NewAccountResult, (), (account_number, session))

// Turns a successful authentication into the page's session record; never fails.
boost::asio::awaitable<StatusResult> session_from_auth(AuthResult auth,
                                                       const AccountsClient& accounts);

// The stored account number, authenticated as it is; none when no number is stored.
boost::asio::awaitable<Result<std::optional<AuthResult>>>
authenticate_stored_number(const AccountsClient& accounts);

boost::asio::awaitable<Result<std::optional<StatusResult>>> session_status(AppState& state);
boost::asio::awaitable<Result<NewAccountResult>> create_account(AppState& state);
boost::asio::awaitable<Result<StatusResult>> login(AppState& state, std::string number);
boost::asio::awaitable<Result<void>> logout(AppState& state);

} // namespace quelta
