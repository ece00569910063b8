// Opening the server picker with 500, 5,000 and 50,000 servers: the click on the picker button
// with the page's own work for it, up to the end of the first frame that shows the opened list
// (style, layout and paint), in the built page in WebKit (page_view.hpp), one fresh program per
// sample.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
//
//   picker [ROUNDS [DIST...]]   defaults 11 rounds of web/dist; several builds of the page
//                               (say an earlier one) are measured alternately in one run
#include "goal.hpp"
#include "page_view.hpp"
#include "process_stats.hpp"

#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;

// Waits for the panel to have its list, then opens the picker once.
constexpr const char* kProbe = R"(
const report = (text) => window.webkit.messageHandlers.bench.postMessage(text);
const wait = setInterval(() => {
  const button = document.querySelector(".picker__button");
  if (!button || button.disabled) return;
  clearInterval(wait);
  // The frame's callbacks run before its style, layout and paint; a message posted from there
  // is handled once that frame's update has run.
  const frameDrawn = () => new Promise((done) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = done;
    channel.port2.postMessage(null);
  }));
  setTimeout(async () => {
    // From the start of a frame, with the frames before it drawn: what the click costs, not
    // what the page still had queued. One frame with nothing to change, for comparison.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const idleStart = performance.now();
    await frameDrawn();
    const idle = performance.now() - idleStart;
    await new Promise((r) => requestAnimationFrame(r));
    const start = performance.now();
    button.click();
    await null; // the page renders a click's update in the microtask after it
    const menu = document.querySelector(".picker__menu");
    if (!menu) return report("none");
    menu.getBoundingClientRect(); // style and layout
    const laidOut = performance.now() - start;
    await frameDrawn();
    const ms = performance.now() - start;
    const drawn = document.querySelectorAll(".picker__item").length;
    report(`${ms.toFixed(1)} ${laidOut.toFixed(1)} ${idle.toFixed(1)} ${drawn}`);
  }, 500);
}, 20);
)";

struct Subject {
  std::string dist;
  int servers;
  std::vector<double> ms;        // to the frame shown
  std::vector<double> layout_ms; // to the list laid out, for comparison
  std::vector<double> idle_ms;   // a frame with nothing to change, for comparison
  int drawn = 0;
};

bool measure(const char* self, Subject& s) {
  // A program that never reports is ended, and its round counts no figure.
  const std::string command =
      "timeout 120 " + std::string(self) + " --page '" + s.dist + "' " + std::to_string(s.servers);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    return false;
  }
  double ms = 0;
  double layout_ms = 0;
  double idle_ms = 0;
  int drawn = 0;
  const bool read = std::fscanf(pipe, "%lf %lf %lf %d", &ms, &layout_ms, &idle_ms, &drawn) == 4;
  pclose(pipe);
  if (read) {
    s.ms.push_back(ms);
    s.layout_ms.push_back(layout_ms);
    s.idle_ms.push_back(idle_ms);
    s.drawn = drawn;
  }
  return read;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--page") == 0) {
    bench::PageOptions page;
    page.dist = argv[2];
    page.servers = std::atoi(argv[3]);
    page.probe = kProbe;
    return bench::show_page(page);
  }
  bench::ensure_display(argc, argv, QUELTA_GUI_SESSION);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  std::vector<std::string> dists;
  for (int i = 2; i < argc; ++i) {
    dists.push_back(std::filesystem::canonical(argv[i]).string());
  }
  if (dists.empty()) {
    dists.push_back(QUELTA_WEB_DIST);
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<Subject> subjects;
  for (int count : {500, 5000, 50000}) {
    for (const auto& dist : dists) {
      subjects.push_back({dist, count, {}, {}, {}});
    }
  }
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[i % 2 == 0 ? k : subjects.size() - 1 - k];
      if (!measure(self.c_str(), s)) {
        std::fprintf(stderr, "picker bench: no figure from %s with %d servers\n", s.dist.c_str(),
                     s.servers);
      }
    }
  }
  std::printf("opening the server picker, from the click to the frame that shows the list\n");
  for (const Subject& s : subjects) {
    const double median = bench::quantile(s.ms, 0.5);
    std::printf("%6d servers  open %8.1f ms (laid out at %.1f ms; an idle frame %.1f ms)  rows "
                "drawn %6d  [median of %zu]  %s\n",
                s.servers, median, bench::quantile(s.layout_ms, 0.5),
                bench::quantile(s.idle_ms, 0.5), s.drawn, s.ms.size(), s.dist.c_str());
    const double bound = s.servers <= 500 ? 50 : s.servers >= 50000 ? 100 : 0;
    if (bound > 0 && s.dist == dists.front()) {
      bench::goal_at_most("opening the picker, " + std::to_string(s.servers) + " servers, median",
                          median, "ms", bound);
    }
  }
  return 0;
}
