// Stand-in for macOS's packet-filter control on Linux. It accepts only what the kill switch's
// hook lines run, and enforces the same policy with nftables in one table of its own:
//   pfctl -a com.queltavpn -f -      load the six rules from standard input
//   pfctl -E                         succeed only while those rules are loaded
//   pfctl -a com.queltavpn -F all    remove them (none loaded is fine)
//   pfctl -d                         nothing: there is no global filter to switch off here
// Anything else is refused and changes nothing.
#include "rules.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <nftables/libnftables.h>
#include <unistd.h>

namespace {

using namespace quelta::pfctl;

// Well above the six rules with the longest host name.
constexpr std::size_t kMaxInput = 64 * 1024;

int refuse(std::string_view why) {
  std::fprintf(stderr, "pfctl: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

int usage(std::string_view why) {
  refuse(why);
  std::fprintf(stderr,
               "usage: pfctl -a %.*s -f -   |   pfctl -E   |   pfctl -a %.*s -F all   |   "
               "pfctl -d\n",
               static_cast<int>(kAnchor.size()), kAnchor.data(), static_cast<int>(kAnchor.size()),
               kAnchor.data());
  return 2;
}

// Runs one nft input as one transaction, through nftables' own library: each of the hooks'
// commands is one process, not two. Its error text is ours unless QUIET.
int run_nft(const std::string& input, bool quiet) {
  struct Free {
    void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
  };
  const std::unique_ptr<nft_ctx, Free> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) {
    return refuse("cannot start nftables");
  }
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  const int rc = nft_run_cmd_from_buffer(ctx.get(), input.c_str());
  if (rc != 0 && !quiet) {
    const char* errors = nft_ctx_get_error_buffer(ctx.get());
    std::fputs(errors != nullptr ? errors : "", stderr);
  }
  return rc == 0 ? 0 : 1;
}

std::optional<std::string> read_input() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kMaxInput) {
        return std::nullopt;
      }
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// The host's addresses now, as pf resolves a name when its rules load.
std::optional<Addresses> resolve(const RuleSet& rules, std::string& why) {
  if (auto literal = literal_addresses(rules)) {
    return literal;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(rules.host.c_str(), nullptr, &hints, &found); rc != 0) {
    why = "cannot resolve " + rules.host + ": " + ::gai_strerror(rc);
    return std::nullopt;
  }
  std::set<std::string> v4;
  std::set<std::string> v6;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
                    sizeof text) != nullptr) {
      v4.insert(text);
    } else if (a->ai_family == AF_INET6 &&
               ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                           text, sizeof text) != nullptr) {
      v6.insert(text);
    }
  }
  ::freeaddrinfo(found);
  if (v4.empty() && v6.empty()) {
    why = "no address for " + rules.host;
    return std::nullopt;
  }
  return Addresses{{v4.begin(), v4.end()}, {v6.begin(), v6.end()}};
}

int load() {
  const auto input = read_input();
  if (!input) {
    return refuse("cannot read the rules from standard input (at most 64 KiB)");
  }
  const auto rules = read_rules(*input);
  if (!rules) {
    return refuse(rules.error() + "; nothing loaded");
  }
  std::string why;
  const auto endpoint = resolve(*rules, why);
  if (!endpoint) {
    return refuse(why + "; nothing loaded");
  }
  if (run_nft(load_script(*rules, *endpoint), false) != 0) {
    return refuse("nft did not load the rules; nothing loaded");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  using Args = std::vector<std::string_view>;
  if (args == Args{"-a", kAnchor, "-f", "-"}) {
    return load();
  }
  if (args == Args{"-E"}) {
    if (run_nft("list table " + std::string(kTable), true) != 0) {
      return refuse("no kill-switch rules are loaded (no nftables table " + std::string(kTable) +
                    "); the filter stays off");
    }
    return 0;
  }
  if (args == Args{"-a", kAnchor, "-F", "all"}) {
    return run_nft(flush_script(), false) == 0 ? 0
                                               : refuse("nft did not remove the kill-switch rules");
  }
  if (args == Args{"-d"}) {
    return 0;
  }
  if (args.size() >= 2 && args[0] == "-a" && args[1] != kAnchor) {
    return usage("only the anchor " + std::string(kAnchor) + " is supported");
  }
  return usage("only the four commands of the kill switch are supported");
}
