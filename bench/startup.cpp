// Start-up benchmark: the time from process start to the page's first frame with text, the
// proportional memory (PSS) of the whole process tree once idle and the idle CPU of the tree, of
// the program and of a minimal WebKitGTK program that shows a one-line page from a custom
// scheme, measured in the same run, alternating; each as a ratio against the minimal program.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
// Both pages have a dark navy background and the product name in light text at the top left, so
// both programs are read from the screen by the same two marks:
// - background: the pixel at the window's centre shows the page's navy background. A window is
//   black for a few milliseconds when it is mapped, and the web view may show the page's colour
//   before any of the page has run, so this says little about the page itself;
// - first text: after that, a light pixel in the window's top strip (the product name; in the
//   program also the brand mark beside it, drawn in the same frame by the page's script).
// Memory is PSS summed over the tree: what the program and its web processes share (the
// libraries all of them map) counts once, where summing RSS counts it once per process.
//
//   startup [ROUNDS [IDLE_ROUNDS]]   defaults 30 and 5; memory and idle CPU are sampled in the
//                                    first IDLE_ROUNDS rounds only, as each takes 15 s.
// QUELTA_BENCH_OTHER=PROGRAM adds a third subject, say the program built from an earlier tree,
// measured in the same rounds.
#include "goal.hpp"
#include "process_stats.hpp"
#include "session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sample {
  double mapped_ms = 0;
  double first_paint_ms = 0;
  double first_text_ms = 0;
  double pss_tree_mib = 0;          // the whole tree
  double rss_tree_mib = 0;          // the same summed as RSS, for comparison
  double idle_cpu_percent = 0;      // the whole tree
  double idle_cpu_main_percent = 0; // the program's own process
};

std::optional<Window> find_window(Display* display, Window root, const std::string& name) {
  Window parent_return;
  Window root_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, children[i], &title) && title && name == title &&
        XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.width >= 300) {
      found = children[i];
    }
    if (title) {
      XFree(title);
    }
    if (!found) {
      found = find_window(display, children[i], name);
    }
  }
  if (children) {
    XFree(children);
  }
  return found;
}

struct Rgb {
  unsigned r, g, b;
};

Rgb rgb_of(unsigned long pixel) {
  return {static_cast<unsigned>((pixel >> 16) & 0xff), static_cast<unsigned>((pixel >> 8) & 0xff),
          static_cast<unsigned>(pixel & 0xff)};
}

// The pages' backgrounds (#0b1220, and a gradient around #0c1424 at the centre): dark and blue.
// Black and the toolkit's grey are not.
bool is_navy(Rgb c) {
  return c.r + c.g + c.b < 150 && c.b >= 24 && c.b >= c.r + 16;
}

bool is_light(Rgb c) {
  return c.r >= 0xc0 && c.g >= 0xc0 && c.b >= 0xc0;
}

struct Marks {
  bool painted = false;
  bool text = false;
};

Marks read_marks(Display* display, Window window) {
  Marks marks;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) {
    return marks;
  }
  int x = 0;
  int y = 0;
  Window child;
  const Window root = DefaultRootWindow(display);
  XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
  XImage* centre =
      XGetImage(display, root, x + attrs.width / 2, y + attrs.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (!centre) {
    return marks;
  }
  marks.painted = is_navy(rgb_of(XGetPixel(centre, 0, 0)));
  XDestroyImage(centre);
  if (!marks.painted) {
    return marks;
  }
  const int strip = std::min(48, attrs.height);
  XImage* top = XGetImage(display, root, x, y, attrs.width, strip, AllPlanes, ZPixmap);
  if (!top) {
    return marks;
  }
  for (int row = 0; row < strip && !marks.text; ++row) {
    for (int col = 0; col < attrs.width && !marks.text; ++col) {
      marks.text = is_light(rgb_of(XGetPixel(top, col, row)));
    }
  }
  XDestroyImage(top);
  return marks;
}

