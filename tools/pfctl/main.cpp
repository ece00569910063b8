// Stand-in for macOS's packet-filter control on Linux. It accepts only what the kill switch's
// hook lines run, and enforces the same policy with nftables in one table of its own:
//   pfctl -a com.queltavpn -f -      load the six rules from standard input
//   pfctl -E                         succeed only while those rules are loaded
//   pfctl -a com.queltavpn -F all    remove them (none loaded is fine)
//   pfctl -d                         nothing: there is no global filter to switch off here
// Anything else is refused and changes nothing.
#include "rules.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// Runs nft with ARGS and INPUT on its standard input; its error output is ours. nft lives in
// /usr/sbin, which a caller's search path may lack.
int run_nft(const std::vector<std::string>& args, std::string_view input, bool quiet) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return refuse(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> argv_text{"nft"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, "nft", &actions, nullptr, argv.data(), environ);
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (error != ENOENT) {
      break;
    }
    error = ::posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (error != 0) {
    ::close(pipe_fds[1]);
    return refuse(std::string("cannot run nft (the nftables package): ") + std::strerror(error));
  }
  while (!input.empty()) {
    const ssize_t n = ::write(pipe_fds[1], input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break; // nft ended early; its status says why
    }
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return refuse(std::string("waitpid: ") + std::strerror(errno));
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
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
  if (run_nft({"-f", "-"}, load_script(*rules, *endpoint), false) != 0) {
    return refuse("nft did not load the rules; nothing loaded");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  using Args = std::vector<std::string_view>;
  if (args == Args{"-a", kAnchor, "-f", "-"}) {
    return load();
  }
  if (args == Args{"-E"}) {
    if (run_nft({"list", "table", std::string(kTable)}, {}, true) != 0) {
      return refuse("no kill-switch rules are loaded (no nftables table " + std::string(kTable) +
                    "); the filter stays off");
    }
    return 0;
  }
  if (args == Args{"-a", kAnchor, "-F", "all"}) {
    return run_nft({"-f", "-"}, flush_script(), false) == 0
               ? 0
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
