// What a benchmark reads of a running program and the processes it started: the tree, the run
// time of each thread, the proportional memory; and stopping the whole tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (FILE* pipe = popen("ps -e -o pid=,ppid=", "r")) {
    int pid = 0;
    int ppid = 0;
    while (std::fscanf(pipe, "%d %d", &pid, &ppid) == 2) {
      parent[pid] = ppid;
    }
    pclose(pipe);
  }
  std::vector<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : parent) {
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  return tree;
}

// Proportional set size in KiB: pages shared between the processes of a tree (the libraries
// that the program and its web processes all map) are counted once in the sum, not per process.
inline double pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) {
      return std::atof(line.c_str() + 4);
    }
  }
  return 0;
}

inline double rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::atof(line.c_str() + 6);
    }
  }
  return 0;
}

// Run time of each thread of a process in nanoseconds, by thread id. The scheduler's own
// account: clock ticks (10 ms) are too coarse for a tenth of a percent over ten seconds.
using ThreadTimes = std::map<std::string, long long>;

inline ThreadTimes thread_times(pid_t pid) {
  ThreadTimes times;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ns = 0;
    if (schedstat >> ns) {
      times[task.path().filename().string()] = ns;
    }
  }
  return times;
}

// Run time between two readings; a thread that ended in between is counted up to the first.
inline long long run_time_between(const ThreadTimes& before, const ThreadTimes& after) {
  long long total = 0;
  for (const auto& [tid, ns] : after) {
    auto it = before.find(tid);
    total += ns - (it == before.end() ? 0 : it->second);
  }
  return total;
}

// CPU of a whole tree over `span`, in percent of one core; `own` receives the root's share.
inline double tree_cpu_percent(pid_t root, std::chrono::nanoseconds span, double* own = nullptr) {
  const auto tree = process_tree(root);
  std::vector<ThreadTimes> before;
  for (pid_t p : tree) {
    before.push_back(thread_times(p));
  }
  std::this_thread::sleep_for(span);
  long long total = 0;
  long long root_ns = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const long long ns = run_time_between(before[i], thread_times(tree[i]));
    total += ns;
    if (tree[i] == root) {
      root_ns = ns;
    }
  }
  const auto percent = [&](long long ns) {
    return 100.0 * static_cast<double>(ns) / static_cast<double>(span.count());
  };
  if (own) {
    *own = percent(root_ns);
  }
  return percent(total);
}

inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  // A zombie has ended; its parent, the program, may not have reaped it yet.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Ends the program and waits until its web processes are gone too, so that none of them still
// runs while the next subject starts.
inline void stop(pid_t pid) {
  using namespace std::chrono_literals;
  const auto tree = process_tree(pid);
  kill(-pid, SIGTERM);
  for (pid_t p : tree) {
    kill(p, SIGTERM);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (pid_t p : tree) {
    while (p != pid && alive(p) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (p != pid && alive(p)) {
      kill(p, SIGKILL);
    }
  }
  std::this_thread::sleep_for(200ms);
}

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

} // namespace bench
