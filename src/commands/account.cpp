/*
 * Implements the account commands on top of the accounts service client and the secret store that
 * holds the account number. Each command authenticates a number (stored, newly issued or typed in)
 * and turns that authentication into a session record through session_from_auth, which adds the
 * last payment date from a status request. Service and store errors are passed up as Result
 * errors, except in the steps whose outcome is discarded. The stored number is the state these
 * commands share: create_account and login write it, session_status clears it when the service
 * rejects it, and logout clears it.
 */
#include "commands/account.hpp"

#include "domain.hpp"
#include "json_write.hpp"
#include "secret_store.hpp"

#include <utility>

namespace quelta {

namespace asio = boost::asio;

void NewAccountResult::serialize(std::string& out) const {
  append_json(out, *this);
}

// Only the payment date is taken from the status answer; the id, validity and active flag come
// from auth.
asio::awaitable<StatusResult> session_from_auth(AuthResult auth, const AccountsClient& accounts) {
  auto status = co_await accounts.status(auth.account_id);
  // A failed status request only costs the payment date; the rest comes from the authentication.
  std::optional<std::string> last_payment_at;
  if (status) {
    last_payment_at = std::move(status->last_payment_at);
  }
  co_return StatusResult{std::move(auth.account_id), std::move(auth.valid_until), auth.active,
                         std::move(last_payment_at)};
}

// Three outcomes: a store read error, an empty optional when no number is stored (no request is
// made), or the service's answer to the stored number, including a rejection.
asio::awaitable<Result<std::optional<AuthResult>>>
authenticate_stored_number(const AccountsClient& accounts) {
  auto stored = SecretStore::load_number();
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    co_return std::optional<AuthResult>();
  }
  auto auth = co_await accounts.authenticate(std::move(**stored));
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  co_return std::optional<AuthResult>(std::move(*auth));
}

// A missing number and a number the service rejects both answer as no session; any other failure,
// such as a network error, keeps the number and is passed up.
asio::awaitable<Result<std::optional<StatusResult>>> session_status(AppState& state) {
  auto auth = co_await authenticate_stored_number(state.accounts);
  if (!auth) {
    if (auth.error().kind() == AppError::Kind::InvalidCredentials) {
      // The service no longer knows the number: forget it, whether or not that works.
      (void)SecretStore::clear();
      co_return std::optional<StatusResult>();
    }
    co_return std::unexpected(std::move(auth.error()));
  }
  if (!*auth) {
    co_return std::optional<StatusResult>();
  }
  auto session = co_await session_from_auth(std::move(**auth), state.accounts);
  co_return std::optional<StatusResult>(std::move(session));
}

asio::awaitable<Result<NewAccountResult>> create_account(AppState& state) {
  auto created = co_await state.accounts.create_account();
  if (!created) {
    co_return std::unexpected(std::move(created.error()));
  }
  // Stored first, so that an issued number survives a failed authentication.
  auto saved = SecretStore::save_number(created->account_number);
  if (!saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // If this fails, the number is already stored, so a later session_status can still authenticate
  // it.
  auto auth = co_await state.accounts.authenticate(created->account_number);
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  auto session = co_await session_from_auth(std::move(*auth), state.accounts);
  co_return NewAccountResult{std::move(created->account_number), std::move(session)};
}

asio::awaitable<Result<StatusResult>> login(AppState& state, std::string number) {
  // Malformed input is rejected before any request, and only the normalized form is sent and
  // stored.
  auto normalized = normalize_account_number(number);
  if (!normalized) {
    co_return std::unexpected(AppError::InvalidAccountNumber());
  }
  auto auth = co_await state.accounts.authenticate(*normalized);
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  // Saved only after the service has accepted it, so a wrong number never replaces the stored one.
  auto saved = SecretStore::save_number(*normalized);
  if (!saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  auto session = co_await session_from_auth(std::move(*auth), state.accounts);
  co_return session;
}

asio::awaitable<Result<void>> logout(AppState& state) {
  // Signing out must work even when the tunnel cannot be taken down.
  (void)state.tunnel.down();
  // A failure to clear the store is the only error logout reports.
  auto cleared = SecretStore::clear();
  if (!cleared) {
    co_return std::unexpected(std::move(cleared.error()));
  }
  co_return Result<void>();
}

} // namespace quelta
