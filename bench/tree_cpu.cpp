// CPU of a process tree over some seconds, for the benchmarks written as scripts: prints the
// tree's percent of one core, the root's own, and that of the children reaped meanwhile.
//
//   tree_cpu PID SECONDS
#include "process_stats.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tree_cpu PID SECONDS\n");
    return 2;
  }
  double own = 0;
  double reaped = 0;
  const double total = bench::tree_cpu_percent(
      std::atoi(argv[1]), std::chrono::milliseconds(std::atoll(argv[2]) * 1000), &own, &reaped);
  std::printf("%.3f %.3f %.3f\n", total, own, reaped);
  return 0;
}
