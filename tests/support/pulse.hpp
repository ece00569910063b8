#pragma once

// The connected tray icon's pulse as a host sees it: two images that take turns every 800 ms.

#include "support/main_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace quelta::test {

// Reads the icon's brightness with `sample` (nothing when it cannot be read) every 100 ms for
// 3.5 s, serving the main context meanwhile, and fails the test unless it flipped between two
// clearly different levels at the pulse's pace: 2 to 6 flips. Answers the number of flips.
template <class Sample> int expect_pulse(Sample&& sample) {
  using namespace std::chrono_literals;
  std::vector<double> seen;
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    if (std::optional<double> luminance = sample()) {
      seen.push_back(*luminance);
    }
    pump_for(100ms);
  }
  if (seen.empty()) {
    ADD_FAILURE() << "the icon could not be read";
    return 0;
  }
  const auto [lo, hi] = std::minmax_element(seen.begin(), seen.end());
  EXPECT_GT(*hi - *lo, 10) << "the pulse images did not alternate";
  int changes = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    changes += std::abs(seen[i] - seen[i - 1]) > (*hi - *lo) / 2;
  }
  EXPECT_GE(changes, 2);
  EXPECT_LE(changes, 6);
  return changes;
}

} // namespace quelta::test
