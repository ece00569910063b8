// connect_tunnel end to end on loopback HTTPS services with a wg-quick that exits at once,
// against the same three requests made directly with libcurl over TLS with the same built-in
// roots, and the same two osascript runs made through posix_spawn. Prints both times and their
// ratio; the native side should add almost nothing (ratio <= 1.05). The services' certificate is
// signed by a test CA that this benchmark's root list carries after the built-in ones.
//
// The kill switch's cost: connect_tunnel with the box ticked against unticked, in pairs of
// alternating order, with the build's real wg-quick (and so the pfctl stand-in on nftables)
// bringing a wireguard-go interface up; the disconnect after each connect is not timed. Goal: at
// most 1.10. These tunnels live in a network and mount namespace of the run's own, with its own
// /run/wireguard.
//
// Needs a keychain: unless it already runs inside one, it starts itself again through
// tests/support/keyring-session. Run as root, so that the osascript stand-in runs the script
// without asking for a password.

#include "medians.hpp"
#include "session.hpp"

#include "commands/dispatch.hpp"
#include "platform/process.hpp"
#include "secret_store.hpp"
#include "support/loopback_service.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>
#include <glib.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelta {
// The root list this benchmark is built with.
extern const unsigned char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;
} // namespace quelta

namespace {

namespace fs = std::filesystem;
using quelta::test::LoopbackService;
using quelta::test::Reply;

constexpr const char* kAccountNumber = "4111111111111111";
constexpr const char* kPublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kAuthReply =
    R"({"account_id":"acc-1","valid_until":"2030-01-01T00:00:00Z","active":true})";
constexpr const char* kServersReply =
    R"({"servers":[{"id":"se-1","name":"Stockholm","country_code":"SE","city":"Stockholm"},)"
    R"({"id":"de-1","name":"Frankfurt","country_code":"DE","city":"Frankfurt"}]})";
constexpr const char* kPeerReply =
    R"({"server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
    R"("endpoint":"10.200.0.1:51820","assigned_ip":"10.200.0.2/32","dns":"10.200.0.1",)"
    R"("allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25,"mtu":1420})";
// For real tunnels: a key wireguard-go takes, and no DNS (no resolvconf here).
constexpr const char* kRealPeerReply =
    R"({"server_public_key":"ydZds93jGp6q79VV3NjXt7mXi03YOfJbkx9OoRz0kCk=",)"
    R"("endpoint":"10.200.0.1:51820","assigned_ip":"10.200.0.2/32","dns":"",)"
    R"("allowed_ips":["0.0.0.0/0"],"persistent_keepalive":25,"mtu":1420})";

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The AppleScript source that runs wg-quick ACTION CONFIG from the tools folder.
std::string wg_quick_source(const fs::path& tools, std::string_view action,
                            const fs::path& config) {
  const std::string dir = tools.string();
  std::string script = "chmod +x " + single_quoted(dir + "/wg-quick") + " " +
                       single_quoted(dir + "/wg") + " " + single_quoted(dir + "/wireguard-go") +
                       " 2>/dev/null; PATH=" +
                       single_quoted(dir + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/"
                                           "sbin:/sbin") +
                       " " + single_quoted((tools / "wg-quick").string()) + " " +
                       std::string(action) + " " + single_quoted(config.string());
  std::string escaped;
  for (char c : script) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
    }
    escaped += c;
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One blocking libcurl handle per service, reused like the clients reuse their connections, and
// trusting the same roots as they do.
class DirectClient {
public:
  DirectClient() : handle_(curl_easy_init()) {
    curl_slist* headers = curl_slist_append(nullptr, "accept: */*");
    json_headers_.reset(curl_slist_append(headers, "content-type: application/json"));
    plain_headers_.reset(curl_slist_append(nullptr, "accept: */*"));
  }

  // The status, or 0 when the request failed.
  long request(const std::string& url, const std::string* json_body) {
    CURL* h = handle_.get();
    curl_easy_reset(h);
    body_.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "QueltaVPN-Desktop/0.1.0");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_);
    curl_blob roots{const_cast<unsigned char*>(quelta::kBuiltinRoots), quelta::kBuiltinRootsSize,
                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    if (json_body != nullptr) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, json_headers_.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, plain_headers_.get());
    }
    if (curl_easy_perform(h) != CURLE_OK) {
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

private:
  std::unique_ptr<CURL, CurlDeleter> handle_;
  std::unique_ptr<curl_slist, SlistDeleter> json_headers_;
  std::unique_ptr<curl_slist, SlistDeleter> plain_headers_;
  std::string body_;
};

bool run_osascript(const std::string& source) {
  const char* argv[] = {"osascript", "-e", source.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  const gboolean started =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CLOEXEC_PIPES), nullptr,
                   nullptr, &out, &err, &wait_status, &error);
  g_free(out);
  g_free(err);
  if (error != nullptr) {
    g_error_free(error);
  }
  return started && g_spawn_check_wait_status(wait_status, nullptr);
}

