#include "platform/process.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quelta::platform {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

bool open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

std::string system_text(int error) {
  return std::strerror(error);
}

// A posix_spawn settings object made in the caller's frame, for an owner to destroy; none when
// it could not be made.
template <class T> T* made(int (*init)(T*), T& object) {
  return init(&object) == 0 ? &object : nullptr;
}

// The folders searched for a program named without a slash: PATH (or the usual folders when it
// is unset), then the system folders that it lacks, so that the system tools are found whoever
// runs the program. Debian leaves /usr/sbin and /sbin off a normal user's PATH.
std::vector<std::string> search_folders() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  std::vector<std::string> folders;
  for (;;) {
    const auto colon = rest.find(':');
    folders.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  for (const char* system : {"/usr/sbin", "/sbin"}) {
    bool listed = false;
    for (const auto& folder : folders) {
      listed = listed || folder == system || folder == std::string(system) + "/";
    }
    if (!listed) {
      folders.emplace_back(system);
    }
  }
  return folders;
}

// Reads both outputs to their ends, whichever the child fills first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1; // a negative descriptor is skipped by poll
        --open;
      }
    }
  }
  return true;
}

} // namespace

// posix_spawn rather than fork: the child shares no copy-on-write pages with this (large,
// threaded) process, so a run costs neither a page-table copy nor page faults afterwards.
std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) {
    return std::unexpected(std::string("no program to run"));
  }
  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    // posix_spawn takes non-const strings but does not change them.
    c_argv.push_back(const_cast<char*>(arg.c_str()));
  }
  c_argv.push_back(nullptr);

  Pipe out;
  Pipe err;
  if (!open_pipe(out) || !open_pipe(err)) {
    return std::unexpected(system_text(errno));
  }
  posix_spawn_file_actions_t actions_object;
  posix_spawnattr_t attributes_object;
  const Owner<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> actions(
      made(posix_spawn_file_actions_init, actions_object));
  const Owner<posix_spawnattr_t, posix_spawnattr_destroy> attributes(
      made(posix_spawnattr_init, attributes_object));
  if (!actions || !attributes) {
    return std::unexpected(system_text(ENOMEM));
  }
  // No input, both outputs to the pipes, and no other descriptor of ours in the child.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int failed =
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  failed = failed
               ? failed
               : ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  failed = failed
               ? failed
               : ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  failed = failed ? failed : ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores or blocks.
  failed = failed ? failed
                  : ::posix_spawnattr_setflags(attributes.get(),
                                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  failed = failed ? failed : ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  failed = failed ? failed : ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  if (failed != 0) {
    return std::unexpected(system_text(failed));
  }

  pid_t pid = -1;
  int spawned = ENOENT;
  if (argv.front().find('/') != std::string::npos) {
    spawned =
        ::posix_spawn(&pid, c_argv[0], actions.get(), attributes.get(), c_argv.data(), environ);
  } else {
    // As execvp searches: a folder where the program is missing or may not be run is passed
    // over, and any other failure to start it ends the search.
    bool denied = false;
    for (const auto& folder : search_folders()) {
      const std::string program = folder.empty() ? argv.front() : folder + "/" + argv.front();
      if (::access(program.c_str(), X_OK) != 0) {
        denied = denied || errno == EACCES;
        continue;
      }
      spawned = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), c_argv.data(),
                              environ);
      if (spawned != EACCES && spawned != ENOENT && spawned != ENOTDIR) {
        break;
      }
      denied = denied || spawned == EACCES;
    }
    if (spawned != 0 && denied && (spawned == ENOENT || spawned == ENOTDIR)) {
      spawned = EACCES;
    }
  }
  out.write.reset();
  err.write.reset();
  if (spawned != 0) {
    return std::unexpected(system_text(spawned));
  }

  ProcessOutput result;
  const bool drained =
      drain(out.read.get(), err.read.get(), result.standard_output, result.error_output);
  const int drain_error = errno;
  // Closed before the wait, so that a child still writing gets an error instead of blocking.
  out.read.reset();
  err.read.reset();
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(system_text(errno));
    }
  }
  if (!drained) {
    return std::unexpected(system_text(drain_error));
  }
  if (WIFEXITED(wait_status)) {
    result.exit_code = WEXITSTATUS(wait_status);
    result.success = *result.exit_code == 0;
  }
  return result;
}

} // namespace quelta::platform
