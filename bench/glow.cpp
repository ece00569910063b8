// The connect toggle's breathing glow: CPU of the whole process tree while the page shows a
// connected tunnel, against the same page showing a disconnected one, for the glow as the page
// draws it now and for the earlier way (the blurred shadow itself animated), in one run.
//
// Each subject is this program started again with `--page STATE LOOK`, showing the built page
// (web/dist) with the tunnel up or down as the product shows it (page_view.hpp). The earlier
// glow is put back by an author style sheet laid over the built one.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
//
//   glow [ROUNDS [SECONDS]]   defaults 3 rounds of 8 s per subject, after 10 s to settle
#include "page_view.hpp"
#include "process_stats.hpp"

#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;

// The glow as it was drawn before: the box shadow itself animated, which repaints every frame.
constexpr const char* kEarlierGlow = R"(
.cham__glow::before, .cham__glow::after { display: none !important; }
.cham--on .cham__glow { animation: benchEarlierBreathe 2.6s ease-in-out infinite !important; }
@keyframes benchEarlierBreathe {
  0%, 100% { box-shadow: 0 0 16px 2px #16b8a040; }
  50% { box-shadow: 0 0 0 6px #16b8a01a, 0 0 34px 8px #16b8a080; }
}
)";

struct Subject {
  const char* label;
  bool connected;
  bool earlier;
  std::vector<double> cpu;
};

double measure(const char* self, const Subject& s, std::chrono::seconds span) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl(self, self, "--page", s.connected ? "connected" : "disconnected",
          s.earlier ? "earlier" : "now", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  // Start-up (seconds on a loaded machine), the page's answers and its entrance transitions.
  std::this_thread::sleep_for(10s);
  const double cpu = bench::tree_cpu_percent(pid, span);
  bench::stop(pid);
  return cpu;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--page") == 0) {
    bench::PageOptions page;
    page.dist = QUELTA_WEB_DIST;
    page.connected = std::strcmp(argv[2], "connected") == 0;
    if (std::strcmp(argv[3], "earlier") == 0) {
      page.style_sheet = kEarlierGlow;
    }
    return bench::show_page(page);
  }
  bench::ensure_display(argc, argv, QUELTA_GUI_SESSION);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto span = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 8);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<Subject> subjects = {
      {"earlier glow, disconnected", false, true, {}},
      {"earlier glow, connected", true, true, {}},
      {"glow now, disconnected", false, false, {}},
      {"glow now, connected", true, false, {}},
  };
  // Alternating, each round in the other order.
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[i % 2 == 0 ? k : subjects.size() - 1 - k];
      s.cpu.push_back(measure(self.c_str(), s, span));
    }
  }
  std::vector<double> median;
  for (const Subject& s : subjects) {
    median.push_back(bench::quantile(s.cpu, 0.5));
    std::printf("%-28s CPU of the process tree %7.2f %% of a core   [median of %zu x %lld s]\n",
                s.label, median.back(), s.cpu.size(), static_cast<long long>(span.count()));
  }
  std::printf("ratio connected / disconnected: earlier glow %.2f, glow now %.2f (goal <= 1.20)\n",
              median[1] / median[0], median[3] / median[2]);
  return 0;
}