LoopbackService::Options tls() {
  return LoopbackService::Options::tls_from_files(QUELTA_TEST_TLS "/server.pem",
                                                  QUELTA_TEST_TLS "/server.key");
}

struct World {
  fs::path root;
  fs::path tools;
  fs::path config;
  LoopbackService accounts{tls()};
  LoopbackService relay{tls()};
  std::unique_ptr<quelta::AppState> state;
  // The same services' answers, with the connect granting a peer that real tools bring up.
  LoopbackService real_relay{tls()};
  std::unique_ptr<quelta::AppState> real_state;
  boost::asio::thread_pool pool{2};
  std::optional<quelta::CommandContext> context;
  std::optional<quelta::CommandContext> real_context;

  World() {
    std::string pattern = (fs::temp_directory_path() / "quelta-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = pattern;
    tools = root / "tools";
    config = root / "home" / ".queltavpn" / "quelta.conf";
    fs::create_directories(tools);
    std::ofstream(tools / "wg-quick") << "#!/bin/sh\nexit 0\n";
    fs::permissions(tools / "wg-quick", fs::perms::owner_all);

    accounts.on("POST", "/v1/accounts/authenticate", Reply(200, kAuthReply));
    relay.on("GET", "/v1/servers", Reply(200, kServersReply));
    relay.on("POST", "/v1/connect", Reply(200, kPeerReply));

    state.reset(new quelta::AppState(quelta::AppState::make(
        accounts.base_url(), relay.base_url(), quelta::kRequestDeadline, config, {tools})));
    context.emplace(quelta::CommandContext{*state, quelta::VpnFlag{}, pool.get_executor()});

    real_relay.on("GET", "/v1/servers", Reply(200, kServersReply));
    real_relay.on("POST", "/v1/connect", Reply(200, kRealPeerReply));
    real_state.reset(new quelta::AppState(quelta::AppState::make(
        accounts.base_url(), real_relay.base_url(), quelta::kRequestDeadline,
        root / "real" / ".queltavpn" / "quelta.conf", {QUELTA_RESOURCES_DIR})));
    real_context.emplace(
        quelta::CommandContext{*real_state, quelta::VpnFlag{}, pool.get_executor()});
  }

  ~World() {
    (void)real_state->tunnel.down();
    pool.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

World* world = nullptr;

// One connect_tunnel call through the dispatcher, waited for; the rejection's JSON when it fails.
std::optional<std::string> connect(quelta::CommandContext& context, bool kill_switch) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = promise->get_future();
  boost::json::object args{{"serverId", "se-1"}, {"killSwitch", kill_switch}};
  quelta::Call call{"connect_tunnel", boost::json::value(std::move(args)),
                    std::make_shared<quelta::AnswerChannel>([promise](bool ok, std::string json) {
                      promise->set_value({ok, std::move(json)});
                    })};
  quelta::dispatch_command(context, std::move(call));
  auto [ok, json] = answer.get();
  if (ok) {
    return std::nullopt;
  }
  return json;
}

void BM_ConnectTunnel(benchmark::State& bench) {
  for (auto _ : bench) {
    if (const auto failed = connect(*world->context, false)) {
      bench.SkipWithError(failed->c_str());
      break;
    }
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct KillSwitchFigures {
  double on_ms = 0;
  double off_ms = 0;
  double pair_ratio = 0;
};

// Real connects with the box ticked and unticked, in pairs whose order alternates, each from no
// tunnel and taken down again untimed. A connect varies by half from one moment to the next on
// a busy machine; the two of a pair meet the same moment, so the median of the pairs' ratios is
// the figure with the goal.
std::optional<KillSwitchFigures> measure_kill_switch(int pairs) {
  std::vector<double> on;
  std::vector<double> off;
  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    for (int k = 0; k < 2; ++k) {
      const bool kill_switch = (pair % 2 == 0) == (k == 0);
      const auto start = std::chrono::steady_clock::now();
      if (const auto failed = connect(*world->real_context, kill_switch)) {
        std::fprintf(stderr, "connect_bench: a real connect failed: %s\n", failed->c_str());
        return std::nullopt;
      }
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      (kill_switch ? on : off).push_back(took.count());
      if (const auto down = world->real_state->tunnel.down(); !down) {
        std::fprintf(stderr, "connect_bench: a real disconnect failed: %s\n",
                     down.error().message().c_str());
        return std::nullopt;
      }
    }
    ratios.push_back(on.back() / off.back());
  }
  return KillSwitchFigures{median(on), median(off), median(ratios)};
}

// The three requests, then the two runs through RUN.
template <typename Run> void direct_requests_and_runs(benchmark::State& bench, Run run) {
  DirectClient accounts;
  DirectClient relay;
  const std::string auth_url = world->accounts.base_url() + "/v1/accounts/authenticate";
  const std::string servers_url = world->relay.base_url() + "/v1/servers";
  const std::string connect_url = world->relay.base_url() + "/v1/connect";
  const std::string auth_body = std::string(R"({"account_number":")") + kAccountNumber + "\"}";
  const std::string connect_body = std::string(R"({"account_id":"acc-1","client_public_key":")") +
                                   kPublicKey + R"(","server_id":"se-1"})";
  const std::string down = wg_quick_source(world->tools, "down", world->config);
  const std::string up = wg_quick_source(world->tools, "up", world->config);
  for (auto _ : bench) {
    const bool ok = accounts.request(auth_url, &auth_body) == 200 &&
                    relay.request(servers_url, nullptr) == 200 &&
                    relay.request(connect_url, &connect_body) == 200 && run(down) && run(up);
    if (!ok) {
      bench.SkipWithError("a direct request or run failed");
      break;
    }
  }
}

// The comparison: the runs made the way the process layer makes them (posix_spawn, no fork).
void BM_DirectRequestsAndSpawns(benchmark::State& bench) {
  direct_requests_and_runs(bench, [](const std::string& source) {
    const auto run = quelta::platform::run_process({"osascript", "-e", source});
    return run && run->success;
  });
}

// Not part of the comparison: the runs through GLib's g_spawn_sync, which forks the whole process.
void BM_DirectRequestsAndRuns(benchmark::State& bench) {
  direct_requests_and_runs(bench, run_osascript);
}

// Not part of the comparison: the one keychain read that connect_tunnel makes, to tell how much
// of the difference is the keychain layer's.
void BM_KeychainRead(benchmark::State& bench) {
  for (auto _ : bench) {
    auto number = quelta::SecretStore::load_number();
    if (!number || !*number) {
      bench.SkipWithError("the keychain read failed");
      break;
    }
  }
}

BENCHMARK(BM_ConnectTunnel)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DirectRequestsAndSpawns)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DirectRequestsAndRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_KeychainRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// A network and mount namespace of this run's own, with lo up and a private /run/wireguard;
// entered once, before the keyring session starts this program again inside it.
bool enter_private_network() {
  if (std::getenv("QUELTA_BENCH_NETNS") != nullptr) {
    return true;
  }
  std::error_code ec;
  fs::create_directories("/run/wireguard", ec);
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("quelta-bench", "/run/wireguard", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("connect_bench: a private network namespace");
    return false;
  }
  const auto lo = quelta::platform::run_process({"ip", "link", "set", "lo", "up"});
  if (!lo || !lo->success) {
    std::fprintf(stderr, "connect_bench: cannot bring lo up\n");
    return false;
  }
  ::setenv("QUELTA_BENCH_NETNS", "1", 1);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "connect_bench: run as root (the osascript stand-in would ask for a "
                         "password)\n");
    return 1;
  }
  if (!enter_private_network()) {
    return 1;
  }
  bench::ensure_keyring(argc, argv, QUELTA_KEYRING_SESSION);
  std::string path = QUELTA_STAND_INS_DIR;
  path += ':';
  path += std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Alternate the repetitions of the two so that drift in the machine hits both alike.
  bench::initialize_interleaved(argc, argv);

  World instance;
  world = &instance;
  if (!quelta::SecretStore::save_number(kAccountNumber)) {
    std::fprintf(stderr, "connect_bench: cannot store the account number\n");
    return 1;
  }

  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto connect = reporter.medians.find("BM_ConnectTunnel");
  auto direct = reporter.medians.find("BM_DirectRequestsAndSpawns");
  if (connect == reporter.medians.end() || direct == reporter.medians.end() ||
      direct->second <= 0) {
    std::fprintf(stderr, "connect_bench: no figures to compare\n");
    return 1;
  }
  std::printf("connect_tunnel over HTTPS (median): %.3f ms\n", connect->second);
  std::printf("the same requests with libcurl over HTTPS and runs through posix_spawn (median): "
              "%.3f ms\n",
              direct->second);
  std::printf("ratio: %.3f (goal: at most 1.05)\n", connect->second / direct->second);
  auto forks = reporter.medians.find("BM_DirectRequestsAndRuns");
  if (forks != reporter.medians.end() && forks->second > 0) {
    std::printf("not compared: the same with runs through g_spawn_sync (median): %.3f ms, "
                "ratio %.3f\n",
                forks->second, connect->second / forks->second);
  }
  auto keychain = reporter.medians.find("BM_KeychainRead");
  if (keychain != reporter.medians.end()) {
    std::printf("of the difference, one keychain read (median): %.3f ms\n", keychain->second);
  }

  constexpr int kKillSwitchPairs = 15;
  const auto kill_switch = measure_kill_switch(kKillSwitchPairs);
  world = nullptr;
  if (!kill_switch) {
    return 1;
  }
  std::printf("connect_tunnel bringing a real tunnel up, %d pairs in alternating order\n",
              kKillSwitchPairs);
  std::printf("  kill switch on (median): %.3f ms\n", kill_switch->on_ms);
  std::printf("  kill switch off (median): %.3f ms\n", kill_switch->off_ms);
  std::printf("  on / off, median of the pairs: %.3f (goal: at most 1.10)\n",
              kill_switch->pair_ratio);
  return 0;
}
