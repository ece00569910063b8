/*
 * Runs the demo's accounts and relay HTTP APIs from one Services object shared by both servers'
 * threads, so each handler that touches accounts, peers or the store locks mutex_ first.
 * add_account keeps accounts_ (by id) and by_number_ (number to id) in step, created_ lists the
 * ids the store holds, and save_created rewrites the file after each creation. When use_peer was
 * called, connect and disconnect add and remove the client's key on the real peer through wg_set
 * and run_quietly.
 */
#include "services.hpp"

#include "domain.hpp"

#include <boost/json.hpp>
#include <sodium.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace demo {

namespace json = boost::json;

namespace {

// The sixteenth digit that the program's own account-number rule accepts after these fifteen.
std::string with_check_digit(const std::string& first15) {
  // Tries '0' upward and returns the first digit the rule accepts; the result is empty only if it
  // accepts none.
  for (char d = '0'; d <= '9'; ++d) {
    if (quelta::normalize_account_number(first15 + d)) {
      return first15 + d;
    }
  }
  return {}; // one of the ten digits always completes a Luhn sum
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // The length counts libsodium's terminating zero: 32 bytes give 45, so the result has 44
  // characters, the shape is_public_key expects.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back(); // the terminating zero
  return out;
}

std::string iso_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Runs argv directly (searched on PATH) and waits; the peer's tools print nothing we need.
bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the tool's error messages still reach this process's
  // stderr.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << "demo-services: cannot run " << argv[0] << "\n";
    return false;
  }
  int status = 0;
  // The wait is retried when a signal interrupts it; a child killed by a signal or exiting nonzero
  // counts as failure.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Parses the whole body on each call; non-JSON, a non-object, a missing key or a non-string value
// all give nullopt.
std::optional<std::string> string_member(const std::string& body, const char* key) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  const json::value* m = v.as_object().if_contains(key);
  if (!m || !m->is_string()) {
    return std::nullopt;
  }
  return std::string(m->as_string());
}

void reply(httplib::Response& res, int status, const json::value& body) {
  res.status = status;
  res.set_content(json::serialize(body), "application/json");
}

} // namespace

bool is_public_key(const std::string& key) {
  // 32 bytes in standard Base64 are 43 characters plus one '=' of padding; only the length, the
  // padding and the alphabet are checked.
  if (key.size() != 44 || key[43] != '=') {
    return false;
  }
  for (std::size_t i = 0; i < 43; ++i) {
    char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
      return false;
    }
  }
  return true;
}

Services::Services() : rng_(std::random_device{}()) {
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  // The active account is valid for thirty more days and last paid two days ago; the inactive one
  // expired five days ago.
  active_ = add_account({"acc_1001", with_check_digit("418236509127364"), iso_date(now + 30 * day),
                         true, iso_date(now - 2 * day)});
  inactive_ = add_account({"acc_1002", with_check_digit("902817364550192"), iso_date(now - 5 * day),
                           false, std::nullopt});
  const std::vector<std::array<const char*, 4>> servers = {
      {"de-fra-01", "Frankfurt 01", "DE", "Frankfurt"},
      {"nl-ams-01", "Amsterdam 01", "NL", "Amsterdam"},
      {"se-sto-01", "Stockholm 01", "SE", "Stockholm"},
      {"ch-zrh-01", "Zurich 01", "CH", "Zurich"},
      {"us-nyc-01", "New York 01", "US", "New York"},
      {"br-sao-01", "São Paulo 01", "BR", "São Paulo"},
      {"jp-tyo-01", "Tokyo 01", "JP", "Tokyo"},
  };
  int port = 51820;
  for (const auto& s : servers) {
    std::vector<unsigned char> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
      // The made-up key depends on the port alone, keeping each sum's low byte: for port 51820,
      // byte 0 is 1606420 mod 256 = 20 and byte 1 is 37.
      key[i] = static_cast<unsigned char>(port * 31 + i * 17);
    }
    servers_.push_back({s[0], s[1], s[2], s[3], base64(key), port++});
  }
}

