/*
 * Builds the shared command state: two service clients, each from a base URL given or read from
 * the environment, paired with a tunnel controller. A client that cannot be built ends the process
 * instead of returning an error.
 */
#include "commands/state.hpp"

#include "fatal.hpp"

#include <glib.h>

#include <cstdlib>
#include <expected>
#include <utility>

namespace quelta {

namespace {

// Unwraps a built client; on failure its error text becomes the detail after the colon of the
// fatal message.
template <class Client> Client client_or_abort(std::expected<Client, std::string> client) {
  if (!client) {
    fatal("failed to build HTTP client", client.error());
  }
  return std::move(*client);
}

} // namespace

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // Unset, empty and non-UTF-8 values each fall back to the default URL.
  if (value == nullptr || *value == '\0' || !g_utf8_validate(value, -1, nullptr)) {
    return std::string(fallback);
  }
  return std::string(value);
}

AppState AppState::from_env() {
  std::string accounts_url = env_or("QUELTA_API_BASE_URL", kDefaultAccountsBaseUrl);
  std::string relay_url = env_or("QUELTA_RELAY_BASE_URL", kDefaultRelayBaseUrl);
  auto accounts = client_or_abort(AccountsClient::create(std::move(accounts_url)));
  auto relay = client_or_abort(RelayClient::create(std::move(relay_url)));
  return AppState{std::move(accounts), std::move(relay), TunnelController()};
}

// The URLs are used as given, with no environment lookup; the one deadline goes to both clients.
AppState AppState::make(std::string accounts_base_url, std::string relay_base_url,
                        std::chrono::milliseconds deadline, std::filesystem::path config_path,
                        std::vector<std::filesystem::path> tools_candidates) {
  auto accounts = client_or_abort(AccountsClient::create(std::move(accounts_base_url), deadline));
  auto relay = client_or_abort(RelayClient::create(std::move(relay_base_url), deadline));
  return AppState{std::move(accounts), std::move(relay),
                  TunnelController(std::move(config_path), std::move(tools_candidates))};
}

} // namespace quelta
