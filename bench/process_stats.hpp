// What a benchmark reads of a running program and the processes it started: the tree, the run
// time of each process, the proportional memory; and stopping the whole tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// Run time of a process in nanoseconds: its threads' by the scheduler's own account (clock
// ticks, 10 ms, are too coarse for a tenth of a percent over ten seconds), those of its threads
// that have ended, and those of the children it has reaped (the tool runs of a second).
struct RunTime {
  long long live_ns = 0;     // threads running now
  long long ended_ns = 0;    // threads that have ended, to a clock tick
  long long children_ns = 0; // children reaped, to a clock tick
  bool read = false;
  long long total() const { return live_ns + ended_ns + children_ns; }
};

// utime, stime, cutime and cstime of /proc/PID/stat, in nanoseconds.
inline bool stat_times(pid_t pid, long long& own, long long& children) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return false;
  }
  // After the name: state, then fields 4 to 17 of proc(5); utime is field 14.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long ticks[4] = {};
  for (int n = 3; n <= 17 && fields >> field; ++n) {
    if (n >= 14) {
      ticks[n - 14] = std::atoll(field.c_str());
    }
  }
  const long long tick_ns = 1'000'000'000LL / sysconf(_SC_CLK_TCK);
  own = (ticks[0] + ticks[1]) * tick_ns;
  children = (ticks[2] + ticks[3]) * tick_ns;
  return true;
}

inline RunTime run_time(pid_t pid) {
  RunTime time;
  long long own = 0;
  // Read before the threads, so that a thread running meanwhile never looks like one ended.
  if (!stat_times(pid, own, time.children_ns)) {
    return time;
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long ns = 0;
    if (schedstat >> ns) {
      time.live_ns += ns;
    }
  }
  time.ended_ns = std::max(0LL, own - time.live_ns);
  time.read = !error;
  return time;
}

// CPU of a whole tree over `span`, in percent of one core; `own` receives the root's share and
// `reaped` that of the children reaped meanwhile (the root's and its web processes'). Processes
// started during the span count from their start; one that ended is counted through the
// reaping parent's account, less what it had run before the span.
inline double tree_cpu_percent(pid_t root, std::chrono::nanoseconds span, double* own = nullptr,
                               double* reaped = nullptr) {
  std::map<pid_t, RunTime> before;
  for (pid_t p : process_tree(root)) {
    before[p] = run_time(p);
  }
  std::this_thread::sleep_for(span);
  std::map<pid_t, RunTime> after;
  for (pid_t p : process_tree(root)) {
    after[p] = run_time(p);
  }
  long long total = 0;
  long long root_ns = 0;
  long long reaped_ns = 0;
  for (const auto& [pid, now] : after) {
    if (!now.read) {
      continue;
    }
    const auto was = before.find(pid);
    const RunTime start = was == before.end() ? RunTime{} : was->second;
    const long long own_ns = now.live_ns + now.ended_ns - start.live_ns - start.ended_ns;
    const long long children_ns = now.children_ns - start.children_ns;
    total += own_ns + children_ns;
    reaped_ns += children_ns;
    if (pid == root) {
      root_ns = own_ns;
    }
  }
  for (const auto& [pid, start] : before) {
    if (!after.contains(pid)) {
      total -= start.total();
      reaped_ns -= start.total();
    }
  }
  const auto percent = [&](long long ns) {
    return 100.0 * static_cast<double>(ns) / static_cast<double>(span.count());
  };
  if (own) {
    *own = percent(root_ns);
  }
  if (reaped) {
    *reaped = percent(reaped_ns);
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
