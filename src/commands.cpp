/*
 * Implements the page's commands. dispatch_command finds the call's name in kCommands.
 * set_vpn_state is answered at once on the calling thread, and every other command is spawned as a
 * detached coroutine on the context's executor. There run_command reads the call's arguments,
 * awaits the matching operation and answers through the call's AnswerChannel, with both rejections
 * and results sent as JSON text. The operations combine the accounts and relay clients and the
 * tunnel controller held in AppState with the account number kept by SecretStore. connect_tunnel
 * draws a fresh X25519 key pair on every call and keeps the private half in SecretText only until
 * the wg-quick configuration is rendered.
 */
#include "commands.hpp"

#include "fatal.hpp"

#include "domain.hpp"
#include "secret_store.hpp"
#include "wireguard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_from.hpp>

#include <glib.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <utility>

// g++ 12 mistakes Asio's coroutine-frame allocator for a mismatched new/delete pair once a
// coroutine is inlined into its caller.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quelta {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// ---- start-up ---------------------------------------------------------------------------------

template <class Client> Client client_or_abort(std::expected<Client, std::string> client) {
  // A client that cannot be built ends start-up through fatal instead of yielding a half-built
  // AppState.
  if (!client) {
    fatal("failed to build HTTP client", client.error());
  }
  return std::move(*client);
}

// ---- client key pair --------------------------------------------------------------------------

void ensure_sodium() {
  // call_once runs sodium_init a single time even when several coroutines on the pool draw keys at
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      fatal("failed to initialise the secure random source");
    }
  });
}

std::string base64_of(const std::array<unsigned char, crypto_scalarmult_BYTES>& bytes) {
  // For 32 bytes in the original variant this is 44 characters plus the NUL, 45 in all.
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
  // The source is emptied so that its own destructor has nothing left to wipe. Move assignment is
  // deleted, so the only transfers are by construction.
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  // Zeroes the bytes before clearing. A second call does nothing, because the size is then 0.
  void wipe() {
    sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }

private:
  std::string text_;
};

struct ClientKeyPair {
  SecretText private_key;
  std::string public_key;
};

// The private key is the drawn bytes as they are; X25519 clamps its own copy for the public key.
ClientKeyPair make_client_key_pair() {
  ensure_sodium();
  std::array<unsigned char, crypto_scalarmult_SCALARBYTES> secret;
  std::array<unsigned char, crypto_scalarmult_BYTES> public_key;
  // 32 random bytes. If the public key cannot be derived, the process ends through fatal.
  randombytes_buf(secret.data(), secret.size());
  if (crypto_scalarmult_base(public_key.data(), secret.data()) != 0) {
    fatal("failed to derive the client public key");
  }
  SecretText private_key(base64_of(secret));
  // The raw scalar is zeroed as soon as its base64 copy is held in SecretText.
  sodium_memzero(secret.data(), secret.size());
  return ClientKeyPair{std::move(private_key), base64_of(public_key)};
}

// ---- arguments --------------------------------------------------------------------------------

std::string json_string(std::string_view text) {
  // Rejections are JSON values, so a message leaves as a quoted and escaped JSON string literal.
  return json::serialize(json::string_view(text.data(), text.size()));
}

// invalid_args("login", "number", "x") gives the JSON string "invalid args `number` for command
// `login`: x".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += why;
  return json_string(text);
}

// Names a value in type errors: 5 becomes "integer `5`" and "a" becomes "string \"a\"". A double
// is written with to_chars, whose shortest form fits the 32 characters.
std::string describe_value(const json::value& value) {
  switch (value.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return value.get_bool() ? "boolean `true`" : "boolean `false`";
  case json::kind::int64:
  case json::kind::uint64:
    return "integer `" + json::serialize(value) + "`";
  case json::kind::double_: {
    std::array<char, 32> text;
    auto end = std::to_chars(text.data(), text.data() + text.size(), value.get_double()).ptr;
    return "floating point `" + std::string(text.data(), end) + "`";
  }
  case json::kind::string:
    return "string " + json::serialize(value);
  case json::kind::array:
    return "sequence";
  case json::kind::object:
    return "map";
  }
  return "value";
}