std::expected<void, std::string> Services::use_store(std::string path) {
  auto stored = load_accounts(path);
  if (!stored) {
    return std::unexpected(stored.error());
  }
  for (const Account& a : *stored) {
    // All stored accounts are checked before any is added, so a clash leaves the service
    // unchanged; clashes within the file were already refused by load_accounts.
    if (accounts_.contains(a.id) || by_number_.contains(a.number)) {
      return std::unexpected(path + " holds an account of the two built-in ones' id or number; "
                                    "remove it, or the whole session folder, to start afresh");
    }
  }
  // The loaded ids join created_ so each save_created writes them back; store_ is set last, and
  // until then save_created writes nothing.
  for (Account& a : *stored) {
    created_.push_back(add_account(std::move(a)));
  }
  store_ = std::move(path);
  return {};
}

void Services::use_peer(Peer peer) {
  // Connect then reports the peer's key and endpoint for every server instead of the made-up key
  // and loopback port.
  for (Server& s : servers_) {
    s.public_key = peer.public_key;
  }
  peer_ = std::move(peer);
}

void Services::open_log(const std::string& path) {
  // If the file cannot be opened, log_ stays in a failed state and log writes nothing.
  log_.open(path, std::ios::app);
}

void Services::log(const std::string& service, const httplib::Request& req, int status) {
  std::lock_guard lock(mutex_);
  if (!log_) {
    return;
  }
  json::object line{{"service", service},
                    {"method", req.method},
                    {"path", req.path},
                    {"body", req.body},
                    {"status", status}};
  log_ << json::serialize(line) << '\n';
  log_.flush();
}

void Services::routes_accounts(httplib::Server& http) {
  http.Post("/v1/accounts", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto until = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    const std::string id = add_account({next_id(), new_number(), iso_date(until), true, {}});
    created_.push_back(id);
    // An account the store does not hold would be refused after a restart: none is handed out.
    if (auto saved = save_created(); !saved) {
      std::cerr << "demo-services: " << saved.error() << "\n";
      // Undoes the creation in reverse; by_number_ is erased before accounts_ because its key is
      // read from the account accounts_ still holds.
      created_.pop_back();
      by_number_.erase(accounts_.at(id).number);
      accounts_.erase(id);
      reply(res, 500, json::object{{"error", "the demo store could not be written"}});
      return;
    }
    const Account& a = accounts_.at(id);
    reply(res, 200, json::object{{"account_number", a.number}, {"valid_until", a.valid_until}});
  });
  http.Post("/v1/accounts/authenticate", [this](const httplib::Request& req,
                                                httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // The number is looked up exactly as sent, with no normalizing, so only the stored form
    // matches.
    const auto number = string_member(req.body, "account_number");
    if (!number) {
      reply(res, 400, json::object{{"error", "account_number required"}});
      return;
    }
    auto it = by_number_.find(*number);
    if (it == by_number_.end()) {
      reply(res, 401, json::object{{"error", "unknown account"}});
      return;
    }
    const Account& a = accounts_.at(it->second);
    reply(res, 200,
          json::object{{"account_id", a.id}, {"valid_until", a.valid_until}, {"active", a.active}});
  });
  http.Get(R"(/v1/accounts/([^/]+)/status)", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(req.matches[1].str());
    if (it == accounts_.end()) {
      reply(res, 404, json::object{{"error", "unknown account"}});
      return;
    }
    const Account& a = it->second;
    json::object body{{"account_id", a.id}, {"valid_until", a.valid_until}, {"active", a.active}};
    body["last_payment_at"] =
        a.last_payment_at ? json::value(*a.last_payment_at) : json::value(nullptr);
    reply(res, 200, body);
  });
}

