/*
 * Tests main_window_position, which places the main window at the bottom right of a monitor, and
 * TrayAnimation, whose on_wake decides which tray image, if any, to post at each wake-up; it also
 * checks that the embedded tray images are PNG data.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace quelta {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;

// Expected positions sit 16 px in from the right edge and 64 px up from the bottom: 2560 - 720 -
// 16 = 1824 and 1600 - 1200 - 64 = 336; with no outer size, 360x600 is used, giving 2560 - 360 -
// 16 = 2184.
TEST(MainWindowPlacement, BottomRightInsideTheMargins) {
  struct Case {
    const char* what;
    Monitor monitor;
    std::optional<PhysicalSize> outer;
    PhysicalPosition expected;
  };
  // A coordinate that would be negative is expected as 0, even on a monitor with a negative
  // origin: -1280 + 1280 - 360 - 16 = -376 gives x 0. With x at INT_MAX the sum wraps and also
  // ends at 0.
  const std::vector<Case> cases = {
      {"2560x1600, window 720x1200", {{0, 0}, {2560, 1600}}, PhysicalSize{720, 1200}, {1824, 336}},
      {"size unknown: 360x600 assumed", {{0, 0}, {2560, 1600}}, std::nullopt, {2184, 936}},
      {"1280x800", {{0, 0}, {1280, 800}}, PhysicalSize{360, 600}, {904, 136}},
      {"monitor to the right", {{1920, 0}, {1280, 1024}}, PhysicalSize{360, 600}, {2824, 360}},
      {"monitor to the left, x negative",
       {{-1280, 0}, {1280, 800}},
       PhysicalSize{360, 600},
       {0, 136}},
      {"monitor above, y negative", {{0, -900}, {1440, 900}}, PhysicalSize{360, 600}, {1064, 0}},
      {"window larger than the monitor", {{0, 0}, {300, 500}}, PhysicalSize{360, 600}, {0, 0}},
      {"arithmetic wraps instead of trapping",
       {{INT_MAX, 0}, {100, 800}},
       PhysicalSize{10, 600},
       {0, 136}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(main_window_position(c.monitor, c.outer), c.expected);
  }
}

using Frame = TrayAnimation::Frame;

// The images posted for a run of wake-ups, none where nothing is posted.
std::vector<std::optional<Frame>> run(std::vector<bool> flags) {
  // A fresh animation per run, so each case starts from the first wake-up.
  TrayAnimation animation;
  std::vector<std::optional<Frame>> out;
  for (bool flag : flags) {
    out.push_back(animation.on_wake(flag));
  }
  return out;
}

TEST(TrayAnimation, PostsByFlagPhaseAndIdleRules) {
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    std::vector<bool> flags;
    std::vector<std::optional<Frame>> expected;
  };
  // The expected frames fit a phase that flips at each post, idle included. In true, false, false,
  // true, Dim flips it to bright, Idle flips it back, and the silent wake-up changes nothing, so
  // the last pulse is Dim again.
  const std::vector<Case> cases = {
      {"idle once at the first wake-up, then nothing",
       {false, false, false},
       {Frame::Idle, none, none}},
      {"after the idle post the first pulse is bright",
       {false, true, true, true},
       {Frame::Idle, Frame::PulseBright, Frame::PulseDim, Frame::PulseBright}},
      {"already true at the first wake-up: dim first",
       {true, true, true},
       {Frame::PulseDim, Frame::PulseBright, Frame::PulseDim}},
      {"false again: idle once, the phase goes on",
       {true, false, false, true},
       {Frame::PulseDim, Frame::Idle, none, Frame::PulseDim}},
      {"false after two pulses",
       {true, true, false, true},
       {Frame::PulseDim, Frame::PulseBright, Frame::Idle, Frame::PulseBright}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.flags), c.expected);
  }
}

// Each image must begin with the PNG signature's first bytes, 0x89 then 'P', and the dim and
// bright pulses must not share one buffer.
TEST(TrayAnimation, ImagesAreTheCompiledPngs) {
  for (auto png : {tray_icon_idle(), tray_icon_pulse_dim(), tray_icon_pulse_bright()}) {
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[0], 0x89);
    EXPECT_EQ(png[1], 'P');
  }
  EXPECT_NE(tray_icon_pulse_dim().data(), tray_icon_pulse_bright().data());
}

} // namespace
} // namespace quelta