// The member `key` of the call's argument object, or the rejection (a JSON string).
std::expected<const json::value*, std::string> find_arg(const Call& call, std::string_view command,
                                                        std::string_view key) {
  // A bytes payload is refused for any key, before the arguments are looked at.
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.args)) {
    std::string why = "command ";
    why += command;
    why += " expected a value for key ";
    why += key;
    why += " but the IPC call used a bytes payload";
    return std::unexpected(invalid_args(command, key, why));
  }
  const auto& args = std::get<json::value>(call.args);
  // Arguments that are not an object, such as an array or null, are reported as a missing key.
  const json::value* value = args.is_object() ? args.get_object().if_contains(key) : nullptr;
  if (value == nullptr) {
    std::string why = "command ";
    why += command;
    why += " missing required key ";
    why += key;
    return std::unexpected(invalid_args(command, key, why));
  }
  return value;
}

std::expected<std::string, std::string> read_string(const Call& call, std::string_view command,
                                                    std::string_view key) {
  auto value = find_arg(call, command, key);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // For example, login with number 5 is rejected with "invalid type: integer `5`, expected a
  // string".
  if (!(*value)->is_string()) {
    return std::unexpected(invalid_args(
        command, key, "invalid type: " + describe_value(**value) + ", expected a string"));
  }
  return std::string((*value)->get_string());
}

std::expected<bool, std::string> read_bool(const Call& call, std::string_view command,
                                           std::string_view key) {
  auto value = find_arg(call, command, key);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  if (!(*value)->is_bool()) {
    return std::unexpected(invalid_args(
        command, key, "invalid type: " + describe_value(**value) + ", expected a boolean"));
  }
  return (*value)->get_bool();
}

// ---- result bodies ----------------------------------------------------------------------------

template <class T> void answer_with(AnswerChannel& answer, const Result<T>& result) {
  // An error is rejected with AppError's JSON, a void result resolves to "null", and anything else
  // needs a Boost.JSON conversion for T.
  if (!result) {
    answer.reject(result.error().to_json());
    return;
  }
  if constexpr (std::is_void_v<T>) {
    answer.resolve("null");
  } else {
    answer.resolve(json::serialize(json::value_from(*result)));
  }
}

// ---- the commands -----------------------------------------------------------------------------

asio::awaitable<Result<std::optional<StatusResult>>> session_status(AppState& state) {
  // If the number cannot be loaded, that is an error; if no number is stored, the result is an
  // empty optional, meaning signed out.
  auto stored = SecretStore::load_number();
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    co_return std::optional<StatusResult>();
  }
  auto auth = co_await state.accounts.authenticate(std::move(**stored));
  if (!auth) {
    // Only refused credentials mean signed out; any other authentication failure is passed on and
    // leaves the stored number in place.
    if (auth.error().kind() == AppError::Kind::InvalidCredentials) {
      // The service no longer knows the number: forget it, whether or not that works.
      (void)SecretStore::clear();
      co_return std::optional<StatusResult>();
    }
    co_return std::unexpected(std::move(auth.error()));
  }
  // session_from_auth cannot fail, so the status request adds no error path here.
  auto session = co_await session_from_auth(std::move(*auth), state.accounts);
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
  // If this fails the command fails, but the saved number remains and a later session_status tries
  // it again.
  auto auth = co_await state.accounts.authenticate(created->account_number);
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  auto session = co_await session_from_auth(std::move(*auth), state.accounts);
  co_return NewAccountResult{std::move(created->account_number), std::move(session)};
}

