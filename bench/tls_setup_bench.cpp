// The first HTTPS request of a fresh process, as the program's first `session_status` is: once
// with the built-in root list (plus the test CA that signed the service's certificate) and once
// with a list of that one certificate. Each figure comes from a process of its own, started for
// it, and the two subjects take turns going first, so that neither inherits the other's set-up
// nor the machine's drift. Building the trust store should cost next to nothing against the
// request itself (ratio <= 1.20).

#include "support/loopback_service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quelta {
double bench_first_request(const std::string& url);
}
namespace quelta_one_root {
double bench_first_request(const std::string& url);
}

namespace {

constexpr std::string_view kChildFlag = "--first-request";

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// In the child: one first request of the subject, its milliseconds on standard output.
int first_request(std::string_view subject, const std::string& url) {
  const double ms = subject == "full" ? quelta::bench_first_request(url)
                                      : quelta_one_root::bench_first_request(url);
  if (ms < 0) {
    return 1;
  }
  std::printf("%.6f\n", ms);
  return 0;
}

// Runs this program afresh for one first request of the subject.
std::optional<double> in_fresh_process(const char* subject, const std::string& url) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  std::string flag(kChildFlag);
  std::string target = url;
  char* argv[] = {self.data(), flag.data(), const_cast<char*>(subject), target.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while (spawned == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || text.empty()) {
    return std::nullopt;
  }
  return std::strtod(text.c_str(), nullptr);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kChildFlag) {
    return first_request(argv[2], argv[3]);
  }

  using quelta::test::LoopbackService;
  LoopbackService service(LoopbackService::Options::tls_from_files(QUELTA_TEST_TLS "/server.pem",
                                                                   QUELTA_TEST_TLS "/server.key"));
  service.on("GET", "/x", quelta::test::Reply(200, "{}"));
  const std::string url = service.base_url() + "/x";

  constexpr int kRounds = 41;
  std::vector<double> full;
  std::vector<double> one;
  for (int i = 0; i < kRounds; ++i) {
    const bool full_first = i % 2 == 0;
    const char* order[] = {full_first ? "full" : "one", full_first ? "one" : "full"};
    for (const char* subject : order) {
      const auto ms = in_fresh_process(subject, url);
      if (!ms) {
        std::fprintf(stderr, "tls_setup_bench: a first request (%s) failed\n", subject);
        return 1;
      }
      (std::string_view(subject) == "full" ? full : one).push_back(*ms);
    }
  }

  const double full_median = median(full);
  const double one_median = median(one);
  const double ratio = full_median / one_median;
  std::printf("first HTTPS request of a fresh process (median of %d processes each)\n", kRounds);
  std::printf("  built-in roots: %.3f ms (fastest %.3f, slowest %.3f)\n", full_median,
              std::ranges::min(full), std::ranges::max(full));
  std::printf("  one-certificate root list: %.3f ms (fastest %.3f, slowest %.3f)\n", one_median,
              std::ranges::min(one), std::ranges::max(one));
  std::printf("  ratio: %.3f (goal: at most 1.20) %s\n", ratio, ratio <= 1.20 ? "met" : "NOT met");
  return 0;
}
