// Loopback stand-ins for the operator's accounts and relay services, for `dev run` and the
// end-to-end tests. Plain HTTP on 127.0.0.1.
//
//   demo-services [--accounts-port N] [--relay-port N] [--log FILE] [--store FILE]
//                 [--peer-endpoint IP:PORT --peer-public-key KEY
//                  --peer-netns NAME --peer-interface NAME]
//
// Port 0 (the default) picks a free port. Accounts live in memory; with --store, those the
// service creates are also kept in FILE and taken back at the next start, so a restart keeps
// them. With the --peer options every server is that one real WireGuard peer: a connect adds the
// client's key to the peer's interface (run with `ip netns exec NAME wg set ...`, no shell) and a
// disconnect removes it. Without them, the servers have made-up keys and a loopback endpoint that
// nothing answers. Once both listen, prints
//   accounts=http://127.0.0.1:PORT
//   relay=http://127.0.0.1:PORT
//   active-account=NUMBER
//   inactive-account=NUMBER
// on standard output. With --log, every request is appended to FILE as one JSON line.
#include "services.hpp"

#include <httplib.h>

#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int accounts_port = 0;
  int relay_port = 0;
  std::string log_path;
  std::string store_path;
  demo::Peer peer;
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
    } else if (key == "--store") {
      store_path = argv[i + 1];
    } else {
      std::cerr << "usage: demo-services [--accounts-port N] [--relay-port N] [--log FILE] "
                   "[--store FILE] [--peer-endpoint IP:PORT --peer-public-key KEY "
                   "--peer-netns NAME --peer-interface NAME]\n";
      return 2;
    }
  }
  const bool any_peer = !peer.endpoint.empty() || !peer.public_key.empty() || !peer.netns.empty() ||
                        !peer.interface.empty();
  if (any_peer && (peer.endpoint.empty() || !demo::is_public_key(peer.public_key) ||
                   peer.netns.empty() || peer.interface.empty())) {
    std::cerr << "demo-services: a peer needs all four --peer options and a valid key\n";
    return 2;
  }

  demo::Services services;
  if (!store_path.empty()) {
    if (auto used = services.use_store(store_path); !used) {
      std::cerr << "demo-services: " << used.error() << "\n";
      return 1;
    }
  }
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
