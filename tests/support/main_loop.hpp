#pragma once

// Serving the default main context from a test's own thread while it waits for something.

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quelta::test {

// Runs what is ready on the main context, a short nap at a time, until `done` or the timeout.
// A nap of zero waits in the context itself instead, for a caller that times what it serves
// (and whose sources wake it often enough to see the timeout).
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds nap = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    if (nap.count() == 0) {
      g_main_context_iteration(nullptr, TRUE);
      continue;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(nap);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  pump_until([&] { return std::chrono::steady_clock::now() > end; },
             duration + std::chrono::seconds(1));
}

} // namespace quelta::test