asio::awaitable<Result<StatusResult>> login(AppState& state, std::string number) {
  // A malformed number is refused before any request is made.
  auto normalized = normalize_account_number(number);
  if (!normalized) {
    co_return std::unexpected(AppError::InvalidAccountNumber());
  }
  auto auth = co_await state.accounts.authenticate(*normalized);
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  // Unlike create_account, the number is saved only after the service accepts it, and it is saved
  // in its normalized form.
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
  // A failure to clear the stored number is still reported, even though the tunnel step cannot
  // fail the command.
  auto cleared = SecretStore::clear();
  if (!cleared) {
    co_return std::unexpected(std::move(cleared.error()));
  }
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<Server>>> list_servers(AppState& state) {
  co_return co_await state.relay.list_servers();
}

// The tunnel queries are synchronous; the coroutine only wraps their result.
asio::awaitable<Result<TunnelStatus>> tunnel_status(AppState& state) {
  co_return state.tunnel.status();
}

asio::awaitable<Result<std::optional<TunnelStats>>> tunnel_stats(AppState& state) {
  co_return state.tunnel.stats();
}

// Each step returns at the first failure: stored number, authentication, active account, server
// still listed, relay peer, rendered configuration, tunnel up. Having no stored number counts as
// invalid credentials.
asio::awaitable<Result<TunnelStatus>> connect_tunnel(AppState& state, std::string server_id,
                                                     bool kill_switch) {
  auto stored = SecretStore::load_number();
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    co_return std::unexpected(AppError::InvalidCredentials());
  }
  auto auth = co_await state.accounts.authenticate(std::move(**stored));
  if (!auth) {
    co_return std::unexpected(std::move(auth.error()));
  }
  if (!auth->active) {
    co_return std::unexpected(AppError::AccountInactive());
  }
  auto servers = co_await state.relay.list_servers();
  if (!servers) {
    co_return std::unexpected(std::move(servers.error()));
  }
  // The fresh list confirms the server is still offered and supplies its display name.
  auto server = find_server_by_id(std::move(*servers), server_id);
  if (!server) {
    co_return std::unexpected(AppError::Service("selected server is no longer available"));
  }

  // Keys are drawn only once every check has passed, so a refused connect costs no key.
  ClientKeyPair keys = make_client_key_pair();
  auto peer = co_await state.relay.connect(auth->account_id, server_id, keys.public_key);
  if (!peer) {
    co_return std::unexpected(std::move(peer.error()));
  }
  auto config = render_wg_quick(keys.private_key.view(), *peer, kill_switch);
  // The wipe comes before the render result is checked, so the private key is zeroed on both
  // paths; from here on only the configuration carries it.
  keys.private_key.wipe();
  if (!config) {
    co_return std::unexpected(std::move(config.error()));
  }

  // disconnect_tunnel later takes the server id and the client public key from this record to
  // release the peer.
  ActiveTunnel tunnel{std::move(server_id), std::move(server->name), std::move(keys.public_key),
                      std::move(peer->assigned_ip)};
  auto up = state.tunnel.up(std::move(*config), std::move(tunnel));
  if (!up) {
    co_return std::unexpected(std::move(up.error()));
  }
  co_return state.tunnel.status();
}

