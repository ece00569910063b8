// Start-up benchmark: the time from process start to the page's first paint, the resident
// memory once idle and the idle CPU, of the program and of a minimal WebKitGTK program that
// shows a one-line page from a custom scheme, measured in the same run, alternating.
//
// Runs itself on a private display (tests/gui/gui-session) unless QUELTA_BENCH_INNER is set.
// A first paint is the moment the pixel at the window's centre turns to the page's dark
// background, read from the screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  double first_paint_ms = 0;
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

bool centre_is_dark(Display* display, Window window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs)) {
    return false;
  }
  int x = 0;
  int y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), attrs.width / 2,
                        attrs.height / 2, &x, &y, &child);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) {
    return false;
  }
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  const unsigned r = (pixel >> 16) & 0xff;
  const unsigned g = (pixel >> 8) & 0xff;
  const unsigned b = pixel & 0xff;
  return r + g + b < 150;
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

long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::atol(field.c_str());
    } else if (i == 15) {
      stime = std::atol(field.c_str());
    }
  }
  return utime + stime;
}

std::optional<Sample> measure(Display* display, const std::string& program,
                              const std::string& title) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  std::optional<Sample> sample;
  std::optional<Window> window;
  while (Clock::now() - start < 30s) {
    if (!window) {
      window = find_window(display, DefaultRootWindow(display), title);
    }
    if (window && centre_is_dark(display, *window)) {
      sample = Sample{};
      sample->first_paint_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (sample) {
    std::this_thread::sleep_for(5s); // settle: the page's entrance transitions end
    const auto tree = process_tree(pid);
    sample->rss_main_mib = rss_mib(pid);
    long before = 0;
    const long main_before = cpu_ticks(pid);
    for (pid_t p : tree) {
      sample->rss_tree_mib += rss_mib(p);
      before += cpu_ticks(p);
    }
    constexpr auto kIdle = 10s; // a dozen tray ticks
    std::this_thread::sleep_for(kIdle);
    long after = 0;
    for (pid_t p : tree) {
      after += cpu_ticks(p);
    }
    const auto percent = [&](long ticks) {
      return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
             std::chrono::duration<double>(kIdle).count();
    };
    sample->idle_cpu_percent = percent(after - before);
    sample->idle_cpu_main_percent = percent(cpu_ticks(pid) - main_before);
  } else {
    std::fprintf(stderr, "startup bench: %s showed no page\n", program.c_str());
  }
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::this_thread::sleep_for(300ms);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
  struct Subject {
    const char* label;
    std::string program;
    std::string title;
    std::vector<Sample> samples;
  };
  std::vector<Subject> subjects = {
      {"minimal WebKitGTK", QUELTA_BENCH_MINIMAL, "bench-minimal", {}},
      {"queltavpn", QUELTA_PROGRAM, "QueltaVPN", {}},
  };
  // One unmeasured start each, so that both find the same warm file cache.
  for (auto& s : subjects) {
    measure(display, s.program, s.title);
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& s : subjects) {
      if (auto sample = measure(display, s.program, s.title)) {
        s.samples.push_back(*sample);
      }
    }
  }
  XCloseDisplay(display);

  std::map<std::string, std::map<std::string, double>> m;
  for (auto& s : subjects) {
    if (s.samples.empty()) {
      return 1;
    }
    const auto pick = [&](double Sample::*field) {
      std::vector<double> v;
      for (const Sample& x : s.samples) {
        v.push_back(x.*field);
      }
      return median(v);
    };
    m[s.label] = {{"paint", pick(&Sample::first_paint_ms)},
                  {"rss", pick(&Sample::rss_main_mib)},
                  {"tree", pick(&Sample::rss_tree_mib)},
                  {"cpu", pick(&Sample::idle_cpu_percent)},
                  {"cpu_main", pick(&Sample::idle_cpu_main_percent)}};
    std::printf("%-18s first paint %7.1f ms   RSS %6.1f MiB (with web processes %6.1f MiB)   "
                "idle CPU %5.2f %% (own process %5.2f %%)   [median of %zu]\n",
                s.label, m[s.label]["paint"], m[s.label]["rss"], m[s.label]["tree"],
                m[s.label]["cpu"], m[s.label]["cpu_main"], s.samples.size());
  }
  const auto& a = m["queltavpn"];
  const auto& b = m["minimal WebKitGTK"];
  std::printf("ratio queltavpn / minimal: first paint %.3f (goal <= 1.15), RSS %.3f, "
              "RSS with web processes %.3f\n",
              a.at("paint") / b.at("paint"), a.at("rss") / b.at("rss"),
              a.at("tree") / b.at("tree"));
  return 0;
}
