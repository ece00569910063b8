// Both services and the demo peer's key hand-off in one small program, hence past 400 lines.
// Loopback stand-ins for the operator's accounts and relay services, for `dev run` and the
// end-to-end tests. Plain HTTP on 127.0.0.1, state in memory, gone when the process ends.
//
//   demo-services [--accounts-port N] [--relay-port N] [--log FILE]
//                 [--peer-endpoint IP:PORT --peer-public-key KEY
//                  --peer-netns NAME --peer-interface NAME]
//
// Port 0 (the default) picks a free port. With the --peer options every server is that one
// real WireGuard peer: a connect adds the client's key to the peer's interface (run with
// `ip netns exec NAME wg set ...`, no shell) and a disconnect removes it. Without them, the
// servers have made-up keys and a loopback endpoint that nothing answers. Once both listen, prints
//   accounts=http://127.0.0.1:PORT
//   relay=http://127.0.0.1:PORT
//   active-account=NUMBER
//   inactive-account=NUMBER
// on standard output. With --log, every request is appended to FILE as one JSON line.
#include <httplib.h>

#include <boost/json.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace json = boost::json;

namespace {

struct Account {
  std::string id;
  std::string number;
  std::string valid_until;
  bool active = false;
  std::optional<std::string> last_payment_at;
};

struct Server {
  std::string id;
  std::string name;
  std::string country_code;
  std::string city;
  std::string public_key;
  int port;
};

std::string luhn_complete(const std::string& first15) {
  int sum = 0;
  // Counting from the check digit, every second digit is doubled.
  for (std::size_t i = 0; i < first15.size(); ++i) {
    int d = first15[first15.size() - 1 - i] - '0';
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) {
        d -= 9;
      }
    }
    sum += d;
  }
  return first15 + static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string base64(const std::vector<unsigned char>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = bytes[i] << 16;
    if (i + 1 < bytes.size()) {
      v |= bytes[i + 1] << 8;
    }
    if (i + 2 < bytes.size()) {
      v |= bytes[i + 2];
    }
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

bool is_public_key(const std::string& key) {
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

std::string iso_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The demo's one real peer, in a network namespace of its own.
struct Peer {
  std::string endpoint;
  std::string public_key;
  std::string netns;
  std::string interface;
};

// Runs argv directly (searched on PATH) and waits; the peer's tools print nothing we need.
bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << "demo-services: cannot run " << argv[0] << "\n";
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Services {
public:
  Services() : rng_(std::random_device{}()) {
    const auto now = std::chrono::system_clock::now();
    const auto day = std::chrono::hours(24);
    active_ = add_account(luhn_complete("418236509127364"), iso_date(now + 30 * day), true,
                          iso_date(now - 2 * day));
    inactive_ =
        add_account(luhn_complete("902817364550192"), iso_date(now - 5 * day), false, std::nullopt);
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
        key[i] = static_cast<unsigned char>(port * 31 + i * 17);
      }
      servers_.push_back({s[0], s[1], s[2], s[3], base64(key), port++});
    }
  }

  void use_peer(Peer peer) {
    for (Server& s : servers_) {
      s.public_key = peer.public_key;
    }
    peer_ = std::move(peer);
  }

  const Account& active() const { return accounts_.at(active_); }
  const Account& inactive() const { return accounts_.at(inactive_); }

  void open_log(const std::string& path) { log_.open(path, std::ios::app); }

  void log(const std::string& service, const httplib::Request& req, int status) {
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

  void routes_accounts(httplib::Server& http) {
    http.Post("/v1/accounts", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      std::string digits;
      std::uniform_int_distribution<int> digit(0, 9);
      do {
        digits = std::to_string(1 + digit(rng_) % 9);
        while (digits.size() < 15) {
          digits += static_cast<char>('0' + digit(rng_));
        }
        digits = luhn_complete(digits);
      } while (by_number_.contains(digits));
      const auto until = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
      const std::string id = add_account(digits, iso_date(until), true, std::nullopt);
      reply(
          res, 200,
          json::object{{"account_number", digits}, {"valid_until", accounts_.at(id).valid_until}});
    });
    http.Post("/v1/accounts/authenticate", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      std::lock_guard lock(mutex_);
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
      reply(
          res, 200,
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

  void routes_relay(httplib::Server& http) {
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
      if (peers_by_key_.erase(*key) > 0 && peer_ && is_public_key(*key)) {
        wg_set({"peer", *key, "remove"});
      }
      res.status = 204;
    });
  }

private:
  bool wg_set(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec",          peer_->netns,
                                     "wg", "set",   peer_->interface};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_quietly(argv);
  }

  std::string add_account(std::string number, std::string valid_until, bool active,
                          std::optional<std::string> last_payment) {
    std::string id = "acc_" + std::to_string(accounts_.size() + 1001);
    accounts_[id] = Account{id, number, std::move(valid_until), active, std::move(last_payment)};
    by_number_[number] = id;
    return id;
  }

  static std::optional<std::string> string_member(const std::string& body, const char* key) {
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

  static void reply(httplib::Response& res, int status, const json::value& body) {
    res.status = status;
    res.set_content(json::serialize(body), "application/json");
  }

  std::mutex mutex_;
  std::mt19937_64 rng_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> by_number_;
  std::vector<Server> servers_;
  std::map<std::string, std::string> peers_by_key_;
  std::optional<Peer> peer_;
  unsigned peers_ = 0;
  std::string active_;
  std::string inactive_;
  std::ofstream log_;
};

} // namespace