asio::awaitable<Result<TunnelStatus>> disconnect_tunnel(AppState& state) {
  // Read before down(), so the release below can still name the server and key of the tunnel that
  // was up.
  auto recorded = state.tunnel.current();
  auto down = state.tunnel.down();
  // If down() fails, the command is rejected and the relay is not told.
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

// ---- dispatch ---------------------------------------------------------------------------------

enum class Command {
  SessionStatus,
  CreateAccount,
  Login,
  Logout,
  ListServers,
  TunnelStatus,
  ConnectTunnel,
  DisconnectTunnel,
  TunnelStats,
  SetVpnState,
};

struct CommandName {
  std::string_view name;
  Command command;
};

// Searched in order and the first name that matches wins, so each name must appear only once.
constexpr CommandName kCommands[] = {
    {"session_status", Command::SessionStatus},
    {"create_account", Command::CreateAccount},
    {"login", Command::Login},
    {"logout", Command::Logout},
    {"list_servers", Command::ListServers},
    {"tunnel_status", Command::TunnelStatus},
    {"connect_tunnel", Command::ConnectTunnel},
    {"disconnect_tunnel", Command::DisconnectTunnel},
    {"tunnel_stats", Command::TunnelStats},
    {"set_vpn_state", Command::SetVpnState},
};

// The Call is taken by value, so the call and its answer channel stay in the coroutine frame
// across every await.
asio::awaitable<void> run_command(AppState& state, Call call, Command command) {
  AnswerChannel& answer = *call.answer;
  switch (command) {
  case Command::SessionStatus:
    answer_with(answer, co_await session_status(state));
    break;
  case Command::CreateAccount:
    answer_with(answer, co_await create_account(state));
    break;
  // Argument errors are answered before any network request.
  case Command::Login: {
    auto number = read_string(call, "login", "number");
    if (!number) {
      answer.reject(std::move(number.error()));
      break;
    }
    answer_with(answer, co_await login(state, std::move(*number)));
    break;
  }
  case Command::Logout:
    answer_with(answer, co_await logout(state));
    break;
  case Command::ListServers:
    answer_with(answer, co_await list_servers(state));
    break;
  case Command::TunnelStatus:
    answer_with(answer, co_await tunnel_status(state));
    break;
  case Command::ConnectTunnel: {
    auto server_id = read_string(call, "connect_tunnel", "serverId");
    if (!server_id) {
      answer.reject(std::move(server_id.error()));
      break;
    }
    auto kill_switch = read_bool(call, "connect_tunnel", "killSwitch");
    if (!kill_switch) {
      answer.reject(std::move(kill_switch.error()));
      break;
    }
    answer_with(answer, co_await connect_tunnel(state, std::move(*server_id), *kill_switch));
    break;
  }
  case Command::DisconnectTunnel:
    answer_with(answer, co_await disconnect_tunnel(state));
    break;
  case Command::TunnelStats:
    answer_with(answer, co_await tunnel_stats(state));
    break;
  // dispatch_command answers set_vpn_state itself and never spawns it, so this case only completes
  // the switch.
  case Command::SetVpnState:
    break;
  }
}

// Answered on the dispatching thread with no coroutine. The relaxed store is read by the tray
// animation thread. A missing or non-boolean argument is rejected and the flag is left unchanged.
void set_vpn_state(const VpnFlag& flag, Call& call) {
  auto connected = read_bool(call, "set_vpn_state", "connected");
  if (!connected) {
    call.answer->reject(std::move(connected.error()));
    return;
  }
  flag.value->store(*connected, std::memory_order_relaxed);
  call.answer->resolve("null");
}

} // namespace

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An unset or empty variable, or one that is not valid UTF-8, gives the fallback.
  if (value == nullptr || *value == '\0' || !g_utf8_validate(value, -1, nullptr)) {
    return std::string(fallback);
  }
  return std::string(value);
}

// Production state: the URLs come from the environment or the defaults, with the clients' default
// deadline and a default tunnel controller.
AppState AppState::from_env() {
  std::string accounts_url = env_or("QUELTA_API_BASE_URL", kDefaultAccountsBaseUrl);
  std::string relay_url = env_or("QUELTA_RELAY_BASE_URL", kDefaultRelayBaseUrl);
  auto accounts = client_or_abort(AccountsClient::create(std::move(accounts_url)));
  auto relay = client_or_abort(RelayClient::create(std::move(relay_url)));
  return AppState{std::move(accounts), std::move(relay), TunnelController()};
}

// The same wiring with an explicit deadline, configuration path and tool candidates.
AppState AppState::make(std::string accounts_base_url, std::string relay_base_url,
                        std::chrono::milliseconds deadline, std::filesystem::path config_path,
                        std::vector<std::filesystem::path> tools_candidates) {
  auto accounts = client_or_abort(AccountsClient::create(std::move(accounts_base_url), deadline));
  auto relay = client_or_abort(RelayClient::create(std::move(relay_base_url), deadline));
  return AppState{std::move(accounts), std::move(relay),
                  TunnelController(std::move(config_path), std::move(tools_candidates))};
}

void NewAccountResult::serialize(std::string& out) const {
  out += json::serialize(json::value_from(*this));
}

// The vector is taken by value so the first match can be moved out; if no server has the id, the
// result is empty.
std::optional<Server> find_server_by_id(std::vector<Server> servers, std::string_view id) {
  for (Server& server : servers) {
    if (server.id == id) {
      return std::move(server);
    }
  }
  return std::nullopt;
}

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

// Returns false only for a name not in kCommands. True means the call is answered: set_vpn_state
// already, every other command later from the pool.
bool dispatch_command(const CommandContext& context, Call&& call) {
  for (const CommandName& entry : kCommands) {
    if (entry.name != call.cmd) {
      continue;
    }
    if (entry.command == Command::SetVpnState) {
      set_vpn_state(context.flag, call);
      return true;
    }
    asio::co_spawn(context.executor, run_command(context.state, std::move(call), entry.command),
                   asio::detached);
    return true;
  }
  return false;
}

} // namespace quelta
