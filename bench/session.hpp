// Running a benchmark program again inside a private session: a display through
// tests/gui/gui-session, a keyring through tests/support/keyring-session.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Runs this program once more under `wrapper`, with the same arguments, unless `marker` is set
// in the environment: it is set for the new run, so that it stays inside.
inline void run_inside(const char* wrapper, const char* marker, int argc, char** argv) {
  if (std::getenv(marker) != nullptr) {
    return;
  }
  setenv(marker, "1", 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<char*> args{const_cast<char*>(wrapper), self.data()};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  execv(wrapper, args.data());
  std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], wrapper, std::strerror(errno));
  std::exit(1);
}

// On a private display unless QUELTA_BENCH_INNER says it already runs on one.
inline void ensure_display(int argc, char** argv, const char* gui_session) {
  run_inside(gui_session, "QUELTA_BENCH_INNER", argc, argv);
}

// With a private unlocked keyring unless KEYRING_SESSION says it already has one.
inline void ensure_keyring(int argc, char** argv, const char* keyring_session) {
  run_inside(keyring_session, "KEYRING_SESSION", argc, argv);
}

} // namespace bench
