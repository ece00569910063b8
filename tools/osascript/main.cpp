// Stand-in for macOS's script runner on Linux. It understands only the one form the program
// sends, `osascript -e 'do shell script "…" with administrator privileges'`, and runs the
// script with /bin/sh as the administrator: directly when already root, otherwise through
// pkexec, which shows the system's password dialog.
// The program writes its scripts through the same header: the form cannot drift between them.
#include "../../src/applescript.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using quelta::applescript::kPrefix;
using quelta::applescript::kSuffix;

int refuse(std::string_view why) {
  std::fprintf(stderr, "osascript: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fprintf(stderr, "usage: osascript -e 'do shell script \"SCRIPT\" with administrator "
                       "privileges'\n");
  return 1;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int run_as_administrator(const std::string& script) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    std::fprintf(stderr, "osascript: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "osascript: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[1]);
    if (::geteuid() == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      std::fprintf(stderr, "cannot run /bin/sh: %s\n", std::strerror(errno));
    } else {
      ::execlp("pkexec", "pkexec", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      std::fprintf(stderr, "cannot run pkexec to ask for administrator rights: %s\n",
                   std::strerror(errno));
    }
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  // The script's error output is the reason shown to the user, so it is collected whole and
  // passed on after the script has ended.
  std::string errors;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      errors.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "osascript: waitpid: %s\n", std::strerror(errno));
      return 1;
    }
  }
  write_all(STDERR_FILENO, errors);

  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code != 0 && errors.find_first_not_of(" \t\r\n") == std::string::npos) {
      std::fprintf(stderr, "osascript: the script exited with status %d\n", code);
    }
    return code;
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "osascript: the script was ended by signal %d\n", WTERMSIG(status));
  }
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-e") {
    return refuse("expected exactly -e and one script source");
  }
  const std::string_view source = argv[2];
  if (source.size() < kPrefix.size() + kSuffix.size() || !source.starts_with(kPrefix) ||
      !source.ends_with(kSuffix)) {
    return refuse("only `do shell script \"…\" with administrator privileges` is supported");
  }
  const auto script = quelta::applescript::unescape(
      source.substr(kPrefix.size(), source.size() - kPrefix.size() - kSuffix.size()));
  if (!script) {
    return refuse("the shell script is not a well-formed AppleScript string");
  }
  return run_as_administrator(*script);
}
