// Start-up benchmark: the time from process start to the page's first paint, the resident
// memory once idle and the idle CPU, of the program and of a minimal WebKitGTK program that
// shows a one-line page from a custom scheme, measured in the same run, alternating.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
// Both pages have a dark navy background and the product name in light text at the top left, so
// both programs are read from the screen by the same two marks:
// - first paint: the pixel at the window's centre shows the page's navy background. A window is
//   black for a few milliseconds when it is mapped and then grey (the toolkit's background)
//   until the web view's first frame, so "dark" alone would time the mapping, not the page;
// - first text: after that, a light pixel in the window's top strip (text or the brand mark).
//
//   startup [ROUNDS [IDLE_ROUNDS]]   defaults 30 and 5; memory and idle CPU are sampled in the
//                                    first IDLE_ROUNDS rounds only, as each takes 15 s.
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
  double rss_main_mib = 0;
  double rss_tree_mib = 0;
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

std::vector<pid_t> process_tree(pid_t root) {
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

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::atof(line.c_str() + 6) / 1024.0;
    }
  }
  return 0;
}

// Run time of each thread of a process in nanoseconds, by thread id. The scheduler's own
// account: clock ticks (10 ms) are too coarse for a tenth of a percent over ten seconds.
std::map<std::string, long long> thread_times(pid_t pid) {
  std::map<std::string, long long> times;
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
long long run_time_between(const std::map<std::string, long long>& before,
                           const std::map<std::string, long long>& after) {
  long long total = 0;
  for (const auto& [tid, ns] : after) {
    auto it = before.find(tid);
    total += ns - (it == before.end() ? 0 : it->second);
  }
  return total;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  // A zombie has ended; its parent, the program, may not have reaped it yet.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Ends the program and waits until its web processes are gone too, so that none of them still
// runs while the next subject starts.
void stop(pid_t pid) {
  const auto tree = process_tree(pid);
  kill(-pid, SIGTERM);
  for (pid_t p : tree) {
    kill(p, SIGTERM);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto deadline = Clock::now() + 5s;
  for (pid_t p : tree) {
    while (p != pid && alive(p) && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (p != pid && alive(p)) {
      kill(p, SIGKILL);
    }
  }
  std::this_thread::sleep_for(200ms);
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
    stop(pid);
    return std::nullopt;
  }
  if (idle) {
    std::this_thread::sleep_for(5s); // settle: the page's entrance transitions end
    const auto tree = process_tree(pid);
    sample.rss_main_mib = rss_mib(pid);
    std::vector<std::map<std::string, long long>> before;
    for (pid_t p : tree) {
      sample.rss_tree_mib += rss_mib(p);
      before.push_back(thread_times(p));
    }
    constexpr auto kIdle = 10s; // a dozen tray ticks
    std::this_thread::sleep_for(kIdle);
    long long total = 0;
    long long own = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const long long ns = run_time_between(before[i], thread_times(tree[i]));
      total += ns;
      if (tree[i] == pid) {
        own = ns;
      }
    }
    const auto percent = [&](long long ns) {
      return 100.0 * static_cast<double>(ns) /
             static_cast<double>(std::chrono::nanoseconds(kIdle).count());
    };
    sample.idle_cpu_percent = percent(total);
    sample.idle_cpu_main_percent = percent(own);
  }
  stop(pid);
  return sample;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

} // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QUELTA_BENCH_INNER")) {
    setenv("QUELTA_BENCH_INNER", "1", 1);
    std::vector<char*> args{const_cast<char*>(QUELTA_GUI_SESSION), argv[0]};
    for (int i = 1; i < argc; ++i) {
      args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execv(QUELTA_GUI_SESSION, args.data());
    std::perror("startup bench: cannot start the display session");
    return 1;
  }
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
    const char* label;
    std::string program;
    std::string title;
    std::vector<Sample> samples;
    std::vector<Sample> idle_samples;
  };
  std::vector<Subject> subjects = {
      {"minimal WebKitGTK", QUELTA_BENCH_MINIMAL, "bench-minimal", {}, {}},
      {"queltavpn", QUELTA_PROGRAM, "QueltaVPN", {}, {}},
  };
  // One unmeasured start each, so that both find the same warm file cache.
  for (auto& s : subjects) {
    measure(display, s.program, s.title, false);
  }
  // Alternating, and each subject goes first in every other round.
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
      return quantile(v, q);
    };
    auto& f = m[s.label];
    f = {{"mapped", pick(s.samples, &Sample::mapped_ms, 0.5)},
         {"paint", pick(s.samples, &Sample::first_paint_ms, 0.5)},
         {"paint_q1", pick(s.samples, &Sample::first_paint_ms, 0.25)},
         {"paint_q3", pick(s.samples, &Sample::first_paint_ms, 0.75)},
         {"text", pick(s.samples, &Sample::first_text_ms, 0.5)},
         {"rss", pick(s.idle_samples, &Sample::rss_main_mib, 0.5)},
         {"tree", pick(s.idle_samples, &Sample::rss_tree_mib, 0.5)},
         {"cpu", pick(s.idle_samples, &Sample::idle_cpu_percent, 0.5)},
         {"cpu_main", pick(s.idle_samples, &Sample::idle_cpu_main_percent, 0.5)}};
    std::printf("%-18s window mapped %6.1f ms   first paint %6.1f ms (quartiles %6.1f, %6.1f)   "
                "first text %6.1f ms   [medians of %zu]\n",
                s.label, f["mapped"], f["paint"], f["paint_q1"], f["paint_q3"], f["text"],
                s.samples.size());
    if (!s.idle_samples.empty()) {
      std::printf("%-18s RSS %6.1f MiB (with web processes %6.1f MiB)   idle CPU %5.2f %% "
                  "(own process %5.2f %%)   [medians of %zu]\n",
                  s.label, f["rss"], f["tree"], f["cpu"], f["cpu_main"], s.idle_samples.size());
    }
  }
  const auto& a = m["queltavpn"];
  const auto& b = m["minimal WebKitGTK"];
  std::printf("ratio queltavpn / minimal: first paint %.3f (goal <= 1.15), first text %.3f, "
              "window mapped %.3f\n",
              a.at("paint") / b.at("paint"), a.at("text") / b.at("text"),
              a.at("mapped") / b.at("mapped"));
  if (idle_rounds > 0) {
    std::printf("ratio queltavpn / minimal: RSS %.3f, RSS with web processes %.3f\n",
                a.at("rss") / b.at("rss"), a.at("tree") / b.at("tree"));
  }
  return 0;
}