int main(int argc, char** argv) {
  int accounts_port = 0;
  int relay_port = 0;
  std::string log_path;
  Peer peer;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--peer-endpoint") {
      peer.endpoint = argv[i + 1];
    } else if (key == "--peer-public-key") {
      peer.public_key = argv[i + 1];
    } else if (key == "--peer-netns") {
      peer.netns = argv[i + 1];
    } else if (key == "--peer-interface") {
      peer.interface = argv[i + 1];
    } else if (key == "--accounts-port") {
      accounts_port = std::atoi(argv[i + 1]);
    } else if (key == "--relay-port") {
      relay_port = std::atoi(argv[i + 1]);
    } else if (key == "--log") {
      log_path = argv[i + 1];
    } else {
      std::cerr << "usage: demo-services [--accounts-port N] [--relay-port N] [--log FILE] "
                   "[--peer-endpoint IP:PORT --peer-public-key KEY --peer-netns NAME "
                   "--peer-interface NAME]\n";
      return 2;
    }
  }
  const bool any_peer = !peer.endpoint.empty() || !peer.public_key.empty() || !peer.netns.empty() ||
                        !peer.interface.empty();
  if (any_peer && (peer.endpoint.empty() || !is_public_key(peer.public_key) || peer.netns.empty() ||
                   peer.interface.empty())) {
    std::cerr << "demo-services: a peer needs all four --peer options and a valid key\n";
    return 2;
  }

  Services services;
  if (any_peer) {
    services.use_peer(std::move(peer));
  }
  if (!log_path.empty()) {
    services.open_log(log_path);
  }
  httplib::Server accounts;
  httplib::Server relay;
  services.routes_accounts(accounts);
  services.routes_relay(relay);
  accounts.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    services.log("accounts", req, res.status);
  });
  relay.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    services.log("relay", req, res.status);
  });

  const auto bind = [](httplib::Server& http, int port) {
    if (port == 0) {
      return http.bind_to_any_port("127.0.0.1");
    }
    return http.bind_to_port("127.0.0.1", port) ? port : -1;
  };
  accounts_port = bind(accounts, accounts_port);
  relay_port = bind(relay, relay_port);
  if (accounts_port <= 0 || relay_port <= 0) {
    std::cerr << "demo-services: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread relay_thread([&] { relay.listen_after_bind(); });
  std::cout << "accounts=http://127.0.0.1:" << accounts_port << "\n"
            << "relay=http://127.0.0.1:" << relay_port << "\n"
            << "active-account=" << services.active().number << "\n"
            << "inactive-account=" << services.inactive().number << std::endl;
  accounts.listen_after_bind();
  relay.stop();
  relay_thread.join();
  return 0;
}
