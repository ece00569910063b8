#pragma once

// The demo's accounts and relay services: accounts in memory (those it creates also in a store
// file when it has one), a fixed list of servers, and optionally one real WireGuard peer behind
// every server.

#include "store.hpp"

#include <httplib.h>

#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace demo {

// The demo's one real peer, in a network namespace of its own.
struct Peer {
  std::string endpoint;
  std::string public_key;
  std::string netns;
  std::string interface;
};

// Standard Base64 of 32 bytes, 44 characters with its padding.
bool is_public_key(const std::string& key);

class Services {
public:
  // The two demo accounts (one active, one expired) and the servers.
  Services();

  // Keeps the accounts this service creates in the file at PATH, and takes back those it holds.
  // A store that cannot be read gives its message and changes nothing.
  std::expected<void, std::string> use_store(std::string path);
  void use_peer(Peer peer);
  void open_log(const std::string& path);

  const Account& active() const { return accounts_.at(active_); }
  const Account& inactive() const { return accounts_.at(inactive_); }

  void log(const std::string& service, const httplib::Request& req, int status);
  void routes_accounts(httplib::Server& http);
  void routes_relay(httplib::Server& http);

private:
  struct Server {
    std::string id;
    std::string name;
    std::string country_code;
    std::string city;
    std::string public_key;
    int port;
  };

  std::string add_account(Account account);
  std::string next_id() const;
  std::string new_number();
  std::expected<void, std::string> save_created() const;
  bool wg_set(std::vector<std::string> args);

  std::mutex mutex_;
  std::mt19937_64 rng_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> by_number_;
  std::vector<std::string> created_; // ids of the accounts the store holds, in their order
  std::optional<std::string> store_;
  std::vector<Server> servers_;
  std::map<std::string, std::string> peers_by_key_;
  std::optional<Peer> peer_;
  unsigned peers_ = 0;
  std::string active_;
  std::string inactive_;
  std::ofstream log_;
};

} // namespace demo
