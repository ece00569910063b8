// The page's own share of start-up: from the document's navigation start to the first text in
// the page's root element, laid out, for one or more builds of the page (web/dist, an earlier
// build), alternating, one fresh program per sample (page_view.hpp). The program's whole
// start-up against a minimal WebKitGTK program is bench/startup.cpp's.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
//
//   first_text [ROUNDS [DIST...]]   defaults 10 rounds of web/dist
#include "page_view.hpp"
#include "process_stats.hpp"

#include <cstring>
#include <string>

namespace {

// Watches the document from its start; the first text in #root is laid out at once and the
// time since navigation start reported.

constexpr const char* kProbe = R"(
const report = (text) => window.webkit.messageHandlers.bench.postMessage(text);
const seen = new MutationObserver(() => {
  const root = document.getElementById("root");
  if (!root || !root.textContent) return;
  seen.disconnect();
  root.getBoundingClientRect();
  report(`${performance.now().toFixed(1)}`);
});
seen.observe(document, { subtree: true, childList: true, characterData: true });
)";

struct Subject {
  std::string dist;
  std::vector<double> ms;
};

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--page") == 0) {
    bench::PageOptions page;
    page.dist = argv[2];
    page.probe = kProbe;
    return bench::show_page(page);
  }
  bench::ensure_display(argc, argv, QUELTA_GUI_SESSION);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<Subject> subjects;
  for (int i = 2; i < argc; ++i) {
    subjects.push_back({std::filesystem::canonical(argv[i]).string(), {}});
  }
  if (subjects.empty()) {
    subjects.push_back({QUELTA_WEB_DIST, {}});
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  for (int i = -1; i < rounds; ++i) { // round -1 warms the file cache and is not counted
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[i % 2 == 0 ? k : subjects.size() - 1 - k];
      const std::string command = "timeout 60 " + self + " --page '" + s.dist + "'";
      FILE* pipe = popen(command.c_str(), "r");
      double ms = 0;
      if (pipe && std::fscanf(pipe, "%lf", &ms) == 1 && i >= 0) {
        s.ms.push_back(ms);
      }
      if (pipe) {
        pclose(pipe);
      }
    }
  }
  for (const Subject& s : subjects) {
    std::printf("first text laid out %7.1f ms after navigation start (quartiles %7.1f, %7.1f)  "
                "[median of %zu]  %s\n",
                bench::quantile(s.ms, 0.5), bench::quantile(s.ms, 0.25),
                bench::quantile(s.ms, 0.75), s.ms.size(), s.dist.c_str());
  }
  return 0;
}