void Services::routes_relay(httplib::Server& http) {
  // No lock is taken: servers_ is written only by the constructor and use_peer, which main calls
  // before either server listens.
  http.Get("/v1/servers", [this](const httplib::Request&, httplib::Response& res) {
    json::array list;
    for (const Server& s : servers_) {
      list.push_back(json::object{
          {"id", s.id}, {"name", s.name}, {"country_code", s.country_code}, {"city", s.city}});
    }
    reply(res, 200, json::object{{"servers", list}});
  });
  http.Post("/v1/connect", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto account = string_member(req.body, "account_id");
    const auto key = string_member(req.body, "client_public_key");
    const auto server_id = string_member(req.body, "server_id");
    if (!account || !key || !server_id || !is_public_key(*key)) {
      reply(res, 400, json::object{{"error", "invalid request"}});
      return;
    }
    const Server* server = nullptr;
    for (const Server& s : servers_) {
      if (s.id == *server_id) {
        server = &s;
      }
    }
    if (!server) {
      reply(res, 404, json::object{{"error", "server not found"}});
      return;
    }
    auto it = accounts_.find(*account);
    if (it == accounts_.end() || !it->second.active) {
      reply(res, 403, json::object{{"error", "account is not active"}});
      return;
    }
    // Addresses stay inside 10.200.0.0/16; the endpoint is on loopback. No DNS, so a demo
    // tunnel never touches the machine's resolver configuration.
    const int n = static_cast<int>(++peers_ % 250) + 2;
    const std::string address = "10.200.1." + std::to_string(n);
    // On a failed wg set the key is not recorded, so a later disconnect will not try to remove it.
    if (peer_ && !wg_set({"peer", *key, "allowed-ips", address + "/32"})) {
      reply(res, 500, json::object{{"error", "the demo peer did not take the key"}});
      return;
    }
    peers_by_key_[*key] = server->id;
    reply(res, 200,
          json::object{
              {"server_public_key", server->public_key},
              {"endpoint", peer_ ? peer_->endpoint : "127.0.0.1:" + std::to_string(server->port)},
              {"assigned_ip", address + "/32"},
              {"dns", ""},
              {"allowed_ips", json::array{"10.200.0.0/16"}},
              {"persistent_keepalive", 25},
              {"mtu", 1420}});
  });
  http.Post("/v1/disconnect", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto key = string_member(req.body, "client_public_key");
    if (!key || !string_member(req.body, "server_id")) {
      reply(res, 400, json::object{{"error", "invalid request"}});
      return;
    }
    // wg_set runs only for keys that connect recorded, and the shape check keeps any other text
    // out of its arguments; the reply is 204 with no body either way.
    if (peers_by_key_.erase(*key) > 0 && peer_ && is_public_key(*key)) {
      wg_set({"peer", *key, "remove"});
    }
    res.status = 204;
  });
}

std::string Services::add_account(Account account) {
  std::string id = account.id;
  // Entries with the same id or number are overwritten, so callers make both unique first:
  // use_store by its check, new_number and next_id by their loops.
  by_number_[account.number] = id;
  accounts_[id] = std::move(account);
  return id;
}

std::string Services::next_id() const {
  // With the two built-ins the first created id is acc_1003; ids already taken are skipped upward.
  std::size_t n = 1001 + accounts_.size();
  while (accounts_.contains("acc_" + std::to_string(n))) {
    ++n;
  }
  return "acc_" + std::to_string(n);
}

std::string Services::new_number() {
  std::uniform_int_distribution<int> digit(0, 9);
  std::string number;
  do {
    // The first digit is 1 to 9, so no number starts with zero; a number already in use is drawn
    // again.
    std::string first15 = std::to_string(1 + digit(rng_) % 9);
    while (first15.size() < 15) {
      first15 += static_cast<char>('0' + digit(rng_));
    }
    number = with_check_digit(first15);
  } while (by_number_.contains(number));
  return number;
}

std::expected<void, std::string> Services::save_created() const {
  if (!store_) {
    return {};
  }
  std::vector<Account> created;
  // The whole list is rewritten each time, in created_'s order.
  for (const std::string& id : created_) {
    created.push_back(accounts_.at(id));
  }
  return save_accounts(*store_, created);
}

bool Services::wg_set(std::vector<std::string> args) {
  // peer_ must be set here; every caller checks it first.
  std::vector<std::string> argv = {"ip", "netns", "exec",          peer_->netns,
                                   "wg", "set",   peer_->interface};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_quietly(argv);
}

} // namespace demo
