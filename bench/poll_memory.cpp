// Resident memory of the program's own process while a connected page polls tunnel_stats: the
// same road as in the program (the call dispatched on the main thread, run as a task on a
// worker pool of the program's size, ifconfig and netstat run and parsed there, the answer
// posted back to the main loop), headless, with a tunnel that is up through a fake wg-quick and
// ifconfig/netstat stand-ins that print what the real tools print.
//
// One poll is one second of a connected page, so a minute is 60 polls: printed are the RSS and
// the allocator's figures at the start, after the first minute, after 30 minutes and at the end,
// and the growth from the first minute on (goal: within 100 kB over 30 minutes).
//
//   poll_memory [POLLS]   default 20,000 (about five and a half hours of polling)

#include "goal.hpp"
#include "process_stats.hpp"

#include "commands/dispatch.hpp"
#include "shell/main_thread.hpp"

#include <boost/asio/thread_pool.hpp>
#include <glib.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace quelta;

long rss_kib() {
  return static_cast<long>(bench::rss_kib(getpid()));
}

int arena_count() {
  // malloc_info lists one <heap nr=…> per arena.
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) {
    return -1;
  }
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
    ++count;
  }
  std::free(text);
  return count;
}

void print_row(const char* when, int polls, long rss0) {
  const struct mallinfo2 info = mallinfo2();
  const long rss = rss_kib();
  std::printf("  %-14s %6d polls  RSS %7ld kB (%+6ld)  heap in use %6zu kB  free in heaps %6zu kB  "
              "mapped %5zu kB  arenas %d\n",
              when, polls, rss, rss - rss0, info.uordblks / 1024, info.fordblks / 1024,
              info.hblkhd / 1024, arena_count());
  std::fflush(stdout);
}

void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(0755));
}

// What ifconfig prints on a desktop with the tunnel up; the tunnel's address is 10.200.0.2.
constexpr const char* kIfconfig = R"(#!/bin/sh
cat <<'EOF'
enp3s0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500
        inet 192.168.1.23  netmask 255.255.255.0  broadcast 192.168.1.255
        inet6 fe80::a00:27ff:fe4e:66a1  prefixlen 64  scopeid 0x20<link>
        ether 08:00:27:4e:66:a1  txqueuelen 1000  (Ethernet)
        RX packets 1840233  bytes 2398412331 (2.2 GiB)
        RX errors 0  dropped 12  overruns 0  frame 0
        TX packets 902113  bytes 112348812 (107.1 MiB)
        TX errors 0  dropped 0 overruns 0  carrier 0  collisions 0

lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536
        inet 127.0.0.1  netmask 255.0.0.0
        inet6 ::1  prefixlen 128  scopeid 0x10<host>
        loop  txqueuelen 1000  (Local Loopback)
        RX packets 10234  bytes 1203344 (1.1 MiB)
        RX errors 0  dropped 0  overruns 0  frame 0
        TX packets 10234  bytes 1203344 (1.1 MiB)
        TX errors 0  dropped 0 overruns 0  carrier 0  collisions 0

quelta: flags=209<UP,POINTOPOINT,RUNNING,NOARP>  mtu 1420
        inet 10.200.0.2  netmask 255.255.255.255  destination 10.200.0.2
        unspec 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  txqueuelen 500  (UNSPEC)
        RX packets 20311  bytes 23310442 (22.2 MiB)
        RX errors 0  dropped 0  overruns 0  frame 0
        TX packets 13112  bytes 1823112 (1.7 MiB)
        TX errors 0  dropped 0 overruns 0  carrier 0  collisions 0

EOF
)";

constexpr const char* kNetstat = R"(#!/bin/sh
[ "$3" = quelta ] || exit 1
echo 'Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll'
echo 'quelta     1420  <Link#9>                         20311     0   23310442    13112     0    1823112     0'
echo 'quelta     1420  10.200.0.2/32 10.200.0.2         20311     -   23310442    13112     -    1823112     -'
)";

constexpr const char* kWgQuick = "#!/bin/sh\nexit 0\n";

} // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(1900, std::atoi(argv[1])) : 20000;

  std::string pattern = (fs::temp_directory_path() / "quelta-poll-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("poll_memory: mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  fs::create_directories(root / "tools");
  fs::create_directories(root / "bin");
  write_executable(root / "tools" / "wg-quick", kWgQuick);
  write_executable(root / "bin" / "ifconfig", kIfconfig);
  write_executable(root / "bin" / "netstat", kNetstat);
  const std::string path =
      (root / "bin").string() + ":" + QUELTA_STAND_INS_DIR + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);

  {
    // Nothing listens there: no command of this run reaches a service.
    // AppState cannot move: it is built in place.
    std::unique_ptr<AppState> state(new AppState(
        AppState::make("http://127.0.0.1:9", "http://127.0.0.1:9", std::chrono::seconds(1),
                       root / "quelta.conf", {root / "tools"})));
    if (auto up = state->tunnel.up("[Interface]\n",
                                   ActiveTunnel{"se-1", "Stockholm", "key", "10.200.0.2/32"});
        !up) {
      std::fprintf(stderr, "poll_memory: the tunnel did not come up: %s\n",
                   up.error().message().c_str());
      return 1;
    }
    // As many workers as the program starts.
    boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    const CommandContext context{*state, VpnFlag{}, pool.get_executor()};

    bool failed = false;
    const auto poll = [&] {
      bool answered = false;
      auto answer = std::make_shared<AnswerChannel>([&](bool ok, std::string json) {
        shell::post_to_main([&answered, &failed, ok, json = std::move(json)] {
          failed = failed || !ok || json == "null";
          answered = true;
        });
      });
      dispatch_command(context, Call{"tunnel_stats", boost::json::object(), std::move(answer)});
      while (!answered) {
        g_main_context_iteration(nullptr, TRUE);
      }
    };

    std::printf("tunnel_stats polls with the tunnel up, %u workers\n",
                std::max(2u, std::thread::hardware_concurrency()));
    for (int i = 0; i < 20; ++i) {
      poll();
    }
    const long rss0 = rss_kib();
    print_row("start", 0, rss0);
    long minute = 0;
    long half_hour = 0;
    for (int i = 1; i <= polls; ++i) {
      poll();
      if (i == 60) {
        print_row("after 1 min", i, rss0);
        minute = rss_kib();
      } else if (i == 1800) {
        print_row("after 30 min", i, rss0);
        half_hour = rss_kib();
      } else if (i % 5000 == 0 || i == polls) {
        print_row(i == polls ? "end" : "", i, rss0);
      }
    }
    const long end = rss_kib();
    if (failed) {
      std::printf("  some polls got no counters\n");
    }
    const long growth = half_hour - minute;
    bench::goal_row("RSS growth from minute 1 to minute 30, tunnel_stats polls, headless",
                    std::to_string(growth) + " kB", "-", "-", "within 100 kB",
                    growth <= 100 && growth >= -100);
    std::printf("  growth from minute 1 to the end (%d polls): %+ld kB, %+.3f kB per poll\n",
                polls - 60, end - minute, static_cast<double>(end - minute) / (polls - 60));
    pool.join();
    (void)state->tunnel.down();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