std::optional<Sample> measure(Display* display, const std::string& program,
                              const std::string& title, bool idle) {
  XSync(display, True); // drops the events of earlier runs
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  const auto since_start = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  Sample sample;
  std::optional<Window> window;
  bool painted = false;
  bool text = false;
  auto last_walk = Clock::time_point{};
  while (Clock::now() - start < 30s && !text) {
    // Walking the window tree costs a hundred round trips to the X server, which the programs
    // being measured share: walk when a top-level window came or changed, and now and then.
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      changed = true;
    }
    if (!window && (changed || Clock::now() - last_walk > 20ms)) {
      last_walk = Clock::now();
      window = find_window(display, DefaultRootWindow(display), title);
      if (window) {
        sample.mapped_ms = since_start();
      }
    }
    if (window) {
      const Marks marks = read_marks(display, *window);
      if (marks.painted && !painted) {
        painted = true;
        sample.first_paint_ms = since_start();
      }
      if (marks.text) {
        text = true;
        sample.first_text_ms = since_start();
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  if (!text) {
    std::fprintf(stderr, "startup bench: %s showed no page\n", program.c_str());
    bench::stop(pid);
    return std::nullopt;
  }
  if (idle) {
    std::this_thread::sleep_for(5s); // settle: the page's entrance transitions end
    for (pid_t p : bench::process_tree(pid)) {
      sample.pss_tree_mib += bench::pss_kib(p) / 1024.0;
      sample.rss_tree_mib += bench::rss_kib(p) / 1024.0;
    }
    sample.idle_cpu_percent = bench::tree_cpu_percent(pid, 10s, &sample.idle_cpu_main_percent);
  }
  bench::stop(pid);
  return sample;
}

} // namespace

int main(int argc, char** argv) {
  bench::ensure_display(argc, argv, QUELTA_GUI_SESSION);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int idle_rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 0, rounds) : 5;
  // The program talks to no service while it idles; point the clients at a closed port.
  setenv("QUELTA_API_BASE_URL", "http://127.0.0.1:9", 1);
  setenv("QUELTA_RELAY_BASE_URL", "http://127.0.0.1:9", 1);

  // Windows come and go while the tree is walked; a vanished one is no error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "startup bench: no display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  struct Subject {
    std::string label;
    std::string program;
    std::string title;
    std::vector<Sample> samples;
    std::vector<Sample> idle_samples;
  };
  std::vector<Subject> subjects = {
      {"minimal WebKitGTK", QUELTA_BENCH_MINIMAL, "bench-minimal", {}, {}},
      {"queltavpn", QUELTA_PROGRAM, "QueltaVPN", {}, {}},
  };
  if (const char* other = std::getenv("QUELTA_BENCH_OTHER"); other && *other) {
    subjects.push_back({"queltavpn (other)", other, "QueltaVPN", {}, {}});
  }
  // One unmeasured start each, so that all find the same warm file cache.
  for (auto& s : subjects) {
    measure(display, s.program, s.title, false);
  }
  // Alternating, and the order reversed in every other round.
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[i % 2 == 0 ? k : subjects.size() - 1 - k];
      const bool idle = i < idle_rounds;
      if (auto sample = measure(display, s.program, s.title, idle)) {
        s.samples.push_back(*sample);
        if (idle) {
          s.idle_samples.push_back(*sample);
        }
      }
    }
  }
  XCloseDisplay(display);

  std::map<std::string, std::map<std::string, double>> m;
  for (auto& s : subjects) {
    if (s.samples.empty()) {
      return 1;
    }
    const auto pick = [](const std::vector<Sample>& samples, double Sample::*field, double q) {
      std::vector<double> v;
      for (const Sample& x : samples) {
        v.push_back(x.*field);
      }
      return bench::quantile(v, q);
    };
    auto& f = m[s.label];
    f = {{"mapped", pick(s.samples, &Sample::mapped_ms, 0.5)},
         {"paint", pick(s.samples, &Sample::first_paint_ms, 0.5)},
         {"text", pick(s.samples, &Sample::first_text_ms, 0.5)},
         {"text_q1", pick(s.samples, &Sample::first_text_ms, 0.25)},
         {"text_q3", pick(s.samples, &Sample::first_text_ms, 0.75)},
         {"pss", pick(s.idle_samples, &Sample::pss_tree_mib, 0.5)},
         {"rss", pick(s.idle_samples, &Sample::rss_tree_mib, 0.5)},
         {"cpu", pick(s.idle_samples, &Sample::idle_cpu_percent, 0.5)},
         {"cpu_main", pick(s.idle_samples, &Sample::idle_cpu_main_percent, 0.5)}};
    std::printf("%-18s first text %6.1f ms (quartiles %6.1f, %6.1f)   window mapped %6.1f ms   "
                "background %6.1f ms   [medians of %zu]\n",
                s.label.c_str(), f["text"], f["text_q1"], f["text_q3"], f["mapped"], f["paint"],
                s.samples.size());
    if (!s.idle_samples.empty()) {
      std::printf("%-18s PSS of the tree %6.1f MiB (RSS summed %6.1f MiB)   idle CPU of the tree "
                  "%5.2f %% (own process %5.2f %%)   [medians of %zu]\n",
                  s.label.c_str(), f["pss"], f["rss"], f["cpu"], f["cpu_main"],
                  s.idle_samples.size());
    }
  }
  const auto& b = m["minimal WebKitGTK"];
  for (const auto& s : subjects) {
    if (s.label == "minimal WebKitGTK") {
      continue;
    }
    const auto& a = m[s.label];
    bench::goal_ratio("start to first text, " + s.label + " / minimal, medians", a.at("text"),
                      b.at("text"), "ms", 1.05);
    if (idle_rounds > 0) {
      bench::goal_ratio("PSS of the tree once idle, " + s.label + " / minimal, medians",
                        a.at("pss"), b.at("pss"), "MiB", 1.10);
      std::printf("ratio %s / minimal: RSS summed %.3f, idle CPU of the tree %.3f\n",
                  s.label.c_str(), a.at("rss") / b.at("rss"),
                  b.at("cpu") > 0 ? a.at("cpu") / b.at("cpu") : 0.0);
    }
  }
  return 0;
}
