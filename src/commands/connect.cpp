/*
 * Builds and tears down the WireGuard tunnel. connect_tunnel checks the stored account and
 * confirms the chosen server is still listed. It then draws a fresh X25519 key pair with
 * libsodium, registers the public key with the relay, renders a wg-quick configuration from the
 * private key and the relay's peer answer, and hands that configuration to the tunnel controller
 * together with a record of the connection. disconnect_tunnel takes the tunnel down and then
 * releases the recorded key at the relay. The private key text is held in SecretText, which zeroes
 * it after rendering and again on destruction.
 */
#include "commands/connect.hpp"

#include "commands/account.hpp"
#include "fatal.hpp"
#include "wireguard.hpp"

#include <sodium.h>

#include <array>
#include <mutex>
#include <utility>

namespace quelta {

namespace asio = boost::asio;

namespace {

// sodium_init must succeed before randombytes_buf is used; call_once runs it once per process even
// when several connect tasks race, and a failure ends the process.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      fatal("failed to initialise the secure random source");
    }
  });
}

// Standard base64 with padding: 32 key bytes become 44 characters.
std::string base64_of(const std::array<unsigned char, crypto_scalarmult_BYTES>& bytes) {
  constexpr std::size_t kSize =
      sodium_base64_ENCODED_LEN(crypto_scalarmult_BYTES, sodium_base64_VARIANT_ORIGINAL);
  std::array<char, kSize> text;
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the terminating NUL.
  return std::string(text.data(), kSize - 1);
}

// A text that holds key material: zeroed before its memory is given back.
class SecretText {
public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  // Move assignment is deleted, so overwriting a held key cannot bypass wipe.
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  // Zeroes the bytes in place first, because clear alone would leave the old characters in the
  // buffer.
  void wipe() {
    sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }

private:
  std::string text_;
};

// private_key is the base64 text the configuration needs; public_key is sent to the relay and
// recorded with the tunnel.
struct ClientKeyPair {
  SecretText private_key;
  std::string public_key;
};

// The private key is the drawn bytes as they are; X25519 clamps its own copy for the public key.
ClientKeyPair make_client_key_pair() {
  ensure_sodium();
  std::array<unsigned char, crypto_scalarmult_SCALARBYTES> secret;
  std::array<unsigned char, crypto_scalarmult_BYTES> public_key;
  randombytes_buf(secret.data(), secret.size());
  if (crypto_scalarmult_base(public_key.data(), secret.data()) != 0) {
    fatal("failed to derive the client public key");
  }
  SecretText private_key(base64_of(secret));
  // The raw scalar is zeroed as soon as it is encoded.
  sodium_memzero(secret.data(), secret.size());
  return ClientKeyPair{std::move(private_key), base64_of(public_key)};
}

} // namespace

// Takes the list by value so the match can be moved out rather than copied.
std::optional<Server> find_server_by_id(std::vector<Server> servers, std::string_view id) {
  for (Server& server : servers) {
    if (server.id == id) {
      return std::move(server);
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<TunnelStatus>> connect_tunnel(AppState& state, std::string server_id,
                                                     bool kill_switch) {
  auto auth = co_await authenticate_stored_number(state.accounts);
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  // No stored number is answered like a rejected one, and an inactive account stops before any
  // relay request.
  if (!*auth) {
    co_return std::unexpected(AppError::InvalidCredentials());
  }
  if (!(*auth)->active) {
    co_return std::unexpected(AppError::AccountInactive());
  }
  auto servers = co_await state.relay.list_servers();
  if (!servers) {
    co_return std::unexpected(std::move(servers.error()));
  }
  // Checked against the current list, so a stale selection fails before any key is registered.
  auto server = find_server_by_id(std::move(*servers), server_id);
  if (!server) {
    co_return std::unexpected(AppError::Service("selected server is no longer available"));
  }

  ClientKeyPair keys = make_client_key_pair();
  auto peer = co_await state.relay.connect((*auth)->account_id, server_id, keys.public_key);
  if (!peer) {
    co_return std::unexpected(std::move(peer.error()));
  }
  auto config = render_wg_quick(keys.private_key.view(), *peer, kill_switch);
  // Wiped before the result is checked, so the key text is dropped on both paths.
  keys.private_key.wipe();
  if (!config) {
    co_return std::unexpected(std::move(config.error()));
  }

  // server_id and the public key are moved here, after their last use in the relay request.
  ActiveTunnel tunnel{std::move(server_id), std::move(server->name), std::move(keys.public_key),
                      std::move(peer->assigned_ip)};
  auto up = state.tunnel.up(std::move(*config), std::move(tunnel));
  if (!up) {
    co_return std::unexpected(std::move(up.error()));
  }
  co_return state.tunnel.status();
}

asio::awaitable<Result<TunnelStatus>> disconnect_tunnel(AppState& state) {
  // Read before down, so the server and key are still known for the release that follows.
  auto recorded = state.tunnel.current();
  auto down = state.tunnel.down();
  if (!down) {
    co_return std::unexpected(std::move(down.error()));
  }
  if (recorded) {
    // Best effort: the tunnel is down either way, so the release's outcome changes nothing.
    (void)co_await state.relay.disconnect(std::move(recorded->server_id),
                                          std::move(recorded->client_public_key));
  }
  co_return state.tunnel.status();
}

} // namespace quelta
